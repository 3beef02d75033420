// SIGTERM and SIGHUP set the shutdown flag and wake the idle wait through SignalFd, even when
// they arrive before the wait begins; a SIGHUP ignored at start (nohup) stays ignored.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>

namespace mossgate {
namespace {

// Empties the wake pipe, so the next look sees only what comes after.
void DrainWakeFd() {
  char buffer[64];
  while (read(SignalFd(), buffer, sizeof buffer) > 0) {
  }
}

bool WakeFdReadable() {
  pollfd p{SignalFd(), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(SignalsTest, SigtermAndSighupSetTheFlagAndMakeTheWakeFdReadable) {
  SignalsInit();
  ASSERT_GE(SignalFd(), 0);
  for (const int signal : {SIGTERM, SIGHUP}) {
    ClearShutdownRequest();
    DrainWakeFd();
    ASSERT_EQ(raise(signal), 0);
    EXPECT_TRUE(ShutdownRequested()) << "signal " << signal;
    EXPECT_TRUE(WakeFdReadable()) << "a wait that starts after signal " << signal
                                  << " must not sleep";
  }
  ASSERT_EQ(raise(SIGPIPE), 0) << "SIGPIPE is ignored and must not end the process";
  ClearShutdownRequest();
  DrainWakeFd();
}

TEST(SignalsTest, ASighupIgnoredAtStartStaysIgnored) {
  ASSERT_NE(signal(SIGHUP, SIG_IGN), SIG_ERR);
  SignalsInit();
  ClearShutdownRequest();
  ASSERT_EQ(raise(SIGHUP), 0);
  EXPECT_FALSE(ShutdownRequested()) << "nohup's SIGHUP was taken over";
  ASSERT_NE(signal(SIGHUP, SIG_DFL), SIG_ERR);
  SignalsInit();  // as the other tests expect it
  DrainWakeFd();
}

}  // namespace
}  // namespace mossgate
