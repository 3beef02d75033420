// Registration: the greeting, NICK and USER in both orders, the welcome burst and the MOTD,
// and the replies of a client that has not registered.
#include <gtest/gtest.h>

#include "state/state.h"
#include "support/fixture.h"

namespace mossgate::testing {
namespace {

using RegistrationTest = ServerTest;

const char kNotices[] =
    ":srv NOTICE AUTH :*** Welcome to the IRC server at srv! You are connected on handle 1 of 16.\r\n"
    ":srv NOTICE AUTH :*** Looking up your hostname...\r\n"
    ":srv NOTICE AUTH :*** Couldn't resolve your hostname; using your IP address instead.\r\n"
    ":srv NOTICE AUTH :*** Not checking ident; username prefixed with ~\r\n"
    ":srv NOTICE AUTH :*** Please register a nickname and username to log in.\r\n";

std::string Burst(const std::string& nick, const std::string& prefix) {
  return ":srv 001 " + nick + " :Welcome to the IRC server at srv " + prefix + "\r\n" +
         ":srv 002 " + nick +
         " :Your host is srv, running MOSSGATE v1.0 alpha [build 83008] (Operating system: "
         "MS-DOS compatible)\r\n" +
         ":srv 003 " + nick + " :This server has been online since 06-15-2008 at 12:00:00\r\n" +
         ":srv 004 " + nick + " MOSSGATE-based-server MOSSGATE\r\n" + ":srv 005 " + nick +
         " MAXCHANNEL=16 NICKLEN=32 CHANNELLEN=50 TOPICLEN=450 :are supported by this server\r\n" +
         ":srv 005 " + nick +
         " CHANTYPES=# PREFIX=(ov)@+ CHANMODES=b,,,mnst NETWORK=MOSSGATE-based-server "
         "CASEMAPPING=ascii :are supported by this server\r\n";
}

TEST_F(RegistrationTest, GreetingLeavesAtTheNextVisit) {
  const ClientId c = Connect({10, 1, 2, 3});
  Pass();
  EXPECT_EQ(Take(c), "") << "the notices are queued after this visit's flush";
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"NEW CONNECT #1 - From 10.1.2.3"});
  EXPECT_EQ(state.slot_state[1], 0);
  EXPECT_EQ(state.client_info[1].host, "10.1.2.3");
  EXPECT_EQ(state.signon_time[1], state.last_activity[1]);
  Pass();
  EXPECT_EQ(Take(c), kNotices);
}

TEST_F(RegistrationTest, NickThenUserAndUserThenNick) {
  for (const bool nick_first : {true, false}) {
    Restart();
    const ClientId c = Connect({10, 1, 2, 3});
    const std::string nick = "NICK ann\r\n";
    const std::string user = "USER bob 0 * :Ann Example\r\n";
    Send(c, nick_first ? nick + user : user + nick);
    Pass();
    // No MOTD: the burst waits for the next visit's flush, together with the notices.
    EXPECT_EQ(Take(c), "");
    EXPECT_EQ(state.slot_state[1], 1);
    Pass();
    EXPECT_EQ(Take(c), kNotices + Burst("ann", "ann!bob@10.1.2.3") +
                           ":srv 422 ann :MOTD File is missing\r\n"
                           ":srv 376 ann :End of /MOTD command.\r\n")
        << (nick_first ? "NICK first" : "USER first");
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"NEW CONNECT #1 - From 10.1.2.3",
                                                   "LOGGED IN #1 - ann!bob@10.1.2.3"}));
    EXPECT_EQ(state.client_info[1].realname, "Ann Example");
  }
}

TEST_F(RegistrationTest, MotdFlushesAfterEveryFifthLine) {
  motd_text.clear();
  for (int i = 1; i <= 12; ++i) motd_text += "line " + std::to_string(i) + "\r\n";
  Restart();
  const ClientId c = Connect();
  Send(c, "NICK ann\r\nUSER bob 0 * :A\r\n");
  backend.calls.clear();
  Pass();
  // Three flushes inside the MOTD (after lines 5, 10 and 12); 376 waits for the next visit.
  std::vector<std::string> sends;
  for (const auto& call : backend.calls) {
    if (call.op == ScriptedBackend::Op::kSend) sends.push_back(call.bytes);
  }
  // The first flush (notices, burst, 375 and lines 1 to 5) is longer than one 1024-byte chunk.
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[0].size(), 1024u);
  const std::string first = sends[0] + sends[1];
  EXPECT_TRUE(first.starts_with(
      ":srv NOTICE AUTH :*** Welcome to the IRC server at srv! You are connected on handle 1 "
      "of 16.\r\n"));
  EXPECT_NE(first.find(":srv 375 ann :- srv Message of the Day\r\n:srv 372 ann :- line 1\r\n"),
            std::string::npos);
  EXPECT_TRUE(first.ends_with(":srv 372 ann :- line 5\r\n"));
  EXPECT_EQ(sends[2],
            ":srv 372 ann :- line 6\r\n:srv 372 ann :- line 7\r\n:srv 372 ann :- line 8\r\n"
            ":srv 372 ann :- line 9\r\n:srv 372 ann :- line 10\r\n");
  EXPECT_EQ(sends[3], ":srv 372 ann :- line 11\r\n:srv 372 ann :- line 12\r\n");
  Take(c);
  Pass();
  EXPECT_EQ(Take(c), ":srv 376 ann :End of /MOTD command.\r\n");
}

