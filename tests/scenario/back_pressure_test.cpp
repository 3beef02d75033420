// Back-pressure: how much one visit may build. A client's lines wait in its InputBuffer while
// its own replies are unread or a receiver of its lines holds too much unsent, and a visit
// stops once its lines have queued a visit's budget for all slots; held lines are neither
// received past nor counted as a flood, nothing is lost or reordered, and a receiver is cut off
// only for taking nothing of what it is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "conn/input.h"
#include "conn/receiver_hold.h"
#include "driver/driver.h"
#include "output/output.h"
#include "state/state.h"
#include "support/command_test.h"
#include "support/text.h"

namespace mossgate::testing {
namespace {

using BackPressureTest = CommandTest;

// What the slot's client has been sent but not yet taken: its queue and what the driver keeps.
std::size_t UnsentOutput(int slot) { return OutputQueue(slot).size() + UntakenOutput(slot); }

// Sixteen channels #c01..#c16 with 450-byte topics and no members: every LIST is 7,631 bytes.
std::string MakeSixteenTopics() {
  std::string reply = ":srv 321 ann Channel :Users  Name\r\n";
  for (int i = 1; i <= CHANNEL_MAX; ++i) {
    const std::string name = std::string(i < 10 ? "#c0" : "#c") + std::to_string(i);
    const int ch = NewChannel(name);
    state.channel_info[static_cast<std::size_t>(ch)].topic = std::string(TOPIC_MAX, 't');
    reply += ":srv 322 ann " + name + " 0 :" + std::string(TOPIC_MAX, 't') + "\r\n";
  }
  return reply + ":srv 323 ann :End of /LIST\r\n";
}

// One LIST burst used to be answered inside one visit: 32 KiB of LIST built ~46 MB for the
// client, and the send bound then cut it off. Its lines now wait while it does not read, a
// quiet client is served meanwhile, and once it reads it gets every reply, in order.
TEST_F(BackPressureTest, ListBurstWaitsForItsClientToReadAndLosesNothing) {
  const std::string list_reply = MakeSixteenTopics();
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  const int ann_slot = SlotOf(ann);
  backend.SetReadWindow(ann, 16 * 1024);
  constexpr int kLists = 100;
  std::string burst;
  for (int i = 0; i < kLists; ++i) burst += "LIST\r\n";
  Send(ann, burst);
  std::size_t most_unsent = 0;
  for (int i = 0; i < 12; ++i) {
    Pass();
    most_unsent = std::max(most_unsent, UnsentOutput(ann_slot));
  }
  // ann reads nothing: its lines wait, and further bytes it sends stay with the driver.
  const std::string held(state.input_buffer[static_cast<std::size_t>(ann_slot)].Unhandled());
  ASSERT_TRUE(held.starts_with("LIST\r")) << held.size();
  EXPECT_GT(UnsentOutput(ann_slot), OUTPUT_HOLD_MAX);
  EXPECT_FALSE(LinesReady(ann_slot)) << "a slot held for its own output waits for it to drain";
  Send(ann, "PING end\r\n");
  Send(bob, "PING q\r\n");
  Pass(2);
  EXPECT_EQ(Take(bob), ":srv PONG srv :q\r\n") << "the quiet client is answered as usual";
  EXPECT_EQ(state.input_buffer[static_cast<std::size_t>(ann_slot)], held);
  EXPECT_EQ(TakeLog(),
            std::vector<std::string>{"LIMIT #1 - ann!uann@10.0.0.1: lines wait: more than " +
                                     std::to_string(OUTPUT_HOLD_MAX) + " bytes of replies unread"});
  // ann reads, a window at a time; the burst resumes as its output drains.
  std::string received;
  for (int i = 0; i < 2000 && !received.ends_with("PONG srv :end\r\n"); ++i) {
    received += Take(ann);
    Pass();
    most_unsent = std::max(most_unsent, UnsentOutput(ann_slot));
  }
  std::string expected;
  for (int i = 0; i < kLists; ++i) expected += list_reply;
  expected += ":srv PONG srv :end\r\n";
  EXPECT_TRUE(received == expected)
      << "received " << received.size() << " bytes of " << expected.size() << ", "
      << Count(received, " 323 ") << " LIST replies";
  EXPECT_LE(most_unsent, OUTPUT_HOLD_MAX + VISIT_OUTPUT_MAX + list_reply.size())
      << "the server built at most the hold, one visit's budget and one line's replies ahead of "
         "the reader";
  EXPECT_FALSE(backend.CutOff(ann));
}

// Held lines are complete lines that were received: a burst that waits is neither a line
// without an end nor silence for the keep-alive, however long the wait, and the line a client
// leaves unfinished behind it is still measured on its own.
TEST_F(BackPressureTest, HeldLinesAreNeitherAFloodNorSilence) {
  MakeSixteenTopics();
  state.ping_interval = 90;
  state.ping_timeout = 60;
  const ClientId ann = Register("ann");
  backend.SetReadWindow(ann, 0);  // reads nothing until told
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += "LIST\r\n";  // 6,000 bytes of complete lines
  Send(ann, burst + "PING " + std::string(100, 'u'));
  Pass(20);
  ASSERT_GT(state.input_buffer[1].size(), FLOOD_LIMIT);
  for (int i = 0; i < 4; ++i) {
    AdvanceClock(60);
    Pass();
  }
  EXPECT_FALSE(backend.ClosedByServer(ann));
  EXPECT_EQ(state.ping_sent[1], 0) << "no keep-alive PING while lines wait";
  // Once the lines are handled, an unfinished line past the limit still trips it.
  backend.SetReadWindow(ann, SIZE_MAX);
  Take(ann);
  for (int i = 0; i < 500 && state.input_buffer[1].find('\r') != std::string::npos; ++i) {
    Pass();
    Take(ann);
  }
  EXPECT_EQ(state.input_buffer[1], "PING " + std::string(100, 'u'));
  Send(ann, std::string(FLOOD_LIMIT, 'v'));
  Pass(3);
  EXPECT_TRUE(backend.ClosedByServer(ann)) << "2,153 bytes without a line end";
}

// A client with a long prefix sending 32 KiB of one-letter messages per pass used to queue
// 120 KB for each receiver in each visit; a receiver reading 40 KiB per pass fell behind and
// was cut off. Now a visit queues at most its budget: the reader keeps up and gets every line,
// while a member that reads nothing is cut off once it has taken nothing for the stall time.
TEST_F(BackPressureTest, AReaderIsNeverCutOffByAnotherClientsBurst) {
  const std::string nick(NICK_MAX, 'n');
  const ClientId ann = Connect();
  Send(ann, "NICK " + nick + "\r\nUSER u 0 * :r\r\n");
  Pass(2);
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  const ClientId cat = Register("cat", {10, 0, 0, 3});
  for (const ClientId c : {ann, bob, cat}) PutInChannel(c, "#c");
  Take(ann);
  TakeLog();
  backend.SetReadWindow(bob, 40 * 1024);
  backend.SetReadWindow(cat, 40 * 1024);
  std::string burst;
  for (std::size_t i = 0; i < 32 * 1024 / 16; ++i) burst += "PRIVMSG #c :x\r\n";
  constexpr int kBursts = 16;
  const std::string relayed = ":" + nick + "!u@10.0.0.1 PRIVMSG #c :x\r\n";
  const std::string cat_left = ":cat!ucat@10.0.0.3 QUIT :Connection reset by peer.\r\n";
  const std::size_t lines = kBursts * (32 * 1024 / 16);
  std::string for_bob;
  std::size_t most_per_pass = 0;
  for (int i = 0; i < 5000 && for_bob.size() < lines * relayed.size() + cat_left.size(); ++i) {
    if (i < kBursts) Send(ann, burst);
    Pass();
    AdvanceClock(1);
    const std::string got = Take(bob);
    most_per_pass = std::max(most_per_pass, got.size());
    for_bob += got;
    ASSERT_FALSE(backend.CutOff(bob)) << "pass " << i << ", bob had " << for_bob.size();
  }
  const std::size_t left_at = for_bob.find(cat_left);
  ASSERT_NE(left_at, std::string::npos);
  for_bob.erase(left_at, cat_left.size());
  EXPECT_EQ(Count(for_bob, relayed), lines);
  EXPECT_EQ(for_bob.size(), lines * relayed.size());
  EXPECT_LE(most_per_pass, VISIT_OUTPUT_MAX + 2 * relayed.size())
      << "one visit queued at most its budget and one line's fan-out";
  EXPECT_TRUE(backend.ClosedByServer(cat)) << "a member that reads nothing is still cut off";
  EXPECT_FALSE(backend.CutOff(cat)) << "by the server, before the driver's bound";
  const std::vector<std::string> log = TakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "DISCONNECT #3 - cat!ucat@10.0.0.3"), log.end());
}

