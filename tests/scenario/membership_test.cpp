// JOIN, PART and KICK driven through the dispatcher: the replies and their order, the channel
// table afterwards, the ban test at JOIN, the full channel table and the freeing of channels
// left empty by departures.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "state/channel_table.h"
#include "state/state.h"
#include "support/command_test.h"
#include "support/text.h"

namespace mossgate::testing {
namespace {

class ChannelTest : public CommandTest {
 protected:
  // Sixteen channels #c1 .. #c16, all created by `client`, its output dropped.
  void JoinSixteen(ClientId client) {
    std::string line = "JOIN #c1";
    for (int i = 2; i <= CHANNEL_MAX; ++i) line += ",#c" + std::to_string(i);
    Say(client, line);
    Take(client);
    ASSERT_EQ(CountChannels(), CHANNEL_MAX);
  }
};

using JoinTest = ChannelTest;
using PartTest = ChannelTest;

TEST_F(JoinTest, CreatorGetsEchoNamesTopicThenOperator) {
  const ClientId ann = Register("ann");
  Say(ann, "JOIN #chat");
  // The "o" comes after the NAMES reply, so the creator is listed without "@".
  EXPECT_EQ(Take(ann), Lines({
                           ":ann!uann@10.0.0.1 JOIN #chat",
                           ":srv 353 ann = #chat :ann",
                           ":srv 366 ann #chat :End of /NAMES list",
                           ":srv 331 ann #chat :No topic is set",
                           ":srv MODE #chat +o ann",
                       }));
  const int ch = FindChannel("#chat");
  ASSERT_EQ(ch, 1);
  EXPECT_EQ(state.channel_info[1].modes, "n");
  EXPECT_EQ(Modes(ann, ch), "o");

  const ClientId bob = Register("bob", {10, 0, 0, 2});
  Say(bob, "JOIN #chat");
  EXPECT_EQ(Take(bob), Lines({
                           ":bob!ubob@10.0.0.2 JOIN #chat",
                           ":srv 353 bob = #chat :@ann bob",
                           ":srv 366 bob #chat :End of /NAMES list",
                           ":srv 331 bob #chat :No topic is set",
                       }));
  EXPECT_EQ(Take(ann), Lines({":bob!ubob@10.0.0.2 JOIN #chat"}));
  EXPECT_EQ(Modes(bob, ch), "");
  EXPECT_EQ(state.channel_info[1].members, std::string({'\1', '\2'}));

  // Joining again is silent and changes nothing.
  Say(bob, "JOIN #chat");
  EXPECT_EQ(Take(bob), "");
  EXPECT_EQ(Take(ann), "");
  EXPECT_EQ(state.channel_info[1].members, std::string({'\1', '\2'}));
}

TEST_F(JoinTest, EachItemOfAListHasItsOwnEchoAndReplies) {
  const ClientId ann = Register("ann");
  Say(ann, "JOIN #a,#b");
  EXPECT_EQ(Take(ann), CreatorJoin("ann", "#a") + CreatorJoin("ann", "#b"));
}

// Regression: keys were read as channels, so 'JOIN #k1,#k2 key1,key2' answered 401 (key2)
// after joining both, and a channel name among the keys was joined too.
TEST_F(JoinTest, KeysAreNeverJoinedOrAnswered) {
  const ClientId ann = Register("ann");
  Say(ann, "JOIN #k1,#k2 key1,key2");
  EXPECT_EQ(Take(ann), CreatorJoin("ann", "#k1") + CreatorJoin("ann", "#k2"));

  struct KeyCase {
    const char* line;
    const char* joined;  // the channels in use afterwards, in channel-slot order
  };
  const KeyCase cases[] = {
      {"JOIN #k3,#k4 x,#k5", "#k3 #k4"},
      {"JOIN #k3 #k5", "#k3"},
      {"JOIN #k3 key extra words,#k5", "#k3"},
      {"JOIN #k3, #k5", "#k3"},  // a trailing comma adds no item
      {"JOIN #k3,#k4 ,#k5", "#k3 #k4"},
  };
  for (const KeyCase& tc : cases) {
    Restart();
    const ClientId bob = Register("bob");
    Say(bob, tc.line);
    const std::string out = Take(bob);
    EXPECT_EQ(out.find(" 401 "), std::string::npos) << tc.line << ": " << out;
    std::string joined;
    for (int ch = 1; ch <= CHANNEL_MAX; ++ch) {
      if (state.channel_info[static_cast<std::size_t>(ch)].name.empty()) continue;
      if (!joined.empty()) joined += " ";
      joined += state.channel_info[static_cast<std::size_t>(ch)].name;
    }
    EXPECT_EQ(joined, tc.joined) << tc.line;
  }
}

struct LineCase {
  const char* line;
  const char* reply;  // whole lines; "" when nothing is sent
};

TEST_F(JoinTest, ParameterTextsThatJoinNothing) {
  const LineCase cases[] = {
      {"JOIN", ":srv 461 ann JOIN :Not enough parameters (JOIN)\r\n"},
      // After the colon that marks the last parameter, the ":" cut leaves an empty list.
      {"JOIN ::#a", ""},
      // One blank leaves an empty parameter text; more blanks cut to an empty list.
      {"JOIN ", ":srv 461 ann JOIN :Not enough parameters (JOIN)\r\n"},
      {"JOIN  ", ""},
      {"JOIN   :x", ""},
      {"JOIN chat", ":srv 401 ann chat :No such nick/channel (chat)\r\n"},
      {"JOIN !#a", ":srv 401 ann !#a :No such nick/channel (!#a)\r\n"},
      // An empty item is handed on and cleans to nothing. Text after the first blank is keys,
      // so a leading blank leaves no channel at all.
      {"JOIN ,", ":srv 401 ann * :No such nick/channel ()\r\n"},
      {"JOIN ,,x",
       ":srv 401 ann * :No such nick/channel ()\r\n"
       ":srv 401 ann * :No such nick/channel ()\r\n"
       ":srv 401 ann x :No such nick/channel (x)\r\n"},
      {"JOIN x, #a", ":srv 401 ann x :No such nick/channel (x)\r\n"},
      {"JOIN  #a", ""},
  };
  for (const LineCase& tc : cases) {
    Restart();
    const ClientId ann = Register("ann");
    Say(ann, tc.line);
    EXPECT_EQ(Take(ann), tc.reply) << "line: '" << tc.line << "'";
    EXPECT_EQ(CountChannels(), 0) << tc.line;
  }
}

TEST_F(JoinTest, NameIsCleanedAndFoundIgnoringCase) {
  const ClientId ann = Register("ann");
  Say(ann, "JOIN #ch!at:ignored");
  EXPECT_EQ(Take(ann), CreatorJoin("ann", "#chat"));
  EXPECT_EQ(state.channel_info[1].name, "#chat");
  EXPECT_EQ(FindChannel("#ch!at"), 0);

  // The echo keeps the joiner's letter case; the replies use the stored name.
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  Say(bob, "JOIN #Ch.at");
  EXPECT_EQ(Take(bob), Lines({
                           ":bob!ubob@10.0.0.2 JOIN #Chat",
                           ":srv 353 bob = #chat :@ann bob",
                           ":srv 366 bob #chat :End of /NAMES list",
                           ":srv 331 bob #chat :No topic is set",
                       }));
  EXPECT_EQ(Take(ann), Lines({":bob!ubob@10.0.0.2 JOIN #Chat"}));
  Say(bob, "MODE #CHAT");
  EXPECT_EQ(Take(bob), Lines({":srv 324 bob #chat +n"}));
  EXPECT_EQ(CountChannels(), 1);
}

struct BanCase {
  const char* mask;
  bool keeps_out;
};

// A ban is matched against the whole nick!user@host, "*" and "?" as wildcards, letters
// without case; eve is eve!ueve@10.0.0.5.
TEST_F(JoinTest, BanMatchesTheWholePrefixWithWildcards) {
  const BanCase cases[] = {
      {"*!*@10.0.0.5", true},      {"*!*@10.0.0.*", true},   {"EVE!*@*", true},
      {"*!UEVE@10.0.0.?", true},   {"*eve*", true},          {"e?e!ueve@10.0.0.5", true},
      {"*!*@10.0.0.50", false},    {"bob!*@*", false},       {"*!*@10.0.0.5 ", false},
      {"eve!ueve@10.0.0.", false}, {"*!*@10.0.0.1*", false}, {"?eve!*@*", false},
  };
  for (const BanCase& tc : cases) {
    Restart();
    const ClientId ann = Register("ann");
    Say(ann, "JOIN #chat");
    Take(ann);
    state.ban_list[1][7] = tc.mask;  // any entry counts, not only the first
    const ClientId eve = Register("eve", {10, 0, 0, 5});
    Say(eve, "JOIN #CHAT");
    const std::string out = Take(eve);
    if (tc.keeps_out) {
      EXPECT_EQ(out, Lines({":srv 474 eve #chat :Cannot join channel (+b) (#chat)"})) << tc.mask;
      EXPECT_FALSE(IsMember(1, SlotOf(eve))) << tc.mask;
      EXPECT_EQ(Take(ann), "") << tc.mask;
    } else {
      EXPECT_TRUE(out.starts_with(":eve!ueve@10.0.0.5 JOIN #CHAT\r\n")) << tc.mask << ": " << out;
      EXPECT_TRUE(IsMember(1, SlotOf(eve))) << tc.mask;
    }
  }
}

// Limnoria and other clients put a colon before the last parameter: it is not part of the list.
TEST_F(JoinTest, ColonBeforeTheListIsNotPartOfIt) {
  const ClientId ann = Register("ann");
  Say(ann, "JOIN :#a,#b");
  EXPECT_EQ(Take(ann), CreatorJoin("ann", "#a") + CreatorJoin("ann", "#b"));
  Say(ann, "PART :#a");
  EXPECT_EQ(Take(ann), Lines({":ann!uann@10.0.0.1 PART #a"}));
  EXPECT_EQ(CountChannels(), 1);
}

TEST_F(JoinTest, PrivilegedClientPassesBans) {
  for (const char* umodes : {"o", "a", "xo"}) {
    Restart();
    const ClientId ann = Register("ann");
    Say(ann, "JOIN #chat");
    state.ban_list[1][1] = "*!*@10.0.0.5";
    const ClientId eve = Register("eve", {10, 0, 0, 5});
    state.client_info[static_cast<std::size_t>(SlotOf(eve))].umodes = umodes;
    Say(eve, "JOIN #chat");
    EXPECT_TRUE(Take(eve).starts_with(":eve!ueve@10.0.0.5 JOIN #chat\r\n")) << umodes;
    EXPECT_TRUE(IsMember(1, SlotOf(eve))) << umodes;
  }
}

// Regression: the next joiner of a channel its members all quit was no operator, so under "t"
// nobody could change its topic or modes again.
TEST_F(JoinTest, ChannelEmptiedByDepartureStaysAndItsNextJoinerRunsIt) {
  const ClientId ann = Register("ann");
  Say(ann, "JOIN #a");
  state.channel_info[1].topic = "kept";
  state.topic_setter[1] = "ann";
  state.topic_time[1] = 1213531200;
  state.ban_list[1][2] = "x@10.0.0.9";
  Depart(ann);
  EXPECT_EQ(state.channel_info[1].name, "#a");
  EXPECT_EQ(state.channel_info[1].members, "");
  EXPECT_EQ(CountChannels(), 1);

  const ClientId bob = Register("bob", {10, 0, 0, 2});
  Say(bob, "JOIN #a");
  // The topic and bans are still there, and bob is made its operator as a creator is.
  EXPECT_EQ(Take(bob), Lines({
                           ":bob!ubob@10.0.0.2 JOIN #a",
                           ":srv 353 bob = #a :bob",
                           ":srv 366 bob #a :End of /NAMES list",
                           ":srv 332 bob #a :kept",
                           ":srv 333 bob #a ann 1213531200",
                           ":srv MODE #a +o bob",
                       }));
  EXPECT_EQ(Modes(bob, 1), "o");
  EXPECT_EQ(state.ban_list[1][2], "x@10.0.0.9");
  // A later joiner of the channel that now has a member is not.
  const ClientId carl = Register("carl", {10, 0, 0, 3});
  Say(carl, "JOIN #a");
  EXPECT_EQ(Modes(carl, 1), "");
  EXPECT_EQ(Count(Take(carl), " MODE "), 0u);
}

// Regression: the full-table test came before the lookup, so one client in 16 channels made
// every JOIN answer 405, even of a channel that exists.
TEST_F(JoinTest, FullTableRefusesOnlyANewChannel) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  JoinSixteen(ann);
  Say(bob, "JOIN #c5");
  EXPECT_EQ(Take(bob), Lines({
                           ":bob!ubob@10.0.0.2 JOIN #c5",
                           ":srv 353 bob = #c5 :@ann bob",
                           ":srv 366 bob #c5 :End of /NAMES list",
                           ":srv 331 bob #c5 :No topic is set",
                       }));
  EXPECT_EQ(Take(ann), Lines({":bob!ubob@10.0.0.2 JOIN #c5"}));
  Say(bob, "JOIN #new,#C1");
  EXPECT_EQ(Take(bob), Lines({
                           ":srv 405 bob #new :Too many channels (#new)",
                           ":bob!ubob@10.0.0.2 JOIN #C1",
                           ":srv 353 bob = #c1 :@ann bob",
                           ":srv 366 bob #c1 :End of /NAMES list",
                           ":srv 331 bob #c1 :No topic is set",
                       }));
  EXPECT_EQ(Take(ann), Lines({":bob!ubob@10.0.0.2 JOIN #C1"}));
  EXPECT_EQ(FindChannel("#new"), 0);
  EXPECT_EQ(CountChannels(), CHANNEL_MAX);
  // A member joining again is silent, as with any number of channels.
  Say(ann, "JOIN #c1");
  EXPECT_EQ(Take(ann), "");
  // A name that cleans to nothing is refused with 401 before the table is looked at.
  Say(bob, "JOIN x");
  EXPECT_EQ(Take(bob), Lines({":srv 401 bob x :No such nick/channel (x)"}));
}

// Regression: channels emptied by departures were never freed, so one client that joined 16
// channels and quit locked every JOIN on the server with 405 until it restarted.
TEST_F(JoinTest, FullTableFreesTheLowestEmptyChannel) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  Say(bob, "JOIN #c1");  // #c1 keeps a member
  Take(bob);
  JoinSixteen(ann);
  Depart(ann);
  ASSERT_EQ(CountChannels(), CHANNEL_MAX);

