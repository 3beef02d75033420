// The real binary as an administrator runs it: arguments it does not know are refused before a
// file is made, --check reads a directory without changing it, --dir runs elsewhere, SIGHUP
// re-reads MOTD.TXT and OPERS.INI (a broken one keeps the old) without dropping a client, the
// journal is told each line's priority, and a shutdown ends each connection with a last ERROR
// line and a clean close.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "e2e/tcp_client.h"

namespace mossgate::e2e {
namespace {

using std::chrono::seconds;

inline constexpr std::chrono::milliseconds EXIT_TIMEOUT{10000};

std::string Config(int port) { return "port," + std::to_string(port) + "\r\ndomain,irc.test\r\n"; }

std::string Listing(const TempDir& dir) {
  std::string made;
  for (const std::string& name : dir.List()) made += " " + name;
  return made;
}

TEST(AdminE2eTest, AnUnknownArgumentIsRefusedBeforeAnyFileIsMade) {
  // Each of these started a live server on port 6667 and made the three files.
  const std::vector<std::vector<std::string>> refused = {
      {"-t"}, {"-V"}, {"--configtest"}, {"--config", "/etc/x.ini"}, {"-f"}, {"--nofork"},
  };
  for (const std::vector<std::string>& args : refused) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ServerProcess run;
    ASSERT_TRUE(run.Start(MOSSGATE_BINARY, {.args = args, .cwd = dir.path()})) << run.error();
    EXPECT_EQ(run.WaitForExit(EXIT_TIMEOUT), 2) << args[0];
    EXPECT_EQ(run.ReadOutput(),
              "mossgate: unknown argument '" + args[0] + "'; see mossgate --help\n");
    EXPECT_EQ(Listing(dir), "") << args[0] << " made files";
  }
}

TEST(AdminE2eTest, CheckReadsAGoodAndABrokenDirectoryAndMakesNothing) {
  TempDir good;
  ASSERT_TRUE(good.Write("MOSSGATE.INI", Config(6667) + "network,Check Net\r\n"));
  ServerProcess check;
  ASSERT_TRUE(check.Start(MOSSGATE_BINARY, {.args = {"--check"}, .cwd = good.path()}));
  EXPECT_EQ(check.WaitForExit(EXIT_TIMEOUT), 0) << check.ReadOutput();
  std::string output = check.ReadOutput();
  for (const char* line :
       {"] Network name: Check Net\n", "] MOTD.TXT does not exist; a start-up creates it empty.\n",
        "] OPERS.INI does not exist; a start-up creates it empty.\n",
        "] Check passed: the server would come online with these files "
        "(ports not tried)\n"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
  EXPECT_EQ(output.find("Initializing TCPDRV"), std::string::npos) << "the network was touched";
  EXPECT_EQ(Listing(good), " MOSSGATE.INI");

  TempDir broken;
  ASSERT_TRUE(broken.Write("MOSSGATE.INI", Config(6667)));
  ASSERT_EQ(mkfifo(broken.File("OPERS.INI").c_str(), 0600), 0);
  ServerProcess refused;
  ASSERT_TRUE(refused.Start(MOSSGATE_BINARY, {.args = {"--check"}, .cwd = broken.path()}));
  EXPECT_EQ(refused.WaitForExit(EXIT_TIMEOUT), 1) << refused.ReadOutput();
  output = refused.ReadOutput();
  EXPECT_NE(output.find("] Cannot read OPERS.INI: not a regular file (a FIFO)\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("] Check failed: the server would not come online with these files\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(Listing(broken), " MOSSGATE.INI OPERS.INI");
}

TEST(AdminE2eTest, DirRunsTheServerInThatDirectory) {
  TempDir elsewhere;
  TempDir home;
  const int port = FreeTcpPort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(home.Write("MOSSGATE.INI", Config(port)));
  ServerProcess server;
  ASSERT_TRUE(
      server.Start(MOSSGATE_BINARY, {.args = {"--dir", home.path()}, .cwd = elsewhere.path()}));
  ASSERT_TRUE(server.WaitForOutput("Configured for port", START_TIMEOUT)) << server.ReadOutput();
  EXPECT_EQ(Listing(home), " MOSSGATE.INI MOTD.TXT OPERS.INI");
  EXPECT_EQ(Listing(elsewhere), "");
  ASSERT_TRUE(server.SendSignal(SIGTERM));
  EXPECT_EQ(server.WaitForExit(EXIT_TIMEOUT), 0);

  ServerProcess missing;
  ASSERT_TRUE(missing.Start(MOSSGATE_BINARY,
                            {.args = {"--dir", home.File("nowhere")}, .cwd = elsewhere.path()}));
  EXPECT_EQ(missing.WaitForExit(EXIT_TIMEOUT), 1);
  EXPECT_EQ(missing.ReadOutput(),
            "mossgate: cannot run in " + home.File("nowhere") + ": No such file or directory\n");
}

class ReloadE2eTest : public RunningServerTest {};

TEST_F(ReloadE2eTest, SighupRereadsMotdAndOpersKeepsABrokenFileAndDropsNobody) {
  // SIGHUP stopped the server, and a systemd reload left the service stopped for good.
  TcpClient ann;
  ASSERT_TRUE(RegisterClient(ann, port_, "ann"));
  ASSERT_TRUE(dir_.Write("MOTD.TXT", "Fresh news\r\n"));
  ASSERT_TRUE(dir_.Write("OPERS.INI", "root,pw,o\r\n"));
  ASSERT_TRUE(server_.SendSignal(SIGHUP));
  ASSERT_TRUE(server_.WaitForOutput("] Reloaded OPERS.INI: 1 operator\n", EXIT_TIMEOUT))
      << server_.ReadOutput();
  EXPECT_NE(server_.ReadOutput().find("] Reloaded MOTD.TXT: 12 bytes\n"), std::string::npos);
  // Without a TLS port there are no TLS files, and the line says only what it reads.
  EXPECT_NE(server_.ReadOutput().find("] SIGHUP: reloading MOTD.TXT and OPERS.INI\n"),
            std::string::npos)
      << server_.ReadOutput();
  ann.Take();
  ASSERT_TRUE(ann.Send("MOTD\r\nOPER root pw\r\n"));
  ASSERT_TRUE(ann.ReadUntil(":irc.test MODE ann +o\r\n", seconds(10))) << ann.received();
  EXPECT_NE(ann.received().find(":irc.test 372 ann :- Fresh news\r\n"), std::string::npos)
      << ann.received();

  // A file that cannot be read keeps what was loaded before.
  ASSERT_EQ(unlink(dir_.File("MOTD.TXT").c_str()), 0);
  ASSERT_TRUE(server_.SendSignal(SIGHUP));
  ASSERT_TRUE(server_.WaitForOutput(
      "] Reload kept the old MOTD.TXT: Cannot open MOTD.TXT: No such file or directory\n",
      EXIT_TIMEOUT))
      << server_.ReadOutput();
  ann.Take();
  ASSERT_TRUE(ann.Send("MOTD\r\n"));
  ASSERT_TRUE(ann.ReadUntil(" :End of /MOTD command.\r\n", seconds(10))) << ann.received();
  EXPECT_NE(ann.received().find(":irc.test 372 ann :- Fresh news\r\n"), std::string::npos);
  EXPECT_FALSE(dir_.Exists("MOTD.TXT")) << "a reload creates no file";
  EXPECT_FALSE(ann.peer_closed());
}

TEST(AdminE2eTest, TheJournalIsToldEachLinesPriority) {
  TempDir dir;
  const int port = FreeTcpPort();
  ASSERT_GT(port, 0);
  // A refused key value (a warning) beside the usual lines (information).
  ASSERT_TRUE(dir.Write("MOSSGATE.INI", Config(port) + "tcpdrv,999\r\n"));
  ServerProcess server;
  // The capture file is stdout: a JOURNAL_STREAM naming it makes the server take it for the
  // journal; the shell reads its device and inode and becomes the server.
  ASSERT_TRUE(server.Start("/bin/sh", {.args = {"-c",
                                                "s=$(stat -L -c %d:%i /proc/$$/fd/1) && "
                                                "JOURNAL_STREAM=$s exec \"$0\"",
                                                MOSSGATE_BINARY},
                                       .cwd = dir.path()}));
  ASSERT_TRUE(server.WaitForOutput("Configured for port", START_TIMEOUT)) << server.ReadOutput();
  ASSERT_TRUE(server.SendSignal(SIGTERM));
  EXPECT_EQ(server.WaitForExit(EXIT_TIMEOUT), 0);
  const std::string output = server.ReadOutput();
  const std::vector<std::string> lines = Lines(output);
  auto line_with = [&](const std::string& text) {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return line;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(line_with("Ignoring tcpdrv").substr(0, 4), "<4>[") << output;
  EXPECT_EQ(line_with("Loading MOTD.TXT...").substr(0, 4), "<6>[") << output;
  EXPECT_EQ(line_with("Shutting down: SIGTERM").substr(0, 4), "<6>[") << output;
  EXPECT_EQ(line_with("MOSSGATE v1.0"), "MOSSGATE v1.0 alpha [build 83008]")
      << "a line that is not a log line has no priority\n"
      << output;
}

TEST(AdminE2eTest, TheServiceManagerIsToldWhenTheServerIsReadyAndWhenItStops) {
  // Under the unit's Type=exec, systemctl start succeeded even when the start-up failed.
  TempDir dir;
  const int port = FreeTcpPort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(dir.Write("MOSSGATE.INI", Config(port)));
  const std::string path = dir.File("notify");
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
  std::string told;
  auto read_told = [&] {
    char buffer[256];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      told.append(buffer, static_cast<std::size_t>(n)) += '|';
    }
    return told;
  };
  ServerProcess server;
  ASSERT_TRUE(server.Start(MOSSGATE_BINARY, {.cwd = dir.path(), .env = {"NOTIFY_SOCKET=" + path}}));
  ASSERT_TRUE(WaitForCondition([&] { return read_told() == "READY=1|"; }, START_TIMEOUT)) << told;
  EXPECT_NE(server.ReadOutput().find("Configured for port"), std::string::npos)
      << "ready before it was online";
  ASSERT_TRUE(server.SendSignal(SIGTERM));
  EXPECT_EQ(server.WaitForExit(EXIT_TIMEOUT), 0);
  EXPECT_EQ(read_told(), "READY=1|STOPPING=1|");
  close(fd);
}

TEST_F(ReloadE2eTest, AShutdownEndsEachConnectionWithTheClosingLine) {
  // The shutdown closed every connection without a word, dropping queued replies.
  // (What was queued going first is the scenario tests' to show, pass by pass.)
  TcpClient ann;
  ASSERT_TRUE(RegisterClient(ann, port_, "ann"));
  ann.Take();
  ASSERT_TRUE(server_.SendSignal(SIGTERM));
  ASSERT_TRUE(ann.ReadToEnd(seconds(10))) << ann.received();
  const std::string got = ann.received();
  const std::string last = "ERROR :Closing Link: Server shutting down\r\n";
  ASSERT_GE(got.size(), last.size()) << got;
  EXPECT_EQ(got.substr(got.size() - last.size()), last) << got;
  EXPECT_EQ(server_.WaitForExit(EXIT_TIMEOUT), 0);
  EXPECT_NE(server_.ReadOutput().find("] Shutting down: SIGTERM\n"), std::string::npos);
}

}  // namespace
}  // namespace mossgate::e2e