// The sender, three members of #c: ann floods, bob reads slowly, cat reads all it is sent.
class FloodTest : public BackPressureTest {
 protected:
  void SetUp() override {
    BackPressureTest::SetUp();
    ann = Register("ann");
    bob = Register("bob", {10, 0, 0, 2});
    cat = Register("cat", {10, 0, 0, 3});
    ShareChannel("#c", {ann, bob, cat});
  }

  // `count` messages of 400 bytes to #c, as one write.
  static std::string Flood(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "PRIVMSG #c :" + Payload(i) + "\r\n";
    return lines;
  }
  // What a member is sent for message `i` of the flood.
  static std::string Relayed(int i) {
    return ":ann!uann@10.0.0.1 PRIVMSG #c :" + Payload(i) + "\r\n";
  }
  static std::string RelayedRange(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += Relayed(i);
    return out;
  }

  ClientId ann{};
  ClientId bob{};
  ClientId cat{};

 private:
  static std::string Payload(int i) {
    const std::string number = std::to_string(i);
    return number + std::string(388 - number.size(), 'x');
  }
};

// One sender writing 2.2 MB into a channel, twice what the driver keeps for a connection before
// it cuts it off, used to get a member reading 16 KiB a pass cut off half-way. Now the sender
// is slowed to that member's pace: the slow member and the fast one get every line in order,
// what waits for the slow one stays under the receiver bound and one visit's budget, and the
// sender's waiting lines are neither a flood nor lost.
TEST_F(FloodTest, ASustainedFloodSlowsItsSenderToItsSlowestReader) {
  constexpr int kLines = 5000;
  backend.SetReadWindow(bob, 16 * 1024);
  Send(ann, Flood(kLines));
  const std::string expected = RelayedRange(0, kLines);
  std::string for_bob;
  std::string for_cat;
  std::size_t most_unsent = 0;
  for (int i = 0; i < 2000 && for_bob.size() < expected.size(); ++i) {
    Pass();
    AdvanceClock(1);
    most_unsent = std::max(most_unsent, UnsentOutput(SlotOf(bob)));
    for_bob += Take(bob);
    for_cat += Take(cat);
  }
  EXPECT_TRUE(for_bob == expected) << "bob got " << for_bob.size() << " of " << expected.size();
  EXPECT_TRUE(for_cat == expected) << "cat got " << for_cat.size() << " of " << expected.size();
  EXPECT_LE(most_unsent, RECEIVER_UNSENT_MAX + VISIT_OUTPUT_MAX + Relayed(0).size());
  for (const ClientId c : {ann, bob, cat}) EXPECT_FALSE(backend.ClosedByServer(c)) << c;
  EXPECT_FALSE(backend.CutOff(bob));
  EXPECT_EQ(TakeLog(), std::vector<std::string>{}) << "slowing a sender trips no bound";
}

