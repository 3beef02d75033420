// The command dispatcher: cuts the command word off a line and finds it in the command table
// of the client's state (one table for a client that has not registered, one for a registered
// client). Each row names the word, the handler in its group's file and the parameter rule the
// dispatcher applies before the handler runs. A word the table lacks draws 451 before
// registration and 421 after.
#pragma once

#include <string_view>

#include "commands/command.h"

namespace mossgate {

// The command word as the client sent it (the text before the first space, letter case
// unchanged) and the parameter text (after that space, unchanged; "" without a space).
struct CutLine {
  std::string_view word_as_sent;
  std::string_view params;
};
CutLine CutCommand(std::string_view line);

// Handles one complete line (no CR or LF) of the slot's client, cut by CutCommand; `word` is
// its command word upper-cased. kGone when the line closed the client.
ClientStatus DispatchCommand(int slot, std::string_view word, std::string_view params);

}  // namespace mossgate
