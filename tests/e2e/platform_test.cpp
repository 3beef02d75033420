// The real binary on what the platform gives it: time stamps that clients see are real UNIX
// times whatever the zone, and a console that nobody reads never stops the server (its stdout
// a FIFO held open by the test and left unread).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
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

// The read end of a FIFO that the server's stdout is sent to: held open, read only on request.
class ConsoleFifo {
 public:
  explicit ConsoleFifo(const TempDir& dir) : path_(dir.File("console.fifo")) {
    if (mkfifo(path_.c_str(), 0600) != 0) return;
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~ConsoleFifo() {
    if (fd_ >= 0) close(fd_);
  }
  ConsoleFifo(const ConsoleFifo&) = delete;
  ConsoleFifo& operator=(const ConsoleFifo&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // The pipe's capacity in bytes (Linux); false where it cannot be set.
  bool Resize(int bytes) { return fcntl(fd_, F_SETPIPE_SZ, bytes) >= 0; }

  // Reads what is there into text() until it holds `needle` or `timeout` passes.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
    return WaitForCondition(
        [&] {
          char buffer[65536];
          for (int i = 0; i < 64; ++i) {  // bounded: 4 MiB per look
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got <= 0) break;
            text_.append(buffer, static_cast<std::size_t>(got));
          }
          return text_.find(needle) != std::string::npos;
        },
        timeout);
  }
  const std::string& text() const { return text_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string text_;
};

TEST(PlatformE2eTest, AConsoleNobodyReadsNeverStopsTheServer) {
  // With stdout to a pipe nobody read, the server froze at the next log line once the pipe was
  // full: after ~100 connect/close cycles no client got a PONG and the status page sent nothing.
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const int port = FreeTcpPort();
  int web_port = FreeTcpPort();
  for (int tries = 0; web_port == port && tries < 10; ++tries) web_port = FreeTcpPort();
  ASSERT_GT(port, 0);
  ASSERT_NE(web_port, port);
  ASSERT_TRUE(dir.Write("MOSSGATE.INI", "port," + std::to_string(port) +
                                            "\r\ndomain,irc.test\r\nwebport," +
                                            std::to_string(web_port) + "\r\n"));
  ConsoleFifo console(dir);
  ASSERT_TRUE(console.ok()) << std::strerror(errno);
  const bool small_pipe = console.Resize(4096);  // fills in a few hundred lines, not a thousand

  // The shell opens the FIFO as stdout and becomes the server: the PID is the server's.
  ServerProcess server;
  ASSERT_TRUE(server.Start(
      "/bin/sh",
      {.args = {"-c", "exec \"$0\" > console.fifo", MOSSGATE_BINARY}, .cwd = dir.path()}))
      << server.error();
  ASSERT_TRUE(console.ReadUntil("Configured for port", START_TIMEOUT)) << console.text();

  // Nobody reads the console from here on. Each brief client is greeted, then closes: two log
  // lines a cycle, far more than the pipe and the kept output hold together.
  const int cycles = small_pipe ? 1200 : 2400;
  for (int i = 0; i < cycles; ++i) {
    TcpClient brief;
    ASSERT_TRUE(brief.Connect(port)) << "brief client " << i;
    ASSERT_TRUE(brief.ReadUntil("of 16.\r\n", seconds(10)))
        << "brief client " << i << " was not greeted";
    brief.Close();
  }
  TcpClient ann;
  ASSERT_TRUE(RegisterClient(ann, port, "ann"));
  ASSERT_TRUE(ann.Send("PING :alive\r\n"));
  EXPECT_TRUE(ann.ReadUntil("PONG irc.test :alive\r\n", seconds(10))) << ann.received();
  TcpClient browser;
  ASSERT_TRUE(browser.Connect(web_port));
  ASSERT_TRUE(browser.Send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(browser.ReadToEnd(seconds(10)));
  EXPECT_TRUE(browser.received().starts_with("HTTP/1.1 200 OK\r\n")) << browser.received();

  // Read again, the console gets what was kept and then one line for what was dropped.
  if (small_pipe) console.Resize(65536);
  ASSERT_TRUE(console.ReadUntil(" log lines were dropped.\n", seconds(30)))
      << console.text().substr(console.text().size() -
                               std::min<std::size_t>(500, console.text().size()));
  const std::regex notice(
      R"(\n\[[-0-9]{10} [:0-9]{8}\] Console was not read; (\d+) log lines were dropped\.\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(console.text(), match, notice));
  EXPECT_GT(std::stoll(match[1]), 0);
  // Nothing is cut: every line after the bring-up is one whole stamped log line.
  const std::string after = console.text().substr(console.text().find("Configured for port"));
  const std::regex stamped(R"(\[[-0-9]{10} [:0-9]{8}\] [^\x1b]*)");
  for (const std::string& line : Lines(after.substr(after.find('\n') + 1))) {
    EXPECT_TRUE(std::regex_match(line, stamped)) << "a cut or stray line: " << line;
  }

  ASSERT_TRUE(server.SendSignal(SIGTERM));
  EXPECT_EQ(server.WaitForExit(seconds(10)), 0) << server.ReadOutput();
}

}  // namespace
}  // namespace mossgate::e2e