  const ClientId carl = Register("carl", {10, 0, 0, 3});
  Say(carl, "JOIN #new");
  EXPECT_EQ(Take(carl), CreatorJoin("carl", "#new", "10.0.0.3"));
  EXPECT_EQ(state.channel_info[1].name, "#c1");
  EXPECT_EQ(state.channel_info[2].name, "#new") << "#c2 was the lowest channel without members";
  EXPECT_EQ(FindChannel("#c2"), 0);
  EXPECT_EQ(state.channel_info[3].name, "#c3") << "only one channel is freed";
  EXPECT_EQ(CountChannels(), CHANNEL_MAX);
}

TEST_F(JoinTest, FullTableOfEmptyChannelsJoinsTheOneNamedWithoutFreeingAny) {
  const ClientId ann = Register("ann");
  JoinSixteen(ann);
  Depart(ann);
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  Say(bob, "JOIN #C1");
  EXPECT_EQ(Take(bob), Lines({
                           ":bob!ubob@10.0.0.2 JOIN #C1",
                           ":srv 353 bob = #c1 :bob",
                           ":srv 366 bob #c1 :End of /NAMES list",
                           ":srv 331 bob #c1 :No topic is set",
                           ":srv MODE #c1 +o bob",
                       }));
  EXPECT_EQ(state.channel_info[2].name, "#c2");
  EXPECT_EQ(CountChannels(), CHANNEL_MAX);
}

