// IP address texts, apart from the Windows socket types (the C library's
// socket headers define the families with other numbers).
#pragma once
#include <cstdint>
#include <string>

namespace sim {

// "10.0.0.5" (family 4) or "fe80::1%11" (family 6, scope 11): false when the
// text is no address.
bool parse_ip(const std::string &text, int *family, uint8_t bytes[16], uint32_t *scope);
// Windows' IPv6 text: lower-case hexadecimal without leading zeros, the first
// longest run of two or more zero groups as "::", and the last 32 bits as an
// IPv4 address in the mapped (::ffff:), compatible (::) and ISATAP (:5efe:)
// forms.
std::string ipv6_text(const uint8_t bytes[16]);

}  // namespace sim
