// LogLine over the platform console and clock.
#include "core/log.h"

#include <string>

#include "platform/clock.h"
#include "platform/console.h"

namespace mossgate {

void LogLine(std::string_view message) {
  const LocalTime now = ClockNow();
  std::string line = "[" + DateText(now) + " " + TimeText(now) + "] ";
  line.append(message);
  ConsoleWriteLine(line);
}

}  // namespace mossgate
