// A slot's life: greeting on the right handle, the disconnect path and its log line, slot
// reuse, QuitClient telling each peer once, channels left in place, and the auto-op pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conn/lifecycle.h"
#include "output/output.h"
#include "state/channel_table.h"
#include "state/clients.h"
#include "state/state.h"
#include "support/command_test.h"

namespace mossgate::testing {
namespace {

using ConnectionTest = CommandTest;

TEST_F(ConnectionTest, ThirdClientIsGreetedOnHandleThree) {
  Register("ann");
  Register("bob");
  const ClientId c = Connect({10, 0, 0, 3});
  Pass(2);
  const std::string out = Take(c);
  EXPECT_TRUE(out.starts_with(
      ":srv NOTICE AUTH :*** Welcome to the IRC server at srv! You are connected on handle 3 of "
      "16.\r\n"))
      << out;
  EXPECT_EQ(SlotOf(c), 3);
}

TEST_F(ConnectionTest, DropBeforeRegistrationIsLoggedAndTheSlotListensAgain) {
  const ClientId c = Connect({10, 0, 0, 5});
  Pass();
  state.signon_time[1] = 1234;  // kept after the reset until the next client arrives
  backend.ClientClose(c);
  Pass();
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"NEW CONNECT #1 - From 10.0.0.5",
                                                 "DISCONNECT #1 - !@10.0.0.5"}));
  EXPECT_EQ(state.slot_state[1], -1);
  EXPECT_EQ(state.client_info[1].host, "");
  EXPECT_EQ(state.output_queue[1], "");
  EXPECT_EQ(state.signon_time[1], 1234);
  // The slot's handle listens again and takes the next client.
  const ClientId next = Connect({10, 0, 0, 6});
  Pass();
  EXPECT_EQ(SlotOf(next), 1);
  EXPECT_EQ(state.client_info[1].host, "10.0.0.6");
}

TEST_F(ConnectionTest, ResetAndSilentCloseBothRunTheDisconnectPath) {
  const ClientId a = Register("ann");
  const ClientId b = Register("bob");
  backend.ClientReset(a);
  backend.ClientClose(b);
  Pass();
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"DISCONNECT #1 - ann!uann@10.0.0.1",
                                                 "DISCONNECT #2 - bob!ubob@10.0.0.1"}));
  EXPECT_EQ(state.slot_state[1], -1);
  EXPECT_EQ(state.slot_state[2], -1);
}

TEST_F(ConnectionTest, QuitTellsEachPeerOnceAndLeavesChannelsInPlace) {
  const ClientId leaver = Register("zed");
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob");
  const ClientId loner = Register("carl");
  for (const char* ch : {"#a", "#b", "#c"}) {
    ShareChannel(ch, {leaver, ann, bob});
  }
  PutInChannel(leaver, "#solo");
  PutInChannel(loner, "#other");
  backend.ClientClose(leaver);
  Pass(2);
  const std::string quit = ":zed!uzed@10.0.0.1 QUIT :Connection reset by peer.\r\n";
  EXPECT_EQ(Take(ann), quit);
  EXPECT_EQ(Take(bob), quit);
  EXPECT_EQ(Take(loner), "");
  // Emptied by a departure, #solo stays in use with no members.
  const int solo = FindChannel("#solo");
  ASSERT_NE(solo, 0);
  EXPECT_EQ(state.channel_info[solo].members, "");
  EXPECT_EQ(CountChannels(), 5);
}

