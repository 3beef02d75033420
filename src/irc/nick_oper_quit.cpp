// Placeholder until the command handlers land: each command answers 421, as an unknown one.
#include "irc/nick_oper_quit.h"

#include "irc/reply.h"

namespace mossgate {

void BroadcastNickChange(int, std::string_view) {}
void HandleNick(int slot, std::string_view) { SendNumericError(slot, 421, "NICK"); }
void HandleOper(int slot, std::string_view) { SendNumericError(slot, 421, "OPER"); }
void HandleQuit(int slot, std::string_view) { SendNumericError(slot, 421, "QUIT"); }

}  // namespace mossgate
