// Faults over real sockets: a thousand connect-and-close clients while two others talk, and a
// client that stops reading while others flood its channel. The server must keep serving the
// others and lose nothing it promised.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <vector>

#include "e2e/e2e_util.h"
#include "e2e/tcp_client.h"
#include "support/text.h"

namespace mossgate::e2e {
namespace {

using mossgate::testing::Count;

using std::chrono::milliseconds;
using std::chrono::seconds;

using FaultTest = RunningServerTest;

TEST_F(FaultTest, AThousandConnectAndCloseClientsWhileTwoTalk) {
  TcpClient ann, bob;
  ASSERT_TRUE(RegisterClient(ann, port_, "ann"));
  ASSERT_TRUE(RegisterClient(bob, port_, "bob"));
  ASSERT_TRUE(ann.Send("JOIN #room\r\n"));
  ASSERT_TRUE(ann.ReadUntil("MODE #room +o ann\r\n", seconds(10)));
  ASSERT_TRUE(bob.Send("JOIN #room\r\n"));
  ASSERT_TRUE(ann.ReadUntil("!ubob@127.0.0.1 JOIN #room\r\n", seconds(10)));
  ASSERT_TRUE(bob.ReadUntil("End of /NAMES list\r\n", seconds(10)));
  ann.Take();
  bob.Take();

  constexpr int kChurn = 1000;
  std::string expected;
  for (int i = 0; i < kChurn; ++i) {
    TcpClient brief;
    bool ok = brief.Connect(port_);
    for (int tries = 0; tries < 200 && !ok; ++tries) {
      usleep(5000);  // every free slot is still being released: wait for a re-listen
      ok = brief.Connect(port_);
    }
    ASSERT_TRUE(ok) << "brief client " << i;
    brief.Close();
    if (i % 50 == 0) {
      const std::string line = "PRIVMSG #room :line " + std::to_string(i) + "\r\n";
      ASSERT_TRUE(ann.Send(line));
      expected += ":ann!uann@127.0.0.1 " + line;
    }
    // One brief client at a time: it is taken into a slot and logged out again before the next
    // connects, so none can be left in the listen queue when the last free slot fills.
    ASSERT_TRUE(WaitForCondition(
        [&] {
          return Count(server_.ReadOutput(), "] DISCONNECT #") >= static_cast<std::size_t>(i + 1);
        },
        seconds(10)))
        << "brief client " << i << " was not logged out";
  }
  ASSERT_TRUE(bob.ReadUntil(":ann!uann@127.0.0.1 PRIVMSG #room :line 950\r\n", seconds(30)));
  EXPECT_EQ(bob.Take(), expected) << "the talkers see every line, in order";
  const std::string log = server_.ReadOutput();
  EXPECT_EQ(Count(log, "] NEW CONNECT #"), static_cast<std::size_t>(kChurn + 2));
  EXPECT_EQ(Count(log, "] DISCONNECT #"), static_cast<std::size_t>(kChurn));

  // No slot is left stuck: all 14 others take a client.
  std::vector<std::unique_ptr<TcpClient>> fill;
  for (int i = 0; i < 14; ++i) {
    fill.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(fill.back()->Connect(port_)) << i;
    EXPECT_TRUE(fill.back()->ReadUntil("of 16.\r\n", seconds(10))) << i;
  }
  ASSERT_TRUE(ann.Send("PING :alive\r\n"));
  EXPECT_TRUE(ann.ReadUntil("PONG irc.test :alive\r\n", seconds(10)));
}

TEST_F(FaultTest, AClientThatStopsReadingIsCutOffAndOthersSeeItGo) {
  TcpClient ann, bob;
  ASSERT_TRUE(RegisterClient(ann, port_, "ann"));
  ASSERT_TRUE(RegisterClient(bob, port_, "bob"));
  // lazy's receive buffer is kept small so the server's kept output grows quickly.
  TcpClient lazy;
  ASSERT_TRUE(RegisterClient(lazy, port_, "lazy"));
  // One after the other, so each earlier member sees every later JOIN.
  for (TcpClient* c : {&ann, &bob, &lazy}) {
    ASSERT_TRUE(c->Send("JOIN #flood\r\n"));
    ASSERT_TRUE(c->ReadUntil("#flood :End of /NAMES list\r\n", seconds(10)));
  }
  ASSERT_TRUE(ann.ReadUntil(":lazy!ulazy@127.0.0.1 JOIN #flood\r\n", seconds(10)));
  ASSERT_TRUE(bob.ReadUntil(":lazy!ulazy@127.0.0.1 JOIN #flood\r\n", seconds(10)));
  ann.Take();
  bob.Take();
  // lazy reads nothing from here on.

  const std::string payload(400, 'f');
  const std::string quit = ":lazy!ulazy@127.0.0.1 QUIT :Connection reset by peer.\r\n";
  bool seen = false;
  for (int batch = 0; batch < 600 && !seen; ++batch) {
    std::string lines;
    for (int i = 0; i < 50; ++i) lines += "PRIVMSG #flood :" + payload + "\r\n";
    ASSERT_TRUE(ann.Send(lines));
    bob.ReadUntil(quit, milliseconds(20));  // bob keeps reading: only lazy falls behind
    seen = bob.received().find(quit) != std::string::npos;
    if (bob.received().size() > (1u << 20) && !seen) {
      bob.Take();  // keep what bob holds small; the QUIT line is looked for in new bytes
    }
    ann.ReadUntil(quit, milliseconds(1));
    ann.Take();
  }
  EXPECT_TRUE(seen) << "bob never saw lazy leave";
  EXPECT_TRUE(server_.WaitForOutput(" - lazy!ulazy@127.0.0.1\n", seconds(10)))
      << server_.ReadOutput();
  ASSERT_TRUE(bob.Send("PING :fine\r\n"));
  EXPECT_TRUE(bob.ReadUntil("PONG irc.test :fine\r\n", seconds(10)));
}

}  // namespace
}  // namespace mossgate::e2e
