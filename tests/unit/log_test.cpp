// LogLine: the stamp, and every control byte a client could put into a message shown as a
// visible escape while bytes from 0x80 up pass, so UTF-8 names stay readable.
#include "platform/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "support/console_capture.h"

namespace mossgate {
namespace {

using namespace std::string_literals;

LocalTime FixedClock() { return LocalTime{2003, 1, 2, 4, 5, 6, 0.0, 0}; }

struct LogCase {
  const char* name;
  std::string message;
  std::string shown;  // after the stamp, before the line end
};

TEST(LogTest, ControlBytesAreShownAsEscapes) {
  // A user name of ESC ] 0 ; pwned BEL ESC [ 2 J set the operator's terminal title and cleared
  // the console through the LOGGED IN and DISCONNECT lines.
  const std::vector<LogCase> cases = {
      {"the server's own text", "MOSSGATE is online and waiting for clients. (16 max)",
       "MOSSGATE is online and waiting for clients. (16 max)"},
      {"a title and a clear screen", "LOGGED IN #1 - ann!\x1b]0;pwned\x07\x1b[2J@10.0.0.1",
       "LOGGED IN #1 - ann!\\x1b]0;pwned\\x07\\x1b[2J@10.0.0.1"},
      {"CR and LF cannot start a false line", "DISCONNECT #2 - a\r\n[01-01-2003 00:00:00] x",
       "DISCONNECT #2 - a\\x0d\\x0a[01-01-2003 00:00:00] x"},
      {"NUL, tab, 0x1f and DEL", "a\0b\tc\x1f"s + "d\x7f", "a\\x00b\\x09c\\x1fd\\x7f"},
      {"bytes from 0x80 up pass", "J\xc3\xbcrgen \x80\xff", "J\xc3\xbcrgen \x80\xff"},
      {"a backslash and a tilde are plain text", "u\\~x", "u\\~x"},
  };
  testing::ConsoleCapture console;
  SetClockSource(FixedClock);
  for (const LogCase& c : cases) {
    console.text().clear();
    LogLine(c.message);
    EXPECT_EQ(console.text(), "[01-02-2003 04:05:06] " + c.shown + "\n") << c.name;
  }
  SetClockSource(nullptr);
}

}  // namespace
}  // namespace mossgate