TEST_F(JoinTest, FullTableWithEveryChannelHeldRefusesANewName) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  // bob holds every channel but #c9, which ann alone holds until she departs.
  for (int i = 1; i <= CHANNEL_MAX; ++i) {
    if (i != 9) Say(bob, "JOIN #c" + std::to_string(i));
  }
  Take(bob);
  JoinSixteen(ann);
  Depart(ann);
  ASSERT_EQ(FindChannel("#c9"), CHANNEL_MAX) << "created last";
  ASSERT_EQ(state.channel_info[CHANNEL_MAX].members, "");

  // The emptied #c9 is joined by name, with its old state; its joiner runs it.
  const ClientId carl = Register("carl", {10, 0, 0, 3});
  Say(carl, "JOIN #c9");
  EXPECT_EQ(Take(carl), Lines({
                            ":carl!ucarl@10.0.0.3 JOIN #c9",
                            ":srv 353 carl = #c9 :carl",
                            ":srv 366 carl #c9 :End of /NAMES list",
                            ":srv 331 carl #c9 :No topic is set",
                            ":srv MODE #c9 +o carl",
                        }));
  EXPECT_EQ(Modes(carl, CHANNEL_MAX), "o");
  // Now every channel has a member, and no new name can take a slot.
  Say(carl, "JOIN #new");
  EXPECT_EQ(Take(carl), Lines({":srv 405 carl #new :Too many channels (#new)"}));
  EXPECT_EQ(state.channel_info[CHANNEL_MAX].name, "#c9");
  EXPECT_EQ(CountChannels(), CHANNEL_MAX);
}

