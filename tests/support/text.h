// Small text helpers the test folders share.
#pragma once

#include <cstddef>
#include <string_view>

namespace mossgate::testing {

// How many times `needle` (not empty) stands in `text`, counting only occurrences that do not
// overlap.
inline std::size_t Count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace mossgate::testing
