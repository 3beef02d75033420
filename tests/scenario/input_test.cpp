// Input: line ends in every form and split at every offset, NUL bytes dropped, the flood
// limit with and without /NOFLOOD, the bound on one visit's receiving and on an unfinished line
// under /NOFLOOD, LastActivity and when the clock is read.
#include "conn/input.h"

#include <gtest/gtest.h>

#include "state/channel_table.h"
#include "state/state.h"
#include "support/command_test.h"

namespace mossgate::testing {
namespace {

using InputTest = CommandTest;

// PING answers are the simplest observable line: each line "PING x" comes back as
// ":srv PONG srv :x". The NULs in the input are dropped wherever they stand, inside a word or a
// run of line ends, so they change nothing.
TEST_F(InputTest, EveryLineEndFormWholeBytewiseAndSplitAtEachOffset) {
  const char raw[] = "P\0ING a\r\0\nPING b\n\0PING c\n\rPING d\rPING e\r\n\0\r\nPING f\0\r\r\n\0";
  const std::string input(raw, sizeof raw - 1);
  const std::string expected =
      ":srv PONG srv :a\r\n:srv PONG srv :b\r\n:srv PONG srv :c\r\n:srv PONG srv :d\r\n"
      ":srv PONG srv :e\r\n:srv PONG srv :f\r\n";
  // Whole.
  ClientId c = Register("ann");
  Send(c, input);
  Pass(2);
  EXPECT_EQ(Take(c), expected) << "whole";
  // One byte per pass.
  for (char byte : input) {
    Send(c, std::string(1, byte));
    Pass();
  }
  Pass();
  EXPECT_EQ(Take(c), expected) << "byte by byte";
  // Two pieces, split at each offset.
  for (std::size_t at = 1; at < input.size(); ++at) {
    Send(c, input.substr(0, at));
    Pass();
    Send(c, input.substr(at));
    Pass(2);
    EXPECT_EQ(Take(c), expected) << "split at " << at;
  }
}

// NUL bytes used to be relayed raw into messages, topics and kick reasons. They are dropped
// as the line is taken in; formatting codes (bold, colour, reverse) and bytes of 0x80 and above
// pass untouched.
TEST_F(InputTest, NulBytesAreDroppedAndFormattingCodesPass) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  PutInChannel(ann, "#a", "o");
  PutInChannel(bob, "#a");
  struct Case {
    std::string line;     // what ann sends
    std::string for_bob;  // what bob receives
  };
  const std::string n(1, '\0');
  const Case cases[] = {
      {"PRIVMSG bob :\x02bold\x02" + n +
           " \x03"
           "4,1red" +
           n + "\x0f\x16\xe2\x82\xac" + n,
       ":ann!uann@10.0.0.1 PRIVMSG bob :\x02bold\x02 \x03"
       "4,1red\x0f\x16\xe2\x82\xac\r\n"},
      {"PRIV" + n + "MSG #a :x" + n + "y", ":ann!uann@10.0.0.1 PRIVMSG #a :xy\r\n"},
      {"TOPIC #a :to" + n + n + "pic", ":ann!uann@10.0.0.1 TOPIC #a :topic\r\n"},
      {"KICK #a bob :re" + n + "ason", ":ann!uann@10.0.0.1 KICK #a bob :reason\r\n"},
  };
  for (const Case& tc : cases) {
    Say(ann, tc.line);
    Take(ann);
    EXPECT_EQ(Take(bob), tc.for_bob) << tc.for_bob;
  }
  EXPECT_EQ(Channel(FindChannel("#a")).topic, "topic");
  // A line of NULs alone is an empty line: skipped, and not activity.
  const int64_t before = state.last_activity[1];
  AdvanceClock(5);
  Send(ann, n + n + "\r\n");
  Pass(2);
  EXPECT_EQ(Take(ann), "");
  EXPECT_EQ(state.last_activity[1], before);
}

TEST_F(InputTest, FloodLimitTripsPast2048BytesAtTheStartOfAVisit) {
  struct Case {
    std::size_t bytes;
    bool registered;
    bool trips;
  };
  const Case cases[] = {{2048, false, false}, {2049, false, true}, {2048, true, false}};
  for (const Case& tc : cases) {
    Restart();
    ClientId c = tc.registered ? Register("ann") : Connect();
    if (!tc.registered) {
      Pass(2);
      Take(c);
    }
    Send(c, std::string(tc.bytes, 'x'));
    Pass();  // receives the unfinished line
    Pass();  // the flood check looks at it
    const std::string nick = tc.registered ? "ann" : "*";
    if (tc.trips) {
      Pass();
      EXPECT_EQ(Take(c), ":srv 451 " + nick + " :You have not registered (QUIT)\r\n") << tc.bytes;
      EXPECT_EQ(state.input_buffer[1], "") << "the flooded bytes are gone";
      EXPECT_FALSE(backend.ClosedByServer(c)) << "an unregistered client stays";
    } else {
      EXPECT_EQ(state.input_buffer[1].size(), tc.bytes) << tc.bytes;
      Send(c, "\r\n");
      Pass(2);
      EXPECT_EQ(state.input_buffer[1], "") << "receiving went on";
    }
  }
}

TEST_F(InputTest, RegisteredFlooderIsSentOutWithTheFloodMessage) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob");
  const int ch = NewChannel("#a");
  AddMember(ch, SlotOf(ann));
  AddMember(ch, SlotOf(bob));
  Send(ann, std::string(3000, 'x'));
  Pass(3);
  EXPECT_TRUE(backend.ClosedByServer(ann));
  // The forced line is handled like the client's own QUIT: its text after "QUIT " is the
  // message exactly as written, colon included.
  EXPECT_EQ(Take(bob),
            ":ann!uann@10.0.0.1 QUIT ::Automatic boot from server! 2048-byte flood limit tripped. "
            "Bye-bye!\r\n");
}

