// ConsoleCapture over the console's test sink.
#include "support/console_capture.h"

#include <string_view>

#include "platform/console.h"

namespace mossgate::testing {

// Collects console output in one growing string, which Lines() cuts at each LF and Messages()
// frees of stamps; the sink holds a bare `this`, so the destructor takes the sink out before text_
// goes.
ConsoleCapture::ConsoleCapture() {
  SetConsoleSink([this](std::string_view text) { text_.append(text); });
}

ConsoleCapture::~ConsoleCapture() { SetConsoleSink(nullptr); }

std::vector<std::string> ConsoleCapture::Lines() const {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text_.size()) {
    const std::size_t end = text_.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text_.substr(start));
      break;
    }
    lines.push_back(text_.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> ConsoleCapture::Messages() const {
  std::vector<std::string> lines = Lines();
  for (std::string& line : lines) {
    // Only the brackets are checked, at 0 and 20; the erase also takes the blank at 21.
    if (line.size() >= LOG_STAMP_SIZE && line[0] == '[' && line[LOG_STAMP_SIZE - 2] == ']') {
      line.erase(0, LOG_STAMP_SIZE);
    }
  }
  return lines;
}

}  // namespace mossgate::testing
