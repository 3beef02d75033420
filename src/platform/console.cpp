// The console over stdout. It owns the choice between the two faces of the console (the
// terminal with its colours and corner marker, or plain text lines for pipes, files and the
// journal), which is made once from isatty and overridden by a test's sink, and the throttle
// that keeps the marker from turning every slot visit into terminal traffic. Plain output never
// holds an escape byte; everything is flushed at each write, so a piped log is current.
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

namespace mossgate {
namespace {

inline constexpr std::string_view SGR_LIGHT_GREY = "\x1b[0;37;40m";    // colour 7 on 0
inline constexpr std::string_view SGR_BRIGHT_WHITE = "\x1b[0;97;40m";  // colour 15 on 0
inline constexpr std::string_view SGR_RESET = "\x1b[0m";               // the terminal's own
inline constexpr std::string_view CLEAR_SCREEN = "\x1b[2J\x1b[H";      // erase, cursor home
inline constexpr std::string_view SAVE_CURSOR = "\x1b\x37";     // ESC 7: DECSC, attributes too
inline constexpr std::string_view RESTORE_CURSOR = "\x1b\x38";  // ESC 8: DECRC
inline constexpr std::string_view MARKER_CELL = "\x1b[1;80H";   // row 1, column 80
inline constexpr int64_t MARKER_INTERVAL_NS = 100'000'000;      // at most ten marker draws a second
inline constexpr int64_t MARKER_STALE_NS = 1'000'000'000;       // draw whatever comes after 1 s

enum class Face { kUnknown, kTerminal, kPlain };

std::function<void(std::string_view)> g_sink;
Face g_face = Face::kUnknown;
bool g_restore_registered = false;
bool g_attributes_changed = false;  // an SGR went out, so the exit must reset the terminal
char g_last_marker = '\0';          // '\0' until the first draw
int64_t g_last_marker_ns = 0;

bool OnTerminal() {
  if (g_sink) return false;
  if (g_face == Face::kUnknown) {
    // isatty sets errno (ENOTTY, EBADF) for anything but a terminal; all mean plain text.
    g_face = isatty(STDOUT_FILENO) == 1 ? Face::kTerminal : Face::kPlain;
  }
  return g_face == Face::kTerminal;
}

void Emit(std::string_view text) {
  if (g_sink) {
    g_sink(text);
    return;
  }
  // A console that cannot be written to (a closed pipe) has nobody left to tell.
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
  static_cast<void>(written);
}

void Flush() {
  if (!g_sink) std::fflush(stdout);
}

bool MonotonicNanoseconds(int64_t& out) {
  struct timespec now {};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
  out = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  return true;
}

void RestoreAtExit() { ConsoleRestore(); }

}  // namespace

void ConsoleInit() {
  if (!OnTerminal()) return;
  if (!g_restore_registered && std::atexit(RestoreAtExit) == 0) g_restore_registered = true;
  Emit(SGR_LIGHT_GREY);
  Emit(CLEAR_SCREEN);
  g_attributes_changed = true;
  Flush();
}

bool ConsoleIsTerminal() { return OnTerminal(); }

void ConsoleWrite(std::string_view text) {
  Emit(text);
  Flush();
}

void ConsoleWriteLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  Emit(line);
  Flush();
}

void ConsoleColour(int colour) {
  if (!OnTerminal()) return;
  Emit(colour == COLOUR_BRIGHT_WHITE ? SGR_BRIGHT_WHITE : SGR_LIGHT_GREY);
  g_attributes_changed = true;
}

void ConsoleMarker(char marker) {
  if (!OnTerminal()) return;
  int64_t now = 0;
  if (!MonotonicNanoseconds(now)) return;
  if (g_last_marker != '\0') {
    const int64_t since = now - g_last_marker_ns;
    if (since < MARKER_INTERVAL_NS) return;
    // The loop passes the marker of every slot visit, and a pass of 16 visits begins with the
    // same character each time, so the first call after the interval would always draw "-".
    // Waiting for the successor of the last drawn character (it comes within three visits)
    // makes the marker visibly turn, busy or idle; after a second, anything is drawn.
    const char wanted = NextMarker(g_last_marker);
    if (marker != wanted && since < MARKER_STALE_NS) return;
  }
  std::string draw;
  draw.append(SAVE_CURSOR);
  draw.append(MARKER_CELL);
  draw += marker;
  draw.append(RESTORE_CURSOR);
  Emit(draw);
  Flush();
  g_last_marker = marker;
  g_last_marker_ns = now;
}

void ConsoleRestore() {
  if (!OnTerminal() || !g_attributes_changed) return;
  Emit(SGR_RESET);
  Flush();
  g_attributes_changed = false;
}

void SetConsoleSink(std::function<void(std::string_view)> sink) { g_sink = std::move(sink); }

char NextMarker(char marker) {
  switch (marker) {
    case '-':
      return '\\';
    case '\\':
      return '|';
    case '|':
      return '/';
    default:
      return '-';
  }
}

}  // namespace mossgate
