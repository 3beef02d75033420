// ASCII text helpers shared by every subsystem.
#include "util/ascii.h"

namespace mossgate {

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Most bytes compared are equal as they stand: only a pair that differs is folded.
    if (a[i] != b[i] && AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string_view TrimLeadingBlanks(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  return text.substr(start);
}

std::string_view TrimTrailingBlanks(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  return text.substr(0, end);
}

std::string_view TrimBlanks(std::string_view text) {
  return TrimTrailingBlanks(TrimLeadingBlanks(text));
}

std::string PlainNumber(int64_t value) { return std::to_string(value); }

std::string BlankNumber(int64_t value) {
  return value < 0 ? std::to_string(value) : " " + std::to_string(value);
}

std::string RemoveFirst(std::string_view text, char c) {
  std::string out(text);
  const std::size_t at = out.find(c);
  if (at != std::string::npos) out.erase(at, 1);
  return out;
}

}  // namespace mossgate
