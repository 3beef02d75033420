// SIGINT/SIGTERM/SIGHUP handlers that set a flag and wake the idle wait, and SIGPIPE ignored: a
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

volatile std::sig_atomic_t g_shutdown = 0;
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

void OnShutdownSignal(int) {
  g_shutdown = 1;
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

}  // namespace

void SignalsInit() {
  // Without the pipe the flag still works; only a wait with no limit could miss it, and the
  // wait then keeps a limit (see SignalFd).
  MakeWakePipe();

  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnShutdownSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the idle wait must return when a signal arrives
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed terminal (SIGHUP) ends the server as cleanly as SIGTERM, ports closed and the exit
  // status 0. A server started under nohup has SIGHUP ignored on purpose and keeps it so.
  struct sigaction hangup;
  if (sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) {
    sigaction(SIGHUP, &action, nullptr);
  }

  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

bool ShutdownRequested() { return g_shutdown != 0; }

void ClearShutdownRequest() { g_shutdown = 0; }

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
