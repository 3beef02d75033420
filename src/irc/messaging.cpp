// Placeholder until the command handlers land: each command answers 421, as an unknown one.
#include "irc/messaging.h"

#include "irc/reply.h"

namespace mossgate {

void HandleMessage(int slot, std::string_view command, std::string_view) {
  SendNumericError(slot, 421, command);
}

}  // namespace mossgate
