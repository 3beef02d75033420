// TOPIC, NAMES and LIST: the exact reply lines, the comma lists taken as written, the topic
// change with its refusals and time, who sees a secret channel; and the NAMES split and marks
// checked on the tables directly: with 16 slots JOIN can make at most
// 16 members, so the 23-member case is built by writing a member list of the bytes 1..16 and
// then 1..7 again, a list no command can make, used only to see the lines cut at 10 names.
#include "commands/channel_info.h"

#include <gtest/gtest.h>

#include <string>

#include "commands/user_queries.h"
#include "state/state.h"
#include "support/command_test.h"

namespace mossgate::testing {
namespace {

class NamesTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    for (int slot = 1; slot <= CLIENT_MAX; ++slot) {
      state.client_info[static_cast<std::size_t>(slot)].nick = "n" + std::to_string(slot);
    }
    state.channel_info[3].name = "#big";
    state.channel_info[3].modes = "n";
  }

  void SetMembers(int first, int last, const std::string& tail = "") {
    std::string members;
    for (int slot = first; slot <= last; ++slot) members += static_cast<char>(slot);
    state.channel_info[3].members = members + tail;
  }

  std::string NamesFor(int slot) {
    state.output_queue[static_cast<std::size_t>(slot)].clear();
    SendNames(slot, 3);
    return state.output_queue[static_cast<std::size_t>(slot)];
  }
};

