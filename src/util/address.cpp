// DottedAddress, HostText and ParseAddress, over the system's inet_ntop and inet_pton.
#include "util/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace mossgate {

// The default member values supply the rest: family stays kIpv4 and the last twelve bytes stay
// zero, so the defaulted operator== finds two copies of one IPv4 address equal.
NetAddress::NetAddress(const Ipv4Bytes& v4) { std::memcpy(bytes.data(), v4.data(), v4.size()); }

NetAddress NetAddress::Ipv6(const std::array<uint8_t, 16>& v6) {
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  NetAddress out;
  if (std::memcmp(v6.data(), kMapped.data(), kMapped.size()) == 0) {
    std::memcpy(out.bytes.data(), v6.data() + kMapped.size(), 4);
    return out;
  }
  out.family = Family::kIpv6;
  out.bytes = v6;
  return out;
}

std::string DottedAddress(const Ipv4Bytes& address) {
  std::string out;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(address[i]);
  }
  return out;
}

std::string AddressText(const NetAddress& address) {
  if (!address.IsIpv6()) {
    return DottedAddress({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
  }
  std::array<char, INET6_ADDRSTRLEN> text{};
  // It fails only for a buffer too small, which INET6_ADDRSTRLEN never is.
  if (inet_ntop(AF_INET6, address.bytes.data(), text.data(), text.size()) == nullptr) return "::";
  return std::string(text.data());
}

std::string HostText(const NetAddress& address) {
  std::string out = AddressText(address);
  // Only the first character matters: "::1" gains the zero, while "2001:db8::5" is left alone.
  if (out.starts_with(':')) out.insert(out.begin(), '0');
  return out;
}

std::optional<NetAddress> ParseAddress(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating NUL, so a text of that size is already too long for an
  // address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton reads up to a NUL, which a string_view need not have, hence the copy.
  const std::string literal(text);
  std::array<uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, literal.c_str(), bytes.data()) == 1) {
    return NetAddress(Ipv4Bytes{bytes[0], bytes[1], bytes[2], bytes[3]});
  }
  if (inet_pton(AF_INET6, literal.c_str(), bytes.data()) == 1) {
    return NetAddress::Ipv6(bytes);  // "::ffff:127.0.0.1" is 127.0.0.1, as a client's would be
  }
  return std::nullopt;
}

}  // namespace mossgate
