// JOIN, PART and KICK: the commands that change channel membership, and the two membership
// operations behind them. All outcomes are queued replies and table changes; none of these
// calls can close a connection.
#pragma once

#include <string_view>

#include "commands/command.h"

namespace mossgate {

// Enters the channel named as the client wrote it (cleaned before the lookup), creating it
// when it does not exist; the creator becomes its operator. An existing channel is entered
// whatever the number of channels in use. A new one needs a free channel slot: with all 16 in
// use the lowest-numbered channel without members is freed first, and only when there is none
// is the join refused with 405.
void JoinChannel(int slot, std::string_view name);

// Leaves the channel named as the client wrote it; frees the channel when it becomes empty.
void PartChannel(int slot, std::string_view name);

// Gives a client with user mode "a" channel-operator status in every channel it is in
// without it, one MODE line to each such channel's members; the visit of the slot calls it
// every time, so an auto-op taken away is given back at the next visit.
void AutoOp(int slot);

// Parameter rules (dispatcher): JOIN and PART not empty, KICK a space; 461 otherwise.
ClientStatus HandleJoin(int slot, std::string_view params);
ClientStatus HandlePart(int slot, std::string_view params);
ClientStatus HandleKick(int slot, std::string_view params);

}  // namespace mossgate