// Regression: a channel name had no bound, so a 30,000-byte name was stored and repeated in
// every reply about the channel, and one client took the server to gigabytes.
TEST_F(JoinTest, LongChannelNameIsCutAlikeEverywhereAndLoggedOnce) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  const std::string cut = "#" + std::string(CHANNEL_NAME_MAX - 1, 'a');
  // Cleaning comes first: the dropped "!" bytes do not count towards the cut.
  Say(ann, "JOIN #" + std::string(30, '!') + std::string(30000, 'a'));
  EXPECT_EQ(Take(ann), CreatorJoin("ann", cut));
  EXPECT_EQ(state.channel_info[1].name, cut);
  EXPECT_EQ(
      TakeLog(),
      (std::vector<std::string>{"LIMIT #1 - ann!uann@10.0.0.1: channel name cut to 50 bytes"}));

  // Any longer name with the same first bytes names that channel, in every command, and the
  // replies carry the stored name; the console was told once.
  const std::string other = cut + "ZZZ";
  Say(bob, "JOIN " + other);
  EXPECT_EQ(Take(bob), Lines({
                           ":bob!ubob@10.0.0.2 JOIN " + cut,
                           ":srv 353 bob = " + cut + " :@ann bob",
                           ":srv 366 bob " + cut + " :End of /NAMES list",
                           ":srv 331 bob " + cut + " :No topic is set",
                       }));
  EXPECT_EQ(Take(ann), Lines({":bob!ubob@10.0.0.2 JOIN " + cut}));
  const LineCase cases[] = {
      {"NAMES ", ":srv 353 ann = #A :@ann bob\r\n:srv 366 ann #A :End of /NAMES list\r\n"},
      {"MODE ", ":srv 324 ann #A +n\r\n"},
      {"TOPIC ", ":srv 331 ann #A :No topic is set\r\n"},
  };
  for (const LineCase& tc : cases) {
    std::string reply = tc.reply;
    for (std::size_t at; (at = reply.find("#A")) != std::string::npos;) reply.replace(at, 2, cut);
    Say(ann, tc.line + other);
    EXPECT_EQ(Take(ann), reply) << tc.line;
  }
  Say(ann, "PRIVMSG " + other + " :hi");
  EXPECT_EQ(Take(bob), Lines({":ann!uann@10.0.0.1 PRIVMSG " + cut + " :hi"}));
  Say(ann, "TOPIC " + other + " :set");
  EXPECT_EQ(Take(bob), Lines({":ann!uann@10.0.0.1 TOPIC " + cut + " :set"}));
  Say(ann, "KICK " + other + " bob");
  EXPECT_EQ(Take(bob), Lines({":ann!uann@10.0.0.1 KICK " + cut + " bob :ann"}));
  Say(ann, "PART " + other);
  EXPECT_EQ(Take(ann), Lines({
                           ":ann!uann@10.0.0.1 TOPIC " + cut + " :set",
                           ":ann!uann@10.0.0.1 KICK " + cut + " bob :ann",
                           ":ann!uann@10.0.0.1 PART " + cut,
                       }));
  EXPECT_EQ(CountChannels(), 0);
  EXPECT_EQ(
      TakeLog(),
      (std::vector<std::string>{"LIMIT #2 - bob!ubob@10.0.0.2: channel name cut to 50 bytes"}));
}

