// MODE: channel flags t/m/s/n, member letters o/v and the 16-entry ban lists.
#pragma once

#include <string_view>

namespace mossgate {

// The dispatcher's MODE handler, given the parameter text: 461 when it is empty, a 324 query
// without a blank, changes otherwise. A target that is not a "#" name gets no reply.
void HandleMode(int slot, std::string_view params);

}  // namespace mossgate
