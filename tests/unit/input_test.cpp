// AppendNormalized, the one-pass line-end normaliser of the receive path, against the plain
// reference it must agree with: drop the NULs, turn LF into CR, then replace CR CR by CR
// searching again from the start each time (ReplaceAll, kept here as the reference).
#include "conn/input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace mossgate {
namespace {

// `text` with every occurrence of `find` replaced, searching again from the start after each
// replacement. `replacement` must not contain `find`.
std::string ReplaceAll(std::string_view text, std::string_view find, std::string_view replacement) {
  std::string out(text);
  if (find.empty()) return out;
  // Searching again from the start is what turns a run of CRs into one CR; starting at the
  // last replacement is equivalent (the replacement cannot hold `find`) and keeps it linear
  // for all but the bytes just before it.
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = out.find(find, from);
    if (at == std::string::npos) return out;
    out.replace(at, find.size(), replacement);
    from = at >= find.size() ? at - find.size() + 1 : 0;
  }
}

TEST(AppendNormalizedTest, ReplaceAllCollapsesRunsOfCr) {
  EXPECT_EQ(ReplaceAll("a\r\r\r\rb\r\rc", "\r\r", "\r"), "a\rb\rc");
  EXPECT_EQ(ReplaceAll("", "\r\r", "\r"), "");
  EXPECT_EQ(ReplaceAll("aaaa", "aa", "a"), "a");
  EXPECT_EQ(ReplaceAll("xyz", "q", "r"), "xyz");
}

// The receive path normalises in one pass; it must give exactly what dropping NULs, LF-to-CR
// and then ReplaceAll give, for every piece.
TEST(AppendNormalizedTest, AppendNormalizedMatchesReplaceAllOnEveryPiece) {
  const std::string alphabet = std::string("\r\na \0", 5);
  uint32_t seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::string piece;
    seed = seed * 1103515245u + 12345u;
    const std::size_t length = seed % 24;
    for (std::size_t i = 0; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      piece += alphabet[(seed >> 16) % alphabet.size()];
    }
    std::string reference;
    for (const char c : piece) {
      if (c != '\0') reference += c == '\n' ? '\r' : c;
    }
    reference = "x" + ReplaceAll(reference, "\r\r", "\r");
    std::string buffer = "x";
    AppendNormalized(buffer, piece);
    ASSERT_EQ(buffer, reference) << "piece of round " << round;
  }
}

}  // namespace
}  // namespace mossgate
