// The end-to-end helpers over POSIX: fork and execve for the server, a pseudo-terminal from
// posix_openpt for the terminal runs, waitpid for the exit.
#include "e2e/e2e_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/free_port.h"

// Runs a program as a child process and watches it by polling. Start leaves either a capture file
// or a non-blocking terminal master, and ReadOutput returns the text from whichever is in use.
// Running drains the terminal and reaps without blocking, so the waits built on WaitForCondition
// keep output flowing while they poll. Once reaped_ is set the PID is neither signalled nor waited
// for again, since the system may reuse it.
extern char** environ;

namespace mossgate::e2e {
namespace {

// "TZ=UTC" gives "TZ"; an entry without '=' is returned whole, because substr with npos runs to
// the end.
std::string EnvName(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  return std::string(entry.substr(0, equals));
}

}  // namespace

ServerProcess::~ServerProcess() {
  // SIGKILL cannot be caught or ignored, so the blocking Reap that follows does not wait on the
  // child's cooperation.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
  if (master_ >= 0) close(master_);
}

bool ServerProcess::Start(const std::string& program, const ProcessOptions& options) {
  if (pid_ > 0) {
    error_ = "already started";
    return false;
  }

  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> arg_text;
  arg_text.push_back(program);
  arg_text.insert(arg_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers are taken only once arg_text is complete: a later push_back could move the
  // strings and leave argv dangling. envp is built in the same order.
  for (std::string& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = EnvName(entry);
    // An inherited entry is dropped when options.env has the same name: with "TZ=UTC" given, an
    // inherited "TZ=CET" is left out, so the child does not see two values.
    const bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                      [&](const std::string& x) { return EnvName(x) == name; });
    if (!replaced) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int input_fd = -1;
  int output_fd = -1;
  std::string slave_name;
  if (options.terminal) {
    // O_NOCTTY keeps this from becoming the test's own controlling terminal. O_CLOEXEC closes the
    // child's copy of the master at execve; if the child kept it, closing ours in HangUp would not
    // hang up the terminal.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      error_ = std::string("no pseudo-terminal: ") + std::strerror(errno);
      return false;
    }
    char name[256];
    if (ptsname_r(master_, name, sizeof name) != 0) {
      error_ = std::string("ptsname_r: ") + std::strerror(errno);
      return false;
    }
    slave_name = name;
    // DrainTerminal reads until EAGAIN, so on a blocking master it would stall as soon as the
    // child fell silent.
    const int flags = fcntl(master_, F_GETFL);
    if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) {
      error_ = std::string("fcntl: ") + std::strerror(errno);
      return false;
    }
  } else {
    if (capture_dir_.path().empty()) {
      error_ = "no directory for the capture file";
      return false;
    }
    capture_path_ = capture_dir_.File("output.txt");
    output_fd = open(capture_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    input_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (output_fd < 0 || input_fd < 0) {
      error_ = std::string("capture files: ") + std::strerror(errno);
      if (output_fd >= 0) close(output_fd);
      if (input_fd >= 0) close(input_fd);
      return false;
    }
  }

  const pid_t child = fork();
  if (child < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    if (output_fd >= 0) close(output_fd);
    if (input_fd >= 0) close(input_fd);
    return false;
  }
  if (child == 0) {
    if (options.terminal) {
      // Only a session leader without a controlling terminal can take one with TIOCSCTTY, so
      // setsid has to come first.
      if (setsid() < 0) _exit(126);
      const int slave = open(slave_name.c_str(), O_RDWR);
      if (slave < 0) _exit(126);
      ioctl(slave, TIOCSCTTY, 0);
      input_fd = slave;
      output_fd = slave;
    }
    // Descriptors made by dup2 do not inherit O_CLOEXEC: 0, 1 and 2 stay open across execve while
    // the capture file's original descriptors close.
    if (dup2(input_fd, STDIN_FILENO) < 0 || dup2(output_fd, STDOUT_FILENO) < 0 ||
        dup2(output_fd, STDERR_FILENO) < 0) {
      _exit(126);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. Start has already returned true in the parent by then, so a
    // missing program shows up as exit status 127 from WaitForExit, and a failed set-up step as
    // 126. _exit skips the stdio flush and exit handlers copied from the test process.
    _exit(127);
  }
  pid_ = child;
  if (output_fd >= 0) close(output_fd);
  if (input_fd >= 0) close(input_fd);
  return true;
}

void ServerProcess::DrainTerminal() {
  if (master_ < 0) return;
  char buffer[4096];
  for (int i = 0; i < 1024; ++i) {  // bounded: at most 4 MiB per look
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got > 0) {
      terminal_output_.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return;  // EAGAIN: nothing more now; EIO: the other side is closed
  }
}

std::string ServerProcess::ReadOutput() {
  if (master_ >= 0) DrainTerminal();
  // On a terminal (also once it is hung up) the output is what was read from it.
  if (capture_path_.empty()) return terminal_output_;
  return ReadWholeFile(capture_path_);
}

bool ServerProcess::HangUp() {
  if (master_ < 0) return false;
  // Output not yet read is lost with the master, so it is collected before the close.
  DrainTerminal();
  close(master_);
  master_ = -1;
  return true;
}

bool ServerProcess::WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
  bool ended = false;
  const bool found = WaitForCondition(
      [&] {
        // The state is sampled before the output is read, so when the process is found ended, the
        // read comes after its last write.
        ended = !Running();
        return ReadOutput().find(needle) != std::string::npos || ended;
      },
      timeout);
  if (!found) return false;
  // The process may have ended with its last words still unread: look once more.
  return ReadOutput().find(needle) != std::string::npos;
}

bool ServerProcess::SendInput(std::string_view bytes) {
  if (master_ < 0) return false;
  std::size_t done = 0;
  // A short write goes on from `done`. A full terminal costs one try and a POLL_STEP pause, so
  // 1000 tries of 10 ms give up after about ten seconds; part of the input may have been written
  // by then.
  for (int tries = 0; done < bytes.size() && tries < 1000; ++tries) {
    const ssize_t wrote = write(master_, bytes.data() + done, bytes.size() - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
    } else if (wrote < 0 && errno != EINTR && errno != EAGAIN) {
      return false;
    } else {
      std::this_thread::sleep_for(POLL_STEP);
    }
  }
  return done == bytes.size();
}

bool ServerProcess::SendSignal(int signal) {
  if (pid_ <= 0 || reaped_) return false;
  return kill(pid_, signal) == 0;
}

bool ServerProcess::Reap(bool wait) {
  if (pid_ <= 0) return false;
  if (reaped_) return true;
  int raw = 0;
  pid_t got = 0;
  do {
    // With WNOHANG waitpid returns 0 while the child runs, which differs from pid_ and so gives
    // false below.
    got = waitpid(pid_, &raw, wait ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return false;
  reaped_ = true;
  if (WIFEXITED(raw)) {
    status_ = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    // The shell's convention: SIGKILL, signal 9, becomes 137.
    status_ = 128 + WTERMSIG(raw);
  }
  return true;
}

bool ServerProcess::Running() {
  if (pid_ <= 0) return false;
  DrainTerminal();  // a terminal that fills up would stall the server
  return !Reap(false);
}

int ServerProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return NO_EXIT_STATUS;
  // The result is not needed, since reaped_ tells whether the process ended. The drain after it
  // picks up what was written between the last poll and the end.
  WaitForCondition([&] { return !Running(); }, timeout);
  DrainTerminal();
  return reaped_ ? status_ : NO_EXIT_STATUS;
}

bool WaitForCondition(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A timeout of 1000 ms gives 1000 / 10 + 1 = 101 tries. The condition is asked once more after
  // the loop, so it must bear being called again, even with a zero timeout.
  const long long max_tries = timeout / POLL_STEP + 1;
  for (long long i = 0; i < max_tries; ++i) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(POLL_STEP);
  }
  return condition();
}

int FreeTcpPort() { return testing::FreeLoopbackPort(); }

std::string FindOnPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string candidate(rest.substr(0, colon));
    // An empty PATH element means the current directory: ":/bin" tries "./" first, then "/bin/".
    if (candidate.empty()) candidate = ".";
    candidate += '/';
    candidate.append(program);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

std::string FindLibFaketime() {
  if (FindOnPath("faketime").empty()) return "";
  const char* named = std::getenv("MOSSGATE_LIBFAKETIME");
  // A set variable is final: if the file it names cannot be read the result is "", and the
  // patterns are not tried.
  if (named != nullptr && named[0] != '\0') return access(named, R_OK) == 0 ? named : "";
  static constexpr const char* kPatterns[] = {
      "/usr/lib/*/faketime/libfaketime.so.1",
      "/usr/lib/faketime/libfaketime.so.1",
      "/usr/lib64/faketime/libfaketime.so.1",
      "/usr/local/lib/faketime/libfaketime.so.1",
  };
  for (const char* pattern : kPatterns) {
    glob_t found{};
    const int result = glob(pattern, 0, nullptr, &found);
    std::string first;
    // The path is copied because globfree releases gl_pathv.
    if (result == 0 && found.gl_pathc > 0) first = found.gl_pathv[0];
    globfree(&found);
    if (!first.empty()) return first;
  }
  return "";
}

std::vector<std::string> FaketimeEnvironment(const std::string& library, std::string_view when) {
  std::string faketime = "FAKETIME=@";
  faketime.append(when);
  return {"LD_PRELOAD=" + library, faketime, "FAKETIME_DONT_FAKE_MONOTONIC=1"};
}

// "a\r\n\r\nb\n" gives "a", "" and "b": blank lines are kept, but a final LF starts no further
// line. Empty text gives no lines.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

unsigned CurrentUmask() {
  // umask can be read only by setting it, so for a moment the whole process has 022; a file
  // created by another thread in between would get that mask.
  const mode_t mask = umask(022);
  umask(mask);
  return static_cast<unsigned>(mask);
}

void RunningServerTest::SetUp() {
  port_ = FreeTcpPort();
  ASSERT_GT(port_, 0);
  ASSERT_TRUE(
      dir_.Write("MOSSGATE.INI", "port," + std::to_string(port_) + "\r\ndomain,irc.test\r\n"));
  ASSERT_TRUE(server_.Start(MOSSGATE_BINARY, {.cwd = dir_.path()})) << server_.error();
  ASSERT_TRUE(server_.WaitForOutput("Configured for port", START_TIMEOUT));
}

void RunningServerTest::TearDown() {
  // The result is ignored: if the test already ended the server nothing is sent, and WaitForExit
  // judges the status it ended with.
  server_.SendSignal(SIGTERM);
  EXPECT_EQ(server_.WaitForExit(std::chrono::seconds(10)), 0);
}

}  // namespace mossgate::e2e
