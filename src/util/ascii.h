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

// a == b. The texts compared on every line (command words, channel names, nicks) are short:
// up to 16 bytes they are compared in two fixed-size loads from each, which compile to plain
// loads, instead of a call.
inline bool SameBytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* const x = a.data();
  const char* const y = b.data();
  if (n > 16) return std::memcmp(x, y, n) == 0;
  if (n >= 8) {
    uint64_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    std::memcpy(&x1, x, 8);
    std::memcpy(&x2, x + n - 8, 8);
    std::memcpy(&y1, y, 8);
    std::memcpy(&y2, y + n - 8, 8);
    return x1 == y1 && x2 == y2;
  }
  if (n >= 4) {
    uint32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    std::memcpy(&x1, x, 4);
    std::memcpy(&x2, x + n - 4, 4);
    std::memcpy(&y1, y, 4);
    std::memcpy(&y2, y + n - 4, 4);
    return x1 == y1 && x2 == y2;
  }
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
