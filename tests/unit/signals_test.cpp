// SIGINT and SIGTERM set the shutdown flag, SIGHUP the reload flag (once per burst), and
// SIGUSR1, SIGUSR2 and SIGALRM neither, each named once; every one wakes the idle wait through
// SignalFd, even when it arrives before the wait begins; another thread wakes the wait the same
// way, and a drain lets the next wait sleep again.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

namespace mossgate {
namespace {

bool WakeFdReadable() {
  pollfd p{SignalFd(), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(SignalsTest, EachSignalSetsItsFlagAndMakesTheWakeFdReadable) {
  SignalsInit();
  ASSERT_GE(SignalFd(), 0);
  struct Case {
    int signal;
    bool shutdown;
    bool reload;
    std::string name;  // the shutdown's cause, or the ignored signal's first note
  };
  const Case cases[] = {
      {SIGTERM, true, false, "SIGTERM"},  {SIGINT, true, false, "SIGINT"},
      {SIGHUP, false, true, ""},          {SIGUSR1, false, false, "SIGUSR1"},
      {SIGUSR2, false, false, "SIGUSR2"}, {SIGALRM, false, false, "SIGALRM"},
  };
  for (const Case& c : cases) {
    ClearShutdownRequest();
    DrainWakeUps();
    ASSERT_EQ(raise(c.signal), 0);
    EXPECT_EQ(ShutdownRequested(), c.shutdown) << "signal " << c.signal;
    EXPECT_EQ(TakeReloadRequest(), c.reload) << "signal " << c.signal;
    EXPECT_FALSE(TakeReloadRequest()) << "a reload is taken once";
    const std::string told(c.shutdown ? ShutdownSignalName() : TakeFirstIgnoredSignal());
    EXPECT_EQ(told, c.name) << "signal " << c.signal;
    EXPECT_TRUE(WakeFdReadable()) << "a wait that starts after signal " << c.signal
                                  << " must not sleep";
  }
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_EQ(std::string(TakeFirstIgnoredSignal()), "") << "an ignored signal is noted only once";
  ASSERT_EQ(raise(SIGPIPE), 0) << "SIGPIPE is ignored and must not end the process";
  ClearShutdownRequest();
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
