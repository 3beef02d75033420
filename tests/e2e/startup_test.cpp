// The real binary's start-up in a temporary directory: the files a first start leaves behind
// and their modes, the log lines of a configuration, plain output when stdout is a file, files
// it must not read and a web port that is the IRC port refused with one line, and, under
// faketime, the refusal of a date in 2038 before any file is made while 2037 runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"

namespace mossgate::e2e {
namespace {

inline constexpr std::chrono::milliseconds EXIT_TIMEOUT{10000};

// The position of each needle in `text`, searched in order; npos for one that does not follow
// the one before it.
std::vector<std::size_t> Positions(const std::string& text,
                                   const std::vector<std::string>& needles) {
  std::vector<std::size_t> out;
  std::size_t from = 0;
  for (const std::string& n : needles) {
    const std::size_t at = from == std::string::npos ? std::string::npos : text.find(n, from);
    out.push_back(at);
    from = at == std::string::npos ? at : at + n.size();
  }
  return out;
}

void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  const std::vector<std::size_t> at = Positions(text, needles);
  for (std::size_t i = 0; i < needles.size(); ++i) {
    EXPECT_NE(at[i], std::string::npos)
        << "missing or out of order: \"" << needles[i] << "\"\n--- output ---\n"
        << text;
  }
}

// Every line that carries a message must be a stamped log line.
void ExpectStamped(const std::string& output, const std::vector<std::string>& messages) {
  static const std::regex kStamp(R"(\[\d\d-\d\d-\d\d\d\d \d\d:\d\d:\d\d\] (.*))");
  const std::vector<std::string> lines = Lines(output);
  for (const std::string& m : messages) {
    bool found = false;
    for (const std::string& line : lines) {
      std::smatch match;
      if (std::regex_match(line, match, kStamp) && match[1] == m) found = true;
    }
    EXPECT_TRUE(found) << "no stamped log line \"" << m << "\"\n--- output ---\n" << output;
  }
}

bool ConnectsOnLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Ends a server that is still running with SIGTERM and expects a clean exit; a server that has
// already ended must have exited, not died of a signal.
void StopServer(ServerProcess& server) {
  if (server.Running()) {
    ASSERT_TRUE(server.SendSignal(SIGTERM));
    EXPECT_EQ(server.WaitForExit(EXIT_TIMEOUT), 0) << server.ReadOutput();
  } else {
    const int status = server.WaitForExit(EXIT_TIMEOUT);
    EXPECT_TRUE(status >= 0 && status < 128) << "ended by signal " << status - 128 << "\n"
                                             << server.ReadOutput();
  }
}

std::string ConfigFor(int port, int web_port) {
  return "port," + std::to_string(port) + "\r\ntcpdrv,96\r\ndomain,irc.e2e.example\r\n" +
         "network,E2E Net\r\nwebport," + std::to_string(web_port) + "\r\n";
}

TEST(StartupE2eTest, AFirstStartLeavesItsFilesBehind) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ServerProcess server;
  ASSERT_TRUE(server.Start(MOSSGATE_BINARY, {.cwd = dir.path()})) << server.error();

  ASSERT_TRUE(server.WaitForOutput("Loading MOTD.TXT...", START_TIMEOUT)) << server.ReadOutput();
  // MOTD.TXT is made right after its log line; the server may go on to serve port 6667 or,
  // when that port is taken on this machine, end: either way the first two files are there.
  EXPECT_TRUE(WaitForCondition([&] { return dir.Exists("MOTD.TXT"); }, START_TIMEOUT));
  WaitForCondition(
      [&] {
        return !server.Running() ||
               server.ReadOutput().find("MOSSGATE is online") != std::string::npos;
      },
      START_TIMEOUT);

  const std::string output = server.ReadOutput();
  ExpectInOrder(output, {"MOSSGATE v1.0 alpha [build 83008]\n",
                         "Reading configuration from MOSSGATE.INI...", "Loading MOTD.TXT..."});
  ExpectStamped(output, {"Reading configuration from MOSSGATE.INI...", "Loading MOTD.TXT..."});
  for (const char* absent : {"Will use TCPDRV", "Local domain:", "Network name:", "HTTP port:"}) {
    EXPECT_EQ(output.find(absent), std::string::npos) << "an empty MOSSGATE.INI logs no key";
  }
  EXPECT_EQ(output.find('\x1b'), std::string::npos) << "escape bytes in piped output";

