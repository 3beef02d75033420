// SIGTERM sets the shutdown flag and wakes the idle wait through SignalFd, even when it arrives
// before the wait begins; another thread wakes it the same way, and a drain lets the next wait
// sleep again.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <csignal>
#include <thread>

namespace mossgate {
namespace {

TEST(SignalsTest, SigtermSetsTheFlagAndMakesTheWakeFdReadable) {
  SignalsInit();
  ClearShutdownRequest();
  ASSERT_GE(SignalFd(), 0);
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_TRUE(ShutdownRequested());
  pollfd p{SignalFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1) << "a wait that starts after the signal must not sleep";
  ASSERT_EQ(raise(SIGPIPE), 0) << "SIGPIPE is ignored and must not end the process";
  ClearShutdownRequest();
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
