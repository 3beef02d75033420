// The session of a registered client: NICK changes, OPER and QUIT. QUIT only says that the
// client leaves (ClientStatus::Quit); the departure itself is conn/'s QuitClient.
#pragma once

#include <string_view>

#include "commands/command.h"

namespace mossgate {

// Tells the changer first, then every client sharing a channel with it once, ":" + old prefix
// + " NICK " + new. Must run before the nick field changes.
void BroadcastNickChange(int slot, std::string_view new_nick);

ClientStatus HandleNick(int slot, std::string_view params);
ClientStatus HandleOper(int slot, std::string_view params);
ClientStatus HandleQuit(int slot, std::string_view params);

}  // namespace mossgate
