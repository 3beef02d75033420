// LogLine: the console log. One line per event, stamped with the local date and time when it
// is printed: "[mm-dd-yyyy hh:mm:ss] message". There are no levels and no log file. Control
// bytes of the message (below 0x20, and 0x7F) are shown as "\x1b"-style escapes. Each line has
// a priority, which only the journal is told (see ConsoleWriteLogLine); on a terminal, a pipe or
// a file every line looks the same.
#pragma once

#include <string_view>

namespace mossgate {

// The syslog priorities the journal files a line under.
enum class LogPriority {
  kError = 3,    // what ends the start-up (or the run)
  kWarning = 4,  // refusals, limits, failed OPERs, a reload that kept the old file
  kInfo = 6,     // everything else
};

void LogLine(std::string_view message, LogPriority priority = LogPriority::kInfo);

// LogLine(message, LogPriority::kWarning), for the backend's log sink.
void LogWarning(std::string_view message);

}  // namespace mossgate
