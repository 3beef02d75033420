// The command dispatcher of a registered client: cuts the command word off a line, finds it
// in the command table and runs its handler; 421 for a word the table does not have.
#pragma once

#include <string_view>

namespace mossgate {

// The command word (upper-cased text before the first space) and the parameter text (after
// it, unchanged; "" without a space) of a line.
struct CutLine {
  std::string_view word_as_sent;
  std::string_view params;
};
CutLine CutCommand(std::string_view line);

// PING, before and after registration: ":" + domain + " PONG " + domain + " :" + the parameter
// text without one leading ":".
void AnswerPing(int slot, std::string_view params);

// Handles one complete line (no CR or LF) of a registered client.
void DispatchCommand(int slot, std::string_view line);

}  // namespace mossgate
