// The real binary on what the platform gives it: time stamps that clients see are real UNIX
// times whatever the zone, and a console that nobody reads never stops the server.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <regex>
#include <string>

#include "e2e/e2e_util.h"
#include "e2e/tcp_client.h"

namespace mossgate::e2e {
namespace {

using std::chrono::seconds;

// The number after `code` and the nick in the first line of `text` that matches
// ":irc.test <code> ann <field>...", the `index`-th field counted from 0; -1 when absent.
int64_t Field(const std::string& text, const std::string& code, int index) {
  const std::regex line(":irc\\.test " + code + " ann ([^\r]*)\r\n");
  std::smatch match;
  if (!std::regex_search(text, match, line)) return -1;
  std::string rest = match[1];
  for (int i = 0; i < index; ++i) rest = rest.substr(rest.find(' ') + 1);
  return std::stoll(rest.substr(0, rest.find(' ')));
}

TEST(PlatformE2eTest, SignonAndTopicTimesAreRealUnixTimesInEveryZone) {
  // Outside UTC, 317's signon time and 333's topic time were off by the zone's offset.
  for (const char* zone : {"EST5EDT,M3.2.0,M11.1.0", "IST-5:30"}) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const int port = FreeTcpPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(
        dir.Write("MOSSGATE.INI", "port," + std::to_string(port) + "\r\ndomain,irc.test\r\n"));
    ServerProcess server;
    ASSERT_TRUE(
        server.Start(MOSSGATE_BINARY, {.cwd = dir.path(), .env = {std::string("TZ=") + zone}}))
        << server.error();
    ASSERT_TRUE(server.WaitForOutput("Configured for port", START_TIMEOUT)) << server.ReadOutput();

    const int64_t before = time(nullptr);
    TcpClient ann;
    ASSERT_TRUE(RegisterClient(ann, port, "ann"));
    ASSERT_TRUE(ann.Send("JOIN #c\r\nTOPIC #c :hello\r\nTOPIC #c\r\nWHOIS ann\r\n"));
    ASSERT_TRUE(ann.ReadUntil(":End of /WHOIS list.\r\n", seconds(10))) << ann.received();
    const int64_t after = time(nullptr);

    const int64_t signon = Field(ann.received(), "317", 2);
    const int64_t topic_time = Field(ann.received(), "333", 2);
    EXPECT_GE(signon, before) << zone << "\n" << ann.received();
    EXPECT_LE(signon, after + 1) << zone << "\n" << ann.received();
    EXPECT_GE(topic_time, before) << zone << "\n" << ann.received();
    EXPECT_LE(topic_time, after + 1) << zone << "\n" << ann.received();

    ASSERT_TRUE(server.SendSignal(SIGTERM));
    EXPECT_EQ(server.WaitForExit(seconds(10)), 0) << server.ReadOutput();
  }
}

}  // namespace
}  // namespace mossgate::e2e
