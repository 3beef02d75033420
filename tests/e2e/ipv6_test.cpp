// Where the real server listens: by default every interface, IPv4 and IPv6, an IPv6 client shown
// by its address text (::1 as 0::1) in replies, the log and the status page, and banned by that
// host; `address` and `webaddress` binding only where they say; a key that names no address
// ending the start-up with one line.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "e2e/e2e_util.h"
#include "e2e/tcp_client.h"

namespace mossgate::e2e {
namespace {

using std::chrono::seconds;

// True when this machine has the IPv6 loopback address (containers may not).
bool HasIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  // A system without IPv6 support already fails here; one that has it but no ::1 fails at the
  // bind.
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // The zeroed sin6_port lets the system choose a port, so one already in use cannot make the
  // address look absent.
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// SetUp only picks the ports; each test writes its own settings and starts the server itself.
// There is no TearDown, so a test that expects a clean exit calls StopServer last, and otherwise
// the ServerProcess destructor ends the process.
class Ipv6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HasIpv6Loopback()) GTEST_SKIP() << "no ::1 on this machine";
    port_ = FreeTcpPort();
    web_port_ = FreeTcpPort();
    ASSERT_GT(port_, 0);
    ASSERT_GT(web_port_, 0);
    // Nothing holds the first port while the second is looked for, so both calls could return the
    // same one.
    ASSERT_NE(port_, web_port_);
  }
  void StartServer(const std::string& extra_ini) {
    // extra_ini goes after the common keys, so each line in it needs its own CR LF.
    ASSERT_TRUE(dir_.Write("MOSSGATE.INI", "port," + std::to_string(port_) + "\r\nwebport," +
                                               std::to_string(web_port_) +
                                               "\r\ndomain,irc.test\r\n" + extra_ini));
    ASSERT_TRUE(server_.Start(MOSSGATE_BINARY, {.cwd = dir_.path()})) << server_.error();
    ASSERT_TRUE(server_.WaitForOutput("Configured for port", START_TIMEOUT))
        << server_.ReadOutput();
  }
  void StopServer() {
    ASSERT_TRUE(server_.SendSignal(SIGTERM));
    EXPECT_EQ(server_.WaitForExit(seconds(10)), 0) << server_.ReadOutput();
  }
  // The status page fetched over `host`, "" when the connection failed.
  std::string FetchPage(const char* host) {
    TcpClient browser;
    if (!browser.Connect(web_port_, host) || !browser.Send("GET / HTTP/1.0\r\n\r\n")) return "";
    // The page counts as complete only when the server closes the connection; if that does not
    // happen within ten seconds the result is "" too.
    return browser.ReadToEnd(seconds(10)) ? browser.received() : "";
  }

  TempDir dir_;
  ServerProcess server_;
  int port_ = 0;
  int web_port_ = 0;
};

// In an IRC line a parameter starting with a colon is read as the last one, so a bare ::1 could
// not stand in the middle of the 311 reply or the ban mask. The leading 0 avoids that.
TEST_F(Ipv6Test, ClientOnIpv6LoopbackIsShownAs0ColonColon1AndCanBeBanned) {
  StartServer("");
  TcpClient ann;
  TcpClient bob;
  ASSERT_TRUE(RegisterClient(ann, port_, "ann"));
  ASSERT_TRUE(RegisterClient(bob, port_, "bob", "::1"));
  EXPECT_TRUE(server_.WaitForOutput("] NEW CONNECT #2 - From 0::1\n", seconds(10)))
      << server_.ReadOutput();

  ASSERT_TRUE(ann.Send("WHOIS bob\r\n"));
  ASSERT_TRUE(ann.ReadUntil(" 311 ", seconds(10)));
  ASSERT_TRUE(ann.ReadUntil("\r\n", seconds(10)));
  // Only the start is compared, as further WHOIS lines may already have arrived behind the 311.
  EXPECT_TRUE(ann.Take().starts_with(":irc.test 311 ann bob ubob 0::1 * :Real bob\r\n"));
  EXPECT_NE(FetchPage("127.0.0.1").find("0::1"), std::string::npos);

  ASSERT_TRUE(ann.Send("JOIN #room\r\nMODE #room +b *!*@0::1\r\n"));
  // The ban must be in force before bob tries to join, so its echo is awaited first.
  ASSERT_TRUE(ann.ReadUntil(" MODE #room +b *!*@0::1\r\n", seconds(10))) << ann.received();
  ASSERT_TRUE(bob.Send("JOIN #room\r\n"));
  ASSERT_TRUE(bob.ReadUntil("\r\n", seconds(10)));
  EXPECT_EQ(bob.Take(), ":irc.test 474 bob #room :Cannot join channel (+b) (#room)\r\n");
  StopServer();
}

TEST_F(Ipv6Test, AddressAndWebaddressBindOnlyWhereTheySay) {
  StartServer("address,127.0.0.1\r\nwebaddress, ::1\r\n");
  EXPECT_NE(server_.ReadOutput().find("] Configured for port 127.0.0.1:" + std::to_string(port_)),
            std::string::npos)
      << server_.ReadOutput();
  TcpClient client;
  EXPECT_FALSE(client.Connect(port_, "::1")) << "the IRC port took an IPv6 client";
  // A refusal shows that nothing listens there, unlike a timeout or a missing route.
  EXPECT_EQ(client.errno_value(), ECONNREFUSED);
  ASSERT_TRUE(RegisterClient(client, port_, "ann", "127.0.0.1"));
  EXPECT_EQ(FetchPage("127.0.0.1"), "") << "the status page took an IPv4 client";
  EXPECT_TRUE(FetchPage("::1").starts_with("HTTP/1.1 200 OK\r\n"));
  StopServer();
}

TEST_F(Ipv6Test, AKeyThatNamesNoAddressEndsTheStartUp) {
  // StartServer is not used because it waits for the "Configured for port" line, while this server
  // is expected to end during start-up.
  ASSERT_TRUE(
      dir_.Write("MOSSGATE.INI", "port," + std::to_string(port_) + "\r\nwebaddress,localhost\r\n"));
  ASSERT_TRUE(server_.Start(MOSSGATE_BINARY, {.cwd = dir_.path()})) << server_.error();
  // Status 1 is the server's own; a child that failed before running it would give 126 or 127.
  EXPECT_EQ(server_.WaitForExit(seconds(10)), 1);
  const std::string output = server_.ReadOutput();
  EXPECT_NE(output.find("] Cannot use MOSSGATE.INI: webaddress 'localhost' is not an IPv4 or "
                        "IPv6 address.\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("Initializing TCPDRV"), std::string::npos) << "no port was opened";
  TcpClient client;
  EXPECT_FALSE(client.Connect(port_));
}

}  // namespace
}  // namespace mossgate::e2e
