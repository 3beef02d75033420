// The real server over loopback TCP: the bring-up's console lines, a client registering, the
// 17th client told the server is full and a freed slot reused, the last lines and the replies
// of a closing client, the status page under simultaneous requests, ports no one else can bind
// while the server runs, an IRC port that cannot be opened, and SIGTERM.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "e2e/e2e_util.h"
#include "e2e/tcp_client.h"
#include "support/text.h"

namespace mossgate::e2e {
namespace {

using mossgate::testing::Count;

using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr std::string_view FULL_LINE =
    "ERROR :Closing Link: Server is full (16 clients)\r\n";

// What another process's bind to the port gets: 0, or errno. It sets SO_REUSEADDR, as a
// hijacker would.
int BindElsewhere(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const int result = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  close(fd);
  return result;
}

// One request to the status page, read to its end; the page, or "" when the connection failed
// or did not end cleanly.
std::string FetchPage(int port) {
  TcpClient browser;
  if (!browser.Connect(port) || !browser.Send("GET / HTTP/1.0\r\n\r\n")) return "";
  return browser.ReadToEnd(seconds(10)) ? browser.received() : "";
}

bool IsStatusPage(const std::string& page) {
  return page.starts_with("HTTP/1.1 200 OK\r\nContent-type: text/html\r\n\r\n<html>") &&
         page.find("<b>Handle 16:</b>") != std::string::npos && page.ends_with("</a></i>");
}

// A server in a temporary directory on a free port, stopped with SIGTERM at the end.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    port_ = FreeTcpPort();
    ASSERT_GT(port_, 0);
  }
  void StartServer(const std::string& extra_ini = "") {
    ASSERT_TRUE(dir_.Write(
        "MOSSGATE.INI", "port," + std::to_string(port_) + "\r\ndomain,irc.test\r\n" + extra_ini));
    ASSERT_TRUE(server_.Start(MOSSGATE_BINARY, {.cwd = dir_.path()})) << server_.error();
    ASSERT_TRUE(server_.WaitForOutput("Configured for port", START_TIMEOUT))
        << server_.ReadOutput();
  }
  void StopServer() {
    ASSERT_TRUE(server_.SendSignal(SIGTERM));
    EXPECT_EQ(server_.WaitForExit(seconds(10)), 0) << server_.ReadOutput();
  }
  bool LogHas(const std::string& text) { return server_.WaitForOutput(text, seconds(10)); }

  TempDir dir_;
  ServerProcess server_;
  int port_ = 0;
};

TEST_F(NetworkTest, BringUpLinesThenARealClientRegistersAndLeaves) {
  StartServer();
  const std::string out = server_.ReadOutput();
  const std::vector<std::string> in_order = {
      "Loading MOTD.TXT...\n",
      "\n[",
      "] Initializing TCPDRV...\n",
      "] Resetting all sockets for listening...\n",
      " 1  2  3  4  5  6  7  8  9  10  11  12  13  14  15  16 [",
      "] Reading OPERS.INI...\n\n[",
      "] MOSSGATE is online and waiting for clients. (16 max)\n",
      "] Configured for port ",
  };
  std::size_t at = 0;
  for (const std::string& piece : in_order) {
    const std::size_t found = out.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: '" << piece << "' in\n" << out;
    at = found + piece.size();
  }
  EXPECT_NE(out.find(":" + std::to_string(port_) + "\n", at), std::string::npos);

  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.ReadUntil("log in.\r\n", seconds(10))) << client.received();
  EXPECT_TRUE(client.received().starts_with(
      ":irc.test NOTICE AUTH :*** Welcome to the IRC server at irc.test! You are connected on "
      "handle 1 of 16.\r\n"));
  client.Take();
  ASSERT_TRUE(client.Send("NICK ann\r\nUSER bob 0 * :Ann\r\n"));
  ASSERT_TRUE(client.ReadUntil(":irc.test 376 ann :End of /MOTD command.\r\n", seconds(10)))
      << client.received();
  EXPECT_TRUE(client.received().starts_with(
      ":irc.test 001 ann :Welcome to the IRC server at irc.test ann!bob@127.0.0.1\r\n"));
  EXPECT_TRUE(LogHas("] NEW CONNECT #1 - From 127.0.0.1\n"));
  EXPECT_TRUE(LogHas("] LOGGED IN #1 - ann!bob@127.0.0.1\n"));
  client.Close();
  EXPECT_TRUE(LogHas("] DISCONNECT #1 - ann!bob@127.0.0.1\n"));
  StopServer();
}

