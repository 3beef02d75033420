// The terminal on stdin, for the two pieces of the program that read from it: the keyboard of
// a running server and the password prompt of --hash-password. It owns saving the terminal's
// mode, changing it for one of those two uses and putting it back (from a signal handler too),
// and telling a terminal that has hung up. One terminal, held by one user at a time.
#pragma once

namespace mossgate {

enum class TerminalUse {
  kKeys,          // keys one at a time: no line buffering, no echo, a read never waits
  kPasswordLine,  // one line as typed, with editing, but no echo; typed-ahead input dropped
};

// Saves stdin's mode and sets the one `use` needs; signals (Ctrl-C) stay on. False when stdin
// is not a terminal or its mode cannot be set; nothing is held then.
bool TerminalTakeOver(TerminalUse use);

// Puts back the mode TerminalTakeOver saved. Harmless when nothing is held, and safe to call
// from a signal handler.
void TerminalGiveBack();

// True when stdin or stdout is a terminal that has hung up (asked without reading, so a server
// in the background is never stopped by SIGTTIN).
bool TerminalHungUp();

}  // namespace mossgate