TEST_F(RegistrationTest, MotdLinesEndAtCrLfLfAndCr) {
  // A Unix MOTD.TXT went out as one 372 line with raw LFs inside, and a client read the text
  // after each LF ("PING :x") as a server line of its own.
  const std::string expected =
      ":srv 375 ann :- srv Message of the Day\r\n"
      ":srv 372 ann :- Welcome\r\n"
      ":srv 372 ann :- \r\n"
      ":srv 372 ann :- PING :x\r\n"
      ":srv 372 ann :- last\r\n"
      ":srv 376 ann :End of /MOTD command.\r\n";
  for (const std::string end : {"\r\n", "\n", "\r"}) {
    for (const bool last_line_ended : {true, false}) {
      motd_text = "Welcome" + end + end + "PING :x" + end + "last" + (last_line_ended ? end : "");
      Restart();
      const ClientId c = Connect();
      Pass(2);
      Take(c);
      Send(c, "NICK ann\r\nUSER bob 0 * :A\r\n");
      Pass(2);
      const std::string out = Take(c);
      EXPECT_EQ(out.substr(out.find(":srv 375")), expected)
          << (end == "\n"   ? "LF"
              : end == "\r" ? "CR"
                            : "CR LF")
          << (last_line_ended ? "" : ", last line unended");
    }
  }
  // Line ends of different systems in one file: LF CR is two ends, so it leaves an empty line.
  motd_text = "a\nb\r\n\r\nc\rd\n\re";
  Restart();
  const ClientId c = Connect();
  Pass(2);
  Take(c);
  Send(c, "NICK ann\r\nUSER bob 0 * :A\r\n");
  Pass(2);
  const std::string out = Take(c);
  EXPECT_EQ(out.substr(out.find(":srv 375")),
            ":srv 375 ann :- srv Message of the Day\r\n"
            ":srv 372 ann :- a\r\n"
            ":srv 372 ann :- b\r\n"
            ":srv 372 ann :- \r\n"
            ":srv 372 ann :- c\r\n"
            ":srv 372 ann :- d\r\n"
            ":srv 372 ann :- \r\n"
            ":srv 372 ann :- e\r\n"
            ":srv 376 ann :End of /MOTD command.\r\n");
}

struct UnregisteredCase {
  const char* line;
  const char* reply;  // "" when nothing is sent
};

TEST_F(RegistrationTest, RepliesBeforeRegistration) {
  const UnregisteredCase cases[] = {
      {"CAP LS 302", ":srv 451 * :You have not registered (CAP)\r\n"},
      {"PASS secret", ":srv 451 * :You have not registered (PASS)\r\n"},
      {"QUIT :bye", ":srv 451 * :You have not registered (QUIT)\r\n"},
      {"PONG :x", ""},
      {"PING :abc", ":srv PONG srv :abc\r\n"},
      {"PING", ":srv PONG srv :\r\n"},
      {"NICK", ":srv 461 * NICK :Not enough parameters ()\r\n"},
      {"USER", ":srv 461 * USER :Not enough parameters ()\r\n"},
      {"NICK ###", ":srv 432 * ### :Erroneous nickname (###)\r\n"},
      {"NICK :###", ":srv 432 * ### :Erroneous nickname (###)\r\n"},  // a colon marks the word
      {"nick [ann]", ""},
      {"   ", ":srv 451 * :You have not registered ()\r\n"},
  };
  for (const auto& tc : cases) {
    Restart();
    const ClientId c = Connect();
    Pass(2);
    Take(c);
    Send(c, std::string(tc.line) + "\r\n");
    Pass(2);
    EXPECT_EQ(Take(c), tc.reply) << "line: '" << tc.line << "'";
    EXPECT_EQ(state.slot_state[1], 0) << tc.line;
  }
}

