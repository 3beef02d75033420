// The one console capture of the tests: for as long as it lives, everything the console
// prints (the log lines included) is appended to its text instead of going to stdout.
#pragma once

#include <string>
#include <vector>

namespace mossgate::testing {

// "[mm-dd-yyyy hh:mm:ss] ", the stamp LogLine puts before each message (22 bytes).
inline constexpr std::size_t LOG_STAMP_SIZE = 22;

class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Everything printed since the capture began or was last cleared; a test may clear it.
  std::string& text() { return text_; }

  // The text cut at each LF, the LFs dropped; a last line without one is kept.
  std::vector<std::string> Lines() const;

  // Lines() with the log stamp taken off every line that starts with one.
  std::vector<std::string> Messages() const;

 private:
  std::string text_;
};

}  // namespace mossgate::testing
