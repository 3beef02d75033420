// Placeholder until the command handlers land: each command answers 421, as an unknown one.
#include "chan/join_part_kick.h"

#include "irc/reply.h"

namespace mossgate {

void JoinChannel(int slot, std::string_view) { SendNumericError(slot, 421, "JOIN"); }
void PartChannel(int slot, std::string_view) { SendNumericError(slot, 421, "PART"); }
void HandleJoin(int slot, std::string_view) { SendNumericError(slot, 421, "JOIN"); }
void HandlePart(int slot, std::string_view) { SendNumericError(slot, 421, "PART"); }
void HandleKick(int slot, std::string_view) { SendNumericError(slot, 421, "KICK"); }

}  // namespace mossgate