  const int plain = static_cast<int>(0644 & ~CurrentUmask());
  EXPECT_EQ(dir.Mode("MOSSGATE.INI"), plain);
  EXPECT_EQ(dir.Mode("MOTD.TXT"), plain);
  EXPECT_EQ(dir.Read("MOSSGATE.INI"), "");
  EXPECT_EQ(dir.Read("MOTD.TXT"), "");
  if (output.find("MOSSGATE is online") != std::string::npos) {
    EXPECT_TRUE(dir.Exists("OPERS.INI")) << "the bring-up reads OPERS.INI before going online";
  }
  if (dir.Exists("OPERS.INI")) {
    EXPECT_EQ(dir.Mode("OPERS.INI"), 0600) << "OPERS.INI holds passwords";
    EXPECT_EQ(dir.Read("OPERS.INI"), "");
  }
  StopServer(server);
}

TEST(StartupE2eTest, AConfigurationIsLoggedAndUsed) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const int port = FreeTcpPort();
  int web_port = FreeTcpPort();
  for (int tries = 0; web_port == port && tries < 10; ++tries) web_port = FreeTcpPort();
  ASSERT_GT(port, 0);
  ASSERT_GT(web_port, 0);
  ASSERT_NE(port, web_port);
  const std::string ini = ConfigFor(port, web_port);
  const std::string motd = "Hello from the e2e test\r\n";
  ASSERT_TRUE(dir.Write("MOSSGATE.INI", ini));
  ASSERT_TRUE(dir.Write("MOTD.TXT", motd));

  ServerProcess server;
  ASSERT_TRUE(server.Start(MOSSGATE_BINARY, {.cwd = dir.path()})) << server.error();
  ASSERT_TRUE(server.WaitForOutput("MOSSGATE is online", START_TIMEOUT)) << server.ReadOutput();

  const std::string output = server.ReadOutput();
  const std::vector<std::string> messages = {
      "Reading configuration from MOSSGATE.INI...",
      "Will use TCPDRV on vector 60h",
      "Local domain: irc.e2e.example",
      "Network name: E2E Net",
      "HTTP port: " + std::to_string(web_port),
      "Loading MOTD.TXT...",
  };
  ExpectInOrder(output, messages);
  ExpectStamped(output, messages);
  EXPECT_EQ(output.find('\x1b'), std::string::npos) << "escape bytes in piped output";

  // The configured port, whatever its size (the kernel's free ports lie above 32767), is the
  // one the server listens on.
  EXPECT_TRUE(WaitForCondition([&] { return ConnectsOnLoopback(port); }, START_TIMEOUT))
      << "nothing listens on port " << port;

  EXPECT_EQ(dir.Read("MOSSGATE.INI"), ini) << "an existing file is left as it is";
  EXPECT_EQ(dir.Read("MOTD.TXT"), motd);
  EXPECT_EQ(dir.Mode("OPERS.INI"), 0600) << "OPERS.INI is created owner-only";
  StopServer(server);
}

TEST(StartupE2eTest, FilesThatCannotBeUsedEndTheServerWithOneLine) {
  // A FIFO hung the server with no message (OPERS.INI with its ports already open), a link to
  // /dev/zero was read until the memory ran out, and a web port equal to the IRC port handed
  // every IRC client the status page.
  struct FileCase {
    const char* name;
    std::function<bool(const TempDir&, int port)> prepare;
    std::string line;
  };
  const std::vector<FileCase> cases = {
      {"MOSSGATE.INI linked to /dev/zero",
       [](const TempDir& d, int) {
         return symlink("/dev/zero", d.File("MOSSGATE.INI").c_str()) == 0;
       },
       "Cannot read MOSSGATE.INI: not a regular file (a character device)"},
      {"MOTD.TXT a FIFO",
       [](const TempDir& d, int port) {
         return d.Write("MOSSGATE.INI", ConfigFor(port, 0)) &&
                mkfifo(d.File("MOTD.TXT").c_str(), 0644) == 0;
       },
       "Cannot read MOTD.TXT: not a regular file (a FIFO)"},
      {"OPERS.INI a FIFO",
       [](const TempDir& d, int port) {
         return d.Write("MOSSGATE.INI", ConfigFor(port, 0)) &&
                mkfifo(d.File("OPERS.INI").c_str(), 0600) == 0;
       },
       "Cannot read OPERS.INI: not a regular file (a FIFO)"},
      {"webport equal to port",
       [](const TempDir& d, int port) { return d.Write("MOSSGATE.INI", ConfigFor(port, port)); },
       "Cannot use MOSSGATE.INI: port and webport are both "},
  };
  for (const FileCase& c : cases) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const int port = FreeTcpPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(c.prepare(dir, port)) << c.name << ": " << std::strerror(errno);
    ServerProcess server;
    ASSERT_TRUE(server.Start(MOSSGATE_BINARY, {.cwd = dir.path()})) << server.error();
    const int status = server.WaitForExit(EXIT_TIMEOUT);
    const std::string output = server.ReadOutput();
    EXPECT_EQ(status, 1) << c.name << "\n" << output;
    EXPECT_NE(output.find("] " + c.line), std::string::npos) << c.name << "\n" << output;
    EXPECT_EQ(output.find("MOSSGATE is online"), std::string::npos) << c.name << "\n" << output;
  }
}

