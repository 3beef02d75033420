// PRIVMSG and NOTICE to a channel or to one client.
#pragma once

#include <string_view>

namespace mossgate {

// `command` is "PRIVMSG" or "NOTICE", the word that is relayed.
void HandleMessage(int slot, std::string_view command, std::string_view params);

}  // namespace mossgate