TEST_F(RegistrationTest, NickRulesBeforeRegistration) {
  const ClientId c = Connect();
  Pass(2);
  Take(c);
  Send(c, "NICK [Ann]^\r\nNICK ann^\r\nUSER  x\r\n");
  Pass(2);
  // The cleaned nick is taken silently; the same nick again is in use (the slot's own counts);
  // two blanks after USER leave the user name empty, so registration does not complete.
  EXPECT_EQ(Take(c), ":srv 433 Ann^ ann^ :Nickname is already in use (ann^)\r\n");
  EXPECT_EQ(state.client_info[1].nick, "Ann^");
  EXPECT_EQ(state.client_info[1].user, "");
  EXPECT_EQ(state.slot_state[1], 0);
  Send(c, "USER single\r\n");
  Pass(2);
  EXPECT_EQ(state.client_info[1].user, "single");
  EXPECT_EQ(state.client_info[1].realname, "single");
  EXPECT_EQ(state.slot_state[1], 1);
}

TEST_F(RegistrationTest, IsupportTokensAreTheStandardForm) {
  // Regression: 005 said "PREFIX(ov)@+ CHANMODES=mnt", so irssi sent "/mode #c +b mask" as
  // "+b*!*@h" and WeeChat refused /ban; the channel-name bound was not announced at all.
  const ClientId c = Connect();
  Send(c, "NICK ann\r\nUSER bob 0 * :A\r\n");
  Pass(2);
  const std::string out = Take(c);
  const std::size_t first = out.find(":srv 005 ");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.substr(first, out.find(":srv 422 ") - first),
            ":srv 005 ann MAXCHANNEL=16 NICKLEN=32 CHANNELLEN=50 TOPICLEN=450 :are supported by "
            "this server\r\n"
            ":srv 005 ann CHANTYPES=# PREFIX=(ov)@+ CHANMODES=b,,,mnst "
            "NETWORK=MOSSGATE-based-server CASEMAPPING=ascii :are supported by this server\r\n");
}

TEST_F(RegistrationTest, NumericsBeforeANickTargetStar) {
  // Regression: a client without a nick got "433  :..." and "451  :..." with an empty target,
  // which WeeChat failed to parse.
  Register("foo");
  const ClientId c = Connect({10, 0, 0, 2});
  Pass(2);
  Take(c);
  Send(c, "NICK FOO\r\nCAP LS\r\nNICK bar\r\nCAP END\r\n");
  Pass(2);
  EXPECT_EQ(Take(c),
            ":srv 433 * FOO :Nickname is already in use (FOO)\r\n"
            ":srv 451 * :You have not registered (CAP)\r\n"
            ":srv 451 bar :You have not registered (CAP)\r\n");
}

TEST_F(RegistrationTest, NickIsCutToNicklenAfterCleaning) {
  const std::string n32 = "abcdefghijklmnopqrstuvwxyz012345";  // 32 bytes
  ASSERT_EQ(n32.size(), 32u);
  struct Case {
    std::string line;
    std::string nick;  // stored after the line
    bool logged;
  };
  const Case cases[] = {
      {"NICK " + n32, n32, false},
      {"NICK " + n32 + "6789", n32, true},
      // The cut counts only what cleaning keeps: 32 nick characters among dropped ones stay.
      {"NICK [" + n32.substr(0, 16) + "]..[" + n32.substr(16) + "]", n32, false},
      {"NICK :" + n32 + "x y", n32, true},
  };
  for (const Case& tc : cases) {
    Restart();
    const ClientId c = Connect();
    Pass(2);
    Take(c);
    TakeLog();
    Send(c, tc.line + "\r\n");
    Pass(2);
    EXPECT_EQ(Take(c), "") << tc.line;
    EXPECT_EQ(state.client_info[1].nick, tc.nick) << tc.line;
    EXPECT_EQ(TakeLog(), tc.logged ? std::vector<std::string>{"LIMIT #1 - !@10.0.0.1: nick cut "
                                                              "to 32 bytes"}
                                   : std::vector<std::string>{})
        << tc.line;
  }
}

TEST_F(RegistrationTest, NickThatCollidesAfterTheCutIsInUse) {
  const std::string n32(32, 'n');
  const ClientId first = Register(n32.substr(0, 8));
  Send(first, "NICK " + n32 + "\r\n");
  Pass(2);
  Take(first);
  const ClientId c = Connect({10, 0, 0, 2});
  Pass(2);
  Take(c);
  TakeLog();
  // Both cuts are the same bound: the console hears of it once for this connection.
  Send(c, "NICK " + n32 + "a\r\nNICK " + n32 + "b\r\nNICK ann" + n32 + "\r\nUSER u 0 * :R\r\n");
  Pass(2);
  const std::string out = Take(c);
  EXPECT_TRUE(out.starts_with(":srv 433 * " + n32 + " :Nickname is already in use (" + n32 +
                              ")\r\n"
                              ":srv 433 * " +
                              n32 + " :Nickname is already in use (" + n32 +
                              ")\r\n"
                              ":srv 001 ann" +
                              n32.substr(0, 29) + " :"))
      << out;
  EXPECT_EQ(TakeLog(),
            (std::vector<std::string>{"LIMIT #2 - !@10.0.0.2: nick cut to 32 bytes",
                                      "LOGGED IN #2 - ann" + n32.substr(0, 29) + "!u@10.0.0.2"}));
}

