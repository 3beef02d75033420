// The keyboard over a terminal stdin. It owns the terminal mode while the server runs (no line
// buffering, no echo, signals still on so Ctrl-C stops the server) and puts the saved mode back
// on every way out, and it turns the bytes of one key press into one Key: a lone Esc, or
// anything else with an arrow or function key's escape sequence swallowed whole. A stdin that
// is not a terminal is never read, so a server started from a script or a service manager
// never blocks on, or consumes, input that is not meant for it.
#include "platform/keyboard.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/terminal.h"

namespace mossgate {
namespace {

inline constexpr unsigned char ESC = 27;                // the shutdown key
inline constexpr int ESC_FOLLOW_WAIT_MS = 10;           // a sequence's bytes arrive together
inline constexpr int SEQUENCE_MAX = 32;                 // bytes read for one escape sequence
inline constexpr unsigned char CSI_FINAL_FIRST = 0x40;  // ESC [ ... ends at 0x40..0x7E
inline constexpr unsigned char CSI_FINAL_LAST = 0x7E;

KeySource g_source = nullptr;
int g_fd = -1;        // STDIN_FILENO while the terminal is ours, -1 otherwise
bool g_held = false;  // the terminal's mode is ours and must be given back
bool g_restore_registered = false;
int g_pushed_back = -1;  // a byte read too far (the second of two Esc presses)
bool g_hung_up = false;  // the terminal read gave end of input or failed

void RestoreAtExit() { KeyboardRestore(); }

// Stops reading: the terminal hung up or failed, and polling it would only spin. The operator
// closed the window the server ran in: that ends the server as Esc does.
void GiveUp() {
  KeyboardRestore();
  g_hung_up = true;
}

// Waits at most `wait_ms` for a byte and reads it. -1 when none came.
int ReadByte(int wait_ms) {
  if (g_fd < 0) return -1;
  struct pollfd watch {};
  watch.fd = g_fd;
  watch.events = POLLIN;
  int ready = 0;
  do {
    ready = poll(&watch, 1, wait_ms);
  } while (ready < 0 && errno == EINTR && wait_ms == 0);
  if (ready < 0) {
    if (errno != EINTR) GiveUp();  // an interrupted wait just means no byte this time
    return -1;
  }
  if (ready == 0) return -1;
  if ((watch.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (watch.revents & POLLIN) == 0) {
    GiveUp();
    return -1;
  }
  unsigned char byte = 0;
  const ssize_t got = read(g_fd, &byte, 1);
  if (got == 1) return byte;
  if (got == 0) {
    GiveUp();  // readable but nothing there: end of input
    return -1;
  }
  const int saved = errno;
  if (saved != EINTR && saved != EAGAIN) GiveUp();
  return -1;
}

// The rest of an escape sequence after ESC [: parameter and intermediate bytes up to the final
// byte, all consumed.
void SkipControlSequence() {
  for (int i = 0; i < SEQUENCE_MAX; ++i) {
    const int byte = ReadByte(ESC_FOLLOW_WAIT_MS);
    if (byte < 0) return;
    if (byte >= CSI_FINAL_FIRST && byte <= CSI_FINAL_LAST) return;
  }
}

}  // namespace

void KeyboardInit() {
  if (g_held) return;
  g_hung_up = false;
  if (isatty(STDIN_FILENO) != 1) return;  // ENOTTY or EBADF: not a keyboard, never read
  // A server started in the background (`mossgate &`) shares the terminal with the shell: a
  // mode change or a read from there would stop it with SIGTTOU or SIGTTIN. It leaves the
  // keyboard to the foreground and is stopped by signals instead.
  if (tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
  if (!TerminalTakeOver(TerminalUse::kKeys)) return;
  g_held = true;
  g_fd = STDIN_FILENO;
  if (!g_restore_registered && std::atexit(RestoreAtExit) == 0) g_restore_registered = true;
}

void KeyboardRestore() {
  g_fd = -1;  // the terminal is no longer ours to read
  if (!g_held) return;
  TerminalGiveBack();
  g_held = false;
}

Key KeyboardPoll() {
  if (g_source != nullptr) return g_source();
  if (g_hung_up) return Key::kHangup;
  int byte = g_pushed_back;
  g_pushed_back = -1;
  if (byte < 0) byte = ReadByte(0);
  if (byte < 0) return g_hung_up ? Key::kHangup : Key::kNone;
  if (byte != ESC) return Key::kOther;

  // Esc alone, or the first byte of a key's escape sequence? Only the wait tells them apart.
  const int next = ReadByte(ESC_FOLLOW_WAIT_MS);
  if (next < 0) return Key::kEscape;
  if (next == '[') {
    SkipControlSequence();
  } else if (next == 'O') {
    ReadByte(ESC_FOLLOW_WAIT_MS);  // ESC O x: the keypad and F1..F4 of some terminals
  } else if (next == ESC) {
    g_pushed_back = next;  // Esc pressed twice: the first is a lone Esc
    return Key::kEscape;
  }
  // Any other byte after ESC is an Alt-modified key: one key, not Esc.
  return Key::kOther;
}

int KeyboardFd() { return g_source != nullptr ? -1 : g_fd; }

void SetKeySource(KeySource source) { g_source = source; }

}  // namespace mossgate
