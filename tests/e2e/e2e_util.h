// What end-to-end tests share beside the temporary directory of support/temp_dir: the real
// server binary started in it (its output captured to a file, or on a pseudo-terminal of its
// own), bounded waits on its output and exit, signals and input for it, and a free loopback TCP
// port. Every wait is bounded in tries and in time; the only process a helper ever signals or
// kills is the one it started, by its PID, and the destructor kills and reaps it if the test
// left it running.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace mossgate::e2e {

inline constexpr int NO_EXIT_STATUS = -1;  // WaitForExit: the process did not end in time
inline constexpr std::chrono::milliseconds POLL_STEP{10};         // pause between two looks
inline constexpr std::chrono::milliseconds START_TIMEOUT{10000};  // generous, for slow CI

using mossgate::testing::ReadWholeFile;
using mossgate::testing::TempDir;

struct ProcessOptions {
  std::vector<std::string> args = {};  // after the program name
  std::string cwd = {};                // the directory it runs in
  std::vector<std::string> env = {};   // "NAME=value", added to the environment or replacing
  // false: stdin is /dev/null, stdout and stderr go to a capture file.
  // true: stdin, stdout and stderr are a new pseudo-terminal, the process's controlling one.
  bool terminal = false;
};

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts `program`. False (with a reason in error()) when it could not be started.
  bool Start(const std::string& program, const ProcessOptions& options);
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // Everything the process wrote so far (on a terminal: as the terminal delivered it, with
  // every line end a CR LF).
  std::string ReadOutput();

  // True as soon as the output holds `needle`; false after `timeout`, or once the process has
  // ended without writing it.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout);

  // Writes bytes to the terminal as if typed. False when not started on a terminal.
  bool SendInput(std::string_view bytes);

  bool SendSignal(int signal);

  // Closes the terminal as a closed window does (the process sees its terminal hang up); what
  // it wrote until then stays in ReadOutput. False when not started on a terminal.
  bool HangUp();

  // The exit code (0..255), or 128 + the signal that ended it, or NO_EXIT_STATUS when it is
  // still running after `timeout`. Once reaped, later calls return the same status at once.
  int WaitForExit(std::chrono::milliseconds timeout);

  // True while the process has not ended (it is reaped when it has).
  bool Running();

  // The terminal's master side (for tcgetattr), -1 when not started on a terminal.
  int TerminalFd() const { return master_; }

 private:
  void DrainTerminal();
  bool Reap(bool wait);

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  int status_ = NO_EXIT_STATUS;
  std::string error_;
  std::string terminal_output_;
  TempDir capture_dir_;  // holds the capture file, apart from the server's own directory
  std::string capture_path_;
};

// Polls `condition` every POLL_STEP until it holds or `timeout` has passed; both the number of
// tries and the time are bounded. The result is the condition's last value.
bool WaitForCondition(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A TCP port that was free on 127.0.0.1 a moment ago, from above the ephemeral range
// (FreeLoopbackPort); 0 when none could be had.
int FreeTcpPort();

// The full path of `program` in $PATH, or "" when it is not there.
std::string FindOnPath(std::string_view program);

// The library that Debian's faketime preloads, or "" when faketime is not installed. The
// environment variable MOSSGATE_LIBFAKETIME names it where it is elsewhere.
std::string FindLibFaketime();

// The environment that makes a process see `when` ("YYYY-MM-DD hh:mm:ss", local time) as the
// current time, its clock running on from there. The library is preloaded into the process
// itself rather than through the faketime wrapper, which forks and would stand between the
// test and the PID it signals. The monotonic clock is left alone, so waits keep their length.
// A preload needs a dynamically linked program: start MOSSGATE_FAKETIME_BINARY with it, the
// released binary is static.
std::vector<std::string> FaketimeEnvironment(const std::string& library, std::string_view when);

// The lines of `text` (split at LF, a CR before the LF dropped).
std::vector<std::string> Lines(std::string_view text);

// The process's file-creation mask, read without changing it for good.
unsigned CurrentUmask();

// A test against one server started on a free port with a plain MOSSGATE.INI (domain
// irc.test), which is stopped with SIGTERM afterwards and must then exit with status 0.
class RunningServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  testing::TempDir dir_;
  ServerProcess server_;
  int port_ = 0;
};

}  // namespace mossgate::e2e
