// MODE: channel flags t/m/s/n, member letters o/v and the 16-entry ban lists.
#pragma once

#include <string_view>

namespace mossgate {

void HandleMode(int slot, std::string_view params);

}  // namespace mossgate
