// JOIN, PART and KICK: the commands that change channel membership, and the two membership
// operations behind them.
#pragma once

#include <string_view>

namespace mossgate {

// Enters the channel named as the client wrote it, creating it when it does not exist.
void JoinChannel(int slot, std::string_view name);

// Leaves the channel named as the client wrote it; clears the channel when it becomes empty.
void PartChannel(int slot, std::string_view name);

// Handlers called by the dispatcher with the parameter text (everything after the first
// blank of the line).
void HandleJoin(int slot, std::string_view params);
void HandlePart(int slot, std::string_view params);
void HandleKick(int slot, std::string_view params);

}  // namespace mossgate