// Regression: a JOIN or PART list had no bound, so one line of "#a,#a,..." made the server
// work through thousands of items inside one visit.
TEST_F(JoinTest, ListsPastTargetMaxAreCutAndLoggedOnce) {
  std::string sixteen;
  for (int i = 0; i < TARGET_MAX; ++i) sixteen += "#a,";
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  // Items past the sixteenth are refused as a JOIN the server cannot take is, and an empty
  // one names nothing.
  Say(ann, "JOIN " + sixteen + "#b,,#c");
  EXPECT_EQ(Take(ann), CreatorJoin("ann", "#a") + Lines({
                                                      ":srv 405 ann #b :Too many channels (#b)",
                                                      ":srv 405 ann #c :Too many channels (#c)",
                                                  }));
  EXPECT_EQ(FindChannel("#b"), 0) << "the 17th item is not handled";
  Say(ann, "JOIN " + sixteen + "#b");
  EXPECT_EQ(FindChannel("#b"), 0);
  Take(ann);
  // Past 64 items nothing more is answered: one line cannot queue thousands of refusals.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "#m" + std::to_string(i) + ",";
  Say(ann, "JOIN " + sixteen + many);
  EXPECT_EQ(Count(Take(ann), " 405 ann "), 48u);
  EXPECT_EQ(
      TakeLog(),
      (std::vector<std::string>{"LIMIT #1 - ann!uann@10.0.0.1: JOIN list cut to 16 channels"}));

  // Sixteen items and a trailing comma are within the bound.
  Say(bob, "JOIN " + sixteen);
  EXPECT_TRUE(IsMember(1, SlotOf(bob)));
  EXPECT_TRUE(TakeLog().empty());
  Take(ann);
  Take(bob);
  std::string others;
  for (int i = 0; i < TARGET_MAX; ++i) others += "#x" + std::to_string(i) + ",";
  Say(bob, "PART " + others + "#a");
  EXPECT_EQ(Take(bob), "");
  EXPECT_TRUE(IsMember(1, SlotOf(bob)));
  EXPECT_EQ(
      TakeLog(),
      (std::vector<std::string>{"LIMIT #2 - bob!ubob@10.0.0.2: PART list cut to 16 channels"}));
}

