// SIGINT/SIGTERM handlers that only set a flag, and SIGPIPE ignored: a peer that goes away
// while we write must never end the server.
#include "platform/signals.h"

#include <csignal>
#include <cstring>

namespace mossgate {
namespace {

volatile std::sig_atomic_t g_shutdown = 0;

void OnShutdownSignal(int) { g_shutdown = 1; }

}  // namespace

void SignalsInit() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnShutdownSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the idle wait must return when a signal arrives
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

bool ShutdownRequested() { return g_shutdown != 0; }

void ClearShutdownRequest() { g_shutdown = 0; }

}  // namespace mossgate
