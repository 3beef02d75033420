// The item reader: how text items, number items and rests of lines are cut from DOS text, with
// its line-end rules (CR, CR LF, a lone LF and a CR right after it dropped inside an item) and
// what each kind of item consumes after itself.
#include "core/item_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mossgate {
namespace {

using namespace std::string_literals;

// A run of reads: `ops` holds one letter per read (T text, N number text, R rest of line), and
// `items` what each returns. `at_end` is whether every byte has been consumed afterwards.
struct ReadCase {
  const char* name;
  std::string input;
  std::string ops;
  std::vector<std::string> items;
  bool at_end;
};

std::string Printable(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u == '\r') {
      out += "\\r";
    } else if (u == '\n') {
      out += "\\n";
    } else if (u < 32 || u >= 127) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

void RunCases(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    ASSERT_EQ(c.ops.size(), c.items.size()) << c.name;
    ItemReader reader(c.input);
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      std::string got;
      switch (c.ops[i]) {
        case 'T':
          got = reader.ReadText();
          break;
        case 'N':
          got = reader.ReadNumberText();
          break;
        default:
          got = reader.ReadRestOfLine();
          break;
      }
      EXPECT_EQ(got, c.items[i]) << c.name << ": read " << i << " (" << c.ops[i] << ") of \""
                                 << Printable(c.input) << "\" gave \"" << Printable(got) << "\"";
    }
    EXPECT_EQ(reader.AtEnd(), c.at_end) << c.name << ": \"" << Printable(c.input) << "\"";
  }
}

TEST(ItemReaderTest, UnquotedTextItems) {
  RunCases({
      {"comma and CR LF end items", "abc,def\r\nghi", "TTT", {"abc", "def", "ghi"}, true},
      {"CR alone ends a line", "abc\rdef\r", "TT", {"abc", "def"}, true},
      {"blanks around items go", "   abc   ,  def  \r\n", "TT", {"abc", "def"}, true},
      {"leading tabs go, trailing tabs stay", "\t \tabc\t,x", "TT", {"abc\t", "x"}, true},
      {"blanks inside stay", " a  b ,c", "TT", {"a  b", "c"}, true},
      {"empty items: commas and a blank line", ",,\r\n,x", "TTTTT", {"", "", "", "", "x"}, true},
      {"a quote inside an unquoted text is a byte", "ab\"c,d", "TT", {"ab\"c", "d"}, true},
      {"a tab before a quote makes it unquoted", "\t\"x\",y", "TT", {"\"x\"", "y"}, true},
      {"the end of the file gives empty items", "", "TT", {"", ""}, true},
      {"only blanks", "    ", "T", {""}, true},
      {"LF after the line-end CR is consumed", "ab\r\n\r\ncd", "TTT", {"ab", "", "cd"}, true},
      {"an equals sign is part of the text", "port = 7000\r\n", "T", {"port = 7000"}, true},
  });
}

TEST(ItemReaderTest, LoneLineFeeds) {
  RunCases({
      {"lone LF dropped inside", "ab\ncd,e", "TT", {"abcd", "e"}, true},
      {"LF CR dropped inside", "ab\n\rcd\r\ne", "TT", {"abcd", "e"}, true},
      {"LF-only lines run together", "port\n6667\n", "T", {"port6667"}, true},
      {"a second LF after CR LF is lone", "ab\r\n\ncd", "TT", {"ab", "cd"}, true},
      {"LF CR LF: the last LF is lone too", "ab\n\r\ncd,e", "TT", {"abcd", "e"}, true},
      {"leading LF dropped before a quote", "\n\"x,y\",z", "TT", {"x,y", "z"}, true},
      {"blank LF blank before a quote", " \n \"x\"", "T", {"x"}, true},
      {"lone LF at the end", "ab\n", "T", {"ab"}, true},
  });
}

