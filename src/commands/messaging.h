// PRIVMSG and NOTICE to a channel or to one client.
#pragma once

#include <string_view>

#include "commands/command.h"

namespace mossgate {

// Parameter rule (dispatcher): a space, or 461.
ClientStatus HandlePrivmsg(int slot, std::string_view params);
ClientStatus HandleNotice(int slot, std::string_view params);

}  // namespace mossgate
