// SIGTERM and SIGHUP set the shutdown flag and wake the idle wait through SignalFd, even when
// they arrive before the wait begins; a SIGHUP ignored at start (nohup) stays ignored; another
// thread wakes the wait the same way, and a drain lets the next wait sleep again.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace mossgate {
namespace {

bool WakeFdReadable() {
  pollfd p{SignalFd(), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(SignalsTest, SigtermAndSighupSetTheFlagAndMakeTheWakeFdReadable) {
  SignalsInit();
  ASSERT_GE(SignalFd(), 0);
  for (const int signal : {SIGTERM, SIGHUP}) {
    ClearShutdownRequest();
    DrainWakeUps();
    ASSERT_EQ(raise(signal), 0);
    EXPECT_TRUE(ShutdownRequested()) << "signal " << signal;
    EXPECT_TRUE(WakeFdReadable()) << "a wait that starts after signal " << signal
                                  << " must not sleep";
  }
  ASSERT_EQ(raise(SIGPIPE), 0) << "SIGPIPE is ignored and must not end the process";
  ClearShutdownRequest();
  DrainWakeUps();
}

TEST(SignalsTest, ASighupIgnoredAtStartStaysIgnored) {
  ASSERT_NE(signal(SIGHUP, SIG_IGN), SIG_ERR);
  SignalsInit();
  ClearShutdownRequest();
  ASSERT_EQ(raise(SIGHUP), 0);
  EXPECT_FALSE(ShutdownRequested()) << "nohup's SIGHUP was taken over";
  ASSERT_NE(signal(SIGHUP, SIG_DFL), SIG_ERR);
  SignalsInit();  // as the other tests expect it
  DrainWakeUps();
}

TEST(SignalsTest, AWakeFromAnotherThreadIsReadableUntilDrained) {
  SignalsInit();
  ClearShutdownRequest();
  ASSERT_GE(SignalFd(), 0);
  DrainWakeUps();
  pollfd p{SignalFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a drained pipe must let the wait sleep";
  std::thread([] {
    WakeMainLoop();
    WakeMainLoop();
  }).join();
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_FALSE(ShutdownRequested()) << "a wake-up is no shutdown";
  DrainWakeUps();
  EXPECT_EQ(poll(&p, 1, 0), 0) << "every wake-up byte is read";
}

}  // namespace
}  // namespace mossgate