TEST_F(PartTest, PartEchoesWithoutMessageAndSkipsWhatItCannotLeave) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  Say(ann, "JOIN #a,#b");
  Say(bob, "JOIN #a");
  Take(ann);
  Take(bob);
  Say(bob, "PART #a :bye for now");
  EXPECT_EQ(Take(bob), Lines({":bob!ubob@10.0.0.2 PART #a"}));
  EXPECT_EQ(Take(ann), Lines({":bob!ubob@10.0.0.2 PART #a"}));
  EXPECT_FALSE(IsMember(1, SlotOf(bob)));

  const LineCase silent[] = {
      {"PART #nosuch", ""},
      {"PART #b", ""},  // bob is not in #b
      {"PART #a", ""},  // not any more
      {"PART chat", ""},
      {"PART :#a", ""},
      {"PART  ", ""},
      {"PART ", ":srv 461 bob PART :Not enough parameters (PART)\r\n"},
      {"PART", ":srv 461 bob PART :Not enough parameters (PART)\r\n"},
  };
  for (const LineCase& tc : silent) {
    Say(bob, tc.line);
    EXPECT_EQ(Take(bob), tc.reply) << "line: '" << tc.line << "'";
    EXPECT_EQ(Take(ann), "") << tc.line;
  }

  // The item is looked up as written before it is cleaned: a name that only cleaning would
  // find is skipped. An empty item is skipped; the echo keeps the leaver's letter case.
  Say(ann, "PART #a!,,#B");
  EXPECT_EQ(Take(ann), Lines({":ann!uann@10.0.0.1 PART #B"}));
  EXPECT_TRUE(IsMember(FindChannel("#a"), SlotOf(ann)));
  Say(ann, "PART ,#a");
  EXPECT_EQ(Take(ann), Lines({":ann!uann@10.0.0.1 PART #a"}));
}

