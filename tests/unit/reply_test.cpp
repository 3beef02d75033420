// Reply formats, the nick lookups and the name cleaning, as tables of cases.
#include <gtest/gtest.h>

#include "output/output.h"
#include "server/startup.h"
#include "state/channel_table.h"
#include "state/clients.h"
#include "state/state.h"

namespace mossgate {
namespace {

// These tests call the reply and state helpers directly and compare the exact bytes or table
// contents they leave in the global state, with no socket involved. The fixture rebuilds that
// state before each test, so slots and channels filled by one test don't reach the next. Replies
// are read back from the output queue of the slot they were sent to. Lookups answer with a slot or
// channel number, where 0 means nothing was found.
class ReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetState();
    SetConstants();
    // Set after both calls so that neither can overwrite it; the expected error lines begin with
    // this name.
    state.server_domain = "srv";
  }
};

TEST_F(ReplyTest, NumericErrorLines) {
  struct Case {
    const char* nick;
    int code;
    const char* param;
    const char* expected;
  };
  const Case cases[] = {
      {"ann", 401, "#x", ":srv 401 ann :No such nick/channel (#x)\r\n"},
      {"ann", 461, "", ":srv 461 ann :Not enough parameters ()\r\n"},
      {"", 451, "CAP", ":srv 451 * :You have not registered (CAP)\r\n"},
      {"", 433, "foo", ":srv 433 * :Nickname is already in use (foo)\r\n"},
      {"ann", 408, "p", ":srv 408 ann : (p)\r\n"},
      {"ann", 999, "", ":srv 999 ann : ()\r\n"},
      {"ann", 482, "#c", ":srv 482 ann :You're not channel operator (#c)\r\n"},
      {"ann", 474, "#c", ":srv 474 ann :Cannot join channel (+b) (#c)\r\n"},
  };
  for (const Case& c : cases) {
    // Sending appends to the queue, so without this clear each case would also hold the lines of
    // the cases before it.
    state.output_queue[3].clear();
    state.client_info[3].nick = c.nick;
    SendNumericError(3, c.code, c.param);
    EXPECT_EQ(state.output_queue[3], c.expected) << "code " << c.code;
  }
}

TEST_F(ReplyTest, SendLineKeepsOrderAndBytes) {
  SendLine(2, "one");
  // The explicit length keeps the NUL inside the string. The 11 expected bytes are 5 for the first
  // line, 4 for this one and 2 for its line end; its own trailing CR stays.
  SendLine(2, std::string("t\0o\r", 4));
  EXPECT_EQ(state.output_queue[2], std::string("one\r\nt\0o\r\r\n", 11));
}

TEST_F(ReplyTest, ClientPrefixAndLookups) {
  state.client_info[4] = {"ann", "bob", "10.1.2.3", "", ""};
  state.client_info[7] = {"Bob", "", "", "", ""};
  EXPECT_EQ(ClientPrefix(4), "ann!bob@10.1.2.3");
  EXPECT_EQ(ClientPrefix(5), "!@");
  EXPECT_EQ(FindClientByNick("ANN"), 4);
  EXPECT_EQ(FindClientByNick("bob"), 7);
  EXPECT_EQ(FindClientByNick(""), 0) << "free slots hold an empty nick and must never match";
  EXPECT_EQ(FindClientByNick("an"), 0);
  EXPECT_TRUE(NickInUse("Ann"));
  EXPECT_FALSE(NickInUse("carol"));
}

TEST_F(ReplyTest, NameCleaning) {
  struct Case {
    std::string in;
    std::string channel;
    std::string nick;
  };
  // A channel name needs a leading '#', or the result is empty. '|' and '^' survive in a nick but
  // not in a channel: "#a|b^c" gives "#abc" and "a|b^c".
  const Case cases[] = {
      {"#My.Chan!", "#MyChan", "MyChan"},
      {"##a", "#a", "a"},
      {"#", "#", ""},
      {"chan", "", "chan"},
      {"", "", ""},
      {"[Bob]^", "", "Bob^"},
      {"!!!", "", ""},
      {"#a|b^c", "#abc", "a|b^c"},
      {std::string("#a\0b\xe9", 5), "#ab", "ab"},
      {"bob smith", "", "bobsmith"},
      {":bob", "", "bob"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeChannel(c.in), c.channel) << "'" << c.in << "'";
    EXPECT_EQ(SanitizeNick(c.in), c.nick) << "'" << c.in << "'";
  }
}

TEST_F(ReplyTest, ChannelTableTakesLowestFreeSlotAndFansOutInJoinOrder) {
  ASSERT_EQ(NewChannel("#a"), 1);
  ASSERT_EQ(NewChannel("#b"), 2);
  ASSERT_EQ(NewChannel("#c"), 3);
  state.ban_list[2][5] = "x!y@z";
  state.topic_setter[2] = "ann";
  ClearChannel(2);
  EXPECT_EQ(state.ban_list[2][5], "");
  EXPECT_EQ(state.topic_setter[2], "ann") << "the setter survives a clear";
  EXPECT_EQ(CountChannels(), 2);
  // Slot 2 was just cleared, so it is taken before slot 4.
  EXPECT_EQ(NewChannel("#d"), 2);
  EXPECT_EQ(state.channel_info[2].modes, "n");
  EXPECT_EQ(FindChannel("#D"), 2);
  EXPECT_EQ(FindChannel(""), 0);

  for (int slot : {5, 2, 9}) AddMember(1, slot);
  SendToChannel(1, 2, true, "all");
  SendToChannel(1, 2, false, "others");
  EXPECT_EQ(state.output_queue[5], "all\r\nothers\r\n");
  EXPECT_EQ(state.output_queue[2], "all\r\n");
  EXPECT_EQ(state.output_queue[9], "all\r\nothers\r\n");
  RemoveMember(1, 2);
  // Members are stored as one byte per slot number, in join order: 5, 2, 9 becomes 5, 9.
  EXPECT_EQ(state.channel_info[1].members, std::string("\x05\x09"));
  // Removing a slot that is no longer a member changes nothing.
  RemoveMember(1, 2);
  EXPECT_EQ(state.channel_info[1].members, std::string("\x05\x09"));
}

}  // namespace
}  // namespace mossgate
