// The session of a registered client: NICK changes, OPER and QUIT, and QuitClient, the
// departure that QUIT, a lost connection, the ping time-out and the input bound share.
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

// Closes the slot's handle, removes it from every channel and tells every client that shared
// one of them, once, ":" + prefix + " QUIT :" + message. Channels left empty stay in use. The
// slot's row is left for ClearSlot.
void QuitClient(int slot, std::string_view message);

}  // namespace mossgate
