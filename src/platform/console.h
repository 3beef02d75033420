// The console: the DOS colour text screen stood in for by the terminal. When stdout is a
// terminal, ANSI sequences clear the screen, set the colours (light grey 7, bright white 15, on
// black 0) and draw the activity marker in the top-right cell. When it is not, the console is
// plain text lines with no escape sequence and no marker, so a log can be piped and read.
// Output is flushed at every line end, so piped logs appear as they happen.
#pragma once

#include <functional>
#include <string_view>

namespace mossgate {

inline constexpr int COLOUR_BLACK = 0;
inline constexpr int COLOUR_LIGHT_GREY = 7;
inline constexpr int COLOUR_BRIGHT_WHITE = 15;

// Sets up the console: on a terminal, light grey on black and a cleared screen.
void ConsoleInit();

// True when the console writes to a terminal (escape sequences and marker in use).
bool ConsoleIsTerminal();

// Writes text with no line end; ConsoleWriteLine adds one.
void ConsoleWrite(std::string_view text);
void ConsoleWriteLine(std::string_view text);

// Foreground colour on black for what follows: COLOUR_BRIGHT_WHITE, or light grey for any
// other value; nothing when not a terminal.
void ConsoleColour(int colour);

// Draws `marker` in the top-right cell (row 1, column 80) with the cursor saved and restored.
// Throttled to at most ten draws a second so the loop's speed does not become terminal
// traffic. Once the interval has passed, a call is drawn when its marker is the successor of
// the last one drawn in the cycle - \ | / (or a second has passed): the caller advances the
// marker once per slot visit, so this keeps it turning at any loop speed. Nothing when not a
// terminal.
void ConsoleMarker(char marker);

// The character that follows `marker` in the turning cycle "-", "\\", "|", "/" (anything else
// is followed by "-").
char NextMarker(char marker);

// Restores the terminal's colours (on a terminal only). ConsoleInit also arranges it at exit;
// calling it again is harmless.
void ConsoleRestore();

// Tests capture the console: every byte that would be written goes to `sink` instead, and the
// console behaves as not a terminal. An empty function goes back to stdout.
void SetConsoleSink(std::function<void(std::string_view)> sink);

}  // namespace mossgate
