// The item reader of the two .INI files. It owns nothing but a position in the caller's bytes;
// each Read call leaves the position on the first byte of whatever follows the item.
#include "core/item_reader.h"

#include <charconv>
#include <system_error>

namespace mossgate {
namespace {

inline constexpr char BLANK = ' ';  // the only byte skipped before an item
inline constexpr char TAB = '\t';   // dropped only at the start of an unquoted text
inline constexpr char COMMA = ',';  // ends an unquoted text or a number
inline constexpr char QUOTE = '"';  // opens and closes a quoted text
inline constexpr char CR = '\r';    // ends a line
inline constexpr char LF = '\n';    // belongs to the line end only right after a CR

}  // namespace

ItemReader::ItemReader(std::string_view bytes) : bytes_(bytes) {}

bool ItemReader::AtEnd() const { return position_ >= bytes_.size(); }

std::optional<char> ItemReader::PeekItemByte() {
  // Every LF met while cutting an item is one with no line-end CR before it: the LF after a CR
  // that ends a line is consumed with that CR, and a quoted text takes its CR LF pairs itself.
  // Files written by editors that put LF alone (or LF CR) would otherwise end items mid-word.
  while (position_ < bytes_.size() && bytes_[position_] == LF) {
    ++position_;
    if (position_ < bytes_.size() && bytes_[position_] == CR) ++position_;
  }
  if (position_ >= bytes_.size()) return std::nullopt;
  return bytes_[position_];
}

void ItemReader::SkipBlanks() {
  while (position_ < bytes_.size() && bytes_[position_] == BLANK) ++position_;
}

std::optional<char> ItemReader::StartItem() {
  // Blanks before an item are skipped, and a lone LF there is dropped like anywhere inside an
  // item, so "\n \"x\"" and "\n\"x\"" both give the quoted text x.
  SkipBlanks();
  std::optional<char> first = PeekItemByte();
  while (first && *first == BLANK) {
    SkipBlanks();
    first = PeekItemByte();
  }
  return first;
}

bool ItemReader::ConsumeLineEnd() {
  if (position_ >= bytes_.size() || bytes_[position_] != CR) return false;
  ++position_;
  if (position_ < bytes_.size() && bytes_[position_] == LF) ++position_;
  return true;
}

void ItemReader::FinishItem() {
  SkipBlanks();
  if (position_ < bytes_.size() && bytes_[position_] == COMMA) {
    ++position_;
    return;
  }
  ConsumeLineEnd();
}

std::string ItemReader::ReadText() {
  std::string item;
  const std::optional<char> first = StartItem();
  if (!first) return item;

  if (*first == QUOTE) {
    ++position_;
    while (position_ < bytes_.size() && bytes_[position_] != QUOTE) {
      const char c = bytes_[position_];
      if (c == LF) {
        // A lone LF (and a CR right after it) is dropped here as everywhere else.
        PeekItemByte();
        continue;
      }
      item += c;
      ++position_;
      if (c == CR && position_ < bytes_.size() && bytes_[position_] == LF) {
        item += LF;  // the LF of a CR LF line end stays with it
        ++position_;
      }
    }
    if (position_ < bytes_.size()) ++position_;  // the closing quote
    FinishItem();
    return item;
  }

  for (std::optional<char> c = first; c && *c != COMMA && *c != CR; c = PeekItemByte()) {
    item += *c;
    ++position_;
  }
  if (position_ < bytes_.size() && bytes_[position_] == COMMA) {
    ++position_;
  } else {
    ConsumeLineEnd();
  }

  std::size_t start = 0;
  while (start < item.size() && (item[start] == BLANK || item[start] == TAB)) ++start;
  std::size_t end = item.size();
  while (end > start && item[end - 1] == BLANK) --end;
  return item.substr(start, end - start);
}

std::string ItemReader::ReadNumberText() {
  std::string item;
  for (std::optional<char> c = StartItem(); c && *c != BLANK && *c != COMMA && *c != CR;
       c = PeekItemByte()) {
    item += *c;
    ++position_;
  }
  FinishItem();
  return item;
}

std::string ItemReader::ReadRestOfLine() {
  const std::size_t start = position_;
  while (position_ < bytes_.size() && bytes_[position_] != CR) ++position_;
  std::string line(bytes_.substr(start, position_ - start));
  ConsumeLineEnd();
  return line;
}

std::optional<int64_t> NumberValue(std::string_view text) {
  std::size_t begin = 0;  // where from_chars starts: at a minus sign, or at the first digit
  std::size_t digits = 0;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    digits = 1;
    if (text[0] == '+') begin = 1;  // from_chars takes a minus sign but not a plus sign
  }
  std::size_t end = digits;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == digits) return std::nullopt;

  int64_t value = 0;
  const char* const first = text.data() + begin;
  const char* const last = text.data() + end;
  const std::from_chars_result result = std::from_chars(first, last, value);
  if (result.ec != std::errc{} || result.ptr != last) return std::nullopt;
  return value;
}

}  // namespace mossgate
