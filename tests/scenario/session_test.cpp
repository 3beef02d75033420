// NICK changes of registered clients, OPER against the operator rows (plain and hashed
// passwords) and QUIT: the exact lines, who is told and how often, and every refusal. OPER's
// check runs on the worker thread: its cases wait for the worker, without a clock of their own,
// and then run the passes that apply and deliver the answer; the pace between two checks of
// one client is moved with the test clock. Channel membership and operator rows are set up in
// the tables directly, so these cases stand apart from JOIN and from the OPERS.INI reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "commands/oper_check.h"
#include "driver/driver.h"
#include "state/channel_table.h"
#include "state/state.h"
#include "support/command_test.h"
#include "util/ascii.h"

#if defined(MOSSGATE_HAVE_CRYPT)
#include <crypt.h>
#endif

namespace mossgate::testing {
namespace {

class NickOperQuitTest : public CommandTest {
 protected:
  void SetOper(int row, const std::string& name, const std::string& password,
               const std::string& umodes) {
    state.oper_table[static_cast<std::size_t>(row)] = OperRow{name, password, umodes};
    if (state.oper_count < row) state.oper_count = static_cast<int16_t>(row);
  }

  // Lets the worker finish every check it has; a generous bound, so a stuck worker fails the
  // case instead of hanging it.
  void AwaitWorker() {
    ASSERT_TRUE(AwaitOperChecks(std::chrono::seconds(30))) << "the OPER check never finished";
  }

