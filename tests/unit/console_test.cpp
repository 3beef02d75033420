// The console on a stdout nobody reads, a pipe and a terminal: writing never waits, what is not
// taken is kept up to the bound and the rest dropped, and once the console is read again every
// kept line arrives in order followed by one line with the number dropped; a terminal's shared
// file status is never made non-blocking; at the end, what is kept is written out.
#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace mossgate {
namespace {

inline constexpr int GUARD_SECONDS = 60;        // a console write that blocks ends the test binary
inline constexpr int LINES = 3000;              // far more than a pipe and the kept output hold
inline constexpr std::size_t LINE_BYTES = 100;  // each line, its LF included

LocalTime FixedClock() { return LocalTime{2003, 1, 2, 4, 5, 6, 0.0, 0}; }

// The numbered line `i`, LINE_BYTES long with its LF.
std::string NumberedLine(int i) {
  char number[16];
  std::snprintf(number, sizeof number, "%05d", i);
  std::string line = std::string("line ") + number + " ";
  line.resize(LINE_BYTES - 1, '.');
  return line;
}

// Puts `fd` in the place of stdout for the test's length, with a fresh console on it.
class ConsoleOnFd {
 public:
  explicit ConsoleOnFd(int fd) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    if (saved_ < 0 || dup2(fd, STDOUT_FILENO) < 0) return;
    SetClockSource(FixedClock);
    ConsoleInit();
    ok_ = true;
  }
  ~ConsoleOnFd() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
    SetConsoleSink(nullptr);  // the console forgets the test's stdout
    SetClockSource(nullptr);
  }
  ConsoleOnFd(const ConsoleOnFd&) = delete;
  ConsoleOnFd& operator=(const ConsoleOnFd&) = delete;
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

// Everything readable on `fd` now (it must be non-blocking), without the CR a terminal puts
// before each LF.
std::string ReadAvailable(int fd) {
  std::string out;
  char buffer[65536];
  for (int i = 0; i < 1024; ++i) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t j = 0; j < got; ++j) {
      if (buffer[j] != '\r') out += buffer[j];
    }
  }
  return out;
}

