// The console over stdout. It owns the choice between the two faces of the console (the
// terminal with its colours and corner marker, or plain text lines for pipes, files and the
// journal), which is made once from isatty and overridden by a test's sink, the throttle that
// keeps the marker from turning every slot visit into terminal traffic, and the rule that
// writing never blocks the loop. A console nobody reads (a paused pager, a stuck log shipper, a
// terminal on hold) would otherwise stop every client at the next log line: what stdout does
// not take at once is kept, in whole writes, up to CONSOLE_BACKLOG_MAX; later lines are dropped
// and counted, and once the console takes output again one line says how many. Plain output
// never holds an escape byte, and nothing is buffered inside the process beyond what is kept.
//
// Writing without waiting, without touching the file status that stdout shares with the shell
// that started the server (setting O_NONBLOCK there would outlive the process and break the
// shell's own reads): a terminal is opened again for a description of our own, which may be
// non-blocking; a socket (the journal) is sent to with MSG_DONTWAIT; a regular file, which poll
// always calls writable, is written at once; anything else (a pipe, a FIFO) is written only
// after poll says it takes output, at most PIPE_BUF bytes at a time, which a pipe that polls
// writable always takes whole.
#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"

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
inline constexpr int64_t RETRY_INTERVAL_NS = 10'000'000;  // kept output is offered again 100x/s
inline constexpr std::size_t WRITE_CHUNK = PIPE_BUF;      // a pipe that polls writable takes it
inline constexpr int DRAIN_STEP_MS = 50;                  // one wait of the drain at exit

enum class Face { kUnknown, kTerminal, kPlain };

// How bytes reach stdout without waiting (see the file comment). kNone: stdout was closed when
// the server started, and its number will be some socket's: nothing is written at all.
enum class Writer { kPollFirst, kOwnDescription, kSocket, kFile, kNone };

// What one offer of bytes to the console came to.
enum class Took { kSome, kNone, kFailed };  // kSome: `taken` bytes, 0 to all of them

std::function<void(std::string_view)> g_sink;
Face g_face = Face::kUnknown;
Writer g_writer = Writer::kPollFirst;
int g_fd = STDOUT_FILENO;  // where the console writes: stdout, or our own terminal description
bool g_restore_registered = false;
bool g_attributes_changed = false;  // an SGR went out, so the exit must reset the terminal
char g_last_marker = '\0';          // '\0' until the first draw
int64_t g_last_marker_ns = 0;
std::string g_kept;            // whole writes stdout has not taken yet, oldest first
uint64_t g_dropped_lines = 0;  // lines dropped since the console last took everything
int64_t g_last_retry_ns = 0;
bool g_journal = false;       // stdout is the journal's stream: log lines carry a priority
bool g_at_line_start = true;  // the last byte written ended a line (or nothing was written)

bool MonotonicNanoseconds(int64_t& out) {
  struct timespec now {};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
  out = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  return true;
}