// A receiver is held for by the line that takes it past its bound, however many lines of the
// same visit queued for it before: that line is handled, the sender's next ones wait. Bob reads
// nothing and holds RECEIVER_UNSENT_MAX - lines_short relayed lines + offset bytes unsent when
// ann's ten lines arrive in one visit.
struct PastTheBoundCase {
  int lines_short;
  int offset;
  int handled;  // the lines of the visit handled before the rest wait
};

class ReceiverBoundTest : public FloodTest,
                          public ::testing::WithParamInterface<PastTheBoundCase> {};

TEST_P(ReceiverBoundTest, TheLineThatTakesAReceiverPastItsBoundIsTheLastOfTheVisit) {
  const PastTheBoundCase& c = GetParam();
  const std::size_t line = Relayed(0).size();
  backend.SetReadWindow(bob, 0);
  const std::size_t short_of_it = static_cast<std::size_t>(c.lines_short) * line;
  const std::ptrdiff_t unsent = static_cast<std::ptrdiff_t>(RECEIVER_UNSENT_MAX - short_of_it);
  OutputQueue(SlotOf(bob)) = std::string(static_cast<std::size_t>(unsent + c.offset), 'q');
  Send(ann, Flood(10));
  Pass();
  EXPECT_EQ(Take(cat), RelayedRange(0, c.handled));
  EXPECT_EQ(Count(state.input_buffer[static_cast<std::size_t>(SlotOf(ann))], "\r"),
            static_cast<std::size_t>(10 - c.handled));
  EXPECT_TRUE(HeldForReceivers(SlotOf(ann)));
}

