// Registration: the handler of every line of a client that has not registered yet (PONG,
// PING, NICK, USER; 451 for anything else), and the completion check that registers it once
// both a nick and a user name are known, with the welcome burst and the MOTD.
#pragma once

#include <string_view>

namespace mossgate {

// `word` is the upper-cased command word, `params` the parameter text.
void HandleRegistrationLine(int slot, std::string_view word, std::string_view params);

// Registers the slot (SlotState 1, 001..005, MOTD, "LOGGED IN #" log line) when nick and user
// are both set and it is not registered yet; nothing otherwise.
void CheckRegistration(int slot);

}  // namespace mossgate