  // Sends an OPER line a second after the last one, so the pace lets it through: one pass hands
  // the check to the worker, and once it is done one pass applies the answer and the next
  // delivers it.
  void SayOper(ClientId client, const std::string& line) {
    AdvanceClock(1);
    Send(client, line + "\r\n");
    Pass();
    AwaitWorker();
    Pass(2);
  }
};

TEST_F(NickOperQuitTest, NickIsCleanedBeforeUse) {
  const ClientId ann = Register("ann");
  struct Case {
    const char* line;
    const char* reply;
    const char* nick_after;
  };
  const Case cases[] = {
      {"NICK bob smith", ":ann!uann@10.0.0.1 NICK :bobsmith\r\n", "bobsmith"},
      {"NICK :bob", ":bobsmith!uann@10.0.0.1 NICK :bob\r\n", "bob"},
      {"NICK [Bob]^", ":bob!uann@10.0.0.1 NICK :Bob^\r\n", "Bob^"},
      {"NICK ###", ":srv 432 Bob^ ### :Erroneous nickname (###)\r\n", "Bob^"},
      {"NICK :###", ":srv 432 Bob^ ### :Erroneous nickname (###)\r\n", "Bob^"},
      {"NICK  ", ":srv 432 Bob^ * :Erroneous nickname ( )\r\n", "Bob^"},
      {"NICK", ":srv 431 Bob^ :No nickname given ()\r\n", "Bob^"},
      {"NICK ", ":srv 431 Bob^ :No nickname given ()\r\n", "Bob^"},
  };
  for (const Case& c : cases) {
    Say(ann, c.line);
    EXPECT_EQ(Take(ann), c.reply) << "line: '" << c.line << "'";
    EXPECT_EQ(Client(SlotOf(ann)).nick, c.nick_after) << "line: '" << c.line << "'";
  }
}

TEST_F(NickOperQuitTest, NickChangeIsCutToNicklen) {
  // Regression: a nick change kept any length, so one 30,000-byte nick made every line that
  // names the client tens of kilobytes.
  const std::string n32 = "abcdefghijklmnopqrstuvwxyz012345";
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  ShareChannel("#a", {ann, bob});
  Say(ann, "NICK " + n32 + "6789");
  EXPECT_EQ(Take(ann), ":ann!uann@10.0.0.1 NICK :" + n32 + "\r\n");
  EXPECT_EQ(Take(bob), ":ann!uann@10.0.0.1 NICK :" + n32 + "\r\n");
  EXPECT_EQ(Client(SlotOf(ann)).nick, n32);
  // Cut to the nick it has, it is no change at all.
  Say(ann, "NICK " + n32 + "zzzz");
  EXPECT_EQ(Take(ann), "");
  EXPECT_EQ(Take(bob), "");
  // Cut to another client's nick, it is in use like any collision.
  Say(bob, "NICK " + UpperCase(n32) + "!more");
  EXPECT_EQ(Take(bob), ":srv 433 bob " + UpperCase(n32) + " :Nickname is already in use (" +
                           UpperCase(n32) + ")\r\n");
  EXPECT_EQ(Client(SlotOf(bob)).nick, "bob");
  EXPECT_EQ(TakeLog(),
            (std::vector<std::string>{"LIMIT #1 - ann!uann@10.0.0.1: nick cut to 32 bytes",
                                      "LIMIT #2 - bob!ubob@10.0.0.2: nick cut to 32 bytes"}))
      << "each connection's first cut is logged, and only that";
}

TEST_F(NickOperQuitTest, NickInUseByAnotherIsRefused) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  Say(ann, "NICK B.O.B");
  EXPECT_EQ(Take(ann), ":srv 433 ann BOB :Nickname is already in use (BOB)\r\n");
  EXPECT_EQ(Client(SlotOf(ann)).nick, "ann");
  EXPECT_EQ(Take(bob), "");
}

TEST_F(NickOperQuitTest, OwnNickInAnotherCaseIsAChange) {
  const ClientId bob = Register("Bob");
  const ClientId cat = Register("cat", {10, 0, 0, 3});
  ShareChannel("#a", {bob, cat});
  Say(bob, "NICK bob");
  EXPECT_EQ(Take(bob), ":Bob!uBob@10.0.0.1 NICK :bob\r\n");
  EXPECT_EQ(Take(cat), ":Bob!uBob@10.0.0.1 NICK :bob\r\n");
  EXPECT_EQ(Client(SlotOf(bob)).nick, "bob");
  // The very same nick again changes nothing and tells nobody.
  Say(bob, "NICK bob");
  EXPECT_EQ(Take(bob), "");
  EXPECT_EQ(Take(cat), "");
}

TEST_F(NickOperQuitTest, NickChangeIsToldOnceToEachSharer) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  const ClientId cat = Register("cat", {10, 0, 0, 3});
  const ClientId dan = Register("dan", {10, 0, 0, 4});
  // bob and cat share three channels with ann; dan shares none.
  for (const char* name : {"#one", "#two", "#three"}) {
    ShareChannel(name, {bob, ann, cat});
  }
  PutInChannel(dan, "#other");
  Say(ann, "NICK anna");
  const std::string told = ":ann!uann@10.0.0.1 NICK :anna\r\n";
  EXPECT_EQ(Take(ann), told) << "the changer is told once, though a member of each channel";
  EXPECT_EQ(Take(bob), told);
  EXPECT_EQ(Take(cat), told);
  EXPECT_EQ(Take(dan), "");
  // The new nick counts at once.
  Say(bob, "PRIVMSG ANNA :hi");
  EXPECT_EQ(Take(ann), ":bob!ubob@10.0.0.2 PRIVMSG anna :hi\r\n");
  Say(dan, "NICK ann");
  EXPECT_EQ(Take(dan), ":dan!udan@10.0.0.4 NICK :ann\r\n") << "the old nick is free again";
}

TEST_F(NickOperQuitTest, NickChangeWithoutChannelsTellsOnlyTheChanger) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  Say(ann, "NICK zed");
  EXPECT_EQ(Take(ann), ":ann!uann@10.0.0.1 NICK :zed\r\n");
  EXPECT_EQ(Take(bob), "");
}

