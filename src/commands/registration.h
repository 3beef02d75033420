// Registration: the commands of a client that has not registered yet (PONG, PING, NICK,
// USER; the dispatcher answers 451 for anything else), and the completion check that registers it
// once both a nick and a user name are known, with the welcome burst and the MOTD. Also the rule
// that turns what a client asks for as its nick into the nick it may have, shared with the
// nick change of a registered client.
#pragma once

#include <string>
#include <string_view>

#include "commands/command.h"

namespace mossgate {

// The commands of a client before it registers (and PING, PONG and USER after).
ClientStatus HandlePong(int slot, std::string_view params);  // ignored
// ":" + domain + " PONG " + domain + " :" + the parameter text without one leading ":".
ClientStatus AnswerPing(int slot, std::string_view params);
ClientStatus RegisterNick(int slot, std::string_view params);
ClientStatus RegisterUser(int slot, std::string_view params);
ClientStatus HandleUserAgain(int slot, std::string_view params);  // 462: already registered

// Registers the slot (SlotState 1, 001..005, MOTD, "LOGGED IN #" log line) when nick and user
// are both set and it is not registered yet; nothing otherwise.
void CheckRegistration(int slot);

// The nick that NICK `params` asks for: its nick characters, cut to NICK_MAX bytes; "" when
// none is left. A cut is logged once per connection of `slot`. Whether the nick is free is
// the caller's test.
std::string CleanNick(int slot, std::string_view params);

}  // namespace mossgate
