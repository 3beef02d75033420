// Address texts: four bytes as dotted decimal, a client's host for IPv4 and IPv6 (never
// starting with ':', a mapped IPv4 address in its dotted form), and the literals a
// configuration may name.
#include "util/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mossgate {
namespace {

TEST(AddressTest, DottedAddress) {
  const std::vector<std::pair<Ipv4Bytes, std::string>> cases = {
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{192, 168, 0, 5}, "192.168.0.5"},
      {{10, 0, 0, 1}, "10.0.0.1"},
      {{127, 0, 0, 1}, "127.0.0.1"},
      {{255, 255, 255, 255}, "255.255.255.255"},  // bytes read as unsigned
      {{1, 2, 3, 4}, "1.2.3.4"},                  // first octet first
      {{9, 10, 99, 100}, "9.10.99.100"},          // no leading zeros or blanks
      {{128, 0, 0, 0}, "128.0.0.0"},
  };
  for (const auto& [bytes, expected] : cases) {
    const std::string text = DottedAddress(bytes);
    EXPECT_EQ(text, expected);
    EXPECT_GE(text.size(), 7u) << text;
    EXPECT_LE(text.size(), 15u) << text;
  }
}

// Each literal read back as a host, and as the plain address text.
TEST(AddressTest, LiteralsAndTheirHosts) {
  struct Case {
    std::string literal;
    bool ipv6;
    std::string host;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", false, "127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", false, "0.0.0.0", "0.0.0.0"},
      {"::1", true, "0::1", "::1"},  // a host must not start with ':'
      {"::", true, "0::", "::"},
      {"2001:db8::5", true, "2001:db8::5", "2001:db8::5"},
      {"2001:DB8:0:0:0:0:0:5", true, "2001:db8::5", "2001:db8::5"},  // one form per address
      {"fe80::1:2", true, "fe80::1:2", "fe80::1:2"},
      {"::ffff:10.0.0.1", false, "10.0.0.1", "10.0.0.1"},  // a mapped IPv4 address is IPv4
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    const std::optional<NetAddress> address = ParseAddress(c.literal);
    ASSERT_TRUE(address.has_value()) << c.literal;
    EXPECT_EQ(address->IsIpv6(), c.ipv6) << c.literal;
    EXPECT_EQ(HostText(*address), c.host) << c.literal;
    EXPECT_EQ(AddressText(*address), c.text) << c.literal;
  }
  const std::array<uint8_t, 16> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 7};
  EXPECT_EQ(NetAddress::Ipv6(mapped), NetAddress(Ipv4Bytes{192, 168, 1, 7}));
}

TEST(AddressTest, AnythingButALiteralIsRefused) {
  for (const char* text :
       {"", " 127.0.0.1", "127.0.0.1 ", "localhost", "1.2.3", "256.0.0.1", "127.0.0.1:6667",
        "[::1]", "::1%lo", "1::2::3", "*", "0x7f.0.0.1", "::1/128"}) {
    EXPECT_FALSE(ParseAddress(text).has_value()) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace mossgate