TEST_F(NickOperQuitTest, OperNeedsASpaceAndAMatchingRow) {
  const ClientId ann = Register("ann");
  SetOper(1, "admin", "secret", "o");
  struct Case {
    const char* line;
    const char* reply;
  };
  const Case cases[] = {
      {"OPER admin", ":srv 461 ann OPER :Not enough parameters (OPER)\r\n"},
      {"OPER", ":srv 461 ann OPER :Not enough parameters (OPER)\r\n"},
      {"OPER admin wrong", ":srv 464 ann :Password incorrect ()\r\n"},
      {"OPER admin SECRET", ":srv 464 ann :Password incorrect ()\r\n"},
      {"OPER admin secre", ":srv 464 ann :Password incorrect ()\r\n"},
      {"OPER admin secrets", ":srv 464 ann :Password incorrect ()\r\n"},
      {"OPER root secret", ":srv 464 ann :Password incorrect ()\r\n"},
      {"OPER admin :secret", ":srv 464 ann :Password incorrect ()\r\n"},  // ":" is kept
  };
  for (const Case& c : cases) {
    SayOper(ann, c.line);
    EXPECT_EQ(Take(ann), c.reply) << "line: '" << c.line << "'";
  }
  EXPECT_EQ(Client(SlotOf(ann)).umodes, "");
  // The name ignores letter case; blanks around the password go.
  SayOper(ann, "OPER ADMIN   secret  ");
  EXPECT_EQ(Take(ann), ":srv MODE ann +o\r\n");
  EXPECT_EQ(Client(SlotOf(ann)).umodes, "o");
}

TEST_F(NickOperQuitTest, OperPasswordKeepsInnerBlanksAndColons) {
  const ClientId ann = Register("ann");
  SetOper(1, "admin", "two words", "o");
  SetOper(2, "colon", ":pw", "a");
  SayOper(ann, "OPER admin two words");
  EXPECT_EQ(Take(ann), ":srv MODE ann +o\r\n");
  SayOper(ann, "OPER colon :pw");
  EXPECT_EQ(Take(ann), ":srv MODE ann -o\r\n:srv MODE ann +a\r\n");
}

TEST_F(NickOperQuitTest, RepeatedOperTakesTheOldModesAwayFirst) {
  const ClientId ann = Register("ann");
  SetOper(1, "admin", "secret", "ao");
  SayOper(ann, "OPER admin secret");
  EXPECT_EQ(Take(ann), ":srv MODE ann +ao\r\n");
  SayOper(ann, "OPER admin secret");
  EXPECT_EQ(Take(ann), ":srv MODE ann -ao\r\n:srv MODE ann +ao\r\n");
}

TEST_F(NickOperQuitTest, EveryMatchingRowAppliesAndTheLastStays) {
  const ClientId ann = Register("ann");
  SetOper(1, "admin", "secret", "o");
  SetOper(2, "other", "secret", "x");
  SetOper(3, "Admin", "secret", "a");
  SayOper(ann, "OPER admin secret");
  EXPECT_EQ(Take(ann),
            ":srv MODE ann +o\r\n"
            ":srv MODE ann -o\r\n"
            ":srv MODE ann +a\r\n");
  EXPECT_EQ(Client(SlotOf(ann)).umodes, "a");
}

TEST_F(NickOperQuitTest, BlankParameterMatchesEveryUnfilledRow) {
  const ClientId ann = Register("ann");
  SetOper(1, "admin", "secret", "o");
  SayOper(ann, "OPER admin secret");
  Take(ann);
  // "OPER " has an empty parameter text (the first blank only separates the command word),
  // so it holds no space.
  SayOper(ann, "OPER ");
  EXPECT_EQ(Take(ann), ":srv 461 ann OPER :Not enough parameters (OPER)\r\n");
  // A parameter text of one blank gives an empty name and password. Rows 2 to 16 hold "" in
  // both: fifteen matches, the first one taking "o" away.
  SayOper(ann, "OPER  ");
  std::string expected = ":srv MODE ann -o\r\n";
  for (int row = 2; row <= 16; ++row) expected += ":srv MODE ann +\r\n";
  EXPECT_EQ(Take(ann), expected);
  EXPECT_EQ(Client(SlotOf(ann)).umodes, "");
  for (int row = 2; row <= 16; ++row) SetOper(row, "op" + std::to_string(row), "pw", "o");
  SayOper(ann, "OPER  ");
  EXPECT_EQ(Take(ann), ":srv 464 ann :Password incorrect ()\r\n");
  SayOper(ann, "OPER    ");
  EXPECT_EQ(Take(ann), ":srv 464 ann :Password incorrect ()\r\n");
}

