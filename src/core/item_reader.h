// The item reader shared by MOSSGATE.INI and OPERS.INI: it walks the bytes of a DOS text file
// and hands out text items, number items and rests of lines, the way the configuration files
// have always been read. It only cuts items; what a key means and which items belong to an
// entry is the business of config.cpp. Every byte is kept as a byte (NUL and bytes >= 0x80
// included); the only bytes the reader treats specially are blank (32), tab (9, leading in an
// unquoted text only), comma, double quote, CR and LF.
//
// Line ends: a line ends with CR, and a LF right after that CR belongs to the line end. A LF
// with no CR before it ends nothing: inside an item it is dropped, and so is a CR directly
// after such a LF (the reversed LF CR of some editors), so neither cuts the item short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mossgate {

class ItemReader {
 public:
  // `bytes` must stay valid and unchanged while the reader is used.
  explicit ItemReader(std::string_view bytes);

  // True when every byte has been consumed.
  bool AtEnd() const;

  // A text item. Blanks (and lone LFs) are skipped first. A text that opens with a double quote
  // runs to the next double quote (commas and line ends included, quotes dropped; up to the end of
  // the file when no quote closes it); then blanks are skipped and one comma or one line end is
  // consumed, anything else is left for the next item. An unquoted text runs to the next comma
  // or line end, which is consumed; its leading blanks and tabs and its trailing blanks are
  // dropped. The result can be empty (a blank line, two commas in a row, the end of the file).
  std::string ReadText();

  // The text of a number item: blanks (and lone LFs) skipped, then everything up to the next blank,
  // comma or line end; then blanks skipped and one comma or one line end consumed, anything else
  // left. NumberValue gives its value.
  std::string ReadNumberText();

  // The bytes from the current position up to the next CR, verbatim (no blank skipping, no
  // quote handling, a lone LF kept); the CR and a LF after it are consumed.
  std::string ReadRestOfLine();

 private:
  // The next byte of an item, with a lone LF and a CR directly after it passed over. Leaves
  // the position on the byte returned; nullopt at the end of the file.
  std::optional<char> PeekItemByte();
  void SkipBlanks();
  // Blanks and lone LFs before an item; the item's first byte, nullopt at the end.
  std::optional<char> StartItem();
  // Consumes a line end (CR, and a LF after it) when one stands at the position.
  bool ConsumeLineEnd();
  // After a quoted text or a number: blanks, then one comma or one line end.
  void FinishItem();

  std::string_view bytes_;
  std::size_t position_ = 0;
};

// The value of a number item: its leading decimal number, an optional sign and then digits
// ("6667x" reads 6667). nullopt when there are no digits or the number does not fit 64 bits.
std::optional<int64_t> NumberValue(std::string_view text);

}  // namespace mossgate
