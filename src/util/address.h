// Network addresses as the driver hands them over and as the server shows them: an IPv4 or
// IPv6 address in network byte order, its host text, and the literal a configuration names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mossgate {

using Ipv4Bytes = std::array<uint8_t, 4>;

// An IPv4 or IPv6 address, first byte first. An IPv4 client accepted on an IPv6 socket (as
// ::ffff:a.b.c.d) is stored as IPv4, so it has one form whatever socket took it.
struct NetAddress {
  enum class Family : uint8_t { kIpv4, kIpv6 };
  Family family = Family::kIpv4;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first four

  NetAddress() = default;
  NetAddress(const Ipv4Bytes& v4);  // NOLINT(google-explicit-constructor): an IPv4 address is one
  static NetAddress Ipv6(const std::array<uint8_t, 16>& v6);  // a mapped IPv4 address becomes IPv4

  bool IsIpv6() const { return family == Family::kIpv6; }
  bool operator==(const NetAddress& other) const = default;
};

// "a.b.c.d", each octet 0..255 in decimal without leading zeros; 7 to 15 characters.
std::string DottedAddress(const Ipv4Bytes& address);

// The standard text of the address: dotted IPv4, or IPv6 as inet_ntop writes it ("::1").
std::string AddressText(const NetAddress& address);

// A client's host: the dotted address of an IPv4 address; the standard text of an IPv6 one,
// with a leading "0" where it would start with ':' (a host must not start a line's trailing
// part), so ::1 is "0::1". At most 46 characters.
std::string HostText(const NetAddress& address);

// The address a literal names: dotted IPv4 ("127.0.0.1") or IPv6 text ("::1", "2001:db8::5");
// nothing for anything else (names, scopes, blanks, ports).
std::optional<NetAddress> ParseAddress(std::string_view text);

}  // namespace mossgate
