// MODE: channel flags t/m/s/n, member letters o/v and the 16-entry ban lists.
#pragma once

#include <cstddef>
#include <string_view>

#include "commands/command.h"

namespace mossgate {

// Bytes of a MODE line's mode string, after its starting direction, that are handled (signs
// count); the rest is not. Real clients send a few letters; each letter can answer with up to
// 17 lines or a line to every member, so this keeps one MODE line's replies to tens of KB.
inline constexpr std::size_t MODE_LETTERS_MAX = 16;

// MODE, given a parameter text that is not empty (the dispatcher's rule): a 324 query
// without a blank, changes otherwise. A target that is not a "#" name gets no reply. Only the
// first MODE_LETTERS_MAX bytes of letters are handled; a longer mode string is logged once
// per connection.
ClientStatus HandleMode(int slot, std::string_view params);

}  // namespace mossgate
