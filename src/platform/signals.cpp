// The signal handlers, which only set flags and wake the idle wait, and SIGPIPE ignored: a
// peer that goes away while we write must never end the server. The wake-up goes through a pipe
// (the handler writes one byte, the wait watches the read end): a signal that lands between
// the loop's look at the flag and the start of its wait would otherwise be slept through. The
// same pipe wakes the loop for a result that a worker thread has ready (WakeMainLoop).
#include "platform/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace mossgate {
namespace {

// The signals that are caught only to be noted: their default action would end the server
// with no line and no shutdown, and no admin sends them to stop it.
inline constexpr int IGNORED_SIGNALS[] = {SIGUSR1, SIGUSR2, SIGALRM};
inline constexpr std::size_t IGNORED_COUNT = std::size(IGNORED_SIGNALS);

volatile std::sig_atomic_t g_shutdown = 0;  // the signal number that asked, 0 for none
volatile std::sig_atomic_t g_reload = 0;
volatile std::sig_atomic_t g_ignored_seen[IGNORED_COUNT] = {};
bool g_ignored_told[IGNORED_COUNT] = {};
int g_wake_pipe[2] = {-1, -1};

void WriteWakeByte() {
  if (g_wake_pipe[1] >= 0) {
    const int saved = errno;  // the interrupted code may be about to read errno
    const char byte = 1;
    // Non-blocking: a full pipe already holds a wake-up, and a lost byte changes nothing.
    [[maybe_unused]] const ssize_t ignored = write(g_wake_pipe[1], &byte, 1);
    errno = saved;
  }
}

void OnShutdownSignal(int signo) {
  g_shutdown = signo;
  WriteWakeByte();
}

void OnReloadSignal(int) {
  g_reload = 1;
  WriteWakeByte();
}

void OnIgnoredSignal(int signo) {
  for (std::size_t i = 0; i < IGNORED_COUNT; ++i) {
    if (IGNORED_SIGNALS[i] == signo) g_ignored_seen[i] = 1;
  }
  WriteWakeByte();
}

bool MakeWakePipe() {
  if (g_wake_pipe[0] >= 0) return true;
  int fds[2];
  if (pipe(fds) != 0) return false;
  for (int fd : fds) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
  }
  g_wake_pipe[0] = fds[0];
  g_wake_pipe[1] = fds[1];
  return true;
}

void Install(int signo, void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the idle wait must return when a signal arrives
  sigaction(signo, &action, nullptr);
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGALRM:
      return "SIGALRM";
    default:
      return "";
  }
}

}  // namespace

void SignalsInit() {
  // Without the pipe the flags still work; only a wait with no limit could miss them, and the
  // wait then keeps a limit (see SignalFd).
  MakeWakePipe();
  Install(SIGINT, OnShutdownSignal);
  Install(SIGTERM, OnShutdownSignal);
  // What every daemon's SIGHUP does, and what `systemctl reload` sends. A server started under
  // nohup can be reloaded too: the reload never stops it.
  Install(SIGHUP, OnReloadSignal);
  for (const int signo : IGNORED_SIGNALS) Install(signo, OnIgnoredSignal);
  Install(SIGPIPE, SIG_IGN);
}

bool ShutdownRequested() { return g_shutdown != 0; }

std::string_view ShutdownSignalName() { return SignalName(g_shutdown); }

void ClearShutdownRequest() {
  g_shutdown = 0;
  g_reload = 0;
}

bool TakeReloadRequest() {
  if (g_reload == 0) return false;
  g_reload = 0;
  return true;
}

std::string_view TakeFirstIgnoredSignal() {
  for (std::size_t i = 0; i < IGNORED_COUNT; ++i) {
    if (g_ignored_seen[i] != 0 && !g_ignored_told[i]) {
      g_ignored_told[i] = true;
      return SignalName(IGNORED_SIGNALS[i]);
    }
  }
  return "";
}

int SignalFd() { return g_wake_pipe[0]; }

void WakeMainLoop() { WriteWakeByte(); }

void DrainWakeUps() {
  if (g_wake_pipe[0] < 0) return;
  char bytes[64];
  // Non-blocking: stops at EAGAIN once the pipe is empty.
  while (read(g_wake_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

}  // namespace mossgate
