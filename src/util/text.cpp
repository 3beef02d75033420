// The colon, cut and mask helpers for client text.
#include "util/text.h"

#include "util/ascii.h"

namespace mossgate {

std::string_view WithoutColon(std::string_view word) {
  if (!word.empty() && word[0] == ':') word.remove_prefix(1);
  return word;
}

std::string_view WithoutCutCharacter(std::string_view text) {
  // A character is at most four bytes, so its first byte lies among the last three when the
  // end cuts it short.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto b = static_cast<unsigned char>(text[text.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return b >= 0xC0 && length > back ? text.substr(0, text.size() - back) : text;
  }
  return text;
}

std::string_view CutText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // Only a continuation byte past the bound means the cut falls inside a character.
  const bool inside = (static_cast<unsigned char>(text[max]) & 0xC0) == 0x80;
  return inside ? WithoutCutCharacter(text.substr(0, max)) : text.substr(0, max);
}

bool MatchesMask(std::string_view mask, std::string_view text) {
  // Greedy with one step back: on a mismatch after a "*", that star takes one byte more. Only
  // the last star needs to be retried, so each byte of text is tried against the mask at most
  // once per star position.
  std::size_t m = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;  // position of the last "*" seen in the mask
  std::size_t star_text = 0;                  // the text position that star was matched from
  while (t < text.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      star_text = t;
    } else if (m < mask.size() && (mask[m] == '?' || AsciiLower(mask[m]) == AsciiLower(text[t]))) {
      ++m;
      ++t;
    } else if (star != std::string_view::npos) {
      m = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

}  // namespace mossgate
