// ASCII-only case folding and text helpers for byte strings. Only the letters A-Z and a-z
// change case; every other byte, NUL and bytes >= 0x80 included, is left as it is. <cctype>
// is not used: it depends on the locale and is undefined for a negative char.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace mossgate {

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string LowerCase(std::string_view text);
std::string UpperCase(std::string_view text);

// Whether the first and the last sizeof(Word) of the `n` bytes at `x` and `y` agree; for `n`
// from sizeof(Word) to twice that, the two loads cover every byte.
template <typename Word>
inline bool SameEnds(const char* x, const char* y, std::size_t n) {
  Word x_first = 0, x_last = 0, y_first = 0, y_last = 0;
  std::memcpy(&x_first, x, sizeof(Word));
  std::memcpy(&x_last, x + n - sizeof(Word), sizeof(Word));
  std::memcpy(&y_first, y, sizeof(Word));
  std::memcpy(&y_last, y + n - sizeof(Word), sizeof(Word));
  return x_first == y_first && x_last == y_last;
}

// a == b. The texts compared on every line (command words, channel names, nicks) are short:
// up to 16 bytes they are compared in two fixed-size loads from each, which compile to plain
// loads, instead of a call.
inline bool SameBytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* const x = a.data();
  const char* const y = b.data();
  if (n > 16) return std::memcmp(x, y, n) == 0;
  if (n >= 8) return SameEnds<uint64_t>(x, y, n);
  if (n >= 4) return SameEnds<uint32_t>(x, y, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// True when both texts are equal once their ASCII letters are lower-cased.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The text without leading and/or trailing blanks (the space byte, 32). Here, where a caller's
// compiler sees them: every relayed message trims its target and its text.
inline std::string_view TrimLeadingBlanks(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  return text.substr(start);
}

inline std::string_view TrimTrailingBlanks(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  return text.substr(0, end);
}

inline std::string_view TrimBlanks(std::string_view text) {
  return TrimTrailingBlanks(TrimLeadingBlanks(text));
}

// A number as the server writes it into texts: the plain decimal form, and the decimal form
// with one leading blank for a value that is not negative ("-" takes its place otherwise).
std::string PlainNumber(int64_t value);
std::string BlankNumber(int64_t value);

// The text with its first occurrence of `c` removed (unchanged when `c` does not occur).
std::string RemoveFirst(std::string_view text, char c);

// True when `text` holds the byte `c` (a mode letter in a mode string, say). The texts asked
// are a few bytes long, where a plain loop costs less than the call to memchr a find makes.
inline bool Contains(std::string_view text, char c) {
  for (const char byte : text) {
    if (byte == c) return true;
  }
  return false;
}

// Calls `each` for every item of a comma list, empty ones included; a trailing comma adds no
// item.
template <typename Each>
void ForEachItem(std::string_view list, Each each) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    each(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
}

}  // namespace mossgate
