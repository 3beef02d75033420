// The output layer: the numeric error lines, SendLine and the fan-out to a channel and to
// the neighbours of a client.
#include "output/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "server/startup.h"
#include "state/channel_table.h"
#include "state/clients.h"
#include "state/state.h"

namespace mossgate {
namespace {

class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetState();
    SetConstants();
    state.server_domain = "srv";
  }
};

TEST_F(OutputTest, NumericErrorLines) {
  struct Case {
    const char* nick;
    NumericError error;
    const char* param;
    const char* expected;
  };
  const Case cases[] = {
      // The subject stands before the text, which keeps the param in parentheses.
      {"ann", ERR_NOSUCHNICK, "#x", ":srv 401 ann #x :No such nick/channel (#x)\r\n"},
      {"", ERR_NICKNAMEINUSE, "foo", ":srv 433 * foo :Nickname is already in use (foo)\r\n"},
      {"ann", ERR_CHANOPRIVSNEEDED, "#c", ":srv 482 ann #c :You're not channel operator (#c)\r\n"},
      {"ann", ERR_BANNEDFROMCHAN, "#c", ":srv 474 ann #c :Cannot join channel (+b) (#c)\r\n"},
      // A param that cannot stand as one parameter is named "*".
      {"ann", ERR_NEEDMOREPARAMS, "", ":srv 461 ann * :Not enough parameters ()\r\n"},
      {"ann", ERR_ERRONEUSNICKNAME, "a b", ":srv 432 ann * :Erroneous nickname (a b)\r\n"},
      {"ann", ERR_UNKNOWNCOMMAND, ":X", ":srv 421 ann * :Unknown command (:X)\r\n"},
      // Errors about nothing the client named carry no subject.
      {"", ERR_NOTREGISTERED, "CAP", ":srv 451 * :You have not registered (CAP)\r\n"},
      {"ann", ERR_PASSWDMISMATCH, "", ":srv 464 ann :Password incorrect ()\r\n"},
      // A row without a text still gives a well-formed line.
      {"ann", NumericError{408, "", kAboutNothing}, "p", ":srv 408 ann : (p)\r\n"},
      {"ann", NumericError{999, ""}, "", ":srv 999 ann * : ()\r\n"},
  };
  for (const Case& c : cases) {
    state.output_queue[3].clear();
    state.client_info[3].nick = c.nick;
    SendNumericError(3, c.error, c.param);
    EXPECT_EQ(state.output_queue[3], c.expected) << "code " << c.error.code;
  }
}

TEST_F(OutputTest, NumericErrorWithASubjectOfItsOwn) {
  state.client_info[3].nick = "ann";
  SendNumericError(3, ERR_NEEDMOREPARAMS, "NICK", "");
  SendNumericError(3, ERR_USERNOTINCHANNEL, "bob #c", "bob #c");
  EXPECT_EQ(state.output_queue[3],
            ":srv 461 ann NICK :Not enough parameters ()\r\n"
            ":srv 441 ann bob #c :They aren't on that channel (bob #c)\r\n");
}

TEST(StatesNumberTest, FindsTheNumberAsAWholeRunOfDigits) {
  EXPECT_TRUE(StatesNumber(" of 16.", 16));
  EXPECT_TRUE(StatesNumber("2048-byte flood", 2048));
  EXPECT_TRUE(StatesNumber("0", 0));
  EXPECT_FALSE(StatesNumber(" of 17.", 16));
  EXPECT_FALSE(StatesNumber(" of 160.", 16));
  EXPECT_FALSE(StatesNumber(" of 116.", 16));
  EXPECT_FALSE(StatesNumber("", 0));
}

TEST_F(OutputTest, SendLineKeepsOrderAndBytes) {
  SendLine(2, "one");
  SendLine(2, std::string("t\0o\r", 4));
  EXPECT_EQ(state.output_queue[2], std::string("one\r\nt\0o\r\r\n", 11));
}