TEST_F(RegistrationTest, UserNameKeepsNickCharactersDotAndTilde) {
  // Regression: the user name was stored raw, so control bytes reached every channel member
  // and the console, "x@trusted.host" showed a false host and a leading ":" shifted WHOIS.
  struct Case {
    std::string user_word;
    std::string stored;
    bool logged;
  };
  const Case cases[] = {
      {"\x1b]0;pwned\x07\x1b[2J", "0pwned2J", false},
      {"x@trusted.host", "xtrusted.host", false},
      {":evil", "evil", false},
      {"~bob.smith", "~bob.smith", false},
      {"[b|o^b-_]", "b|o^b-_", false},
      {"abcdefghijklmnop", "abcdefghijklmnop", false},
      {"abcdefghijklmnopq", "abcdefghijklmnop", true},
      {"@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@abc", "abc", false},
      // Nothing left: a placeholder, so the client still registers.
      {"\xc3\xa9\xc3\xa9", "unknown", false},
      {"@:!", "unknown", false},
  };
  for (const Case& tc : cases) {
    Restart();
    const ClientId c = Connect();
    Pass(2);
    Take(c);
    TakeLog();
    Send(c, "NICK ann\r\nUSER " + tc.user_word + " 0 * :Real\r\n");
    Pass(2);
    const std::string prefix = "ann!" + tc.stored + "@10.0.0.1";
    EXPECT_TRUE(Take(c).find(":srv 001 ann :Welcome to the IRC server at srv " + prefix + "\r\n") !=
                std::string::npos)
        << tc.user_word;
    std::vector<std::string> log;
    if (tc.logged) log.push_back("LIMIT #1 - ann!@10.0.0.1: user name cut to 16 bytes");
    log.push_back("LOGGED IN #1 - " + prefix);
    EXPECT_EQ(TakeLog(), log) << tc.user_word;
  }
}

TEST_F(RegistrationTest, RealNameIsCutWithoutSplittingACharacter) {
  const std::string a127(127, 'a');
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string realname;
    std::string stored;
    bool logged;
  };
  const Case cases[] = {
      {a127 + "b", a127 + "b", false},
      {a127 + "bc", a127 + "b", true},
      // "é" would stand on bytes 128 and 129: the whole character goes.
      {a127 + e_acute, a127, true},
      {"a" + e_acute + std::string(125, 'b') + e_acute, "a" + e_acute + std::string(125, 'b'),
       true},
      // Not UTF-8: a byte cut.
      {a127 + "\x80\x80\x80\x80\x80", a127 + "\x80", true},
      // A blank the cut leaves at the end goes too.
      {a127 + " tail", a127, true},
  };
  for (const Case& tc : cases) {
    Restart();
    const ClientId c = Connect();
    Pass(2);
    Take(c);
    TakeLog();
    Send(c, "NICK ann\r\nUSER bob 0 * :" + tc.realname + "\r\n");
    Pass(2);
    EXPECT_EQ(state.client_info[1].realname, tc.stored) << tc.realname.size();
    const std::vector<std::string> log = TakeLog();
    EXPECT_EQ(log.front() == "LIMIT #1 - ann!bob@10.0.0.1: real name cut to 128 bytes", tc.logged)
        << log.front();
  }
}

TEST_F(RegistrationTest, RegisteredClientCommandsOfTheDispatcher) {
  const ClientId c = Register("ann");
  const UnregisteredCase cases[] = {
      {"USER a b c :d", ":srv 462 ann :You may not reregister ()\r\n"},
      {"PASS x", ":srv 421 ann PASS :Unknown command (PASS)\r\n"},
      {" JOIN #a", ":srv 421 ann * :Unknown command ()\r\n"},
      {":ann JOIN #a", ":srv 421 ann * :Unknown command (:ANN)\r\n"},
      {"PONG", ""},
      {"PONG :x", ""},
      {"ping :lag 1", ":srv PONG srv :lag 1\r\n"},
      {"PING", ":srv PONG srv :\r\n"},
  };
  for (const auto& tc : cases) {
    Send(c, std::string(tc.line) + "\r\n");
    Pass(2);
    EXPECT_EQ(Take(c), tc.reply) << "line: '" << tc.line << "'";
  }
  EXPECT_EQ(state.client_info[1].user, "uann");
}

}  // namespace
}  // namespace mossgate::testing
