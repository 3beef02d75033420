// The command dispatcher: cuts the command word off a line and finds it in the command table
// of the client's state (one table for a client that has not registered, one for a registered
// client). Each row names the word, the handler in its group's file and the parameter rule the
// dispatcher applies before the handler runs. A word the table lacks draws 451 before
// registration and 421 after.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "commands/command.h"
#include "util/ascii.h"

namespace mossgate {

// The command word (the text before the first space, upper-cased) and the parameter text
// (after that space, unchanged; "" without a space).
struct CutLine {
  std::string_view word;
  std::string_view params;
};
// Cuts the command word off the `size` bytes at `line` and upper-cases it where it stands, in
// the one pass that finds its end: the bytes must be the caller's to change, and no string is
// built for the word. Every line a client sends comes through here, so the pass goes eight
// bytes at a time where the processor stores its bytes lowest first.
inline CutLine CutCommand(char* line, std::size_t size) {
  std::size_t word_size = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHighs = 0x8080808080808080;
    for (; word_size + 8 <= size; word_size += 8) {
      uint64_t bytes = 0;
      std::memcpy(&bytes, line + word_size, 8);
      // The high bit of each byte that is 'a' to 'z' (an ASCII byte from 0x61 to 0x7A).
      const uint64_t low7 = bytes & ~kHighs;
      const uint64_t lower = (low7 + kOnes * 0x1F) & ~(low7 + kOnes * 0x05) & ~bytes & kHighs;
      const uint64_t upper = bytes - (lower >> 2);  // 0x20 off each of those bytes
      // The high bit of the first byte that is a space is exact (later ones need not be).
      const uint64_t blanks = bytes ^ (kOnes * ' ');
      const uint64_t spaces = (blanks - kOnes) & ~blanks & kHighs;
      if (spaces == 0) {
        std::memcpy(line + word_size, &upper, 8);
        continue;
      }
      const int before = std::countr_zero(spaces) / 8;  // bytes of the word in this block
      const uint64_t word_bytes = (uint64_t{1} << (8 * before)) - 1;
      const uint64_t merged = (upper & word_bytes) | (bytes & ~word_bytes);
      std::memcpy(line + word_size, &merged, 8);
      word_size += static_cast<std::size_t>(before);
      return {std::string_view(line, word_size),
              std::string_view(line + word_size + 1, size - word_size - 1)};
    }
  }
  for (; word_size < size && line[word_size] != ' '; ++word_size) {
    line[word_size] = AsciiUpper(line[word_size]);
  }
  const std::string_view word(line, word_size);
  if (word_size == size) return {word, {}};
  return {word, std::string_view(line + word_size + 1, size - word_size - 1)};
}

// Handles one complete line (no CR or LF) of the slot's client, cut by CutCommand. kGone when
// the line closed the client.
ClientStatus DispatchCommand(int slot, std::string_view word, std::string_view params);

}  // namespace mossgate
