// CutCommand: the command word ends at the first space and only its ASCII letters change case,
// whatever the word's length, where its end falls against the eight-byte steps, and whatever
// bytes stand around it; the parameter text is left exactly as sent.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "util/ascii.h"

namespace mossgate {
namespace {

using namespace std::string_literals;

// What CutCommand must give, one byte at a time.
struct Expected {
  std::string line;  // the line after the cut, the word upper-cased in it
  std::string word;
  std::string params;
};

Expected Reference(const std::string& line) {
  const std::size_t space = line.find(' ');
  const std::size_t word_size = space == std::string::npos ? line.size() : space;
  Expected out{line, UpperCase(line.substr(0, word_size)), ""};
  out.line.replace(0, word_size, out.word);
  if (space != std::string::npos) out.params = line.substr(space + 1);
  return out;
}

void ExpectCut(const std::string& sent) {
  std::string line = sent;
  const CutLine cut = CutCommand(line.data(), line.size());
  const Expected expected = Reference(sent);
  EXPECT_EQ(line, expected.line) << "sent: " << sent;
  EXPECT_EQ(cut.word, expected.word) << "sent: " << sent;
  EXPECT_EQ(cut.params, expected.params) << "sent: " << sent;
  EXPECT_EQ(cut.word.data(), line.data()) << "the word is cut where it stands";
}

TEST(CutCommandTest, CutsAtTheFirstSpaceAndUpperCasesOnlyTheWord) {
  const std::string cases[] = {
      "",
      " ",
      "privmsg #c :hi there",
      "PrivMsg bob :lower and UPPER",
      "NOTICE",
      "notice ",
      " privmsg leading space",
      "a",
      "quit :Bye now",
      "longcommandwordpastsixteen x",
      "@AZ[`az{ params",  // the bytes on either side of both letter ranges
      "\xc4\xe4\x80\xff"
      "abc x",            // bytes of 0x80 and above stay, the letters do not
      "ab\0cd ef"s,       // a NUL is no end of the word
      "abcdefg hijklmn",  // the space as the 8th byte
      "abcdefgh ijklmn",  // as the 9th, the first of the next step
      "abcdefghijklmnopqrstuvwxyz0123456789",
  };
  for (const std::string& c : cases) ExpectCut(c);
}

// Every word length up to three steps and every byte value inside a word: where the first
// space falls and which bytes surround it must not change the cut.
TEST(CutCommandTest, EveryWordLengthAndEveryByteValue) {
  for (std::size_t length = 0; length <= 24; ++length) {
    for (int byte = 0; byte < 256; ++byte) {
      if (byte == ' ') continue;
      std::string line(length, 'm');
      if (length > 0) line[length / 2] = static_cast<char>(byte);
      ExpectCut(line);
      ExpectCut(line + " x y" + std::string(1, static_cast<char>(byte)) + "z");
      ExpectCut(line + "  two spaces");
    }
  }
}

}  // namespace
}  // namespace mossgate