// The lines a client sent after its QUIT used to be handled: the others saw it quit, rejoin,
// talk, rename and quit again. Nothing after the line that closed it is handled, neither in
// the same read nor in a later one.
TEST_F(ConnectionTest, NothingAfterTheLineThatClosedTheClientIsHandled) {
  struct Case {
    const char* what;
    std::string first;  // what the leaver sends at once
    std::string later;  // what it sends on the next pass, before the slot is reset
    std::string told;   // what bob sees
  };
  const std::string after = "JOIN #c\r\nPRIVMSG #c :x\r\nNICK ghost\r\n";
  const Case cases[] = {
      {"QUIT and more in one read", "QUIT :bye\r\n" + after, "",
       ":zed!uzed@10.0.0.1 QUIT ::bye\r\n"},
      {"QUIT, more in the next read", "QUIT :bye\r\n", after, ":zed!uzed@10.0.0.1 QUIT ::bye\r\n"},
      {"the flood limit's QUIT", std::string(3000, 'x'), after,
       ":zed!uzed@10.0.0.1 QUIT ::Automatic boot from server! 2048-byte flood limit tripped. "
       "Bye-bye!\r\n"},
  };
  for (const Case& tc : cases) {
    Restart();
    const ClientId zed = Register("zed");
    const ClientId bob = Register("bob");
    ShareChannel("#c", {zed, bob});
    Send(zed, tc.first);
    Pass();
    Send(zed, tc.later);
    Pass(4);
    EXPECT_EQ(Take(bob), tc.told) << tc.what;
    EXPECT_EQ(Channel(FindChannel("#c")).members, std::string(1, '\2')) << tc.what;
    EXPECT_EQ(FindClientByNick("ghost"), 0) << tc.what;
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"DISCONNECT #1 - zed!uzed@10.0.0.1"}) << tc.what;
  }
}

TEST_F(ConnectionTest, AutoOpGivesOpInEveryChannelOnEachVisit) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob");
  const int a = PutInChannel(ann, "#a");
  const int b = PutInChannel(ann, "#b", "v");
  PutInChannel(bob, "#a");
  state.client_info[SlotOf(ann)].umodes = "a";
  Pass(2);
  EXPECT_EQ(Take(ann), ":srv MODE #a +o ann\r\n:srv MODE #b +o ann\r\n");
  EXPECT_EQ(Take(bob), ":srv MODE #a +o ann\r\n");
  EXPECT_EQ(Modes(ann, b), "vo");
  Pass(2);
  EXPECT_EQ(Take(ann), "") << "nothing more while the op is held";
  Modes(ann, a) = "";
  Pass(2);
  EXPECT_EQ(Take(bob), ":srv MODE #a +o ann\r\n") << "a taken op comes back on the next visit";
}

// A 17th client found no handle listening and saw a refused connection, which its IRC client
// reads as a dead server. It is told why and closed, and never takes a slot.
TEST_F(ConnectionTest, ASeventeenthClientIsToldTheServerIsFullAndClosed) {
  std::vector<ClientId> clients;
  for (int i = 0; i < 16; ++i) clients.push_back(Connect());
  const ClientId extra = Connect();
  Pass();
  EXPECT_EQ(Take(extra), "ERROR :Closing Link: Server is full (16 clients)\r\n");
  EXPECT_TRUE(backend.ClosedByServer(extra));
  EXPECT_EQ(SlotOf(extra), -1) << "it never takes a slot";
  for (int slot = 1; slot <= 16; ++slot) EXPECT_EQ(state.slot_state[slot], 0) << slot;
  EXPECT_EQ(Take(Connect()), "ERROR :Closing Link: Server is full (16 clients)\r\n");

  // A freed slot takes the next client again.
  backend.ClientClose(clients[4]);
  Pass();
  const ClientId next = Connect();
  Pass();
  EXPECT_EQ(SlotOf(next), 5);
  EXPECT_FALSE(backend.ClosedByServer(next));
}

