// Dotted-quad text of an IPv4 address as the driver hands it over: four bytes, first octet
// first.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace mossgate {

using Ipv4Bytes = std::array<uint8_t, 4>;

// "a.b.c.d", each octet 0..255 in decimal without leading zeros; 7 to 15 characters.
std::string DottedAddress(const Ipv4Bytes& address);

}  // namespace mossgate