// A 17th client used to find the port closed ("connection refused", which reads as a dead
// server) and another user's process could bind it meanwhile. It is told why and closed now.
TEST_F(NetworkTest, SeventeenthClientIsToldTheServerIsFullAndAFreedSlotIsReused) {
  StartServer();
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 1; i <= 16; ++i) {
    clients.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(clients.back()->Connect(port_)) << "client " << i;
    ASSERT_TRUE(clients.back()->ReadUntil("of 16.\r\n", seconds(10))) << "client " << i;
  }
  EXPECT_EQ(BindElsewhere(port_), EADDRINUSE);
  for (int round = 0; round < 3; ++round) {
    TcpClient extra;
    ASSERT_TRUE(extra.Connect(port_)) << "round " << round << ": " << extra.errno_value();
    ASSERT_TRUE(extra.Send("NICK late\r\nUSER l 0 * :Late\r\n"));
    EXPECT_TRUE(extra.ReadToEnd(seconds(10))) << "round " << round << ": a clean end";
    EXPECT_EQ(extra.received(), FULL_LINE) << "round " << round;
    // Free slot 5; the next client takes its handle (one arriving before the slot listens
    // again is told the server is full, and tries again).
    clients[4]->Close();
    ASSERT_TRUE(LogHas("DISCONNECT #5 - !@127.0.0.1\n")) << "round " << round;
    bool greeted = false;
    for (int tries = 0; tries < 50 && !greeted; ++tries) {
      clients[4] = std::make_unique<TcpClient>();
      ASSERT_TRUE(clients[4]->Connect(port_)) << "round " << round;
      greeted = clients[4]->ReadUntil("of 16.\r\n", seconds(2));
      if (!greeted) usleep(20000);
    }
    ASSERT_TRUE(greeted) << "round " << round;
    EXPECT_NE(clients[4]->received().find("on handle 5 of 16."), std::string::npos);
  }
  EXPECT_TRUE(LogHas("] SERVER FULL - Refused 127.0.0.1\n")) << server_.ReadOutput();
  StopServer();
}

// A client whose lines and FIN were both waiting when the loop reached it (a script piping
// into nc) got 0 bytes, not even the greeting, though its commands ran.
TEST_F(NetworkTest, AClientThatHalfClosesAfterItsLinesGetsTheGreetingAndReplies) {
  StartServer();
  struct Case {
    std::string channel;
    std::string last_line;
  };
  const Case cases[] = {{"#x", "QUIT\r\n"}, {"#y", ""}};
  for (const Case& c : cases) {
    TcpClient script;
    ASSERT_TRUE(script.Connect(port_));
    ASSERT_TRUE(script.Send("NICK a\r\nUSER a 0 * :a\r\nJOIN " + c.channel + "\r\nPRIVMSG " +
                            c.channel + " :hi\r\n" + c.last_line));
    script.ShutdownWrite();
    EXPECT_TRUE(script.ReadToEnd(seconds(10))) << c.channel << ": a clean end";
    const std::string& got = script.received();
    EXPECT_TRUE(got.starts_with(
        ":irc.test NOTICE AUTH :*** Welcome to the IRC server at irc.test! You are connected on "
        "handle 1 of 16.\r\n"))
        << got;
    EXPECT_NE(
        got.find("\r\n:irc.test 001 a :Welcome to the IRC server at irc.test a!a@127.0.0.1\r\n"),
        std::string::npos)
        << got;
    const std::string& ch = c.channel;
    EXPECT_TRUE(got.ends_with(":a!a@127.0.0.1 JOIN " + ch + "\r\n:irc.test 353 a = " + ch +
                              " :a\r\n:irc.test 366 a " + ch + " :End of /NAMES list\r\n" +
                              ":irc.test 331 a " + ch + " :No topic is set\r\n:irc.test MODE " +
                              ch + " +o a\r\n"))
        << got;
    // The slot is free again before the next round connects.
    const std::size_t done = static_cast<std::size_t>(&c - cases) + 1;
    ASSERT_TRUE(WaitForCondition(
        [&] { return Count(server_.ReadOutput(), "] DISCONNECT #1 - a!a@127.0.0.1\n") == done; },
        seconds(10)));
  }
  StopServer();
}

// Of 50 simultaneous requests 8 were refused and 7 reset, and four pollers lost 36 of 80: the
// status listener was closed between two pages. Now every request waits its turn and is served.
TEST_F(NetworkTest, StatusPageServesEveryOneOfManySimultaneousRequests) {
  const int web_port = FreeTcpPort();
  ASSERT_GT(web_port, 0);
  ASSERT_NE(web_port, port_);
  StartServer("webport," + std::to_string(web_port) + "\r\n");
  constexpr int kAtOnce = 50;
  std::vector<std::unique_ptr<TcpClient>> browsers;
  for (int i = 0; i < kAtOnce; ++i) {
    browsers.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(browsers.back()->Connect(web_port))
        << "browser " << i << ": " << std::strerror(browsers.back()->errno_value());
    ASSERT_TRUE(browsers.back()->Send("GET / HTTP/1.0\r\n\r\n"));
  }
  for (int i = 0; i < kAtOnce; ++i) {
    EXPECT_TRUE(browsers[i]->ReadToEnd(seconds(10))) << "browser " << i << ": a clean end";
    EXPECT_TRUE(IsStatusPage(browsers[i]->received())) << "browser " << i;
  }
  EXPECT_EQ(BindElsewhere(web_port), EADDRINUSE) << "between two pages";

  // Four pollers, each fetching one page after another without retrying.
  constexpr int kPollers = 4;
  constexpr int kFetches = 20;
  std::atomic<int> served{0};
  std::vector<std::thread> pollers;
  for (int p = 0; p < kPollers; ++p) {
    pollers.emplace_back([&] {
      for (int i = 0; i < kFetches; ++i) {
        if (IsStatusPage(FetchPage(web_port))) ++served;
      }
    });
  }
  for (std::thread& t : pollers) t.join();
  EXPECT_EQ(served.load(), kPollers * kFetches);
  StopServer();
}