TEST_F(NamesTest, LinesHoldAtMostTenNames) {
  SetMembers(1, 16, std::string({1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(NamesFor(2),
            ":srv 353 n2 = #big :n1 n2 n3 n4 n5 n6 n7 n8 n9 n10\r\n"
            ":srv 353 n2 = #big :n11 n12 n13 n14 n15 n16 n1 n2 n3 n4\r\n"
            ":srv 353 n2 = #big :n5 n6 n7\r\n"
            ":srv 366 n2 #big :End of /NAMES list\r\n");

  SetMembers(1, 16);
  EXPECT_EQ(NamesFor(1),
            ":srv 353 n1 = #big :n1 n2 n3 n4 n5 n6 n7 n8 n9 n10\r\n"
            ":srv 353 n1 = #big :n11 n12 n13 n14 n15 n16\r\n"
            ":srv 366 n1 #big :End of /NAMES list\r\n");

  // Exactly ten names: one line, and no empty 353 after it.
  SetMembers(7, 16);
  EXPECT_EQ(NamesFor(1),
            ":srv 353 n1 = #big :n7 n8 n9 n10 n11 n12 n13 n14 n15 n16\r\n"
            ":srv 366 n1 #big :End of /NAMES list\r\n");

  // No members (a channel emptied by departures): only the 366.
  SetMembers(1, 0);
  EXPECT_EQ(NamesFor(1), ":srv 366 n1 #big :End of /NAMES list\r\n");
}

// The highest letter shows, "@" before "+", as PREFIX=(ov)@+ announces.
TEST_F(NamesTest, OperatorMarkWinsOverVoice) {
  SetMembers(1, 5);
  state.member_modes[1][3] = "o";
  state.member_modes[2][3] = "v";
  state.member_modes[3][3] = "ov";
  state.member_modes[4][3] = "vo";
  state.member_modes[5][3] = "o";
  state.member_modes[5][4] = "v";  // another channel's letters do not count
  EXPECT_EQ(NamesFor(9),
            ":srv 353 n9 = #big :@n1 +n2 @n3 @n4 @n5\r\n"
            ":srv 366 n9 #big :End of /NAMES list\r\n");
}

using ChannelInfoTest = CommandTest;

TEST_F(ChannelInfoTest, ListShowsEveryChannelInUse) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  const ClientId cat = Register("cat", {10, 0, 0, 3});
  PutInChannel(ann, "#a", "o");
  PutInChannel(bob, "#a");
  const int secret = PutInChannel(cat, "#secret");
  Channel(secret).modes = "nmt";
  Channel(secret).topic = "hidden: yes";
  PutInChannel(bob, "#gone");
  // bob's connection drops: #gone keeps its slot with no member left, and #a one member less.
  backend.ClientClose(bob);
  Pass(2);
  EXPECT_EQ(Take(ann), ":bob!ubob@10.0.0.2 QUIT :Connection reset by peer.\r\n");
  Say(ann, "LIST");
  EXPECT_EQ(Take(ann),
            ":srv 321 ann Channel :Users  Name\r\n"
            ":srv 322 ann #a 1 :\r\n"
            ":srv 322 ann #secret 1 :hidden: yes\r\n"
            ":srv 322 ann #gone 0 :\r\n"
            ":srv 323 ann :End of /LIST\r\n");
  // A freed slot is skipped, and a later channel keeps its place.
  ClearChannel(FindChannel("#a"));
  Say(ann, "LIST ");
  EXPECT_EQ(Take(ann),
            ":srv 321 ann Channel :Users  Name\r\n"
            ":srv 322 ann #secret 1 :hidden: yes\r\n"
            ":srv 322 ann #gone 0 :\r\n"
            ":srv 323 ann :End of /LIST\r\n");
}

TEST_F(ChannelInfoTest, ListWithAnyParameterListsNothing) {
  const ClientId ann = Register("ann");
  PutInChannel(ann, "#a");
  for (const char* line : {"LIST #a", "LIST  ", "LIST *", "LIST #a,#b"}) {
    Say(ann, line);
    EXPECT_EQ(Take(ann),
              ":srv 321 ann Channel :Users  Name\r\n"
              ":srv 323 ann :End of /LIST\r\n")
        << line;
  }
}

// Regression: "+s" was echoed as set but changed nothing, so outsiders saw a secret channel,
// its topic and its members in LIST and NAMES.
TEST_F(ChannelInfoTest, SecretChannelIsSeenOnlyByMembersAndPrivilegedClients) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  const ClientId cat = Register("cat", {10, 0, 0, 3});
  PutInChannel(ann, "#pub", "o");
  PutInChannel(ann, "#s", "o");
  PutInChannel(bob, "#s", "v");
  Say(ann, "TOPIC #s :plans");
  Say(ann, "MODE #s +s");
  EXPECT_EQ(Take(ann),
            Lines({":ann!uann@10.0.0.1 TOPIC #s :plans", ":ann!uann@10.0.0.1 MODE #s +s"}));
  Take(bob);

  auto list = [](const std::string& nick, bool with_secret) {
    return Lines({":srv 321 " + nick + " Channel :Users  Name", ":srv 322 " + nick + " #pub 1 :"}) +
           (with_secret ? Lines({":srv 322 " + nick + " #s 2 :plans"}) : "") +
           Lines({":srv 323 " + nick + " :End of /LIST"});
  };
  auto names_s = [](const std::string& nick, bool with_members) {
    return (with_members ? Lines({":srv 353 " + nick + " @ #s :@ann +bob"}) : "") +
           Lines({":srv 366 " + nick + " #s :End of /NAMES list"});
  };
  const std::string names_pub = Lines({
      ":srv 353 cat = #pub :@ann",
      ":srv 366 cat #pub :End of /NAMES list",
  });

  // An outsider: no LIST line, and NAMES ends at once, as for a channel without members.
  Say(cat, "LIST");
  EXPECT_EQ(Take(cat), list("cat", false));
  Say(cat, "NAMES #s,#pub");
  EXPECT_EQ(Take(cat), names_s("cat", false) + names_pub);
  // A member sees it, marked "@".
  Say(bob, "LIST");
  EXPECT_EQ(Take(bob), list("bob", true));
  Say(bob, "NAMES #S");
  EXPECT_EQ(Take(bob), names_s("bob", true));
  // A privileged client sees every channel.
  for (const char* umodes : {"o", "a"}) {
    Client(SlotOf(cat)).umodes = umodes;
    Say(cat, "LIST");
    EXPECT_EQ(Take(cat), list("cat", true)) << umodes;
    Say(cat, "NAMES #s");
    EXPECT_EQ(Take(cat), names_s("cat", true)) << umodes;
  }
  Client(SlotOf(cat)).umodes = "";

  // Joining makes the channel visible; the joiner's own NAMES reply is marked "@" too.
  Say(cat, "JOIN #s");
  EXPECT_EQ(Take(cat), Lines({
                           ":cat!ucat@10.0.0.3 JOIN #s",
                           ":srv 353 cat @ #s :@ann +bob cat",
                           ":srv 366 cat #s :End of /NAMES list",
                           ":srv 332 cat #s :plans",
                           std::string(":srv 333 cat #s ann ") + kStartTime,
                       }));
  Say(ann, "MODE #s -s");
  Take(ann);
  // Without "s" the channel is public again.
  const ClientId dan = Register("dan", {10, 0, 0, 4});
  Say(dan, "NAMES #s");
  EXPECT_EQ(Take(dan), Lines({
                           ":srv 353 dan = #s :@ann +bob cat",
                           ":srv 366 dan #s :End of /NAMES list",
                       }));
}

TEST_F(ChannelInfoTest, NamesAnswersForEachChannelFound) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  PutInChannel(ann, "#a", "o");
  PutInChannel(bob, "#a", "v");
  PutInChannel(bob, "#b");
  const std::string names_a =
      ":srv 353 ann = #a :@ann +bob\r\n"
      ":srv 366 ann #a :End of /NAMES list\r\n";
  const std::string names_b =
      ":srv 353 ann = #b :bob\r\n"
      ":srv 366 ann #b :End of /NAMES list\r\n";
  struct Case {
    const char* params;
    std::string reply;
  };
  // A name no channel has gets the 366 alone, so a client waiting for it is answered.
  const std::string end_nosuch = Lines({":srv 366 ann #nosuch :End of /NAMES list"});
  const Case cases[] = {
      {"#a,#nosuch,#b", names_a + end_nosuch + names_b},
      {"#B,#A", names_b + names_a},
      {"#nosuch", end_nosuch},
      {":#a", names_a},  // the colon marks the last parameter
      {"#a,,#b,", names_a + names_b},
      // " #b" is not trimmed; a name that cannot stand as a parameter is answered as "*".
      {"#a, #b", names_a + Lines({":srv 366 ann * :End of /NAMES list"})},
      {"#a.", Lines({":srv 366 ann #a. :End of /NAMES list"})},  // nor cleaned
  };
  for (const Case& c : cases) {
    Say(ann, std::string("NAMES ") + c.params);
    EXPECT_EQ(Take(ann), c.reply) << "NAMES " << c.params;
  }
  Say(ann, "NAMES");
  EXPECT_EQ(Take(ann), ":srv 461 ann NAMES :Not enough parameters (NAMES)\r\n");
}