// A client that sent its lines and closed its side before the loop reached it was sent
// nothing at all, not even the greeting, though its commands ran.
TEST_F(ConnectionTest, AClientThatClosedAfterItsLinesStillGetsItsReplies) {
  const ClientId ann = Register("ann");
  Send(ann, "JOIN #x\r\n");
  Pass(2);
  Take(ann);
  const std::string join = ":bob!ubob@10.0.0.1 JOIN #x\r\n";
  for (const bool quits : {false, true}) {
    const ClientId bob = Connect();
    Send(bob, std::string("NICK bob\r\nUSER ubob 0 * :Bob\r\nJOIN #x\r\n") +
                  (quits ? "QUIT :done\r\n" : ""));
    backend.ClientClose(bob);
    Pass(2);
    const std::string out = Take(bob);
    EXPECT_TRUE(out.starts_with(
        ":srv NOTICE AUTH :*** Welcome to the IRC server at srv! You are connected on handle 2 "
        "of 16.\r\n"))
        << out;
    EXPECT_NE(out.find(":srv 001 bob :Welcome to the IRC server at srv bob!ubob@10.0.0.1\r\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with(join +
                              ":srv 353 bob = #x :@ann bob\r\n:srv 366 bob #x :End of /NAMES "
                              "list\r\n:srv 331 bob #x :No topic is set\r\n"))
        << out;
    EXPECT_TRUE(backend.ClosedByServer(bob));
    Pass();  // the others hear of it at their next visit
    EXPECT_EQ(Take(ann), join + (quits ? ":bob!ubob@10.0.0.1 QUIT ::done\r\n"
                                       : ":bob!ubob@10.0.0.1 QUIT :Connection reset by peer.\r\n"));
    EXPECT_EQ(state.slot_state[2], -1);
  }
}

// A QUIT used to drop what the client was answered in the same read when its FIN had not come
// yet, so a script's JOIN replies arrived or not by timing. It gets them, and nothing after.
TEST_F(ConnectionTest, AQuitFromAnOpenConnectionStillSendsWhatWasQueued) {
  const ClientId ann = Register("ann");
  Send(ann, "JOIN #x\r\nQUIT\r\nNAMES #x\r\n");
  Pass(2);
  EXPECT_EQ(Take(ann), CreatorJoin("ann", "#x"));
  EXPECT_TRUE(backend.ClosedByServer(ann));
  Pass(2);
  EXPECT_EQ(Take(ann), "");
}

// While the loop runs pass after pass without waiting, a queue below WRITE_COALESCE_MAX waits
// one more pass so its reader gets it in one larger write; a larger queue, or one that waited
// at the last visit, goes at once, and a loop woken by a wait writes at once. Bytes and order
// are the same in every case.
TEST_F(ConnectionTest, ASaturatedLoopLetsASmallQueueWaitOnePassAndNoMore) {
  const std::string relayed = ":ann!uann@10.0.0.1 PRIVMSG #chat :";
  const std::string filler = std::string(500, 'f');
  struct Case {
    const char* what;
    bool saturated;
    std::size_t filler_lines;  // queued for bob before ann's line
    bool second_line;          // ann sends again in the pass after the first
    std::size_t passes;        // passes after which bob has everything (and nothing before)
  };
  const Case cases[] = {
      {"woken loop", false, 0, false, 1},
      {"saturated, small queue", true, 0, false, 2},
      {"saturated, a held queue goes at the next visit with what came since", true, 0, true, 2},
      {"saturated, large queue", true, WRITE_COALESCE_MAX / filler.size() + 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    const ClientId ann = Register("ann");
    const ClientId bob = Register("bob", {10, 0, 0, 2});
    ShareChannel("#chat", {ann, bob});
    Take(ann);
    Take(bob);
    backend.loop_saturated = c.saturated;
    std::string expected;
    for (std::size_t i = 0; i < c.filler_lines; ++i) {
      SendLine(SlotOf(bob), filler);
      expected += filler + "\r\n";
    }
    Send(ann, "PRIVMSG #chat :one\r\n");
    expected += relayed + "one\r\n";
    for (std::size_t pass = 1; pass <= c.passes; ++pass) {
      if (pass == 2 && c.second_line) {
        Send(ann, "PRIVMSG #chat :two\r\n");
        expected += relayed + "two\r\n";
      }
      Pass();
      if (pass < c.passes) {
        EXPECT_EQ(Take(bob), "") << "after pass " << pass;
      }
    }
    EXPECT_EQ(Take(bob), expected);
    EXPECT_EQ(Take(ann), "");
  }
}

}  // namespace
}  // namespace mossgate::testing