TEST(StartupE2eTest, A2038DateIsRefusedBeforeAnyFileIsMade) {
  const std::string library = FindLibFaketime();
  if (library.empty()) GTEST_SKIP() << "faketime is not installed (Debian package faketime)";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ServerProcess server;
  ASSERT_TRUE(
      server.Start(MOSSGATE_FAKETIME_BINARY,
                   {.cwd = dir.path(), .env = FaketimeEnvironment(library, "2038-06-15 12:00:00")}))
      << server.error();
  const int status = server.WaitForExit(EXIT_TIMEOUT);
  const std::string output = server.ReadOutput();
  EXPECT_NE(status, NO_EXIT_STATUS) << "still running in 2038\n" << output;
  EXPECT_TRUE(status > 0 && status < 128) << "exit status " << status << "\n" << output;
  // The banner and the message are all that is written, in plain lines.
  EXPECT_EQ(output,
            "MOSSGATE v1.0 alpha [build 83008]\n"
            "Written by the MOSSGATE developers <mossgate-dev@example.org>\n"
            "https://example.org/mossgate/\n"
            "\n"
            "FATAL ERROR!!!\n"
            "Your system's date is set to a year after 2037. This is a common error on\n"
            "old systems such as an 8088 without a RTC card that cannot remember the date.\n"
            "This software was written in a programming language that uses signed 32-bit long\n"
            "values. When calculating UNIX time in this IRCd, a date set too high will\n"
            "cause an overflow during calculation.\n"
            "\n"
            "Please correct your system's date and time values. If the current date really\n"
            "is after the year 2037, WTF ARE YOU DOING ON AN 8088?!?!?! :-o\n"
            "\n"
            "Get in your hovercar and float your ass over to the nearest computer store\n"
            "for a new system immediately. Thank you.\n");
  EXPECT_EQ(output.find("Reading configuration"), std::string::npos) << output;
  std::string made;
  for (const std::string& name : dir.List()) made += " " + name;
  EXPECT_EQ(made, "") << "files were made";
}

TEST(StartupE2eTest, A2037DateRuns) {
  const std::string library = FindLibFaketime();
  if (library.empty()) GTEST_SKIP() << "faketime is not installed (Debian package faketime)";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const int port = FreeTcpPort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(dir.Write("MOSSGATE.INI", ConfigFor(port, 0)));
  ServerProcess server;
  ASSERT_TRUE(
      server.Start(MOSSGATE_FAKETIME_BINARY,
                   {.cwd = dir.path(), .env = FaketimeEnvironment(library, "2037-06-15 12:00:00")}))
      << server.error();
  ASSERT_TRUE(server.WaitForOutput("Loading MOTD.TXT...", START_TIMEOUT)) << server.ReadOutput();
  const std::string output = server.ReadOutput();
  EXPECT_EQ(output.find("FATAL ERROR"), std::string::npos) << output;
  // The stamps prove the clock the server saw was the faked one.
  ExpectInOrder(output, {"[06-15-2037 ", "] Reading configuration from MOSSGATE.INI...",
                         "[06-15-2037 ", "] Loading MOTD.TXT..."});
  EXPECT_TRUE(dir.Exists("MOTD.TXT") ||
              WaitForCondition([&] { return dir.Exists("MOTD.TXT"); }, START_TIMEOUT));
  StopServer(server);
}

}  // namespace
}  // namespace mossgate::e2e
