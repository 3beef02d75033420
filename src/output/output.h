// Everything the server says to a client is appended to that client's OutputQueue here;
// nothing in this file touches the network (the queue leaves at the slot's next flush). Also
// the client prefix, the numeric error reply with its fixed texts, and the two nick lookups.
#pragma once

#include <string>
#include <string_view>

namespace mossgate {

// Appends text + CR LF to the slot's OutputQueue. The text is queued unchanged.
void SendLine(int slot, std::string_view text);

// nick + "!" + user + "@" + host, as stored.
std::string ClientPrefix(int slot);

// The fixed text of a numeric error code; "" for a code without one.
std::string_view NumericErrorText(int code);

// The target of a numeric reply to the slot: its nick, or "*" while it has none. The view
// stays valid until the slot's nick changes.
std::string_view ReplyNick(int slot);

// Queues ":" + domain + " " + code + " " + ReplyNick + " :" + text + " (" + param + ")".
void SendNumericError(int slot, int code, std::string_view param);

// The first slot 1..16 whose nick equals `nick` ignoring ASCII case; 0 for none (and for "").
int FindClientByNick(std::string_view nick);

// True when any slot, the caller's own included, has this nick ignoring ASCII case.
bool NickInUse(std::string_view nick);

// True when the client's user modes contain "a" or "o".
bool IsPrivileged(int slot);

}  // namespace mossgate
