// The opt-in keep-alive: off by default; with pinginterval and pingtimeout set, a silent
// client is pinged, then dropped with "Ping timeout", and any line it sends counts as life.
#include <gtest/gtest.h>

#include "state/channel_table.h"
#include "state/state.h"
#include "support/fixture.h"

namespace mossgate::testing {
namespace {

using PingTimeoutTest = ServerTest;

TEST_F(PingTimeoutTest, OffByDefaultEvenAfterAnHourOfSilence) {
  const ClientId c = Register("ann");
  AdvanceClock(3600);
  Pass(3);
  EXPECT_EQ(Take(c), "");
  EXPECT_FALSE(backend.ClosedByServer(c));
}

TEST_F(PingTimeoutTest, SilentClientIsPingedThenDropped) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob");
  const int ch = NewChannel("#a");
  AddMember(ch, SlotOf(ann));
  AddMember(ch, SlotOf(bob));
  state.ping_interval = 60;
  state.ping_timeout = 30;
  AdvanceClock(59);
  Send(bob, "PONG :keeps bob alive\r\n");  // any line counts, PONG included
  Pass(2);
  EXPECT_EQ(Take(ann), "");
  AdvanceClock(1);
  Pass(2);
  EXPECT_EQ(Take(ann), ":srv PING :srv\r\n");
  EXPECT_EQ(Take(bob), "") << "bob spoke a second ago";
  AdvanceClock(29);
  Pass(2);
  EXPECT_FALSE(backend.ClosedByServer(ann));
  AdvanceClock(1);
  Pass();
  EXPECT_TRUE(backend.ClosedByServer(ann));
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"PING TIMEOUT #1 - ann!uann@10.0.0.1"});
  Pass(2);
  EXPECT_EQ(Take(bob), ":ann!uann@10.0.0.1 QUIT :Ping timeout\r\n");
}

TEST_F(PingTimeoutTest, AnswerToThePingKeepsTheClient) {
  const ClientId c = Register("ann");
  state.ping_interval = 10;
  state.ping_timeout = 10;
  AdvanceClock(10);
  Pass(2);
  EXPECT_EQ(Take(c), ":srv PING :srv\r\n");
  const int64_t idle_since = state.last_activity[SlotOf(c)];
  AdvanceClock(5);
  Send(c, "PONG :srv\r\n");
  Pass();
  AdvanceClock(9);
  Pass(2);
  EXPECT_FALSE(backend.ClosedByServer(c));
  EXPECT_EQ(Take(c), "");
  EXPECT_EQ(state.last_activity[SlotOf(c)], idle_since) << "PONG still does not count as activity";
}

}  // namespace
}  // namespace mossgate::testing
