// Two people over real TCP: join a channel, see each other, talk, set a topic, op each other,
// change nick, message privately and quit; every line checked as the other side receives it.
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/e2e_util.h"
#include "e2e/tcp_client.h"

namespace mossgate::e2e {
namespace {

using std::chrono::seconds;

// One server process serves both clients. Each step sends a command, waits with ReadUntil for the
// text that ends the expected reply, then compares all that Take hands over. The comparison is for
// exact equality, so lines one step leaves unread would fail the next. Membership, operator status
// and nicks carry over, so the steps cannot be reordered.
TEST(ConversationE2eTest, TwoClientsTalkInAChannel) {
  TempDir dir;
  const int port = FreeTcpPort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(
      dir.Write("MOSSGATE.INI", "port," + std::to_string(port) + "\r\ndomain,irc.test\r\n"));
  ServerProcess server;
  ASSERT_TRUE(server.Start(MOSSGATE_BINARY, {.cwd = dir.path()})) << server.error();
  ASSERT_TRUE(server.WaitForOutput("Configured for port", START_TIMEOUT)) << server.ReadOutput();

  TcpClient ann, bob;
  ASSERT_TRUE(RegisterClient(ann, port, "ann"));
  ASSERT_TRUE(RegisterClient(bob, port, "bob"));
  const std::string a = ":ann!uann@127.0.0.1", b = ":bob!ubob@127.0.0.1";

  ASSERT_TRUE(ann.Send("JOIN #chat\r\n"));
  // The MODE line is the last of the five compared below; waiting for an earlier one could compare
  // a half-received reply.
  ASSERT_TRUE(ann.ReadUntil(":irc.test MODE #chat +o ann\r\n", seconds(10)));
  EXPECT_EQ(ann.Take(), a + " JOIN #chat\r\n"
                            ":irc.test 353 ann = #chat :ann\r\n"
                            ":irc.test 366 ann #chat :End of /NAMES list\r\n"
                            ":irc.test 331 ann #chat :No topic is set\r\n"
                            ":irc.test MODE #chat +o ann\r\n");

  // bob writes #Chat for a channel made as #chat: the JOIN line repeats his spelling, while the
  // numerics carry the first one.
  ASSERT_TRUE(bob.Send("JOIN #Chat\r\n"));
  ASSERT_TRUE(bob.ReadUntil("No topic is set\r\n", seconds(10)));
  EXPECT_EQ(bob.Take(), b + " JOIN #Chat\r\n"
                            ":irc.test 353 bob = #chat :@ann bob\r\n"
                            ":irc.test 366 bob #chat :End of /NAMES list\r\n"
                            ":irc.test 331 bob #chat :No topic is set\r\n");
  ASSERT_TRUE(ann.ReadUntil(b + " JOIN #Chat\r\n", seconds(10)));
  ann.Take();

  ASSERT_TRUE(bob.Send("PRIVMSG #chat :hello ann\r\n"));
  ASSERT_TRUE(ann.ReadUntil("\r\n", seconds(10)));
  EXPECT_EQ(ann.Take(), b + " PRIVMSG #chat :hello ann\r\n");

  ASSERT_TRUE(ann.Send("TOPIC #chat :Plans for today\r\nMODE #chat +o bob\r\n"));
  ASSERT_TRUE(bob.ReadUntil(" +o bob\r\n", seconds(10)));
  // Both commands went out in one Send, so this also checks that they are handled in order.
  EXPECT_EQ(bob.Take(), a + " TOPIC #chat :Plans for today\r\n" + a + " MODE #chat +o bob\r\n");
  ASSERT_TRUE(ann.ReadUntil(" +o bob\r\n", seconds(10)));
  ann.Take();

  ASSERT_TRUE(bob.Send("NICK robert\r\nPRIVMSG ann :private word\r\n"));
  ASSERT_TRUE(ann.ReadUntil("private word\r\n", seconds(10)));
  // The NICK line still has the old prefix; the message after it has the new nick with the user
  // part ubob unchanged.
  EXPECT_EQ(ann.Take(),
            b + " NICK :robert\r\n:robert!ubob@127.0.0.1 PRIVMSG ann :private word\r\n");
  ASSERT_TRUE(bob.ReadUntil(" NICK :robert\r\n", seconds(10)));
  bob.Take();

  ASSERT_TRUE(ann.Send("QUIT :see you\r\n"));
  ASSERT_TRUE(bob.ReadUntil("\r\n", seconds(10)));
  EXPECT_EQ(bob.Take(), a + " QUIT ::see you\r\n");
  EXPECT_TRUE(ann.ReadToEnd(seconds(10))) << "QUIT closes the connection cleanly";
  EXPECT_TRUE(server.WaitForOutput("DISCONNECT #1 - ann!uann@127.0.0.1\n", seconds(10)));

  ASSERT_TRUE(server.SendSignal(SIGTERM));
  // Death by the signal itself would give 128 + 15 = 143, so 0 means the server handled SIGTERM
  // and exited by itself.
  EXPECT_EQ(server.WaitForExit(seconds(10)), 0);
}

}  // namespace
}  // namespace mossgate::e2e
