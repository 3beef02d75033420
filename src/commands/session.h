// NICK changes of a registered client, OPER and QUIT.
#pragma once

#include <string_view>

namespace mossgate {

// Tells the changer first, then every client sharing a channel with it once, ":" + old prefix
// + " NICK " + new. Must run before the nick field changes.
void BroadcastNickChange(int slot, std::string_view new_nick);

void HandleNick(int slot, std::string_view params);
void HandleOper(int slot, std::string_view params);
void HandleQuit(int slot, std::string_view params);

}  // namespace mossgate
