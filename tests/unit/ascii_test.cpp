// The ASCII helpers: only A-Z and a-z change case (NUL and bytes >= 0x80 stay), blank trimming
// touches the space byte only, and the two forms numbers take in texts.
#include "util/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mossgate {
namespace {

using namespace std::string_literals;

// SameBytes compares short texts by fixed-size loads chosen by their length: every length up
// to past the last of them, a difference at every position, and texts of two lengths.
TEST(AsciiTest, SameBytesIsEqualityAtEveryLengthAndPosition) {
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string a(n, 'q');
    EXPECT_TRUE(SameBytes(a, std::string(n, 'q'))) << n;
    EXPECT_FALSE(SameBytes(a, a + "q")) << n;
    EXPECT_FALSE(SameBytes(a + "q", a)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string b = a;
      b[at] = '\0';
      EXPECT_FALSE(SameBytes(a, b)) << n << " at " << at;
      EXPECT_FALSE(SameBytes(b, a)) << n << " at " << at;
    }
  }
  EXPECT_TRUE(SameBytes({}, ""));
}

TEST(AsciiTest, CaseFoldingChangesAsciiLettersOnly) {
  struct CaseCase {
    std::string text;
    std::string lower;
    std::string upper;
  };
  const std::vector<CaseCase> cases = {
      {"", "", ""},
      {"Nick", "nick", "NICK"},
      {"#Chan-_|^[]{}\\", "#chan-_|^[]{}\\", "#CHAN-_|^[]{}\\"},  // no RFC 1459 folding
      {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},                       // the bytes around the letters
      {"\xc4\xd6\xdc\xe4\xf6\xfc", "\xc4\xd6\xdc\xe4\xf6\xfc", "\xc4\xd6\xdc\xe4\xf6\xfc"},
      {"A\0B"s, "a\0b"s, "A\0B"s},
      {"\x80\xff"
       "Z",
       "\x80\xff"
       "z",
       "\x80\xff"
       "Z"},
  };
  for (const CaseCase& c : cases) {
    EXPECT_EQ(LowerCase(c.text), c.lower) << c.text;
    EXPECT_EQ(UpperCase(c.text), c.upper) << c.text;
  }
  EXPECT_TRUE(EqualsIgnoreCase("NiCk", "nIcK"));
  EXPECT_FALSE(EqualsIgnoreCase("\xc4", "\xe4")) << "only ASCII letters fold";
  EXPECT_FALSE(EqualsIgnoreCase("[", "{"));
  // Bytes 32 apart that are not a letter pair stay different.
  EXPECT_FALSE(EqualsIgnoreCase("#a@", "#A`"));
  EXPECT_FALSE(EqualsIgnoreCase("^", "~"));
  EXPECT_FALSE(EqualsIgnoreCase("\xc1", "\xe1"));
  EXPECT_FALSE(EqualsIgnoreCase("chat", "chaT!"));
  EXPECT_FALSE(EqualsIgnoreCase("chat", "chas"));
  EXPECT_FALSE(EqualsIgnoreCase("nick", "nick "));
  EXPECT_TRUE(EqualsIgnoreCase("a\0B"s, "A\0b"s));
}

TEST(AsciiTest, ContainsFindsTheByteAnywhere) {
  struct ContainsCase {
    std::string text;
    char c;
    bool found;
  };
  const std::vector<ContainsCase> cases = {
      {"", 'n', false},    {"n", 'n', true},         {"nt", 't', true},
      {"ntm", 'o', false}, {"ntm", 'N', false},      {"a\0b"s, '\0', true},
      {"ab", '\0', false}, {"x\xffy", '\xff', true}, {std::string(300, 'a') + "!", '!', true},
  };
  for (const ContainsCase& c : cases) {
    EXPECT_EQ(Contains(c.text, c.c), c.found) << "'" << c.text << "' " << int{c.c};
  }
}

TEST(AsciiTest, TrimmingRemovesBlanksOnly) {
  struct TrimCase {
    std::string text;
    std::string both;
    std::string leading;
    std::string trailing;
  };
  const std::vector<TrimCase> cases = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\ta\t", "\ta\t", "\ta\t", "\ta\t"},  // tabs are not blanks
      {" \0 "s, "\0"s, "\0 "s, " \0"s},
      {" \xa0x\xa0 ", "\xa0x\xa0", "\xa0x\xa0 ", " \xa0x\xa0"},
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(TrimBlanks(c.text), c.both) << "[" << c.text << "]";
    EXPECT_EQ(TrimLeadingBlanks(c.text), c.leading) << "[" << c.text << "]";
    EXPECT_EQ(TrimTrailingBlanks(c.text), c.trailing) << "[" << c.text << "]";
  }
}

TEST(AsciiTest, NumberForms) {
  const std::vector<std::tuple<int64_t, std::string, std::string>> cases = {
      {0, "0", " 0"},
      {80, "80", " 80"},
      {65535, "65535", " 65535"},
      {-1, "-1", "-1"},
      {-32768, "-32768", "-32768"},
      {2147483647, "2147483647", " 2147483647"},
      {INT64_MIN, "-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto& [value, plain, blank] : cases) {
    EXPECT_EQ(PlainNumber(value), plain) << value;
    EXPECT_EQ(BlankNumber(value), blank) << value;
  }
}

}  // namespace
}  // namespace mossgate
