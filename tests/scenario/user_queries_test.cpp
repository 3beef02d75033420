// WHOIS, INFO and MOTD: the exact reply lines, the comma lists taken as written and the clock
// readings behind idle time and uptime. Channel membership is set up in the tables directly, so
// these cases stand apart from JOIN.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/channel_table.h"
#include "state/state.h"
#include "support/command_test.h"

namespace mossgate::testing {
namespace {

using UserQueriesTest = CommandTest;

// 312 names the server and then, as its text, the network: with the server name as its text
// clients showed "server : srv []".
std::string WhoisLines(const std::string& asker, const std::string& nick, const std::string& host,
                       const std::string& idle_and_signon) {
  return ":srv 311 " + asker + " " + nick + " u" + nick + " " + host + " * :Real Name\r\n" +
         ":srv 312 " + asker + " " + nick + " srv :MOSSGATE-based-server\r\n" + ":srv 317 " +
         asker + " " + nick + idle_and_signon + " :seconds idle, signon time\r\n" + ":srv 318 " +
         asker + " " + nick + " :End of /WHOIS list.\r\n";
}

TEST_F(UserQueriesTest, WhoisReportsIdleAndSignonTime) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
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

TEST_F(UserQueriesTest, WhoisSignonTimeIsTheConnectionTime) {
  const ClientId ann = Register("ann");
  AdvanceClock(100);
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  AdvanceClock(5);
  Say(ann, "WHOIS bob");
  EXPECT_EQ(Take(ann), WhoisLines("ann", "bob", "10.0.0.2", " 5 1213531300"));
  // A clock set back gives a negative idle time, shown with its minus sign in the blank's place.
  state.last_activity[static_cast<std::size_t>(SlotOf(bob))] += 20;
  Say(ann, "WHOIS bob");
  EXPECT_EQ(Take(ann), WhoisLines("ann", "bob", "10.0.0.2", "-15 1213531300"));
}

TEST_F(UserQueriesTest, WhoisListsAreSplitAtCommasOnly) {
  const ClientId ann = Register("ann");
  Register("bob", {10, 0, 0, 2});
  const std::string ann_lines =
      WhoisLines("ann", "ann", "10.0.0.1", std::string(" 0 ") + kStartTime);
  const std::string bob_lines =
      WhoisLines("ann", "bob", "10.0.0.2", std::string(" 0 ") + kStartTime);
  struct Case {
    const char* params;
    std::string reply;
  };
  // A nick nobody has is answered with 401 and its own 318, so a client waiting for the end
  // of the WHOIS is not left waiting.
  const std::string ghost = Lines({
      ":srv 401 ann ghost :No such nick/channel (ghost)",
      ":srv 318 ann ghost :End of /WHOIS list.",
  });
  const Case cases[] = {
      {"bob,ann", bob_lines + ann_lines},
      {"ann,bob", ann_lines + bob_lines},
      // Items are taken as written: "\x01ann" matches nobody.
      {"bob,\x01ann", bob_lines + Lines({
                                      ":srv 401 ann \x01ann :No such nick/channel (\x01ann)",
                                      ":srv 318 ann \x01ann :End of /WHOIS list.",
                                  })},
      {"ghost", ghost},
      {":ghost", ghost},  // the colon marks the last parameter
      {"ghost,bob", ghost + bob_lines},
      {",bob,", bob_lines},  // an empty item names nobody
      {"bob,bob", bob_lines + bob_lines},
      // A name that cannot stand as a parameter is answered as "*".
      {"bob,:x", bob_lines + Lines({
                                 ":srv 401 ann * :No such nick/channel (:x)",
                                 ":srv 318 ann * :End of /WHOIS list.",
                             })},
  };
  for (const Case& c : cases) {
    Say(ann, std::string("WHOIS ") + c.params);
    EXPECT_EQ(Take(ann), c.reply) << "WHOIS " << c.params;
  }
  Say(ann, "WHOIS");
  EXPECT_EQ(Take(ann), ":srv 461 ann WHOIS :Not enough parameters (WHOIS)\r\n");
}

TEST_F(UserQueriesTest, WhoisWithTwoWordsTakesTheSecondAsTheList) {
  // Regression: "WHOIS nick nick" (irssi's /whois nick nick), "WHOIS server nick" and
  // "WHOIS  nick" were taken as one item that matched nobody, so not even 318 came back.
  const ClientId ann = Register("ann");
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
      {"WHOIS bob ghost", Lines({
                              ":srv 401 ann ghost :No such nick/channel (ghost)",
                              ":srv 318 ann ghost :End of /WHOIS list.",
                          })},
      {"WHOIS srv ann bob", ann_lines},  // a third word is not a list
      {"WHOIS  ", ":srv 461 ann WHOIS :Not enough parameters (WHOIS)\r\n"},
  };
  for (const Case& c : cases) {
    Say(ann, c.line);
    EXPECT_EQ(Take(ann), c.reply) << "'" << c.line << "'";
  }
}

TEST_F(UserQueriesTest, WhoisAnswersAtMostSixteenItems) {
  // Regression: "WHOIS me,me,me,..." answered every item, so one line built hundreds of
  // megabytes of replies inside one visit.
  const ClientId ann = Register("ann");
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

TEST_F(UserQueriesTest, WhoisShowsTheCleanedUserName) {
  // Regression: a user name with ":" and "@" shifted the 311 fields and showed a false host.
  const ClientId ann = Register("ann");
  const ClientId bob = Connect({10, 0, 0, 2});
  Send(bob, "NICK bob\r\nUSER :x@trusted.host 0 * :Bob B\r\n");
  Pass(2);
  Say(ann, "WHOIS bob");
  // The real name is still what follows the first ":" of the USER line.
  const std::string out = Take(ann);
  EXPECT_EQ(out.substr(0, out.find("\r\n") + 2),
            ":srv 311 ann bob xtrusted.host 10.0.0.2 * :x@trusted.host 0 * :Bob B\r\n");
}

TEST_F(UserQueriesTest, InfoUptimeCountsFromTheStart) {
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
    const ClientId ann = Register("ann");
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

TEST_F(UserQueriesTest, MotdCommandSendsTheMessageOfTheDay) {
  motd_text = "Welcome\r\nBe nice\r\n";
  Restart();
  const ClientId ann = Register("ann");
  Say(ann, "MOTD ignored");
  EXPECT_EQ(Take(ann),
            ":srv 375 ann :- srv Message of the Day\r\n"
            ":srv 372 ann :- Welcome\r\n"
            ":srv 372 ann :- Be nice\r\n"
            ":srv 376 ann :End of /MOTD command.\r\n");
  motd_text.clear();
  Restart();
  const ClientId bob = Register("bob");
  Say(bob, "MOTD");
  EXPECT_EQ(Take(bob),
            ":srv 422 bob :MOTD File is missing\r\n"
            ":srv 376 bob :End of /MOTD command.\r\n");
}

}  // namespace
}  // namespace mossgate::testing