#if defined(MOSSGATE_HAVE_CRYPT)
std::string Yescrypt(const char* password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE] = {};
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof(salt)) == nullptr) return "";
  auto data = std::make_unique<crypt_data>();
  const char* hashed = crypt_r(password, salt, data.get());
  return hashed == nullptr ? "" : hashed;
}
#endif

TEST_F(NickOperQuitTest, HashedPasswordRow) {
#if defined(MOSSGATE_HAVE_CRYPT)
  const std::string hash = Yescrypt("hunter2");
  ASSERT_TRUE(hash.starts_with("$y$")) << hash;
  const ClientId ann = Register("ann");
  SetOper(1, "admin", hash, "o");
  SayOper(ann, "OPER admin " + hash);
  EXPECT_EQ(Take(ann), ":srv 464 ann :Password incorrect ()\r\n") << "the hash is no password";
  SayOper(ann, "OPER admin hunter3");
  EXPECT_EQ(Take(ann), ":srv 464 ann :Password incorrect ()\r\n");
  SayOper(ann, "OPER admin hunter2");
  EXPECT_EQ(Take(ann), ":srv MODE ann +o\r\n");
#else
  GTEST_SKIP() << "built without libcrypt: hashed rows never match";
#endif
}

TEST_F(NickOperQuitTest, OperCheckLeavesTheLoopAndTheClientsNextLinesWait) {
  // The fault: the password check ran inside the loop, so every other client waited for it.
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  const ClientId ann = Register("ann");
  SetOper(1, "admin", "secret", "o");
  Send(ann, "OPER admin secret\r\nPING :after\r\n");
  Send(bob, "PING :quiet\r\n");
  Pass(2);
  // bob is served while the check is out; ann's PING waits behind her OPER.
  EXPECT_EQ(Take(bob), ":srv PONG srv :quiet\r\n");
  EXPECT_EQ(Take(ann), "");
  AwaitWorker();
  Pass(2);
  EXPECT_EQ(Take(ann), ":srv MODE ann +o\r\n:srv PONG srv :after\r\n");
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

TEST_F(NickOperQuitTest, OperWaitsASecondAfterTheLastCheckAndEachFailureIsLogged) {
  const ClientId ann = Register("ann");
  const std::size_t ann_slot = static_cast<std::size_t>(SlotOf(ann));
  SetOper(1, "admin", "secret", "o");
  Send(ann, "OPER admin wrong\r\nOPER Admin secret\r\nPING :x\r\n");
  Pass();
  AwaitWorker();
  Pass(2);
  EXPECT_EQ(Take(ann), ":srv 464 ann :Password incorrect ()\r\n");
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"OPER FAILED #1 - name admin from 10.0.0.1"});
  // The second guess waits, with the line after it, until the clock has moved a second; the
  // idle wait is cut short to that moment.
  Pass(5);
  AwaitWorker();
  Pass(2);
  EXPECT_EQ(Take(ann), "");
  EXPECT_EQ(state.input_buffer[ann_slot], "PING :x\r") << "the OPER is taken, its check waits";
  EXPECT_TRUE(InputHeld(SlotOf(ann)));
  EXPECT_EQ(OperWaitLimit(-1), 1000);
  EXPECT_EQ(OperWaitLimit(250), 250);
  AdvanceClock(1);
  EXPECT_EQ(OperWaitLimit(-1), 0);
  Pass();
  AwaitWorker();
  Pass(2);
  EXPECT_EQ(Take(ann), ":srv MODE ann +o\r\n:srv PONG srv :x\r\n");
  EXPECT_EQ(OperWaitLimit(-1), -1);
  // Within the same second other commands go at once; only OPER waits.
  Say(ann, "PING :y");
  EXPECT_EQ(Take(ann), ":srv PONG srv :y\r\n");
  Send(ann, "oper nobody x\r\n");
  Pass(3);
  AwaitWorker();
  Pass(2);
  EXPECT_EQ(Take(ann), "");
  AdvanceClock(1);
  Pass();
  AwaitWorker();
  Pass(2);
  EXPECT_EQ(Take(ann), ":srv 464 ann :Password incorrect ()\r\n");
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"OPER FAILED #1 - name nobody from 10.0.0.1"});
}