// Regression: a NAMES list had no bound, so "NAMES #a,#a,..." answered every item and one
// line built hundreds of megabytes of 353 lines.
TEST_F(ChannelInfoTest, NamesAnswersAtMostTargetMaxItems) {
  const ClientId ann = Register("ann");
  PutInChannel(ann, "#a", "o");
  const std::string names_a = Lines({
      ":srv 353 ann = #a :@ann",
      ":srv 366 ann #a :End of /NAMES list",
  });
  std::string list;
  std::string sixteen_replies;
  for (int i = 0; i < TARGET_MAX; ++i) {
    list += "#a,";
    sixteen_replies += names_a;
  }
  Say(ann, "NAMES " + list);
  EXPECT_EQ(Take(ann), sixteen_replies);
  EXPECT_TRUE(TakeLog().empty());
  // Empty and unknown items count too; nothing past the sixteenth is answered.
  Say(ann, "NAMES ,#nosuch," + list + "#a");
  EXPECT_EQ(Take(ann), Lines({":srv 366 ann #nosuch :End of /NAMES list"}) +
                           sixteen_replies.substr(0, sixteen_replies.size() - 2 * names_a.size()));
  EXPECT_EQ(
      TakeLog(),
      (std::vector<std::string>{"LIMIT #1 - ann!uann@10.0.0.1: NAMES list cut to 16 channels"}));
}

TEST_F(ChannelInfoTest, TopicChangeIsToldToEveryMemberAndRecorded) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  const ClientId cat = Register("cat", {10, 0, 0, 3});
  const int a = PutInChannel(ann, "#a", "o");
  PutInChannel(bob, "#a");
  Say(ann, "TOPIC #A");
  EXPECT_EQ(Take(ann), ":srv 331 ann #a :No topic is set\r\n");
  Say(ann, "TOPIC :#a");  // the colon marks the last parameter
  EXPECT_EQ(Take(ann), ":srv 331 ann #a :No topic is set\r\n");
  AdvanceClock(7);
  Say(ann, "TOPIC #A :new topic");
  const std::string told = ":ann!uann@10.0.0.1 TOPIC #a :new topic\r\n";
  EXPECT_EQ(Take(ann), told) << "the setter is a member and hears it too";
  EXPECT_EQ(Take(bob), told);
  EXPECT_EQ(Take(cat), "");
  EXPECT_EQ(Channel(a).topic, "new topic");
  Say(cat, "TOPIC #a");
  EXPECT_EQ(Take(cat),
            ":srv 332 cat #a :new topic\r\n"
            ":srv 333 cat #a ann 1213531207\r\n");
}