TEST_F(PartTest, AReasonWithoutColonNamesNoChannel) {
  const ClientId ann = Register("ann");
  Say(ann, "JOIN #a,#b");
  Take(ann);
  Say(ann, "PART #a gone to,#b");
  EXPECT_EQ(Take(ann), Lines({":ann!uann@10.0.0.1 PART #a"}));
  EXPECT_TRUE(IsMember(FindChannel("#b"), SlotOf(ann)));
}

TEST_F(PartTest, LastPartFreesTheChannelAndAJoinMakesItAfresh) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  Say(ann, "JOIN #a");
  Say(bob, "JOIN #a");
  Say(ann, "MODE #a +mt");
  Say(ann, "MODE #a +b x@10.0.0.9");
  state.channel_info[1].topic = "old";
  state.topic_setter[1] = "ann";
  state.topic_time[1] = 1213531200;
  Say(ann, "MODE #a +v bob");
  Take(ann);
  Take(bob);

  Say(ann, "PART #a");
  EXPECT_EQ(Modes(ann, 1), "");
  EXPECT_EQ(state.channel_info[1].name, "#a") << "bob is still in";
  Say(bob, "PART #a");
  EXPECT_EQ(Take(bob), Lines({
                           ":ann!uann@10.0.0.1 PART #a",
                           ":bob!ubob@10.0.0.2 PART #a",
                       }));
  EXPECT_EQ(Modes(bob, 1), "");
  EXPECT_EQ(state.channel_info[1].name, "");
  EXPECT_EQ(state.channel_info[1].topic, "");
  EXPECT_EQ(state.channel_info[1].modes, "");
  EXPECT_EQ(state.ban_list[1][1], "");
  EXPECT_EQ(CountChannels(), 0);

  // The setter of the old topic is still recorded, but the new channel has no topic.
  Say(bob, "JOIN #a");
  EXPECT_EQ(Take(bob), CreatorJoin("bob", "#a", "10.0.0.2"));
  EXPECT_EQ(state.channel_info[1].modes, "n");
  for (int entry = 1; entry <= BAN_MAX; ++entry) EXPECT_EQ(state.ban_list[1][entry], "");
}

class KickTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    ann = Register("ann");
    bob = Register("bob", {10, 0, 0, 2});
    carl = Register("carl", {10, 0, 0, 3});
    dave = Register("dave", {10, 0, 0, 4});
    Say(ann, "JOIN #a");
    Say(bob, "JOIN #a");
    Say(carl, "JOIN #a");
    for (ClientId c : {ann, bob, carl, dave}) Take(c);
  }
  ClientId ann{}, bob{}, carl{}, dave{};
};