// The fault to avoid: a check's matching rows applied to a table that a reload (SIGHUP) had
// rewritten meanwhile gave the client whatever entry now stood in that row.
TEST_F(NickOperQuitTest, ACheckInFlightAppliesTheModesOfTheEntryItMatched) {
  const ClientId ann = Register("ann");
  SetOper(1, "admin", "secret", "o");
  SetOper(2, "other", "pw", "a");
  AdvanceClock(1);
  Send(ann, "OPER admin secret\r\n");
  Pass();
  SetOper(1, "other", "pw", "a");
  SetOper(2, "admin", "secret", "o");
  AwaitWorker();
  Pass(2);
  EXPECT_EQ(Take(ann), ":srv MODE ann +o\r\n");
  EXPECT_EQ(Client(SlotOf(ann)).umodes, "o");
}

TEST_F(NickOperQuitTest, FailureLogCutsALongName) {
  const ClientId ann = Register("ann");
  SayOper(ann, "OPER " + std::string(500, 'n') + " pw");
  EXPECT_EQ(Take(ann), ":srv 464 ann :Password incorrect ()\r\n");
  EXPECT_EQ(TakeLog(),
            std::vector<std::string>{"OPER FAILED #1 - name " +
                                     std::string(OPER_LOG_NAME_MAX, 'n') + " from 10.0.0.1"});
}

TEST_F(NickOperQuitTest, ACheckOfAClientThatLeftNeverReachesTheSlotsNextClient) {
  // The fault to avoid: a result applied by slot number would op whoever took the slot next.
  const ClientId ann = Register("ann");
  SetOper(1, "admin", "secret", "ao");
  Send(ann, "OPER admin secret\r\n");
  Pass();
  backend.ClientReset(ann);
  Pass();
  const ClientId cat = Register("cat");
  ASSERT_EQ(SlotOf(cat), SlotOf(ann));
  AwaitWorker();
  Pass(3);
  EXPECT_EQ(Take(cat), "");
  EXPECT_EQ(Client(SlotOf(cat)).umodes, "");
  // Nor does the slot's next client inherit the pace: the clock has not moved.
  Send(cat, "OPER admin secret\r\n");
  Pass();
  AwaitWorker();
  Pass(2);
  EXPECT_EQ(Take(cat), ":srv MODE cat +ao\r\n");
}

TEST_F(NickOperQuitTest, LinesWaitingForOperAreNoFlood) {
  // The fault to avoid: lines held behind a check counted as one unfinished line, so a
  // client whose lines waited was booted for flooding and lost them.
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  SetOper(1, "admin", "secret", "o");
  std::string lines = "OPER admin wrong\r\n";
  std::string relayed;
  for (int i = 0; i < 40; ++i) {
    const std::string text = "message " + std::to_string(i) + " " + std::string(60, 'x');
    lines += "PRIVMSG bob :" + text + "\r\n";
    relayed += ":ann!uann@10.0.0.1 PRIVMSG bob :" + text + "\r\n";
  }
  ASSERT_GT(lines.size(), FLOOD_LIMIT);
  Send(ann, lines);
  Pass(3);
  AwaitWorker();
  Pass(2);
  EXPECT_EQ(Take(ann), ":srv 464 ann :Password incorrect ()\r\n");
  EXPECT_EQ(Take(bob), relayed);
  EXPECT_FALSE(backend.ClosedByServer(ann));
  // An unfinished line past the limit behind waiting lines is still a flood; only it goes.
  ShareChannel("#a", {ann, bob});
  SayOper(ann, "OPER admin secret");
  Take(ann);
  Send(ann, "OPER admin secret\r\nPRIVMSG bob :kept\r\n" + std::string(FLOOD_LIMIT + 1, 'x'));
  Pass(3);
  AdvanceClock(1);
  Pass();
  AwaitWorker();
  Pass(2);
  EXPECT_EQ(Take(bob),
            ":ann!uann@10.0.0.1 PRIVMSG bob :kept\r\n"
            ":ann!uann@10.0.0.1 QUIT ::Automatic boot from server! 2048-byte flood limit tripped. "
            "Bye-bye!\r\n");
  EXPECT_TRUE(backend.ClosedByServer(ann));
}

