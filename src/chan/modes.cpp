// Placeholder until the command handlers land: each command answers 421, as an unknown one.
#include "chan/modes.h"

#include "irc/reply.h"

namespace mossgate {

void HandleMode(int slot, std::string_view) { SendNumericError(slot, 421, "MODE"); }

}  // namespace mossgate
