// NICK changes of registered clients, OPER against the operator rows (plain and hashed
// passwords) and QUIT: the exact lines, who is told and how often, and every refusal.
// Channel membership and operator rows are set up in the tables directly, so these cases
// stand apart from JOIN and from the OPERS.INI reader.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chan/channel_table.h"
#include "core/state.h"
#include "scenario/command_test.h"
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

  ClientFields& Client(int client) {
    return state.client_info[static_cast<std::size_t>(SlotOf(client))];
  }
};

TEST_F(NickOperQuitTest, NickIsCleanedBeforeUse) {
  const int ann = Register("ann");
  struct Case {
    const char* line;
    const char* reply;
    const char* nick_after;
  };
  const Case cases[] = {
      {"NICK bob smith", ":ann!uann@10.0.0.1 NICK bobsmith\r\n", "bobsmith"},
      {"NICK :bob", ":bobsmith!uann@10.0.0.1 NICK bob\r\n", "bob"},
      {"NICK [Bob]^", ":bob!uann@10.0.0.1 NICK Bob^\r\n", "Bob^"},
      {"NICK ###", ":srv 432 Bob^ :Erroneous nickname (###)\r\n", "Bob^"},
      {"NICK  ", ":srv 432 Bob^ :Erroneous nickname ( )\r\n", "Bob^"},
      {"NICK", ":srv 431 Bob^ :No nickname given ()\r\n", "Bob^"},
      {"NICK ", ":srv 431 Bob^ :No nickname given ()\r\n", "Bob^"},
  };
  for (const Case& c : cases) {
    Say(ann, c.line);
    EXPECT_EQ(Take(ann), c.reply) << "line: '" << c.line << "'";
    EXPECT_EQ(Client(ann).nick, c.nick_after) << "line: '" << c.line << "'";
  }
}

TEST_F(NickOperQuitTest, NickChangeIsCutToNicklen) {
  // Regression: a nick change kept any length, so one 30,000-byte nick made every line that
  // names the client tens of kilobytes.
  const std::string n32 = "abcdefghijklmnopqrstuvwxyz012345";
  const int ann = Register("ann");
  const int bob = Register("bob", {10, 0, 0, 2});
  PutInChannel(ann, "#a");
  PutInChannel(bob, "#a");
  Say(ann, "NICK " + n32 + "6789");
  EXPECT_EQ(Take(ann), ":ann!uann@10.0.0.1 NICK " + n32 + "\r\n");
  EXPECT_EQ(Take(bob), ":ann!uann@10.0.0.1 NICK " + n32 + "\r\n");
  EXPECT_EQ(Client(ann).nick, n32);
  // Cut to the nick it has, it is no change at all.
  Say(ann, "NICK " + n32 + "zzzz");
  EXPECT_EQ(Take(ann), "");
  EXPECT_EQ(Take(bob), "");
  // Cut to another client's nick, it is in use like any collision.
  Say(bob, "NICK " + UpperCase(n32) + "!more");
  EXPECT_EQ(Take(bob), ":srv 433 bob :Nickname is already in use (" + UpperCase(n32) + ")\r\n");
  EXPECT_EQ(Client(bob).nick, "bob");
  EXPECT_EQ(TakeLog(),
            (std::vector<std::string>{"LIMIT #1 - ann!uann@10.0.0.1: nick cut to 32 bytes",
                                      "LIMIT #2 - bob!ubob@10.0.0.2: nick cut to 32 bytes"}))
      << "each connection's first cut is logged, and only that";
}

TEST_F(NickOperQuitTest, NickInUseByAnotherIsRefused) {
  const int ann = Register("ann");
  const int bob = Register("bob", {10, 0, 0, 2});
  Say(ann, "NICK B.O.B");
  EXPECT_EQ(Take(ann), ":srv 433 ann :Nickname is already in use (BOB)\r\n");
  EXPECT_EQ(Client(ann).nick, "ann");
  EXPECT_EQ(Take(bob), "");
}

