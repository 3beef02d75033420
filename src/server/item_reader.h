// The item reader shared by MOSSGATE.INI and OPERS.INI: it walks the bytes of a text file and
// hands out text items, number items and rests of lines, the way the configuration files have
// always been read. It only cuts items; what a key means and which items belong to an entry is
// the business of config.cpp. Every byte is kept as a byte (NUL and bytes >= 0x80 included);
// the only bytes the reader treats specially are blank (32), tab (9, leading in an unquoted
// text only), comma, double quote, CR and LF.
//
// Line ends: CR LF (DOS), LF (Unix) and CR (old Macs) each end a line, so a file reads the same
// whichever editor saved it. Inside a quoted text they are kept like any other byte.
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

  // A text item. Blanks are skipped first. A text that opens with a double quote runs to the
  // next double quote (commas and line ends included, quotes dropped; up to the end of the file
  // when no quote closes it); then blanks are skipped and one comma or one line end is
  // consumed, anything else is left for the next item. An unquoted text runs to the next comma
  // or line end, which is consumed; its leading blanks and tabs and its trailing blanks are
  // dropped. The result can be empty (a blank line, two commas in a row, the end of the file).
  std::string ReadText();

  // The text of a number item: blanks skipped, then everything up to the next blank, comma or
  // line end; then blanks skipped and one comma or one line end consumed, anything else left.
  // NumberValue gives its value.
  std::string ReadNumberText();

  // The bytes from the current position up to the next line end, verbatim (no blank skipping,
  // no quote handling); the line end is consumed.
  std::string ReadRestOfLine();

 private:
  // True when a CR or a LF stands at the position.
  bool AtLineEnd() const;
  void SkipBlanks();
  // Consumes a line end (CR LF, LF or CR) when one stands at the position.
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
