// The commands that report on a client and on the server: WHOIS, INFO and MOTD, and the
// message of the day that registration sends too. They only queue lines, except that SendMotd
// flushes the slot's queue after every fifth MOTD line and after the last one.
#pragma once

#include <string_view>

#include "commands/command.h"

namespace mossgate {

// 375, one 372 per CR LF separated line of MotdText, 376; or 422 and 376 without a MOTD.
void SendMotd(int slot);

ClientStatus HandleWhois(int slot, std::string_view params);
ClientStatus HandleInfo(int slot, std::string_view params);
ClientStatus HandleMotd(int slot, std::string_view params);

}  // namespace mossgate
