// Placeholder until the command handlers land: each command answers 421, as an unknown one.
#include "irc/queries.h"

#include "irc/reply.h"

namespace mossgate {

void HandleWhois(int slot, std::string_view) { SendNumericError(slot, 421, "WHOIS"); }
void HandleList(int slot, std::string_view) { SendNumericError(slot, 421, "LIST"); }
void HandleInfo(int slot, std::string_view) { SendNumericError(slot, 421, "INFO"); }
void HandleMotd(int slot, std::string_view) { SendNumericError(slot, 421, "MOTD"); }
void HandleNames(int slot, std::string_view) { SendNumericError(slot, 421, "NAMES"); }
void HandleTopic(int slot, std::string_view) { SendNumericError(slot, 421, "TOPIC"); }

}  // namespace mossgate