// A description of the terminal on stdout of our own, non-blocking; -1 when there is none.
int OpenOwnTerminal(const struct stat& out_info) {
  char name[256];
  if (ttyname_r(STDOUT_FILENO, name, sizeof name) != 0) return -1;
  int fd = -1;
  do {
    fd = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat info {};
  // The name must lead to the device stdout is on, or it is not the operator's terminal.
  if (fstat(fd, &info) != 0 || info.st_rdev != out_info.st_rdev) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when JOURNAL_STREAM ("device:inode", in decimal) names the file stdout is: systemd sets
// it for a service whose output goes to the journal. A child that inherited the variable but
// writes elsewhere does not match.
bool IsJournalStream(const struct stat& info) {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  const std::string_view text(value);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t device = 0;
  uint64_t inode = 0;
  const auto digits = [](std::string_view part, uint64_t& out) {
    if (part.empty() || part.size() > 20) return false;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  return digits(text.substr(0, colon), device) && digits(text.substr(colon + 1), inode) &&
         device == static_cast<uint64_t>(info.st_dev) &&
         inode == static_cast<uint64_t>(info.st_ino);
}

// Chooses the face and the writer, once (and again after ConsoleInit).
void Setup() {
  if (g_face != Face::kUnknown) return;
  // isatty sets errno (ENOTTY, EBADF) for anything but a terminal; all mean plain text.
  g_face = isatty(STDOUT_FILENO) == 1 ? Face::kTerminal : Face::kPlain;
  g_writer = Writer::kPollFirst;
  g_fd = STDOUT_FILENO;
  g_journal = false;
  g_at_line_start = true;
  struct stat info {};
  if (fstat(STDOUT_FILENO, &info) != 0) {
    g_writer = Writer::kNone;
    return;
  }
  g_journal = g_face == Face::kPlain && IsJournalStream(info);
  if (S_ISSOCK(info.st_mode)) {
    g_writer = Writer::kSocket;
  } else if (S_ISREG(info.st_mode)) {
    g_writer = Writer::kFile;
  } else if (g_face == Face::kTerminal) {
    const int own = OpenOwnTerminal(info);
    if (own >= 0) {
      g_fd = own;
      g_writer = Writer::kOwnDescription;
    }
  }
}

void ForgetWriter() {
  if (g_fd != STDOUT_FILENO) close(g_fd);
  g_fd = STDOUT_FILENO;
  g_face = Face::kUnknown;
  g_kept.clear();
  g_dropped_lines = 0;
  g_last_marker = '\0';
}

bool OnTerminal() {
  if (g_sink) return false;
  Setup();
  return g_face == Face::kTerminal;
}

bool RetryableError(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

// Offers `bytes` to stdout without waiting; `taken` says how many it took.
Took Offer(std::string_view bytes, std::size_t& taken) {
  taken = 0;
  if (g_writer == Writer::kNone) {
    taken = bytes.size();  // a console that is not there takes everything
    return Took::kSome;
  }
  while (taken < bytes.size()) {
    const char* const data = bytes.data() + taken;
    const std::size_t left = bytes.size() - taken;
    ssize_t wrote = 0;
    if (g_writer == Writer::kSocket) {
      wrote = send(g_fd, data, left, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (g_writer == Writer::kOwnDescription || g_writer == Writer::kFile) {
      wrote = write(g_fd, data, left);
    } else {
      struct pollfd watch {};
      watch.fd = g_fd;
      watch.events = POLLOUT;
      const int ready = poll(&watch, 1, 0);
      if (ready < 0) return RetryableError(errno) ? Took::kSome : Took::kFailed;
      if (ready == 0) break;
      if ((watch.revents & POLLOUT) == 0) return Took::kFailed;  // POLLERR, POLLHUP, POLLNVAL
      wrote = write(g_fd, data, std::min(left, WRITE_CHUNK));
    }
    if (wrote > 0) {
      taken += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && !RetryableError(errno)) return Took::kFailed;
    break;
  }
  return taken == 0 && !bytes.empty() ? Took::kNone : Took::kSome;
}

uint64_t LinesIn(std::string_view bytes) {
  return static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// The console failed (a closed pipe, a hung-up terminal, a full disk): what is kept is lost,
// and counted, in case it takes output again later.
void DropKept() {
  g_dropped_lines += LinesIn(g_kept);
  g_kept.clear();
}

// Offers what is kept, oldest first, and once all of it is gone the line that tells of any
// dropped since. False when the console failed.
bool OfferKept() {
  while (!g_kept.empty()) {
    std::size_t taken = 0;
    const Took took = Offer(g_kept, taken);
    g_kept.erase(0, taken);
    if (took == Took::kFailed) {
      DropKept();
      return false;
    }
    if (taken == 0 || !g_kept.empty()) return true;
  }
  if (g_dropped_lines == 0) return true;
  // One line for the whole stretch the console was not read, not one per dropped line.
  const std::string notice = LogStamp(ClockNow()) + "Console was not read; " +
                             std::to_string(g_dropped_lines) + " log lines were dropped.\n";
  std::size_t taken = 0;
  if (Offer(notice, taken) == Took::kFailed) return false;  // the count waits for the next try
  g_dropped_lines = 0;
  g_kept.append(notice, taken, std::string::npos);
  return true;
}

// Offers what is kept again, at most every RETRY_INTERVAL_NS: the loop calls in at every slot
// visit, and a console that is not read should not cost a system call each time.
void RetryKept() {
  if (g_kept.empty() && g_dropped_lines == 0) return;
  int64_t now = 0;
  if (!MonotonicNanoseconds(now) || now - g_last_retry_ns < RETRY_INTERVAL_NS) return;
  g_last_retry_ns = now;
  OfferKept();
}

// At exit: waits for the console to take what is kept, for at most `budget_ms` in all.
void DrainKept(int budget_ms) {
  int64_t start = 0;
  if (!MonotonicNanoseconds(start)) return;
  for (;;) {
    if (!OfferKept()) return;
    if (g_kept.empty() && g_dropped_lines == 0) return;
    int64_t now = 0;
    if (!MonotonicNanoseconds(now)) return;
    const int64_t left_ms = budget_ms - (now - start) / 1'000'000;
    if (left_ms <= 0) return;
    struct pollfd watch {};
    watch.fd = g_fd;
    watch.events = POLLOUT;
    if (poll(&watch, 1, static_cast<int>(std::min<int64_t>(left_ms, DRAIN_STEP_MS))) < 0 &&
        !RetryableError(errno)) {
      return;
    }
  }
}

// Writes one piece of console output (a line, a colour change, a marker draw) after what is
// kept. What stdout does not take is kept when it fits under the bound, and a piece begun is
// always finished so no escape sequence is cut; otherwise the piece is dropped, its lines
// counted. A marker (`droppable`) that stdout takes none of is simply not drawn.
void Emit(std::string_view text, bool droppable = false) {
  if (g_sink) {
    g_sink(text);
    return;
  }
  Setup();
  if (!droppable && !text.empty()) g_at_line_start = text.back() == '\n';
  if (!OfferKept() && droppable) return;
  if (g_kept.empty()) {
    std::size_t taken = 0;
    const Took took = Offer(text, taken);
    if (took == Took::kFailed) {
      g_dropped_lines += LinesIn(text.substr(taken));
      return;
    }
    if (taken == text.size()) return;
    if (taken > 0) {
      g_kept.append(text.substr(taken));
      return;
    }
  }
  if (droppable) return;
  // Once a line is dropped, every later one is too until all that is kept is written and the
  // count told: the gap in the log is then one, and the line that tells of it stands in it.
  if (g_dropped_lines == 0 && g_kept.size() + text.size() <= CONSOLE_BACKLOG_MAX) {
    g_kept.append(text);
  } else {
    g_dropped_lines += LinesIn(text);
  }
}

void RestoreAtExit() { ConsoleRestore(); }

}  // namespace

void ConsoleInit() {
  ForgetWriter();
  if (!g_restore_registered && std::atexit(RestoreAtExit) == 0) g_restore_registered = true;
  if (!OnTerminal()) return;
  Emit(SGR_LIGHT_GREY);
  Emit(CLEAR_SCREEN);
  g_attributes_changed = true;
}

bool ConsoleIsTerminal() { return OnTerminal(); }

void ConsoleWrite(std::string_view text) { Emit(text); }

void ConsoleWriteLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  Emit(line);
}

void ConsoleWriteLogLine(std::string_view text, int priority) {
  std::string line;
  line.reserve(text.size() + 4);
  if (!g_sink) Setup();
  if (!g_sink && g_journal && g_at_line_start) {
    line += '<';
    line += static_cast<char>('0' + (priority < 0 ? 0 : priority > 7 ? 7 : priority));
    line += '>';
  }
  line.append(text);
  line += '\n';
  Emit(line);
}

void ConsoleColour(int colour) {
  if (!OnTerminal()) return;
  Emit(colour == COLOUR_BRIGHT_WHITE ? SGR_BRIGHT_WHITE : SGR_LIGHT_GREY);
  g_attributes_changed = true;
}

namespace {

// Draws the marker, kept out of line so that ConsoleMarker's own test is all that a visit
// off a terminal runs.
[[gnu::noinline]] void DrawMarker(char marker) {
  RetryKept();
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
  // A marker is never kept: on a terminal that takes nothing now, it is just not drawn.
  Emit(draw, true);
  g_last_marker = marker;
  g_last_marker_ns = now;
}

}  // namespace

void ConsoleMarker(char marker) {
  // The loop passes a marker at every slot visit; off a terminal, with nothing kept to retry,
  // there is nothing to do.
  if (g_face == Face::kPlain && g_kept.empty() && g_dropped_lines == 0) return;
  DrawMarker(marker);
}

bool ConsoleBacklogged() { return !g_kept.empty() || g_dropped_lines > 0; }

void ConsoleRestore() {
  if (g_sink || g_face == Face::kUnknown) return;  // nothing was ever written
  if (g_face == Face::kTerminal && g_attributes_changed) {
    Emit(SGR_RESET);
    g_attributes_changed = false;
  }
  DrainKept(CONSOLE_DRAIN_MS);
}

void SetConsoleSink(std::function<void(std::string_view)> sink) {
  ForgetWriter();
  g_sink = std::move(sink);
}

}  // namespace mossgate
