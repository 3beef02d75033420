// LogLine: the console log. One line per event, stamped with the local date and time when it
// is printed: "[mm-dd-yyyy hh:mm:ss] message". There are no levels and no log file. Control
// bytes of the message (below 0x20, and 0x7F) are shown as "\x1b"-style escapes.
#pragma once

#include <string_view>

namespace mossgate {

void LogLine(std::string_view message);

}  // namespace mossgate