TEST_F(NickOperQuitTest, OwnNickInAnotherCaseIsAChange) {
  const int bob = Register("Bob");
  const int cat = Register("cat", {10, 0, 0, 3});
  PutInChannel(bob, "#a");
  PutInChannel(cat, "#a");
  Say(bob, "NICK bob");
  EXPECT_EQ(Take(bob), ":Bob!uBob@10.0.0.1 NICK bob\r\n");
  EXPECT_EQ(Take(cat), ":Bob!uBob@10.0.0.1 NICK bob\r\n");
  EXPECT_EQ(Client(bob).nick, "bob");
  // The very same nick again changes nothing and tells nobody.
  Say(bob, "NICK bob");
  EXPECT_EQ(Take(bob), "");
  EXPECT_EQ(Take(cat), "");
}

TEST_F(NickOperQuitTest, NickChangeIsToldOnceToEachSharer) {
  const int ann = Register("ann");
  const int bob = Register("bob", {10, 0, 0, 2});
  const int cat = Register("cat", {10, 0, 0, 3});
  const int dan = Register("dan", {10, 0, 0, 4});
  // bob and cat share three channels with ann; dan shares none.
  for (const char* name : {"#one", "#two", "#three"}) {
    PutInChannel(bob, name);
    PutInChannel(ann, name);
    PutInChannel(cat, name);
  }
  PutInChannel(dan, "#other");
  Say(ann, "NICK anna");
  const std::string told = ":ann!uann@10.0.0.1 NICK anna\r\n";
  EXPECT_EQ(Take(ann), told) << "the changer is told once, though a member of each channel";
  EXPECT_EQ(Take(bob), told);
  EXPECT_EQ(Take(cat), told);
  EXPECT_EQ(Take(dan), "");
  // The new nick counts at once.
  Say(bob, "PRIVMSG ANNA :hi");
  EXPECT_EQ(Take(ann), ":bob!ubob@10.0.0.2 PRIVMSG anna :hi\r\n");
  Say(dan, "NICK ann");
  EXPECT_EQ(Take(dan), ":dan!udan@10.0.0.4 NICK ann\r\n") << "the old nick is free again";
}

TEST_F(NickOperQuitTest, NickChangeWithoutChannelsTellsOnlyTheChanger) {
  const int ann = Register("ann");
  const int bob = Register("bob", {10, 0, 0, 2});
  Say(ann, "NICK zed");
  EXPECT_EQ(Take(ann), ":ann!uann@10.0.0.1 NICK zed\r\n");
  EXPECT_EQ(Take(bob), "");
}

TEST_F(NickOperQuitTest, OperNeedsASpaceAndAMatchingRow) {
  const int ann = Register("ann");
  SetOper(1, "admin", "secret", "o");
  struct Case {
    const char* line;
    const char* reply;
  };
  const Case cases[] = {
      {"OPER admin", ":srv 461 ann :Not enough parameters (OPER)\r\n"},
      {"OPER", ":srv 461 ann :Not enough parameters (OPER)\r\n"},
      {"OPER admin wrong", ":srv 464 ann :Password incorrect ()\r\n"},
      {"OPER admin SECRET", ":srv 464 ann :Password incorrect ()\r\n"},
      {"OPER admin secre", ":srv 464 ann :Password incorrect ()\r\n"},
      {"OPER admin secrets", ":srv 464 ann :Password incorrect ()\r\n"},
      {"OPER root secret", ":srv 464 ann :Password incorrect ()\r\n"},
      {"OPER admin :secret", ":srv 464 ann :Password incorrect ()\r\n"},  // ":" is kept
  };
  for (const Case& c : cases) {
    Say(ann, c.line);
    EXPECT_EQ(Take(ann), c.reply) << "line: '" << c.line << "'";
  }
  EXPECT_EQ(Client(ann).umodes, "");
  // The name ignores letter case; blanks around the password go.
  Say(ann, "OPER ADMIN   secret  ");
  EXPECT_EQ(Take(ann), ":srv MODE ann +o\r\n");
  EXPECT_EQ(Client(ann).umodes, "o");
}

TEST_F(NickOperQuitTest, OperPasswordKeepsInnerBlanksAndColons) {
  const int ann = Register("ann");
  SetOper(1, "admin", "two words", "o");
  SetOper(2, "colon", ":pw", "a");
  Say(ann, "OPER admin two words");
  EXPECT_EQ(Take(ann), ":srv MODE ann +o\r\n");
  Say(ann, "OPER colon :pw");
  EXPECT_EQ(Take(ann), ":srv MODE ann -o\r\n:srv MODE ann +a\r\n");
}

