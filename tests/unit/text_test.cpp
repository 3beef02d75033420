// The client-text helpers: the colon of a last parameter, the cut at a UTF-8 character
// boundary and the wildcard match of ban masks.
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>

namespace mossgate {
namespace {

TEST(TextTest, WithoutColonDropsOneLeadingColon) {
  EXPECT_EQ(WithoutColon(":#a"), "#a");
  EXPECT_EQ(WithoutColon("::#a"), ":#a");
  EXPECT_EQ(WithoutColon("#a:b"), "#a:b");
  EXPECT_EQ(WithoutColon(":"), "");
  EXPECT_EQ(WithoutColon(""), "");
}

TEST(TextTest, CutTextNeverSplitsAUtf8Character) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string kept;
  };
  const std::string e = "\xc3\xa9";             // é, two bytes
  const std::string euro = "\xe2\x82\xac";      // €, three bytes
  const std::string face = "\xf0\x9f\x98\x80";  // four bytes
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"ab" + e, 3, "ab"},  // the cut would fall inside é
      {"ab" + e, 4, "ab" + e},
      {"a" + euro + "b", 2, "a"},
      {"a" + euro + "b", 3, "a"},
      {"a" + euro + "b", 4, "a" + euro},
      {"a" + face, 4, "a"},
      {"a" + face + "z", 5, "a" + face},
      // Bytes that are not UTF-8 are cut where the bound falls.
      {"ab\x80\x80\x80\x80", 4, "ab\x80\x80"},
      {"a\xff\xff", 2, "a\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutText(c.text, c.max), c.kept) << c.text << " to " << c.max;
  }
}

TEST(TextTest, WithoutCutCharacterDropsOnlyAnUnfinishedLastCharacter) {
  struct Case {
    std::string text;
    std::string kept;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"ab\xc3", "ab"},              // é cut after its first byte
      {"ab\xc3\xa9", "ab\xc3\xa9"},  // é whole
      {"a\xe2\x82", "a"},            // € cut after two of its three bytes
      {"a\xf0\x9f\x98", "a"},        // a four-byte character cut after three
      {"a\xf0\x9f\x98\x80", "a\xf0\x9f\x98\x80"},
      // Bytes that are not UTF-8 stay.
      {"ab\x80\x80\x80\x80", "ab\x80\x80\x80\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithoutCutCharacter(c.text), c.kept) << c.text;
  }
}

TEST(TextTest, MatchesMaskWithWildcardsIgnoringCase) {
  struct Case {
    const char* mask;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"*!*@10.0.0.5", "eve!ueve@10.0.0.5", true},
      {"*!*@10.0.0.*", "eve!ueve@10.0.0.55", true},
      {"EVE!*@*", "eve!ueve@10.0.0.5", true},
      {"e?e!*", "eve!x@h", true},
      {"*", "", true},
      {"**a**", "a", true},
      {"*a*b*c", "xaybzc", true},
      {"*ab", "aab", true},
      {"", "", true},
      {"", "a", false},
      {"?", "", false},
      {"*!*@10.0.0.5", "eve!ueve@10.0.0.50", false},
      {"a*b", "acbx", false},
      {"*a*b*c", "xaybz", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesMask(c.mask, c.text), c.matches) << c.mask << " ~ " << c.text;
  }
}

}  // namespace
}  // namespace mossgate