// Reads `fd` and gives the console its turns until `needle` has arrived; bounded in tries.
std::string ReadUntil(int fd, std::string_view needle) {
  std::string out;
  for (int i = 0; i < 2000 && out.find(needle) == std::string::npos; ++i) {
    out += ReadAvailable(fd);
    ConsoleMarker('-');  // the loop's turn at every slot visit
    usleep(2000);
  }
  return out + ReadAvailable(fd);
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// What the reader saw, walked in order: numbered lines, the lines that tell of dropped ones,
// and the line "after". Every numbered line must be the one expected next, counting the lines
// each drop line tells of, so a gap without its drop line, a count that is wrong or a line out
// of order all show.
struct Seen {
  int lines = 0;         // numbered lines received
  int next = 0;          // the number expected next
  int drop_lines = 0;    // lines telling of dropped ones
  bool in_order = true;  // every line and count as expected
  bool after_last = false;
  std::string first_fault;
};

Seen Parse(const std::string& output) {
  Seen seen;
  static const std::regex kPiece(
      R"(line (\d{5}) \.+\n|\[01-02-2003 04:05:06\] Console was not read; (\d+) log lines were dropped\.\n|after\n)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), kPiece);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& piece = *it;
    bool expected = !seen.after_last;
    if (piece[1].matched) {
      expected = expected && std::stoi(piece[1]) == seen.next;
      ++seen.lines;
      ++seen.next;
    } else if (piece[2].matched) {
      seen.next += std::stoi(piece[2]);
      ++seen.drop_lines;
    } else {
      seen.after_last = true;
    }
    if (!expected && seen.in_order) {
      seen.in_order = false;
      const std::size_t at = static_cast<std::size_t>(piece.position(0));
      seen.first_fault = "\"" + piece.str() + "\" at byte " + std::to_string(at) + " where line " +
                         std::to_string(seen.next - 1) + " was due";
    }
  }
  return seen;
}

// What a run on a replaced stdout saw. Every check is made after stdout is put back: a failure
// message printed while the test's stdout is in place would land in what the test reads.
struct ConsoleRun {
  bool ok = false;  // stdout was replaced
  bool terminal = false;
  bool backlogged_when_full = false;
  bool backlogged_at_end = true;
  int stdout_flags = -1;
  Seen seen;
};

// Writes LINES lines to a console on `write_fd` that nobody reads, then reads it on `read_fd`.
ConsoleRun FillThenRead(int write_fd, int read_fd) {
  ConsoleRun run;
  ConsoleOnFd console(write_fd);
  if (!console.ok()) return run;
  run.ok = true;
  run.terminal = ConsoleIsTerminal();
  alarm(GUARD_SECONDS);
  for (int i = 0; i < LINES; ++i) ConsoleWriteLine(NumberedLine(i));
  run.backlogged_when_full = ConsoleBacklogged();
  std::string output = ReadUntil(read_fd, "log lines were dropped.");
  ConsoleWriteLine("after");
  output += ReadUntil(read_fd, "after\n");
  alarm(0);
  run.backlogged_at_end = ConsoleBacklogged();
  run.stdout_flags = fcntl(STDOUT_FILENO, F_GETFL);
  run.seen = Parse(output);
  return run;
}

// The accounting of a run; `capacity` is what the stdout itself holds before it takes no more.
void ExpectKeptThenDropped(const ConsoleRun& run, std::size_t capacity) {
  ASSERT_TRUE(run.ok);
  EXPECT_TRUE(run.backlogged_when_full);
  EXPECT_TRUE(run.seen.in_order) << run.seen.first_fault;
  EXPECT_EQ(run.seen.next, LINES) << "every line arrived or was counted as dropped";
  EXPECT_GE(run.seen.drop_lines, 1) << "nothing was dropped: the console took everything";
  EXPECT_TRUE(run.seen.after_last) << "the line written after the drop line came last";
  // Kept up to the bound before the first drop (lines are whole, so one line less at most) ...
  const std::size_t seen_bytes = static_cast<std::size_t>(run.seen.lines) * LINE_BYTES;
  EXPECT_GE(seen_bytes, CONSOLE_BACKLOG_MAX - LINE_BYTES) << run.seen.lines << " lines";
  // ... and never more than the bound and what the stdout itself took, for each drop line.
  EXPECT_LE(seen_bytes, (CONSOLE_BACKLOG_MAX + capacity + LINE_BYTES) *
                            static_cast<std::size_t>(run.seen.drop_lines))
      << run.seen.lines << " lines";
  EXPECT_FALSE(run.backlogged_at_end);
}

TEST(ConsoleTest, APipeNobodyReadsNeverBlocksAndLosesOnlyWhatIsPastTheBound) {
  // A console on a pipe nobody read froze the whole server at the next log line.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0) << std::strerror(errno);
  ASSERT_TRUE(SetNonBlocking(fds[0]));
  fcntl(fds[0], F_SETPIPE_SZ, 4096);  // where it can be set: the bound is then the main store
  const int capacity = fcntl(fds[0], F_GETPIPE_SZ);
  const ConsoleRun run = FillThenRead(fds[1], fds[0]);
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(run.terminal);
  ExpectKeptThenDropped(run, capacity > 0 ? static_cast<std::size_t>(capacity) : 65536);
}

TEST(ConsoleTest, ATerminalNobodyReadsNeverBlocksAndKeepsItsFileStatus) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  ASSERT_TRUE(SetNonBlocking(master));
  char name[256];
  ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0) << std::strerror(errno);
  const ConsoleRun run = FillThenRead(slave, master);
  close(slave);
  close(master);
  EXPECT_TRUE(run.terminal);
  ExpectKeptThenDropped(run, 256 * 1024);  // a pseudo-terminal holds a few pages each way
  // The description stdout shares with the shell that started the server is never changed.
  EXPECT_EQ(run.stdout_flags & O_NONBLOCK, 0) << "stdout was made non-blocking";
}

TEST(ConsoleTest, WhatIsKeptIsWrittenOutAtTheEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0) << std::strerror(errno);
  ASSERT_TRUE(SetNonBlocking(fds[0]));
  fcntl(fds[0], F_SETPIPE_SZ, 4096);  // most of what follows is kept, not in the pipe
  const int count = static_cast<int>(CONSOLE_BACKLOG_MAX / LINE_BYTES);  // none dropped
  std::string output;
  bool backlogged = false;
  {
    ConsoleOnFd console(fds[1]);
    ASSERT_TRUE(console.ok());
    alarm(GUARD_SECONDS);
    for (int i = 0; i < count; ++i) ConsoleWriteLine(NumberedLine(i));
    backlogged = ConsoleBacklogged();
    // A reader that comes only once the restore has begun.
    const std::string last = NumberedLine(count - 1);
    std::thread reader([&] {
      usleep(10000);
      for (int i = 0; i < 500 && output.find(last) == std::string::npos; ++i) {
        output += ReadAvailable(fds[0]);
        usleep(2000);
      }
    });
    ConsoleRestore();
    reader.join();
    alarm(0);
  }
  output += ReadAvailable(fds[0]);
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(backlogged) << "the pipe took everything: nothing was kept to drain";
  const Seen seen = Parse(output);
  EXPECT_EQ(seen.lines, count) << "kept lines were lost at the end";
  EXPECT_TRUE(seen.in_order) << seen.first_fault;
  EXPECT_EQ(seen.drop_lines, 0) << "nothing was dropped";
}

}  // namespace
}  // namespace mossgate
