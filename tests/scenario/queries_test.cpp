// WHOIS, LIST, INFO, MOTD, NAMES and TOPIC: the exact reply lines, the comma lists taken as
// written, the clock readings behind idle time, uptime and topic time, and the topic change
// with its refusals. Channel membership is set up in the tables directly, so these cases
// stand apart from JOIN.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/channel_table.h"
#include "state/state.h"
#include "support/command_test.h"

namespace mossgate::testing {
namespace {

// UNIX time of the fixture's clock, 06-15-2008 12:00:00: 1213488000 for the date plus 43200.
constexpr const char* kStartTime = "1213531200";

using QueriesTest = CommandTest;

// 312 names the server and then, as its text, the network: with the server name as its text
// clients showed "server : srv []".
std::string WhoisLines(const std::string& asker, const std::string& nick, const std::string& host,
                       const std::string& idle_and_signon) {
  return ":srv 311 " + asker + " " + nick + " u" + nick + " " + host + " * :Real Name\r\n" +
         ":srv 312 " + asker + " " + nick + " srv :MOSSGATE-based-server\r\n" + ":srv 317 " +
         asker + " " + nick + idle_and_signon + " :seconds idle, signon time\r\n" + ":srv 318 " +
         asker + " " + nick + " :End of /WHOIS list.\r\n";
}

TEST_F(QueriesTest, WhoisReportsIdleAndSignonTime) {
  const int ann = Register("ann");
  const int bob = Register("bob", {10, 0, 0, 2});
  AdvanceClock(5);
  Say(ann, "WHOIS Bob");
  EXPECT_EQ(Take(ann), WhoisLines("ann", "bob", "10.0.0.2", std::string(" 5 ") + kStartTime));
  // A line from bob resets its idle time; a PONG would not.
  AdvanceClock(10);
  Say(bob, "PONG :x");
  AdvanceClock(2);
  Say(ann, "WHOIS bob");
  EXPECT_EQ(Take(ann), WhoisLines("ann", "bob", "10.0.0.2", std::string(" 17 ") + kStartTime));
  Say(bob, "PING :x");
  Take(bob);
  AdvanceClock(3);
  Say(ann, "WHOIS bob");
  EXPECT_EQ(Take(ann), WhoisLines("ann", "bob", "10.0.0.2", std::string(" 3 ") + kStartTime));
}

TEST_F(QueriesTest, WhoisSignonTimeIsTheConnectionTime) {
  const int ann = Register("ann");
  AdvanceClock(100);
  const int bob = Register("bob", {10, 0, 0, 2});
  AdvanceClock(5);
  Say(ann, "WHOIS bob");
  EXPECT_EQ(Take(ann), WhoisLines("ann", "bob", "10.0.0.2", " 5 1213531300"));
  // A clock set back gives a negative idle time, shown with its minus sign in the blank's place.
  state.last_activity[static_cast<std::size_t>(SlotOf(bob))] += 20;
  Say(ann, "WHOIS bob");
  EXPECT_EQ(Take(ann), WhoisLines("ann", "bob", "10.0.0.2", "-15 1213531300"));
}

TEST_F(QueriesTest, WhoisListsAreSplitAtCommasOnly) {
  const int ann = Register("ann");
  Register("bob", {10, 0, 0, 2});
  const std::string ann_lines =
      WhoisLines("ann", "ann", "10.0.0.1", std::string(" 0 ") + kStartTime);
  const std::string bob_lines =
      WhoisLines("ann", "bob", "10.0.0.2", std::string(" 0 ") + kStartTime);
  struct Case {
    const char* params;
    std::string reply;
  };
  const Case cases[] = {
      {"bob,ann", bob_lines + ann_lines},
      {"ann,bob", ann_lines + bob_lines},
      {"bob,\x01ann", bob_lines},  // items are taken as written: "\x01ann" matches nobody
      {"ghost", ""},
      {"ghost,bob", bob_lines},
      {",bob,", bob_lines},
      {"bob,bob", bob_lines + bob_lines},
  };
  for (const Case& c : cases) {
    Say(ann, std::string("WHOIS ") + c.params);
    EXPECT_EQ(Take(ann), c.reply) << "WHOIS " << c.params;
  }
  Say(ann, "WHOIS");
  EXPECT_EQ(Take(ann), ":srv 461 ann :Not enough parameters (WHOIS)\r\n");
}

TEST_F(QueriesTest, WhoisWithTwoWordsTakesTheSecondAsTheList) {
  // Regression: "WHOIS nick nick" (irssi's /whois nick nick), "WHOIS server nick" and
  // "WHOIS  nick" were taken as one item that matched nobody, so not even 318 came back.
  const int ann = Register("ann");
  Register("bob", {10, 0, 0, 2});
  const std::string ann_lines =
      WhoisLines("ann", "ann", "10.0.0.1", std::string(" 0 ") + kStartTime);
  const std::string bob_lines =
      WhoisLines("ann", "bob", "10.0.0.2", std::string(" 0 ") + kStartTime);
  struct Case {
    const char* line;
    std::string reply;
  };
  const Case cases[] = {
      {"WHOIS bob bob", bob_lines},
      {"WHOIS srv bob", bob_lines},
      {"WHOIS ghost bob", bob_lines},
      {"WHOIS  bob", bob_lines},
      {"WHOIS bob ", bob_lines},
      {"WHOIS  srv   bob,ann  ", bob_lines + ann_lines},
      {"WHOIS bob, ann", ann_lines},  // "bob," names the server to ask
      {"WHOIS bob ghost", ""},
      {"WHOIS srv ann bob", ann_lines},  // a third word is not a list
      {"WHOIS  ", ":srv 461 ann :Not enough parameters (WHOIS)\r\n"},
  };
  for (const Case& c : cases) {
    Say(ann, c.line);
    EXPECT_EQ(Take(ann), c.reply) << "'" << c.line << "'";
  }
}

TEST_F(QueriesTest, WhoisAnswersAtMostSixteenItems) {
  // Regression: "WHOIS me,me,me,..." answered every item, so one line built hundreds of
  // megabytes of replies inside one visit.
  const int ann = Register("ann");
  const std::string ann_lines =
      WhoisLines("ann", "ann", "10.0.0.1", std::string(" 0 ") + kStartTime);
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += ann_lines;
  std::string list = "ann";
  for (int i = 1; i < 16; ++i) list += ",ann";
  Say(ann, "WHOIS " + list);
  EXPECT_EQ(Take(ann), sixteen);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
  // Past 16 items the rest goes unanswered, whether the names are known or not, and the
  // console hears of it once for the connection.
  Say(ann, "WHOIS " + list + ",ann,ann");
  EXPECT_EQ(Take(ann), sixteen);
  Say(ann, "WHOIS ,,,,,,,,,,,,,,,,ann");
  EXPECT_EQ(Take(ann), "");
  EXPECT_EQ(TakeLog(),
            std::vector<std::string>{"LIMIT #1 - ann!uann@10.0.0.1: WHOIS list cut to 16 items"});
}

TEST_F(QueriesTest, WhoisShowsTheCleanedUserName) {
  // Regression: a user name with ":" and "@" shifted the 311 fields and showed a false host.
  const int ann = Register("ann");
  const int bob = Connect({10, 0, 0, 2});
  Send(bob, "NICK bob\r\nUSER :x@trusted.host 0 * :Bob B\r\n");
  Pass(2);
  Say(ann, "WHOIS bob");
  // The real name is still what follows the first ":" of the USER line.
  const std::string out = Take(ann);
  EXPECT_EQ(out.substr(0, out.find("\r\n") + 2),
            ":srv 311 ann bob xtrusted.host 10.0.0.2 * :x@trusted.host 0 * :Bob B\r\n");
}

TEST_F(QueriesTest, ListShowsEveryChannelInUse) {
  const int ann = Register("ann");
  const int bob = Register("bob", {10, 0, 0, 2});
  const int cat = Register("cat", {10, 0, 0, 3});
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

TEST_F(QueriesTest, ListWithAnyParameterListsNothing) {
  const int ann = Register("ann");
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
TEST_F(QueriesTest, SecretChannelIsSeenOnlyByMembersAndPrivilegedClients) {
  const int ann = Register("ann");
  const int bob = Register("bob", {10, 0, 0, 2});
  const int cat = Register("cat", {10, 0, 0, 3});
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
  const int dan = Register("dan", {10, 0, 0, 4});
  Say(dan, "NAMES #s");
  EXPECT_EQ(Take(dan), Lines({
                           ":srv 353 dan = #s :@ann +bob cat",
                           ":srv 366 dan #s :End of /NAMES list",
                       }));
}

TEST_F(QueriesTest, InfoUptimeCountsFromTheStart) {
  struct Case {
    int advance;
    int64_t start_shift;  // added to StartUnixTime, to stand for a clock set back
    const char* uptime;
  };
  const Case cases[] = {
      {0, 0, " 0 days, 0 hours, 0 minutes, and 0 seconds."},
      {59, 0, " 0 days, 0 hours, 0 minutes, and 59 seconds."},
      {3600, 0, " 0 days, 1 hours, 0 minutes, and 0 seconds."},
      {86399, 0, " 0 days, 23 hours, 59 minutes, and 59 seconds."},
      {90061, 0, " 1 days, 1 hours, 1 minutes, and 1 seconds."},
      {20 * 86400 + 7, 0, " 20 days, 0 hours, 0 minutes, and 7 seconds."},
      // Each division drops the fraction toward zero, so a negative uptime stays negative in
      // every unit it reaches.
      {0, 3661, " 0 days,-1 hours,-1 minutes, and-1 seconds."},
  };
  for (const Case& c : cases) {
    Restart();
    const int ann = Register("ann");
    AdvanceClock(c.advance);
    state.start_unix_time += c.start_shift;
    Say(ann, "INFO whatever");
    EXPECT_EQ(Take(ann), std::string(":srv 371 ann :Server version MOSSGATE v1.0 alpha [build "
                                     "83008]\r\n") +
                             ":srv 371 ann :This server has a current uptime of" + c.uptime +
                             "\r\n:srv 374 ann :End of /INFO list\r\n")
        << "after " << c.advance << " seconds";
  }
}

TEST_F(QueriesTest, MotdCommandSendsTheMessageOfTheDay) {
  motd_text = "Welcome\r\nBe nice\r\n";
  Restart();
  const int ann = Register("ann");
  Say(ann, "MOTD ignored");
  EXPECT_EQ(Take(ann),
            ":srv 375 ann :- srv Message of the Day\r\n"
            ":srv 372 ann :- Welcome\r\n"
            ":srv 372 ann :- Be nice\r\n"
            ":srv 376 ann :End of /MOTD command.\r\n");
  motd_text.clear();
  Restart();
  const int bob = Register("bob");
  Say(bob, "MOTD");
  EXPECT_EQ(Take(bob),
            ":srv 422 bob :MOTD File is missing\r\n"
            ":srv 376 bob :End of /MOTD command.\r\n");
}

TEST_F(QueriesTest, NamesAnswersForEachChannelFound) {
  const int ann = Register("ann");
  const int bob = Register("bob", {10, 0, 0, 2});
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
  const Case cases[] = {
      {"#a,#nosuch,#b", names_a + names_b},
      {"#B,#A", names_b + names_a},
      {"#nosuch", ""},
      {"#a,,#b,", names_a + names_b},
      {"#a, #b", names_a},  // " #b" is not trimmed
      {"#a.", ""},          // nor cleaned
  };
  for (const Case& c : cases) {
    Say(ann, std::string("NAMES ") + c.params);
    EXPECT_EQ(Take(ann), c.reply) << "NAMES " << c.params;
  }
  Say(ann, "NAMES");
  EXPECT_EQ(Take(ann), ":srv 461 ann :Not enough parameters (NAMES)\r\n");
}

// Regression: a NAMES list had no bound, so "NAMES #a,#a,..." answered every item and one
// line built hundreds of megabytes of 353 lines.
TEST_F(QueriesTest, NamesAnswersAtMostTargetMaxItems) {
  const int ann = Register("ann");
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
  EXPECT_EQ(Take(ann), sixteen_replies.substr(0, sixteen_replies.size() - 2 * names_a.size()));
  EXPECT_EQ(
      TakeLog(),
      (std::vector<std::string>{"LIMIT #1 - ann!uann@10.0.0.1: NAMES list cut to 16 channels"}));
}

TEST_F(QueriesTest, TopicChangeIsToldToEveryMemberAndRecorded) {
  const int ann = Register("ann");
  const int bob = Register("bob", {10, 0, 0, 2});
  const int cat = Register("cat", {10, 0, 0, 3});
  const int a = PutInChannel(ann, "#a", "o");
  PutInChannel(bob, "#a");
  Say(ann, "TOPIC #A");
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

TEST_F(QueriesTest, TopicTextIsCut) {
  const int ann = Register("ann");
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

TEST_F(QueriesTest, TopicRefusals) {
  const int ann = Register("ann");
  const int bob = Register("bob", {10, 0, 0, 2});
  const int a = PutInChannel(ann, "#a", "o");
  PutInChannel(bob, "#a", "v");
  Channel(a).modes = "nt";
  state.client_info[static_cast<std::size_t>(SlotOf(bob))].umodes = "o";
  struct Case {
    int client;
    const char* line;
    const char* reply;
  };
  const Case cases[] = {
      {ann, "TOPIC", ":srv 403 ann :No such channel ()\r\n"},
      {ann, "TOPIC #nosuch", ":srv 403 ann :No such channel (#nosuch)\r\n"},
      {ann, "TOPIC #nosuch :x", ":srv 403 ann :No such channel (#nosuch)\r\n"},
      {ann, "TOPIC #a.", ":srv 403 ann :No such channel (#a.)\r\n"},
      // Two blanks: the name before the first one is empty.
      {ann, "TOPIC  #a :x", ":srv 403 ann :No such channel ()\r\n"},
      // "t" asks for "o" in the channel; voice and server-operator modes do not do.
      {bob, "TOPIC #A :mine", ":srv 482 bob :You're not channel operator (#a)\r\n"},
  };
  for (const Case& c : cases) {
    Say(c.client, c.line);
    EXPECT_EQ(Take(c.client), c.reply) << "line: '" << c.line << "'";
  }
  EXPECT_EQ(Channel(a).topic, "");
  EXPECT_EQ(Take(ann), "") << "a refused change tells nobody";
}

TEST_F(QueriesTest, WithoutTopicLockAnyClientMayChangeTheTopic) {
  const int ann = Register("ann");
  const int bob = Register("bob", {10, 0, 0, 2});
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
