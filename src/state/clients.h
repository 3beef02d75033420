// The client lookups every layer above shares: a client's prefix, the nick lookup and whether
// a client is privileged. They read the client table and change nothing.
#pragma once

#include <string>
#include <string_view>

namespace mossgate {

// nick + "!" + user + "@" + host, as stored.
std::string ClientPrefix(int slot);

// The first slot 1..16 whose nick equals `nick` ignoring ASCII case; 0 for none (and for "").
int FindClientByNick(std::string_view nick);

// True when any slot, the caller's own included, has this nick ignoring ASCII case.
bool NickInUse(std::string_view nick);

// True when the client's user modes contain "a" or "o".
bool IsPrivileged(int slot);

}  // namespace mossgate
