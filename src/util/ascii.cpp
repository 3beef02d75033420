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
  // Most texts compared are equal as they stand (a channel named as it was created): one
  // compare of the bytes answers those at once.
  if (SameBytes(a, b)) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Most bytes compared are equal as they stand: only a pair that differs is folded.
    if (a[i] != b[i] && AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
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