// Over the bound already, one byte short of it, exactly one line short (at the bound is not
// over it), and six lines short, which the lines before the last spend over several checks.
INSTANTIATE_TEST_SUITE_P(Lines, ReceiverBoundTest,
                         ::testing::Values(PastTheBoundCase{0, 1, 1}, PastTheBoundCase{0, -1, 1},
                                           PastTheBoundCase{1, 0, 2}, PastTheBoundCase{6, -1, 7}));

// A receiver over its bound holds only the senders whose lines reach it: dan, outside #c, holds
// nothing of ann's ten lines to it.
TEST_F(FloodTest, AReceiverOverItsBoundHoldsOnlyWhomItsLinesReach) {
  const ClientId dan = Register("dan", {10, 0, 0, 4});
  backend.SetReadWindow(dan, 0);
  OutputQueue(SlotOf(dan)) = std::string(RECEIVER_UNSENT_MAX + 1, 'q');
  Send(ann, Flood(10));
  Pass();
  EXPECT_EQ(Take(cat), RelayedRange(0, 10));
  EXPECT_EQ(state.input_buffer[static_cast<std::size_t>(SlotOf(ann))], "");
  EXPECT_FALSE(HeldForReceivers(SlotOf(ann)));
}

// A member that takes nothing holds the sender, not the server: a client outside the channel is
// answered meanwhile. After the stall time the member is cut off, logged once, its channel told,
// and the sender goes on from where it waited, losing nothing.
TEST_F(FloodTest, AMemberThatTakesNothingIsCutOffAndTheSenderGoesOn) {
  constexpr int kLines = 3000;
  const ClientId dan = Register("dan", {10, 0, 0, 4});
  backend.SetReadWindow(bob, 0);
  Send(ann, Flood(kLines));
  std::string for_cat;
  for (int i = 0; i < 100 && !ReceiverOverBound(SlotOf(bob)); ++i) {
    Pass();
    for_cat += Take(cat);
  }
  ASSERT_TRUE(ReceiverOverBound(SlotOf(bob)));
  Pass(2);
  for_cat += Take(cat);
  const std::size_t before_cut = Count(for_cat, " PRIVMSG #c :");
  ASSERT_LT(before_cut, static_cast<std::size_t>(kLines));
  EXPECT_TRUE(for_cat == RelayedRange(0, static_cast<int>(before_cut)));
  AdvanceClock(static_cast<int>(RECEIVER_STALL_SECONDS) - 1);
  Send(dan, "PING :here\r\n");
  Pass(3);
  EXPECT_EQ(Take(dan), ":srv PONG srv :here\r\n");
  EXPECT_EQ(Take(cat), "") << "ann waits for bob";
  EXPECT_FALSE(backend.ClosedByServer(bob));
  EXPECT_GT(state.input_buffer[static_cast<std::size_t>(SlotOf(ann))].size(), FLOOD_LIMIT);
  AdvanceClock(1);
  Pass();
  EXPECT_TRUE(backend.ClosedByServer(bob));
  EXPECT_FALSE(backend.CutOff(bob));
  for (int i = 0; i < 200 && Count(for_cat, " PRIVMSG #c :") < kLines; ++i) {
    Pass();
    for_cat += Take(cat);
  }
  const std::string bob_left = ":bob!ubob@10.0.0.2 QUIT :Connection reset by peer.\r\n";
  const std::size_t left_at = for_cat.find(bob_left);
  ASSERT_NE(left_at, std::string::npos);
  for_cat.erase(left_at, bob_left.size());
  EXPECT_TRUE(for_cat == RelayedRange(0, kLines)) << "cat got " << for_cat.size() << " bytes";
  EXPECT_FALSE(backend.ClosedByServer(ann));
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{
                           "LIMIT #2 - bob!ubob@10.0.0.2: cut off: took nothing of more than " +
                               std::to_string(RECEIVER_UNSENT_MAX) + " bytes unsent for " +
                               std::to_string(RECEIVER_STALL_SECONDS) + " s",
                           "DISCONNECT #2 - bob!ubob@10.0.0.2",
                       }));
}

