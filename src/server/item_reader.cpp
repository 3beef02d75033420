// The item reader of the two .INI files. It owns nothing but a position in the caller's bytes;
// each Read call leaves the position on the first byte of whatever follows the item.
#include "server/item_reader.h"

#include <charconv>
#include <system_error>

namespace mossgate {
namespace {

inline constexpr char BLANK = ' ';  // the only byte skipped before an item
inline constexpr char TAB = '\t';   // dropped only at the start of an unquoted text
inline constexpr char COMMA = ',';  // ends an unquoted text or a number
inline constexpr char QUOTE = '"';  // opens and closes a quoted text
inline constexpr char CR = '\r';    // ends a line; a LF right after it belongs to the same end
inline constexpr char LF = '\n';    // ends a line on its own too

bool IsLineEnd(char c) { return c == CR || c == LF; }

}  // namespace

ItemReader::ItemReader(std::string_view bytes) : bytes_(bytes) {}

bool ItemReader::AtEnd() const { return position_ >= bytes_.size(); }

bool ItemReader::AtLineEnd() const { return !AtEnd() && IsLineEnd(bytes_[position_]); }

void ItemReader::SkipBlanks() {
  while (position_ < bytes_.size() && bytes_[position_] == BLANK) ++position_;
}

bool ItemReader::ConsumeLineEnd() {
  if (!AtLineEnd()) return false;
  // DOS, Unix and old Mac files all end their lines in one of CR LF, LF and CR. A LF CR pair is
  // two line ends, as each of its bytes is a line end of its own.
  const char first = bytes_[position_++];
  if (first == CR && position_ < bytes_.size() && bytes_[position_] == LF) ++position_;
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
  SkipBlanks();
  if (AtEnd()) return {};

  if (bytes_[position_] == QUOTE) {
    ++position_;
    const std::size_t start = position_;
    while (position_ < bytes_.size() && bytes_[position_] != QUOTE) ++position_;
    std::string item(bytes_.substr(start, position_ - start));
    if (position_ < bytes_.size()) ++position_;  // the closing quote
    FinishItem();
    return item;
  }

  const std::size_t start = position_;
  while (position_ < bytes_.size() && bytes_[position_] != COMMA && !AtLineEnd()) ++position_;
  std::size_t first = start;
  std::size_t last = position_;
  if (position_ < bytes_.size() && bytes_[position_] == COMMA) {
    ++position_;
  } else {
    ConsumeLineEnd();
  }
  while (first < last && (bytes_[first] == BLANK || bytes_[first] == TAB)) ++first;
  while (last > first && bytes_[last - 1] == BLANK) --last;
  return std::string(bytes_.substr(first, last - first));
}

std::string ItemReader::ReadNumberText() {
  SkipBlanks();
  const std::size_t start = position_;
  while (position_ < bytes_.size() && bytes_[position_] != BLANK && bytes_[position_] != COMMA &&
         !AtLineEnd()) {
    ++position_;
  }
  std::string item(bytes_.substr(start, position_ - start));
  FinishItem();
  return item;
}

std::string ItemReader::ReadRestOfLine() {
  const std::size_t start = position_;
  while (position_ < bytes_.size() && !AtLineEnd()) ++position_;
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
