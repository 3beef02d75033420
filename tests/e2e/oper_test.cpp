// OPER over real sockets against a hashed operator row: a burst of wrong guesses from one client
// holds neither another client nor the shutdown, each failure is logged without the password,
// and a right password is answered before the lines sent after it.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "e2e/e2e_util.h"
#include "e2e/tcp_client.h"
#include "support/text.h"

#if defined(MOSSGATE_HAVE_CRYPT)
#include <crypt.h>
#endif

namespace mossgate::e2e {
namespace {

using mossgate::testing::Count;

using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr std::string_view GUESS = "Guess-7f3a";  // a wrong password, looked for in the log

class OperE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(MOSSGATE_HAVE_CRYPT)
    char salt[CRYPT_GENSALT_OUTPUT_SIZE] = {};
    ASSERT_NE(crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof(salt)), nullptr);
    auto data = std::make_unique<crypt_data>();
    const char* hashed = crypt_r("s3cret", salt, data.get());
    ASSERT_NE(hashed, nullptr);
    port_ = FreeTcpPort();
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(
        dir_.Write("MOSSGATE.INI", "port," + std::to_string(port_) + "\r\ndomain,irc.test\r\n"));
    ASSERT_TRUE(dir_.Write("OPERS.INI", "alice," + std::string(hashed) + ",o\r\n"));
    ASSERT_TRUE(server_.Start(MOSSGATE_BINARY, {.cwd = dir_.path()})) << server_.error();
    ASSERT_TRUE(server_.WaitForOutput("Configured for port", START_TIMEOUT));
#else
    GTEST_SKIP() << "built without libcrypt: no hashed operator row can be checked";
#endif
  }

  TempDir dir_;
  ServerProcess server_;
  int port_ = 0;
};

TEST_F(OperE2eTest, AGuessBurstHoldsNeitherOtherClientsNorTheShutdown) {
  // The fault: every guess ran its crypt(3) inside the loop, so a 32 KiB burst of them froze
  // every client for a minute, and SIGTERM waited for the burst to end.
  TcpClient quiet, hostile;
  ASSERT_TRUE(RegisterClient(quiet, port_, "quiet"));
  ASSERT_TRUE(RegisterClient(hostile, port_, "hostile"));
  std::string burst;
  int guesses = 0;
  const std::string line = "OPER alice " + std::string(GUESS) + "\r\n";
  while (burst.size() + line.size() <= 32 * 1024) {
    burst += line;
    ++guesses;
  }
  ASSERT_TRUE(hostile.Send(burst));
  EXPECT_TRUE(server_.WaitForOutput("OPER FAILED #2 - name alice from 127.0.0.1\n", seconds(10)))
      << server_.ReadOutput();
  ASSERT_TRUE(quiet.Send("PING :still-here\r\n"));
  EXPECT_TRUE(quiet.ReadUntil(":irc.test PONG irc.test :still-here\r\n", seconds(10)));
  // The guesses go one a second: the burst is nowhere near answered.
  hostile.ReadUntil("never sent", milliseconds(200));
  const std::size_t answered = Count(hostile.received(), " 464 hostile :Password incorrect ()\r\n");
  EXPECT_GE(answered, 1u);
  EXPECT_LT(answered, static_cast<std::size_t>(guesses) / 2);

  ASSERT_TRUE(server_.SendSignal(SIGTERM));
  EXPECT_EQ(server_.WaitForExit(seconds(10)), 0);
  const std::string log = server_.ReadOutput();
  EXPECT_EQ(log.find(GUESS), std::string::npos) << "a password reached the log";
}

TEST_F(OperE2eTest, TheRightPasswordIsAnsweredBeforeTheLinesAfterIt) {
  TcpClient opal;
  ASSERT_TRUE(RegisterClient(opal, port_, "opal"));
  // A second OPER within the second waits for its turn instead of being refused.
  ASSERT_TRUE(opal.Send("OPER alice s3cret\r\nPING :after\r\nOPER ALICE s3cret\r\nPING :last\r\n"));
  ASSERT_TRUE(opal.ReadUntil(" :last\r\n", seconds(10))) << opal.received();
  EXPECT_EQ(opal.Take(),
            ":irc.test MODE opal +o\r\n"
            ":irc.test PONG irc.test :after\r\n"
            ":irc.test MODE opal -o\r\n"
            ":irc.test MODE opal +o\r\n"
            ":irc.test PONG irc.test :last\r\n");
  ASSERT_TRUE(server_.SendSignal(SIGTERM));
  EXPECT_EQ(server_.WaitForExit(seconds(10)), 0);
  EXPECT_EQ(server_.ReadOutput().find("OPER FAILED"), std::string::npos);
}

}  // namespace
}  // namespace mossgate::e2e
