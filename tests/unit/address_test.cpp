// DottedAddress: four bytes, first octet first, as dotted decimal text.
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

}  // namespace
}  // namespace mossgate