TEST(ItemReaderTest, QuotedTextItems) {
  RunCases({
      {"commas inside quotes", "\"a,b\",c", "TT", {"a,b", "c"}, true},
      {"blanks inside quotes stay", "  \" a b \"  ,c", "TT", {" a b ", "c"}, true},
      {"line ends inside quotes stay", "\"a\r\nb\rc\"\r\nd", "TT", {"a\r\nb\rc", "d"}, true},
      {"lone LF inside quotes dropped", "\"a\nb\n\rc\"", "T", {"abc"}, true},
      {"bytes after the quote are the next item", "\"ab\"cd,e", "TTT", {"ab", "cd", "e"}, true},
      {"blanks then one comma after the quote", "\"ab\"   ,e", "TT", {"ab", "e"}, true},
      {"only one comma is consumed", "\"ab\",,e", "TTT", {"ab", "", "e"}, true},
      {"blanks then one line end after the quote",
       "\"ab\"  \r\n\r\ne",
       "TTT",
       {"ab", "", "e"},
       true},
      {"a lone LF after the quote is left", "\"ab\"\ne", "TT", {"ab", "e"}, true},
      {"no closing quote runs to the end", "\"abc,def\r\nx", "T", {"abc,def\r\nx"}, true},
      {"empty quotes", "\"\",x", "TT", {"", "x"}, true},
  });
}

TEST(ItemReaderTest, NumberItems) {
  RunCases({
      {"ends at a comma", "6667,x", "NT", {"6667", "x"}, true},
      {"ends at a blank, the next byte left", "6667 x", "NT", {"6667", "x"}, true},
      {"blanks then a comma", "6667   ,x", "NT", {"6667", "x"}, true},
      {"two numbers on one line", "66 67\r\n", "NN", {"66", "67"}, true},
      {"ends at CR LF", "6667\r\nx", "NT", {"6667", "x"}, true},
      {"blanks skipped before it", "   80\r\n", "N", {"80"}, true},
      {"letters are part of the item", "-12x,y", "NT", {"-12x", "y"}, true},
      {"lone LF dropped inside", "12\n34,y", "NT", {"1234", "y"}, true},
      {"empty before a comma", ",x", "NT", {"", "x"}, true},
      {"empty before a line end", "\r\nx", "NT", {"", "x"}, true},
      {"a tab does not end it", "1\t2,x", "NT", {"1\t2", "x"}, true},
      {"a quote is just a byte", "\"80\",x", "NT", {"\"80\"", "x"}, true},
  });
}

TEST(ItemReaderTest, RestOfLine) {
  RunCases({
      {"verbatim up to CR", " a, \"b\" \r\nx", "RT", {" a, \"b\" ", "x"}, true},
      {"a lone LF is kept", "a\nb\rc", "RT", {"a\nb", "c"}, true},
      {"to the end without a CR", "abc", "R", {"abc"}, true},
      {"an empty line", "\r\nx", "RT", {"", "x"}, true},
      {"after a key and a comma",
       "x,rest, of line \r\ny",
       "TRT",
       {"x", "rest, of line ", "y"},
       true},
      {"after a key on its own line", "x\r\n  whole line\r\n", "TR", {"x", "  whole line"}, true},
      {"leaves the next line alone", "a\r\nb\r\n", "R", {"a"}, false},
  });
}

TEST(ItemReaderTest, EveryByteIsKept) {
  RunCases({
      {"NUL and bytes >= 0x80 in a text",
       "a\0b\xff,\x80\xc3\xa9"s,
       "TT",
       {"a\0b\xff"s, "\x80\xc3\xa9"},
       true},
      {"NUL in quotes", "\"\0,\0\""s, "T", {"\0,\0"s}, true},
      {"NUL in a number", "1\0002,x"s, "NT", {"1\0002"s, "x"}, true},
      {"NUL in a rest of line", "\0 \xfe\r\n"s, "R", {"\0 \xfe"s}, true},
  });
}

TEST(ItemReaderTest, AtEndOnlyOnceEveryByteIsConsumed) {
  ItemReader reader("a,b");
  EXPECT_FALSE(reader.AtEnd());
  EXPECT_EQ(reader.ReadText(), "a");
  EXPECT_FALSE(reader.AtEnd());
  EXPECT_EQ(reader.ReadText(), "b");
  EXPECT_TRUE(reader.AtEnd());
}

struct NumberCase {
  const char* text;
  std::optional<int64_t> value;
};

TEST(ItemReaderTest, NumberValue) {
  const std::vector<NumberCase> cases = {
      {"6667", 6667},
      {"6667x", 6667},
      {"0", 0},
      {"007", 7},
      {"+80", 80},
      {"-1", -1},
      {"-0", 0},
      {"65535", 65535},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"x1", std::nullopt},
      {"\t1", std::nullopt},
      {" 1", std::nullopt},
      {"\"80\"", std::nullopt},
      {"1 2", 1},
      {"12\xff", 12},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(NumberValue(c.text), c.value) << "\"" << Printable(c.text) << "\"";
  }
}

}  // namespace
}  // namespace mossgate
