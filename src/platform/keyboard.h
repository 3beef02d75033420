// The keyboard: when stdin is a terminal it is put in non-canonical, no-echo mode and read
// without waiting, one key at a time; the mode is restored on every exit path. A lone Esc is
// the shutdown key; the escape sequences of arrow and function keys are consumed whole and
// ignored. When stdin is not a terminal the keyboard is never read. The terminal's mode itself
// is platform/terminal's. A terminal that hangs up
// (it was closed: reads give end of input or EIO) is the keyboard's to report, as kHangup.
#pragma once

namespace mossgate {

// kHangup: the terminal the keyboard read is gone; every later poll says so again.
enum class Key { kNone, kEscape, kOther, kHangup };

// Puts a terminal stdin into raw mode (and arranges its restore at exit); nothing otherwise.
void KeyboardInit();

// Restores the terminal mode saved by KeyboardInit. Harmless to call more than once.
void KeyboardRestore();

// Takes at most one key without waiting.
Key KeyboardPoll();

// The descriptor the main loop's idle wait watches for a key, or -1 when none is read.
int KeyboardFd();

// Tests replace the keyboard with a function of their own; nullptr goes back to stdin.
using KeySource = Key (*)();
void SetKeySource(KeySource source);

}  // namespace mossgate
