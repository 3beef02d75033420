// Helpers for the client text the commands read and store: the leading colon that marks a last
// parameter, the cut of a text to a bound at a character boundary, and the wildcard match of
// a ban mask.
#pragma once

#include <cstddef>
#include <string_view>

namespace mossgate {

// The word without one leading ":". A client may put a colon before its last parameter
// ("JOIN :#a", "MODE #c :+b"); for a word (a channel, a nick, a mode string, a mask) that
// colon only marks where the parameter starts and is not part of it.
std::string_view WithoutColon(std::string_view word);

// The first `max` bytes of text, one to three fewer when the cut would split a UTF-8 sequence:
// client text is often UTF-8, and a half character shows as garbage in every client (and is
// invalid UTF-8 to those that check). Bytes that are not UTF-8 are cut where the bound falls.
std::string_view CutText(std::string_view text, std::size_t max);

// The text without the first bytes of a UTF-8 character that its end cuts short (one to three
// bytes fewer), as a read that stopped at a bound leaves it; a text that ends on a whole
// character, or in bytes that are not UTF-8, is kept as it is.
std::string_view WithoutCutCharacter(std::string_view text);

// True when `text` matches `mask`, in which "*" stands for any run of bytes (none included)
// and "?" for any one byte; ASCII letters are compared without case. The cost is bounded by
// the product of the two lengths.
bool MatchesMask(std::string_view mask, std::string_view text);

}  // namespace mossgate
