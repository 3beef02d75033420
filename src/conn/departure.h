// The departure of a client: the one place a client's connection is closed by the server.
// A QUIT, the flood limit's forced QUIT, the input bound under /NOFLOOD, the ping time-out, a
// receiver that takes nothing and a lost connection all end here; command handlers only say
// that their client leaves (ClientStatus::Quit), and conn/ calls this.
#pragma once

#include <string_view>

namespace mossgate {

// Closes the slot's handle (after flushing what it was already answered), removes it from
// every channel and tells every client that shared one of them, once, ":" + prefix + " QUIT :"
// + message. Channels left empty stay in use. The slot's row is left for ClearSlot. Harmless
// on a slot already closed: it is in no channel any more.
void QuitClient(int slot, std::string_view message);

}  // namespace mossgate
