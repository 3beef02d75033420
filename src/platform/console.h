// The console: the DOS colour text screen stood in for by the terminal. When stdout is a
// terminal, ANSI sequences clear the screen, set the colours (light grey 7, bright white 15, on
// black 0) and draw the activity marker in the top-right cell. When it is not, the console is
// plain text lines with no escape sequence and no marker, so a log can be piped and read.
// Output goes out at once, so piped logs appear as they happen, and writing never waits: what
// the console does not take (nobody reads the pipe, the terminal is on hold) is kept up to a
// bound, the rest is dropped, and once the console takes output again one log line says how
// many lines were dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace mossgate {

// Console output kept while the console takes none. Past it whole lines are dropped (and
// counted), so a console nobody reads costs at most this much memory and never holds the loop.
inline constexpr std::size_t CONSOLE_BACKLOG_MAX = 64 * 1024;  // bytes
// At exit, the longest wait for a slow console to take what is kept; then it is given up.
inline constexpr int CONSOLE_DRAIN_MS = 1000;

inline constexpr int COLOUR_LIGHT_GREY = 7;
inline constexpr int COLOUR_BRIGHT_WHITE = 15;

// Sets up the console (the face and the way of writing are chosen again from stdout, and
// anything kept is forgotten): on a terminal, light grey on black and a cleared screen. It
// also arranges ConsoleRestore at exit.
void ConsoleInit();

// True when the console writes to a terminal (escape sequences and marker in use).
bool ConsoleIsTerminal();

// Writes text with no line end; ConsoleWriteLine adds one.
void ConsoleWrite(std::string_view text);
void ConsoleWriteLine(std::string_view text);

// ConsoleWriteLine for a log line of syslog `priority` (0..7). When stdout is the journal
// (JOURNAL_STREAM names its device and inode) and the line starts a console line, it carries
// the journal's "<N>" prefix; everywhere else it is written as it is.
void ConsoleWriteLogLine(std::string_view text, int priority);

// Foreground colour on black for what follows: COLOUR_BRIGHT_WHITE, or light grey for any
// other value; nothing when not a terminal.
void ConsoleColour(int colour);

// Draws `marker` in the top-right cell (row 1, column 80) with the cursor saved and restored.
// Throttled to at most ten draws a second so the loop's speed does not become terminal
// traffic. Once the interval has passed, a call is drawn when its marker is the successor of
// the last one drawn in the cycle - \ | / (or a second has passed): the caller advances the
// marker once per slot visit, so this keeps it turning at any loop speed. Nothing is drawn when
// not a terminal, or while earlier output is still kept. Either way this is also where kept
// output gets its next try (at most a hundred times a second).
void ConsoleMarker(char marker);

// True while output is kept or dropped lines are still to be told of: the loop's idle wait must
// then come back for ConsoleMarker to try again.
bool ConsoleBacklogged();

// The character that follows `marker` in the turning cycle "-", "\\", "|", "/" (anything else
// is followed by "-"). Asked at every slot visit, so it is here to be inlined.
inline char NextMarker(char marker) {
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

// At the end of the run: restores the terminal's colours (on a terminal only) and waits up to
// CONSOLE_DRAIN_MS for the console to take what is kept. ConsoleInit also arranges it at exit;
// calling it again is harmless.
void ConsoleRestore();

// Tests capture the console: every byte that would be written goes to `sink` instead, and the
// console behaves as not a terminal. An empty function goes back to stdout, chosen afresh (so a
// test may also use it to make the console forget a stdout it replaced).
void SetConsoleSink(std::function<void(std::string_view)> sink);

}  // namespace mossgate