// The loop waits only when nothing can go on: lines left for the visit budget are taken up
// on the next pass without any event.
TEST_F(BackPressureTest, LinesLeftForTheVisitBudgetGoOnAtTheNextPass) {
  MakeSixteenTopics();
  const ClientId ann = Register("ann");
  Send(ann, "LIST\r\n");
  Pass(2);
  const std::size_t one_list = Take(ann).size();
  // The budget is looked at before each line: the lines up to the first past it are taken.
  const std::size_t taken = VISIT_OUTPUT_MAX / one_list + 1;
  std::string burst;
  for (std::size_t i = 0; i <= taken; ++i) burst += "LIST\r\n";
  Send(ann, burst + "PING x\r\n");
  Pass();
  EXPECT_EQ(state.input_buffer[1], "LIST\rPING x\r") << taken << " LISTs pass the budget";
  EXPECT_TRUE(LinesReady(1));
  Pass();
  EXPECT_EQ(state.input_buffer[1], "");
  EXPECT_FALSE(LinesReady(1));
  Pass();
  EXPECT_TRUE(Take(ann).ends_with(":srv 323 ann :End of /LIST\r\n:srv PONG srv :x\r\n"));
}

// The MOTD hands its queue to the driver as it goes, so the replies a client leaves unread can
// pass the hold in the middle of a visit: the line after the one that passed it waits.
TEST_F(BackPressureTest, RepliesFlushedByALineHoldTheNextLineOfTheSameVisit) {
  std::string motd;
  for (int i = 0; i < 100; ++i) motd += std::string(350, 'm') + "\r\n";
  state.motd_text = motd;
  const ClientId ann = Register("ann");
  Take(ann);
  TakeLog();
  backend.SetReadWindow(ann, 0);
  Send(ann, "MOTD\r\nMOTD\r\nMOTD\r\nPING x\r\n");
  Pass();
  const std::size_t one_motd = UntakenOutput(1) / 2;
  ASSERT_GT(2 * one_motd, OUTPUT_HOLD_MAX);
  ASSERT_LT(one_motd, OUTPUT_HOLD_MAX) << "the first MOTD alone stays under the hold";
  EXPECT_EQ(state.input_buffer[1], "MOTD\rPING x\r") << "two MOTDs went, the third waits";
  EXPECT_EQ(TakeLog(),
            std::vector<std::string>{"LIMIT #1 - ann!uann@10.0.0.1: lines wait: more than " +
                                     std::to_string(OUTPUT_HOLD_MAX) + " bytes of replies unread"});
}

}  // namespace
}  // namespace mossgate::testing