TEST_F(NickOperQuitTest, RepeatedOperTakesTheOldModesAwayFirst) {
  const int ann = Register("ann");
  SetOper(1, "admin", "secret", "ao");
  Say(ann, "OPER admin secret");
  EXPECT_EQ(Take(ann), ":srv MODE ann +ao\r\n");
  Say(ann, "OPER admin secret");
  EXPECT_EQ(Take(ann), ":srv MODE ann -ao\r\n:srv MODE ann +ao\r\n");
}

TEST_F(NickOperQuitTest, EveryMatchingRowAppliesAndTheLastStays) {
  const int ann = Register("ann");
  SetOper(1, "admin", "secret", "o");
  SetOper(2, "other", "secret", "x");
  SetOper(3, "Admin", "secret", "a");
  Say(ann, "OPER admin secret");
  EXPECT_EQ(Take(ann),
            ":srv MODE ann +o\r\n"
            ":srv MODE ann -o\r\n"
            ":srv MODE ann +a\r\n");
  EXPECT_EQ(Client(ann).umodes, "a");
}

TEST_F(NickOperQuitTest, BlankParameterMatchesEveryUnfilledRow) {
  const int ann = Register("ann");
  SetOper(1, "admin", "secret", "o");
  Say(ann, "OPER admin secret");
  Take(ann);
  // "OPER " has an empty parameter text (the first blank only separates the command word),
  // so it holds no space.
  Say(ann, "OPER ");
  EXPECT_EQ(Take(ann), ":srv 461 ann :Not enough parameters (OPER)\r\n");
  // A parameter text of one blank gives an empty name and password. Rows 2 to 16 hold "" in
  // both: fifteen matches, the first one taking "o" away.
  Say(ann, "OPER  ");
  std::string expected = ":srv MODE ann -o\r\n";
  for (int row = 2; row <= 16; ++row) expected += ":srv MODE ann +\r\n";
  EXPECT_EQ(Take(ann), expected);
  EXPECT_EQ(Client(ann).umodes, "");
  for (int row = 2; row <= 16; ++row) SetOper(row, "op" + std::to_string(row), "pw", "o");
  Say(ann, "OPER  ");
  EXPECT_EQ(Take(ann), ":srv 464 ann :Password incorrect ()\r\n");
  Say(ann, "OPER    ");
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
  const int ann = Register("ann");
  SetOper(1, "admin", hash, "o");
  Say(ann, "OPER admin " + hash);
  EXPECT_EQ(Take(ann), ":srv 464 ann :Password incorrect ()\r\n") << "the hash is no password";
  Say(ann, "OPER admin hunter3");
  EXPECT_EQ(Take(ann), ":srv 464 ann :Password incorrect ()\r\n");
  Say(ann, "OPER admin hunter2");
  EXPECT_EQ(Take(ann), ":srv MODE ann +o\r\n");
#else
  GTEST_SKIP() << "built without libcrypt: hashed rows never match";
#endif
}

TEST_F(NickOperQuitTest, QuitTellsEachSharerOnceWithTheTextAsSent) {
  const int ann = Register("ann");
  const int bob = Register("bob", {10, 0, 0, 2});
  const int cat = Register("cat", {10, 0, 0, 3});
  const int dan = Register("dan", {10, 0, 0, 4});
  for (const char* name : {"#one", "#two", "#three"}) {
    PutInChannel(ann, name);
    PutInChannel(bob, name);
    PutInChannel(cat, name);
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
  const int ann = Register("ann");
  const int bob = Register("bob", {10, 0, 0, 2});
  PutInChannel(ann, "#a");
  PutInChannel(bob, "#a");
  // Lines already received after the QUIT are dropped with the client.
  Send(ann, "QUIT\r\nPRIVMSG bob :after\r\n");
  Pass(2);
  EXPECT_EQ(Take(bob), ":ann!uann@10.0.0.1 QUIT :\r\n");
}

}  // namespace
}  // namespace mossgate::testing
