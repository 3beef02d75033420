// The console. This first version writes plain lines to stdout (or a test's sink); the
// terminal features arrive with the platform layer.
#include "platform/console.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

namespace mossgate {
namespace {

std::function<void(std::string_view)> g_sink;

void Emit(std::string_view text) {
  if (g_sink) {
    g_sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

void ConsoleInit() {}
bool ConsoleIsTerminal() { return false; }
void ConsoleWrite(std::string_view text) {
  Emit(text);
  if (!g_sink) std::fflush(stdout);
}
void ConsoleWriteLine(std::string_view text) {
  Emit(text);
  Emit("\n");
  if (!g_sink) std::fflush(stdout);
}
void ConsoleColour(int) {}
void ConsoleMarker(char) {}
void ConsoleRestore() {}
void SetConsoleSink(std::function<void(std::string_view)> sink) { g_sink = std::move(sink); }

}  // namespace mossgate
