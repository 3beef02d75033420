// The item reader: how text items, number items and rests of lines are cut from text, with its
// line-end rules (CR LF, LF and CR each end a line, whichever system saved the file) and what
// each kind of item consumes after itself.
#include "server/item_reader.h"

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
  // A label for the failure messages; it plays no part in the reads.
  const char* name;
  std::string input;
  // Must have one letter for each entry of `items`. The letters run in order on one reader, so a
  // read starts where the one before it stopped.
  std::string ops;
  std::vector<std::string> items;
  // Tells apart a last read that took its separator from one that left bytes behind, which the
  // returned items alone would not show.
  bool at_end;
};

// For failure messages; the comparisons themselves use the raw bytes. CR and LF get their short
// names, other bytes outside printable ASCII become two hex digits, so the byte 0x8d is shown as
// \x8d.
std::string Printable(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    // Plain char may be signed. Without the cast 0xff could be -1, and the shift below would index
    // before the start of `kHex`; as unsigned it gives 15 and 15, hence "ff".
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

// Plays each case on a reader of its own, so no position carries over from one case to the next. A
// wrong item does not stop the case: later reads and the end check still run and show how far the
// cut went astray.
void RunCases(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    // Fatal because the loop indexes `items` by the position in `ops`; a shorter `items` would be
    // read past its end. It returns from this function, so the cases after it are not run.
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
        // Stands for R, but any letter other than T and N lands here too, so a mistyped letter
        // reads a rest of line.
        default:
          got = reader.ReadRestOfLine();
          break;
      }
      EXPECT_EQ(got, c.items[i]) << c.name << ": read " << i << " (" << c.ops[i] << ") of \""
                                 << Printable(c.input) << "\" gave \"" << Printable(got) << "\"";
    }
    // Checked after the last read: "a\nb\n" with a single R has still "b\n" to give, so false is
    // expected there.
    EXPECT_EQ(reader.AtEnd(), c.at_end) << c.name << ": \"" << Printable(c.input) << "\"";
  }
}

