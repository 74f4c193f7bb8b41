// The machine's accounts (accounts.cpp).
#pragma once
#include <string>

namespace sim {
// "S-1-..." of the account the machine's processes run as: the description's
// "user", LocalSystem by default.
std::string process_account();
}  // namespace sim