TEST_F(ChannelInfoTest, TopicTextIsCut) {
  const ClientId ann = Register("ann");
  const int a = PutInChannel(ann, "#a", "o");
  struct Case {
    std::string line;
    std::string topic;
  };
  const std::string long_topic(500, 'x');
  const Case cases[] = {
      {"TOPIC #a :hello", "hello"},
      {"TOPIC #a    :spaced out  ", "spaced out  "},
      {"TOPIC #a hi:there", "hithere"},
      {"TOPIC #a ::x", ":x"},
      {"TOPIC #a :" + long_topic, long_topic.substr(0, 450)},
      // Regression: a cut inside a character sent invalid UTF-8 to every client that asked.
      {"TOPIC #a :" + long_topic.substr(0, 449) + "\xc3\xa9", long_topic.substr(0, 449)},
      {"TOPIC :#a :colon", "colon"},
      {"TOPIC #a ", ""},  // a trailing blank makes it a change that clears the topic
      {"TOPIC #a :", ""},
  };
  for (const Case& c : cases) {
    Channel(a).topic = "old";
    Say(ann, c.line);
    EXPECT_EQ(Take(ann), ":ann!uann@10.0.0.1 TOPIC #a :" + c.topic + "\r\n")
        << "line: '" << c.line << "'";
    EXPECT_EQ(Channel(a).topic, c.topic) << "line: '" << c.line << "'";
  }
  // A cleared topic answers 331 although the setter is still on record.
  Say(ann, "TOPIC #a");
  EXPECT_EQ(Take(ann), ":srv 331 ann #a :No topic is set\r\n");
  EXPECT_EQ(state.topic_setter[static_cast<std::size_t>(a)], "ann");
}

TEST_F(ChannelInfoTest, TopicRefusals) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  const int a = PutInChannel(ann, "#a", "o");
  PutInChannel(bob, "#a", "v");
  Channel(a).modes = "nt";
  state.client_info[static_cast<std::size_t>(SlotOf(bob))].umodes = "o";
  struct Case {
    ClientId client;
    const char* line;
    const char* reply;
  };
  const Case cases[] = {
      {ann, "TOPIC", ":srv 403 ann * :No such channel ()\r\n"},
      {ann, "TOPIC #nosuch", ":srv 403 ann #nosuch :No such channel (#nosuch)\r\n"},
      {ann, "TOPIC #nosuch :x", ":srv 403 ann #nosuch :No such channel (#nosuch)\r\n"},
      {ann, "TOPIC #a.", ":srv 403 ann #a. :No such channel (#a.)\r\n"},
      // Two blanks: the name before the first one is empty.
      {ann, "TOPIC  #a :x", ":srv 403 ann * :No such channel ()\r\n"},
      // "t" asks for "o" in the channel; voice and server-operator modes do not do.
      {bob, "TOPIC #A :mine", ":srv 482 bob #a :You're not channel operator (#a)\r\n"},
  };
  for (const Case& c : cases) {
    Say(c.client, c.line);
    EXPECT_EQ(Take(c.client), c.reply) << "line: '" << c.line << "'";
  }
  EXPECT_EQ(Channel(a).topic, "");
  EXPECT_EQ(Take(ann), "") << "a refused change tells nobody";
}

TEST_F(ChannelInfoTest, WithoutTopicLockAnyClientMayChangeTheTopic) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  const int a = PutInChannel(ann, "#a", "o");
  AdvanceClock(1);
  Say(bob, "TOPIC #a :from outside");
  EXPECT_EQ(Take(ann), ":bob!ubob@10.0.0.2 TOPIC #a :from outside\r\n");
  EXPECT_EQ(Take(bob), "") << "not a member, so not told";
  EXPECT_EQ(state.topic_setter[static_cast<std::size_t>(a)], "bob");
  EXPECT_EQ(state.topic_time[static_cast<std::size_t>(a)], 1213531201);
}

}  // namespace
}  // namespace mossgate::testing