TEST(ItemReaderTest, UnquotedTextItems) {
  // In ",,\r\n,x" two commas end two empty items, the CR LF ends a third, the next comma a fourth,
  // and x is the fifth. Tabs are treated unevenly: skipped in front, kept behind, and one before a
  // quote turns the quote into an ordinary byte.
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

// CR LF counts as one line end in that order alone. In "ab\n\rcd" the LF ends "ab" and the CR ends
// an empty item before "cd".
TEST(ItemReaderTest, LfAndCrEachEndALineLikeCrLf) {
  // A LF alone ended nothing: a Unix file's lines ran into one another ("port\n6667\n" was
  // the one key "port6667"), and a rest of line ran on to the end of the file.
  RunCases({
      {"LF ends a text", "ab\ncd,e", "TTT", {"ab", "cd", "e"}, true},
      {"LF-only key and value lines", "port\n6667\n", "TN", {"port", "6667"}, true},
      {"LF ends a number", "12\n34,y", "NNT", {"12", "34", "y"}, true},
      {"LF ends a rest of line", "a b\nc", "RT", {"a b", "c"}, true},
      {"CR ends a rest of line", "a b\rc", "RT", {"a b", "c"}, true},
      {"an empty LF line is an empty item", "ab\n\ncd", "TTT", {"ab", "", "cd"}, true},
      {"a second LF after CR LF is an empty line", "ab\r\n\ncd", "TTT", {"ab", "", "cd"}, true},
      {"LF CR is two line ends", "ab\n\rcd", "TTT", {"ab", "", "cd"}, true},
      {"after a quote, blanks then a LF", "\"ab\"  \ne", "TT", {"ab", "e"}, true},
      {"after a number, blanks then a LF", "80  \nx", "NT", {"80", "x"}, true},
      {"LF at the end", "ab\n", "T", {"ab"}, true},
      {"a rest of line leaves the next LF line", "a\nb\n", "R", {"a"}, false},
  });
}

TEST(ItemReaderTest, DosUnixAndMacFilesReadTheSame) {
  // The same lines with each system's line end: every read gives the same items.
  const std::vector<std::string> lines = {"port, 6667",   "domain", "irc.example.org", "",
                                          "\"a, b\" , c", "  x  ",  "rest, of line "};
  // "port, 6667" takes T and N, "domain" T, its value R, the empty line T, the quoted line two Ts,
  // "  x  " one T, and the last line T then R. That R keeps the blank after the comma, while the N
  // skipped the one before 6667.
  const std::string ops = "TNTRTTTTTR";
  const std::vector<std::string> items = {"port", "6667", "domain", "irc.example.org", "", "a, b",
                                          "c",    "x",    "rest",   " of line "};
  for (const std::string end : {"\r\n", "\n", "\r"}) {
    std::string file;
    // The last line gets its end as well, so reaching the end of the input also proves that the
    // final R consumed the whole line end, both bytes of it for CR LF.
    for (const std::string& line : lines) file += line + end;
    RunCases({{"one file", file, ops, items, true}});
  }
}

// After the closing quote come optional blanks and then at most one comma or line end. In
// "\"ab\",,e" the first comma goes with "ab", so the second ends an empty item. With neither
// there, as in "\"ab\"cd,e", the next read starts right at "cd".
TEST(ItemReaderTest, QuotedTextItems) {
  RunCases({
      {"commas inside quotes", "\"a,b\",c", "TT", {"a,b", "c"}, true},
      {"blanks inside quotes stay", "  \" a b \"  ,c", "TT", {" a b ", "c"}, true},
      {"line ends inside quotes stay",
       "\"a\r\nb\rc\nd\n\re\"\r\nf",
       "TT",
       {"a\r\nb\rc\nd\n\re", "f"},
       true},
      {"bytes after the quote are the next item", "\"ab\"cd,e", "TTT", {"ab", "cd", "e"}, true},
      {"blanks then one comma after the quote", "\"ab\"   ,e", "TT", {"ab", "e"}, true},
      {"only one comma is consumed", "\"ab\",,e", "TTT", {"ab", "", "e"}, true},
      {"blanks then one line end after the quote",
       "\"ab\"  \r\n\r\ne",
       "TTT",
       {"ab", "", "e"},
       true},
      {"no closing quote runs to the end", "\"abc,def\r\nx", "T", {"abc,def\r\nx"}, true},
      {"empty quotes", "\"\",x", "TT", {"", "x"}, true},
  });
}

// A blank ends a number though it does not end a text. The blanks and one comma or line end after
// it go too: "6667   ,x" gives "x" next, not an empty item. The item is returned as text, digits
// or not; turning it into a value is left to NumberValue.
TEST(ItemReaderTest, NumberItems) {
  RunCases({
      {"ends at a comma", "6667,x", "NT", {"6667", "x"}, true},
      {"ends at a blank, the next byte left", "6667 x", "NT", {"6667", "x"}, true},
      {"blanks then a comma", "6667   ,x", "NT", {"6667", "x"}, true},
      {"two numbers on one line", "66 67\r\n", "NN", {"66", "67"}, true},
      {"ends at CR LF", "6667\r\nx", "NT", {"6667", "x"}, true},
      {"blanks skipped before it", "   80\r\n", "N", {"80"}, true},
      {"letters are part of the item", "-12x,y", "NT", {"-12x", "y"}, true},
      {"empty before a comma", ",x", "NT", {"", "x"}, true},
      {"empty before a line end", "\r\nx", "NT", {"", "x"}, true},
      {"a tab does not end it", "1\t2,x", "NT", {"1\t2", "x"}, true},
      {"a quote is just a byte", "\"80\",x", "NT", {"\"80\"", "x"}, true},
  });
}

// Nothing is trimmed and neither commas nor quotes count. In "x,rest, of line \r\ny" the T has
// already taken the first comma, so the rest starts at "rest" and keeps its trailing blank.
TEST(ItemReaderTest, RestOfLine) {
  RunCases({
      {"verbatim up to CR", " a, \"b\" \r\nx", "RT", {" a, \"b\" ", "x"}, true},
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

// The s suffix gives these strings their full length; built from a plain literal they would stop
// at the first NUL. In "1\0002" the octal escape takes three digits, so the bytes are 1, NUL and
// 2.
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

// `value` is empty where the text holds no usable number, which is different from zero.
struct NumberCase {
  const char* text;
  std::optional<int64_t> value;
};

// One optional sign, then digits up to the first other byte: "6667x" gives 6667, while a leading
// blank or tab, or a second sign, gives nothing. A value past the 64-bit range also gives nothing
// instead of the nearest limit, yet INT64_MIN itself is accepted although its digits without the
// sign would not fit.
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
