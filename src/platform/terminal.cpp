// TerminalTakeOver, TerminalGiveBack and TerminalHungUp over termios and poll. The saved mode
// is plain data and the flag a sig_atomic_t, so the give-back may run in a signal handler
// (tcsetattr is async-signal-safe).
#include "platform/terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace mossgate {
namespace {

struct termios g_saved {};
int g_when = TCSANOW;  // how the mode was set, and so how it is put back
volatile std::sig_atomic_t g_held = 0;

bool SetMode(const struct termios& mode, int when) {
  int result = 0;
  do {
    result = tcsetattr(STDIN_FILENO, when, &mode);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// True when `fd` is a terminal whose poll reports a hang-up.
bool HungUpTerminal(int fd) {
  // A terminal that hung up answers isatty with EIO on Linux: it is still asked.
  if (isatty(fd) != 1 && errno != EIO) return false;
  struct pollfd watch {};
  watch.fd = fd;
  watch.events = POLLIN;
  if (poll(&watch, 1, 0) < 0) return false;
  return (watch.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

bool TerminalTakeOver(TerminalUse use) {
  if (g_held != 0) return false;
  struct termios mode {};
  if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &mode) != 0) return false;
  g_saved = mode;
  if (use == TerminalUse::kKeys) {
    mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    mode.c_cc[VMIN] = 0;  // a read never waits; poll says when a byte is there
    mode.c_cc[VTIME] = 0;
    g_when = TCSANOW;
  } else {
    mode.c_lflag &= static_cast<tcflag_t>(~ECHO);
    mode.c_lflag |= ICANON;
    g_when = TCSAFLUSH;
  }
  if (!SetMode(mode, g_when)) return false;
  g_held = 1;
  return true;
}

void TerminalGiveBack() {
  if (g_held == 0) return;
  g_held = 0;
  // Whatever the outcome, there is no second try to make: the mode is released.
  SetMode(g_saved, g_when);
}

bool TerminalHungUp() { return HungUpTerminal(STDIN_FILENO) || HungUpTerminal(STDOUT_FILENO); }

}  // namespace mossgate