TEST_F(NetworkTest, LastLinesOfAClosingClientAreHandled) {
  StartServer();
  TcpClient ann;
  ASSERT_TRUE(RegisterClient(ann, port_, "ann"));
  ASSERT_TRUE(ann.Send("JOIN #x\r\n"));
  ASSERT_TRUE(ann.ReadUntil("MODE #x +o ann\r\n", seconds(10)));
  ann.Take();
  // bob registers, joins and leaves in one burst, then closes at once.
  TcpClient bob;
  ASSERT_TRUE(bob.Connect(port_));
  ASSERT_TRUE(bob.Send("NICK bob\r\nUSER b 0 * :B\r\nJOIN #x\r\n"));
  bob.ShutdownWrite();
  ASSERT_TRUE(ann.ReadUntil(":bob!b@127.0.0.1 QUIT :Connection reset by peer.\r\n", seconds(10)))
      << ann.received();
  EXPECT_TRUE(ann.received().starts_with(":bob!b@127.0.0.1 JOIN #x\r\n")) << ann.received();
  StopServer();
}

TEST_F(NetworkTest, ClientResetMidLineAndMidOutputLeavesOthersServed) {
  StartServer();
  TcpClient ann;
  ASSERT_TRUE(RegisterClient(ann, port_, "ann"));
  TcpClient half;
  ASSERT_TRUE(half.Connect(port_));
  ASSERT_TRUE(half.Send("NICK half\r\nUSER h 0 * :H\r\nJOIN #x"));
  half.Reset();
  TcpClient busy;
  ASSERT_TRUE(busy.Connect(port_));
  ASSERT_TRUE(busy.Send("NICK busy\r\nUSER b 0 * :B\r\n"));
  busy.Reset();  // while the server has its greeting and welcome to send
  // Both leave (in slot 2 and 3, or one after the other in slot 2, as the loop's timing has it).
  ASSERT_TRUE(WaitForCondition(
      [&] {
        const std::string out = server_.ReadOutput();
        const std::size_t first = out.find("] DISCONNECT #");
        return first != std::string::npos &&
               out.find("] DISCONNECT #", first + 1) != std::string::npos;
      },
      seconds(10)))
      << server_.ReadOutput();
  ASSERT_TRUE(ann.Send("PING :still here\r\n"));
  EXPECT_TRUE(ann.ReadUntil(":irc.test PONG irc.test :still here\r\n", seconds(10)));
  StopServer();
}

TEST_F(NetworkTest, AnIrcPortInUseEndsTheServerWithOneClearLine) {
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  ASSERT_TRUE(dir_.Write("MOSSGATE.INI", "port," + std::to_string(port_) + "\r\n"));
  ASSERT_TRUE(server_.Start(MOSSGATE_BINARY, {.cwd = dir_.path()})) << server_.error();
  EXPECT_NE(server_.WaitForExit(seconds(10)), 0);
  const std::string out = server_.ReadOutput();
  EXPECT_NE(
      out.find("] Cannot listen on port " + std::to_string(port_) + ": Address already in use\n"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("DISCONNECT"), std::string::npos);
  EXPECT_EQ(out.find("is online"), std::string::npos);
  close(blocker);
}

TEST_F(NetworkTest, ARestartBindsThePortsAtOnceWhileClientsWereConnected) {
  StartServer();
  TcpClient ann;
  ASSERT_TRUE(RegisterClient(ann, port_, "ann"));
  StopServer();
  EXPECT_TRUE(ann.ReadToEnd(seconds(10))) << "the shutdown closes the client's connection";
  ServerProcess again;
  ASSERT_TRUE(again.Start(MOSSGATE_BINARY, {.cwd = dir_.path()})) << again.error();
  ASSERT_TRUE(again.WaitForOutput("is online", START_TIMEOUT)) << again.ReadOutput();
  TcpClient bob;
  EXPECT_TRUE(RegisterClient(bob, port_, "bob"));
  ASSERT_TRUE(again.SendSignal(SIGTERM));
  EXPECT_EQ(again.WaitForExit(seconds(10)), 0);
}

}  // namespace
}  // namespace mossgate::e2e