TEST_F(InputTest, NoFloodSwitchInAnyCaseTurnsTheLimitOff) {
  command_line = "/NOFLOOD";  // the server keeps its command line upper-cased
  Restart();
  const ClientId c = Register("ann");
  const std::string long_line = "PING " + std::string(100000, 'y');
  for (std::size_t at = 0; at < long_line.size(); at += 20000) {
    Send(c, long_line.substr(at, 20000));
    Pass();
  }
  Send(c, "\r\n");
  Pass(8);
  EXPECT_TRUE(Take(c) == ":srv PONG srv :" + std::string(100000, 'y') + "\r\n")
      << "the 100000-byte line was not answered whole";
  EXPECT_FALSE(backend.ClosedByServer(c));
}

// A client that keeps sending fast must not grow InputBuffer without bound in one visit.
TEST_F(InputTest, OneVisitStopsReceivingAtTheLargestText) {
  command_line = "/NOFLOOD";
  Restart();
  const ClientId c = Register("ann");
  Send(c, std::string(100000, 'z'));
  Pass();
  EXPECT_EQ(state.input_buffer[1].size(), 32768u)
      << "32 pieces of 1024 bytes, then the visit stops";
  Pass();
  EXPECT_EQ(state.input_buffer[1].size(), 65536u) << "the rest arrives on later visits";
  Pass(3);
  EXPECT_EQ(state.input_buffer[1].size(), 100000u);
}

// Under /NOFLOOD an unfinished line used to grow without bound. Past a mebibyte the client is
// dropped, registered or not, with one LIMIT line.
TEST_F(InputTest, UnderNoFloodAnUnfinishedLinePastTheInputBoundDropsTheClient) {
  command_line = "/NOFLOOD";
  for (const bool registered : {true, false}) {
    Restart();
    const ClientId ann = registered ? Register("ann") : Connect();
    const ClientId bob = Register("bob", {10, 0, 0, 2});
    if (registered) {
      ShareChannel("#a", {ann, bob});
    }
    Send(ann, std::string(INPUT_MAX, 'y'));
    Pass(40);  // 32 KiB a visit
    ASSERT_EQ(state.input_buffer[1].size(), INPUT_MAX);
    EXPECT_FALSE(backend.ClosedByServer(ann)) << "the bound itself is accepted";
    Send(ann, "y");
    Pass();  // receives one byte past the bound
    Send(ann, "\r\nPRIVMSG bob :after\r\n");
    Pass(3);
    const std::string who = registered ? "ann!uann@10.0.0.1" : "!@10.0.0.1";
    EXPECT_TRUE(backend.ClosedByServer(ann)) << registered;
    EXPECT_EQ(Take(bob), registered ? ":ann!uann@10.0.0.1 QUIT :Automatic boot from server! "
                                      "1048576-byte input limit tripped. Bye-bye!\r\n"
                                    : "");
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{
                             "LIMIT #1 - " + who +
                                 ": an unfinished line of more than 1048576 bytes under /NOFLOOD",
                             "DISCONNECT #1 - " + who}));
  }
}

TEST_F(InputTest, ALongCompleteLineIsHandledWhateverItsLength) {
  const ClientId c = Register("ann");
  Send(c, "PING " + std::string(5000, 'q') + "\r\n");
  Pass(2);
  EXPECT_EQ(Take(c), ":srv PONG srv :" + std::string(5000, 'q') + "\r\n");
}

TEST_F(InputTest, PongLeavesLastActivityAndOtherLinesSetIt) {
  const ClientId c = Register("ann");
  const int64_t registered_at = state.last_activity[1];
  AdvanceClock(30);
  Send(c, "PONG :x\r\npong\r\n");
  Pass();
  EXPECT_EQ(state.last_activity[1], registered_at);
  Send(c, "   \r\n");  // blanks only: not empty, its command word is
  Pass();
  EXPECT_EQ(state.last_activity[1], registered_at + 30);
}

// A reading of the clock formats and parses a date: the visits that find no line do without,
// and a visit reads it once however many lines it handles, each of which is stamped with it.
TEST_F(InputTest, TheClockIsReadOncePerVisitThatHandlesALine) {
  const ClientId c = Register("ann");
  clock_readings = 0;
  Pass(3);
  EXPECT_EQ(clock_readings, 0) << "visits without a line";
  Send(c, "\r\n\r\n");  // empty lines are skipped and stamp nothing
  Pass();
  EXPECT_EQ(clock_readings, 0) << "a visit with only empty lines";
  AdvanceClock(7);
  Send(c, "PING :a\r\nPING :b\r\nPING :c\r\n");
  Pass();
  EXPECT_EQ(clock_readings, 1) << "one visit, three lines";
  EXPECT_EQ(state.last_activity[static_cast<std::size_t>(SlotOf(c))], 1213531207);
  EXPECT_EQ(state.last_received[static_cast<std::size_t>(SlotOf(c))], 1213531207);
  Pass(2);
  EXPECT_EQ(Take(c), ":srv PONG srv :a\r\n:srv PONG srv :b\r\n:srv PONG srv :c\r\n");
  EXPECT_EQ(clock_readings, 1);
}

}  // namespace
}  // namespace mossgate::testing