TEST_F(NickOperQuitTest, WhileLinesWaitTheInputBufferStaysBoundedAndNothingIsLost) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  const std::size_t ann_slot = static_cast<std::size_t>(SlotOf(ann));
  SayOper(ann, "OPER nobody x");
  Take(ann);
  TakeLog();
  // Within the same second: the OPER waits for its pace, and 3,000 lines (about 100 KB) behind
  // it with it.
  std::string lines = "OPER nobody x\r\n";
  for (int i = 0; i < 3000; ++i) lines += "PRIVMSG bob :line " + std::to_string(i) + " ....\r\n";
  Send(ann, lines);
  std::size_t most = 0;
  for (int i = 0; i < 10; ++i) {
    Pass();
    most = std::max(most, state.input_buffer[ann_slot].size());
  }
  // Held lines stop all receiving: the buffer keeps what the first visit took, the rest stays
  // with the driver, and waiting is no bound tripped.
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, STRING_MAX + DRIVER_CHUNK);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
  AdvanceClock(1);
  Pass();
  AwaitWorker();
  Pass(40);
  EXPECT_EQ(Take(ann), ":srv 464 ann :Password incorrect ()\r\n");
  const std::string got = Take(bob);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 3000);
  EXPECT_TRUE(got.ends_with(":ann!uann@10.0.0.1 PRIVMSG bob :line 2999 ....\r\n"));
}

TEST_F(NickOperQuitTest, QuitTellsEachSharerOnceWithTheTextAsSent) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  const ClientId cat = Register("cat", {10, 0, 0, 3});
  const ClientId dan = Register("dan", {10, 0, 0, 4});
  for (const char* name : {"#one", "#two", "#three"}) {
    ShareChannel(name, {ann, bob, cat});
  }
  PutInChannel(dan, "#other");
  const std::size_t ann_slot = static_cast<std::size_t>(SlotOf(ann));
  Say(ann, "QUIT :bye");
  const std::string told = ":ann!uann@10.0.0.1 QUIT ::bye\r\n";
  EXPECT_EQ(Take(bob), told);
  EXPECT_EQ(Take(cat), told);
  EXPECT_EQ(Take(dan), "");
  EXPECT_EQ(Take(ann), "") << "the quitting client is told nothing";
  EXPECT_TRUE(backend.ClosedByServer(ann));
  // The visit that finds the handle gone frees the slot without telling anyone again.
  Pass(2);
  EXPECT_EQ(Take(bob), "");
  EXPECT_EQ(state.slot_state[ann_slot], SLOT_FREE);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"DISCONNECT #1 - ann!uann@10.0.0.1"});
  EXPECT_EQ(state.channel_info[static_cast<std::size_t>(FindChannel("#one"))].members.size(), 2u);
}

TEST_F(NickOperQuitTest, QuitWithoutTextAndLinesAfterIt) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  ShareChannel("#a", {ann, bob});
  // Lines already received after the QUIT are dropped with the client.
  Send(ann, "QUIT\r\nPRIVMSG bob :after\r\n");
  Pass(2);
  EXPECT_EQ(Take(bob), ":ann!uann@10.0.0.1 QUIT :\r\n");
}

}  // namespace
}  // namespace mossgate::testing
