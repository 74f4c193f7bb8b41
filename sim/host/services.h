// The host's side of the service control manager: start an installed service
// of a machine as the service control manager does, and read its state.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "sim/host/machine.h"

namespace sim::host {

// Starts the installed service `name` from its ImagePath (the registry's
// HKLM\SYSTEM\CurrentControlSet\Services\<name>), with our native build of
// that image; null when the service is not installed or its image is not one
// of ours.
std::unique_ptr<Program> start_service(const std::string &dir, const std::string &name);

// The state the service last reported with SetServiceStatus.
std::optional<DWORD> service_state(const std::string &dir, const std::string &name);

}  // namespace sim::host
