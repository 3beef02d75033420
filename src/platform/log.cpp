// LogLine over the platform console and clock. A log line carries what clients chose (nicks,
// user names, hosts in prefixes, the texts of a tripped bound), and the console may be the
// operator's terminal: every control byte is shown as a visible escape, so no client can set
// the terminal's title, clear it or move its cursor. The server's own messages hold no control
// byte, so escaping the whole message changes nothing of them.
#include "platform/log.h"

#include <string>

#include "platform/clock.h"
#include "platform/console.h"

namespace mossgate {
namespace {

inline constexpr unsigned char FIRST_PRINTABLE = 0x20;  // bytes below it are C0 controls
inline constexpr unsigned char DEL = 0x7F;              // the one control byte above them

// Appends `message` with every control byte as "\xHH" (ESC as \x1b, BEL as \x07). Bytes
// from 0x80 up pass untouched, so UTF-8 names stay readable.
void AppendVisible(std::string& line, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= FIRST_PRINTABLE && byte != DEL) {
      line += c;
      continue;
    }
    line += "\\x";
    line += kHex[byte >> 4];
    line += kHex[byte & 0x0F];
  }
}

}  // namespace

void LogLine(std::string_view message, LogPriority priority) {
  std::string line = LogStamp(ClockNow());
  AppendVisible(line, message);
  ConsoleWriteLogLine(line, static_cast<int>(priority));
}

void LogWarning(std::string_view message) { LogLine(message, LogPriority::kWarning); }

}  // namespace mossgate