TEST_F(KickTest, Refusals) {
  const LineCase cases[] = {
      {"KICK", ":srv 461 ann KICK :Not enough parameters (KICK)\r\n"},
      {"KICK #a", ":srv 461 ann KICK :Not enough parameters (KICK)\r\n"},
      {"KICK #nosuch bob", ":srv 403 ann #nosuch :No such channel (#nosuch)\r\n"},
      {"KICK #a! bob", ":srv 403 ann #a! :No such channel (#a!)\r\n"},  // looked up as written
      {"KICK  #a bob", ":srv 403 ann * :No such channel ()\r\n"},
      // 401 names the nick nobody has; one with a blank cannot stand as a parameter.
      {"KICK #A nobody", ":srv 401 ann nobody :No such nick/channel (nobody)\r\n"},
      {"KICK #a bob carl", ":srv 401 ann * :No such nick/channel (bob carl)\r\n"},
      {"KICK #a :reason only", ":srv 401 ann * :No such nick/channel (reason only)\r\n"},
      // The target's stored nick and the channel's stored name.
      {"KICK #A DAVE", ":srv 441 ann dave #a :They aren't on that channel (dave #a)\r\n"},
  };
  for (const LineCase& tc : cases) {
    Say(ann, tc.line);
    EXPECT_EQ(Take(ann), tc.reply) << "line: '" << tc.line << "'";
  }
  // Without the channel's "o", privileged or not.
  Say(bob, "KICK #A carl");
  EXPECT_EQ(Take(bob), Lines({":srv 482 bob #a :You're not channel operator (#a)"}));
  state.client_info[static_cast<std::size_t>(SlotOf(bob))].umodes = "o";
  Say(bob, "KICK #a carl");
  EXPECT_EQ(Take(bob), Lines({":srv 482 bob #a :You're not channel operator (#a)"}));
  EXPECT_EQ(state.channel_info[1].members, std::string({'\1', '\2', '\3'}));
  EXPECT_EQ(Take(carl), "");
}

TEST_F(KickTest, KickTellsEveryMemberAndTakesTheLetters) {
  Say(ann, "MODE #a +o bob");
  Say(ann, "MODE #a +v carl");
  for (ClientId c : {ann, bob, carl}) Take(c);

  // Without ":" the reason is the kicker's nick.
  Say(ann, "KICK #A Bob");
  const std::string kick_bob = Lines({":ann!uann@10.0.0.1 KICK #a bob :ann"});
  EXPECT_EQ(Take(ann), kick_bob);
  EXPECT_EQ(Take(bob), kick_bob);
  EXPECT_EQ(Take(carl), kick_bob);
  EXPECT_EQ(Modes(bob, 1), "");
  EXPECT_EQ(state.channel_info[1].members, std::string({'\1', '\3'}));

  // The kicked operator holds no rights on the channel any more.
  Say(bob, "KICK #a carl");
  EXPECT_EQ(Take(bob), Lines({":srv 482 bob #a :You're not channel operator (#a)"}));
  Say(bob, "MODE #a +m");
  EXPECT_EQ(Take(bob), Lines({":srv 482 bob #a :You're not channel operator (#a)"}));
  Say(bob, "MODE #a -v carl");
  EXPECT_EQ(Take(bob), Lines({":srv 482 bob #a :You're not channel operator (#a)"}));
  EXPECT_EQ(Modes(carl, 1), "v");

  // A colon before the nick marks it as the last parameter: no reason is given.
  Say(ann, "MODE #a -v carl");
  Take(ann);
  Take(carl);
  Say(ann, "KICK #a :carl");
  EXPECT_EQ(Take(carl), Lines({":ann!uann@10.0.0.1 KICK #a carl :ann"}));
  Say(carl, "JOIN #a");
  Say(ann, "MODE #a +v carl");
  for (ClientId c : {ann, bob, carl}) Take(c);

  Say(ann, "KICK #a  carl  :go away: now");
  const std::string kick_carl = Lines({":ann!uann@10.0.0.1 KICK #a carl :go away: now"});
  EXPECT_EQ(Take(ann), kick_carl);
  EXPECT_EQ(Take(carl), kick_carl);
  EXPECT_EQ(Take(bob), "");
  EXPECT_EQ(Modes(carl, 1), "");

  // Kicking the last member frees the channel.
  Say(ann, "KICK #a ann :");
  EXPECT_EQ(Take(ann), Lines({":ann!uann@10.0.0.1 KICK #a ann :"}));
  EXPECT_EQ(CountChannels(), 0);
  EXPECT_EQ(Modes(ann, 1), "");
}

}  // namespace
}  // namespace mossgate::testing