// Each member gets the line once in its own queue, the sender only when asked; the order in
// which members are told cannot be seen, since the loop sends every queue in slot order.
TEST_F(OutputTest, SendToChannelQueuesTheLineForEachMemberWithOrWithoutTheSender) {
  ASSERT_EQ(NewChannel("#a"), 1);
  for (int slot : {5, 2, 9}) AddMember(1, slot);
  SendToChannel(1, 2, true, "all");
  SendToChannel(1, 2, false, "others");
  EXPECT_EQ(state.output_queue[5], "all\r\nothers\r\n");
  EXPECT_EQ(state.output_queue[2], "all\r\n");
  EXPECT_EQ(state.output_queue[9], "all\r\nothers\r\n");
}

// A line written in place: appended after what a queue held, its bytes exactly as written,
// once for every member but the one left out, and not written at all with nobody to take it.
TEST_F(OutputTest, WrittenLineReachesEveryOtherMemberAfterWhatItsQueueHeld) {
  int writes = 0;
  const auto write = [&writes](char* out) {
    ++writes;
    for (const char c : std::string_view("a\0b\r\n", 5)) *out++ = c;
  };
  const std::string line("a\0b\r\n", 5);
  SendLine(4, "held");
  SendWrittenLine(4, line.size(), write);
  EXPECT_EQ(state.output_queue[4], "held\r\n" + line);

  ASSERT_EQ(NewChannel("#a"), 1);
  for (int slot : {5, 2, 9, 7}) AddMember(1, slot);
  SendLine(9, "held");
  struct Case {
    int except_slot;
    std::vector<int> told;
  };
  const Case cases[] = {
      {5, {2, 9, 7}},     // the first member is left out: the second is written into
      {9, {5, 2, 7}},     // one in the middle
      {7, {5, 2, 9}},     // the last
      {3, {5, 2, 9, 7}},  // a slot that is no member: everyone
  };
  for (const Case& c : cases) {
    for (int slot : {5, 2, 9, 7}) state.output_queue[slot] = slot == 9 ? "held\r\n" : "";
    writes = 0;
    SendWrittenLineToChannel(1, c.except_slot, line.size(), write);
    EXPECT_EQ(writes, 1) << "left out " << c.except_slot;
    for (int slot : {5, 2, 9, 7}) {
      const bool told = std::find(c.told.begin(), c.told.end(), slot) != c.told.end();
      EXPECT_EQ(state.output_queue[slot], (slot == 9 ? "held\r\n" : "") + (told ? line : ""))
          << "slot " << slot << ", left out " << c.except_slot;
    }
  }

  ASSERT_EQ(NewChannel("#b"), 2);
  AddMember(2, 6);
  writes = 0;
  SendWrittenLineToChannel(2, 6, line.size(), write);
  EXPECT_EQ(writes, 0) << "the sender alone in its channel";
  EXPECT_EQ(state.output_queue[6], "");
}

// Each client sharing a channel with the slot is told once, in the order met going through
// channels 1 to 16 and their member lists; the slot itself and outsiders are not.
TEST_F(OutputTest, SendToNeighboursTellsEachNeighbourOnce) {
  ASSERT_EQ(NewChannel("#a"), 1);
  ASSERT_EQ(NewChannel("#b"), 2);
  ASSERT_EQ(NewChannel("#c"), 3);
  for (int slot : {7, 3, 4}) AddMember(1, slot);
  for (int slot : {6, 4, 7, 3}) AddMember(2, slot);
  for (int slot : {8, 9}) AddMember(3, slot);
  SendToNeighbours(3, "x");
  SendToNeighbours(9, "y");
  EXPECT_EQ(state.output_queue[7], "x\r\n");
  EXPECT_EQ(state.output_queue[4], "x\r\n");
  EXPECT_EQ(state.output_queue[6], "x\r\n");
  EXPECT_EQ(state.output_queue[3], "") << "not the slot itself";
  EXPECT_EQ(state.output_queue[8], "y\r\n");
  EXPECT_EQ(state.output_queue[9], "");
  EXPECT_EQ(state.output_queue[5], "") << "nor an outsider";
}

}  // namespace
}  // namespace mossgate
