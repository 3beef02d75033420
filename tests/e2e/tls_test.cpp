// The TLS port of the real server: `openssl s_client` registers, joins and talks with a plain
// client, is marked on the status page and keeps its real address as host; clients that stall
// their handshake (silent, or half a ClientHello) or speak plain text to the TLS port never
// hold a plain client's PONG and are closed with a log line; a 17th client over TLS is told the
// server is full inside its session; unusable certificate and key files end the start-up with
// one line and exit 1. Certificates are made by the test with `openssl req`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <vector>

#include "e2e/e2e_util.h"
#include "e2e/tcp_client.h"

namespace mossgate::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs `args` in `cwd` with no input and its output dropped; its exit code, or -1 when it could
// not run or did not end within `timeout` (it is then killed, by its PID, and reaped).
int RunProgram(const std::vector<std::string>& args, const std::string& cwd, milliseconds timeout) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  const bool ended =
      WaitForCondition([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A self-signed certificate and its key, made as an operator would.
bool MakeCertificate(const TempDir& dir, const std::string& cert, const std::string& key,
                     const std::string& name = "127.0.0.1") {
  return RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                     "-days", "2", "-subj", "/CN=" + name},
                    dir.path(), seconds(30)) == 0;
}

// What `openssl s_client` reports of a handshake with the TLS port (the certificate's subject
// among it), for a client that leaves at once.
std::string Handshake(const TempDir& dir, int port) {
  const std::string command = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                              " </dev/null >handshake.txt 2>&1";
  if (RunProgram({"sh", "-c", command}, dir.path(), seconds(30)) < 0) return "";
  return dir.Read("handshake.txt");
}

// `openssl s_client` as a TLS IRC client: lines go to its input, what the server sends comes
// out of its output. Stopped by its PID at the end.
class SClient {
 public:
  ~SClient() { Stop(); }

  bool Start(int port) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0) return false;
    if (pipe(from_child) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      const int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0) dup2(null_fd, 2);  // the verification chatter
      close(to_child[1]);
      close(from_child[0]);
      const std::string target = "127.0.0.1:" + std::to_string(port);
      // -quiet: only the session's bytes on the output, and the end of input does not close.
      execlp("openssl", "openssl", "s_client", "-connect", target.c_str(), "-quiet", "-crlf",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL, 0) | O_NONBLOCK);
    return true;
  }

  // `line` without its line end: -crlf turns the LF into CR LF.
  bool SendLine(const std::string& line) {
    const std::string bytes = line + "\n";
    return write(in_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  bool ReadUntil(const std::string& needle, milliseconds timeout) {
    return WaitForCondition(
        [&] {
          char buffer[4096];
          for (;;) {
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) break;
            received_.append(buffer, static_cast<std::size_t>(n));
          }
          return received_.find(needle) != std::string::npos;
        },
        timeout);
  }
  const std::string& received() const { return received_; }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string received_;
};

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FindOnPath("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(MakeCertificate(dir_, "cert.pem", "key.pem"));
    port_ = FreeTcpPort();
    tls_port_ = FreeTcpPort();
    web_port_ = FreeTcpPort();
    ASSERT_GT(port_, 0);
    ASSERT_GT(tls_port_, 0);
    ASSERT_NE(port_, tls_port_);
  }
  void StartServer() {
    ASSERT_TRUE(dir_.Write("MOSSGATE.INI", "port," + std::to_string(port_) +
                                               "\r\ndomain,irc.test\r\ntlsport," +
                                               std::to_string(tls_port_) +
                                               "\r\ntlscert, cert.pem\r\ntlskey,key.pem\r\n"
                                               "webport," +
                                               std::to_string(web_port_) + "\r\n"));
    ASSERT_TRUE(server_.Start(MOSSGATE_BINARY, {.cwd = dir_.path()})) << server_.error();
    ASSERT_TRUE(server_.WaitForOutput("Configured for port", START_TIMEOUT))
        << server_.ReadOutput();
  }
  void TearDown() override {
    if (!server_.Running()) return;
    ASSERT_TRUE(server_.SendSignal(SIGTERM));
    EXPECT_EQ(server_.WaitForExit(seconds(10)), 0) << server_.ReadOutput();
  }
  bool LogHas(const std::string& text, milliseconds timeout = seconds(10)) {
    return server_.WaitForOutput(text, timeout);
  }
  std::string FetchPage() {
    TcpClient browser;
    if (!browser.Connect(web_port_) || !browser.Send("GET / HTTP/1.0\r\n\r\n")) return "";
    return browser.ReadToEnd(seconds(10)) ? browser.received() : "";
  }
  // Registers `nick` over TLS, reading to the end of the MOTD.
  bool RegisterTls(SClient& client, const std::string& nick) {
    return client.Start(tls_port_) && client.SendLine("NICK " + nick) &&
           client.SendLine("USER u" + nick + " 0 * :Real " + nick) &&
           client.ReadUntil(" :End of /MOTD command.\r\n", seconds(10));
  }

  TempDir dir_;
  ServerProcess server_;
  int port_ = 0;
  int tls_port_ = 0;
  int web_port_ = 0;
};

TEST_F(TlsTest, SClientRegistersJoinsAndTalksWithAPlainClient) {
  StartServer();
  EXPECT_TRUE(LogHas("] TLS on port " + std::to_string(tls_port_) + "\n"));
  SClient ann;
  ASSERT_TRUE(RegisterTls(ann, "ann")) << ann.received();
  // The greeting is the session's first bytes: nothing left before the handshake was done.
  EXPECT_TRUE(ann.received().starts_with(
      ":irc.test NOTICE AUTH :*** Welcome to the IRC server at irc.test! You are connected on "
      "handle 1 of 16.\r\n"))
      << ann.received();
  EXPECT_NE(ann.received().find("ann!uann@127.0.0.1\r\n"), std::string::npos) << ann.received();
  EXPECT_TRUE(LogHas("] LOGGED IN #1 - ann!uann@127.0.0.1\n"));

  TcpClient bob;
  ASSERT_TRUE(RegisterClient(bob, port_, "bob"));
  ASSERT_TRUE(ann.SendLine("JOIN #t"));
  ASSERT_TRUE(ann.ReadUntil(":ann!uann@127.0.0.1 JOIN #t\r\n", seconds(10))) << ann.received();
  ASSERT_TRUE(bob.Send("JOIN #t\r\n"));
  ASSERT_TRUE(ann.ReadUntil(":bob!ubob@127.0.0.1 JOIN #t\r\n", seconds(10))) << ann.received();
  ASSERT_TRUE(bob.Send("PRIVMSG #t :in clear\r\n"));
  EXPECT_TRUE(ann.ReadUntil(":bob!ubob@127.0.0.1 PRIVMSG #t :in clear\r\n", seconds(10)))
      << ann.received();
  ASSERT_TRUE(ann.SendLine("PRIVMSG #t :over tls"));
  EXPECT_TRUE(bob.ReadUntil(":ann!uann@127.0.0.1 PRIVMSG #t :over tls\r\n", seconds(10)))
      << bob.received();

  const std::string page = FetchPage();
  EXPECT_NE(page.find("<b>Handle 1:</b> ann!uann@127.0.0.1 [TLS]<br>"), std::string::npos) << page;
  EXPECT_NE(page.find("<b>Handle 2:</b> bob!ubob@127.0.0.1<br>"), std::string::npos) << page;

  ASSERT_TRUE(ann.SendLine("QUIT :done"));
  EXPECT_TRUE(bob.ReadUntil(":ann!uann@127.0.0.1 QUIT ", seconds(10))) << bob.received();
  EXPECT_TRUE(LogHas("] DISCONNECT #1 - ann!uann@127.0.0.1\n"));
}

TEST_F(TlsTest, StalledHandshakesDoNotHoldAPlainClientAndAreClosedInTime) {
  StartServer();
  TcpClient silent;
  ASSERT_TRUE(silent.Connect(tls_port_));
  TcpClient half;
  ASSERT_TRUE(half.Connect(tls_port_));
  // A handshake record that announces 512 bytes, of which only the first few come.
  ASSERT_TRUE(half.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) +
                        std::string(20, '\x42')));

  TcpClient plain;
  ASSERT_TRUE(RegisterClient(plain, port_, "plain"));
  ASSERT_TRUE(plain.Send("PING :still here\r\n"));
  EXPECT_TRUE(plain.ReadUntil("PONG", seconds(10))) << plain.received();
  // The stalled ones take no slot: a TLS client is served beside them, on the next handle.
  SClient ann;
  ASSERT_TRUE(RegisterTls(ann, "ann")) << ann.received();
  EXPECT_NE(ann.received().find("connected on handle 2 of 16."), std::string::npos);

  // Both are closed once their handshake time is up, each with its line.
  EXPECT_TRUE(silent.ReadToEnd(seconds(30)));
  EXPECT_TRUE(half.ReadToEnd(seconds(30)));
  EXPECT_TRUE(LogHas("] TLS HANDSHAKE TIMEOUT - 127.0.0.1\n"));
}

TEST_F(TlsTest, PlainTextOnTheTlsPortFailsItsHandshake) {
  StartServer();
  TcpClient wrong;
  ASSERT_TRUE(wrong.Connect(tls_port_));
  ASSERT_TRUE(wrong.Send("NICK eve\r\nUSER eve 0 * :Eve\r\n"));
  // The connection ends (the library's alert, then a close that may find the rest unread).
  wrong.ReadToEnd(seconds(10));
  EXPECT_TRUE(wrong.peer_closed() || wrong.peer_reset());
  EXPECT_EQ(wrong.received().find("NOTICE"), std::string::npos) << wrong.received();
  EXPECT_TRUE(LogHas("] TLS HANDSHAKE FAILED - 127.0.0.1: "));
  TcpClient plain;
  EXPECT_TRUE(RegisterClient(plain, port_, "plain"));
}

TEST_F(TlsTest, SeventeenthClientOverTlsIsToldTheServerIsFull) {
  StartServer();
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 1; i <= 16; ++i) {
    clients.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(RegisterClient(*clients.back(), port_, "c" + std::to_string(i)));
  }
  SClient late;
  ASSERT_TRUE(late.Start(tls_port_));
  EXPECT_TRUE(late.ReadUntil("ERROR :Closing Link: Server is full (16 clients)\r\n", seconds(10)))
      << late.received();
  EXPECT_TRUE(LogHas("] SERVER FULL - Refused 127.0.0.1\n"));
}

TEST_F(TlsTest, SighupGivesNewHandshakesTheNewCertificateAndLiveSessionsGoOn) {
  // A renewed certificate needed a restart, which dropped every client.
  StartServer();
  SClient ann;
  ASSERT_TRUE(RegisterTls(ann, "ann")) << ann.received();
  EXPECT_EQ(Handshake(dir_, tls_port_).find("renewed.test"), std::string::npos);
  ASSERT_TRUE(MakeCertificate(dir_, "cert.pem", "key.pem", "renewed.test"));
  ASSERT_TRUE(server_.SendSignal(SIGHUP));
  ASSERT_TRUE(LogHas("] Reloaded TLS certificate cert.pem and key key.pem\n"));
  EXPECT_NE(Handshake(dir_, tls_port_).find("renewed.test"), std::string::npos);
  ASSERT_TRUE(ann.SendLine("PING :still here"));
  EXPECT_TRUE(ann.ReadUntil("PONG", seconds(10))) << ann.received();

  // A broken certificate keeps the pair in use.
  ASSERT_TRUE(dir_.Write("cert.pem", "not a certificate\n"));
  ASSERT_TRUE(server_.SendSignal(SIGHUP));
  ASSERT_TRUE(LogHas(
      "] Reload kept the old TLS certificate and key: Cannot use TLS certificate cert.pem: no "
      "PEM certificate in it\n"));
  EXPECT_NE(Handshake(dir_, tls_port_).find("renewed.test"), std::string::npos);
}

// Each unusable TLS set-up and the one line it ends the start-up with.
TEST(TlsStartupTest, UnusableFilesEndTheStartUpWithOneLine) {
  if (FindOnPath("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_TRUE(MakeCertificate(dir, "cert.pem", "key.pem"));
  ASSERT_TRUE(MakeCertificate(dir, "other.pem", "otherkey.pem"));
  ASSERT_TRUE(dir.Write("junk.pem", "not a certificate\n"));
  const int port = FreeTcpPort();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  int tls_port = FreeTcpPort();
  for (int tries = 0; tls_port == port && tries < 10; ++tries) tls_port = FreeTcpPort();
  ASSERT_NE(tls_port, port);
  const std::string t = std::to_string(tls_port);
  struct Case {
    std::string ini;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"tlsport," + t + "\r\ntlscert,none.pem\r\ntlskey,key.pem\r\n",
       "] Cannot read TLS certificate none.pem: No such file or directory\n"},
      {"tlsport," + t + "\r\ntlscert,cert.pem\r\ntlskey,none.pem\r\n",
       "] Cannot read TLS key none.pem: No such file or directory\n"},
      {"tlsport," + t + "\r\ntlscert,junk.pem\r\ntlskey,key.pem\r\n",
       "] Cannot use TLS certificate junk.pem: no PEM certificate in it\n"},
      {"tlsport," + t + "\r\ntlscert,cert.pem\r\ntlskey,junk.pem\r\n",
       "] Cannot use TLS key junk.pem: no unencrypted PEM private key in it\n"},
      {"tlsport," + t + "\r\ntlscert,cert.pem\r\ntlskey,otherkey.pem\r\n",
       "] TLS key otherkey.pem does not match certificate cert.pem\n"},
      {"tlsport," + t + "\r\ntlscert,.\r\ntlskey,key.pem\r\n",
       "] Cannot read TLS certificate .: not a regular file (a directory)\n"},
      {"tlsport," + t + "\r\ntlskey,key.pem\r\n",
       "] Cannot serve TLS on port " + t +
           ": tlscert and tlskey must name the certificate and key files\n"},
      {"tlsport," + p + "\r\ntlscert,cert.pem\r\ntlskey,key.pem\r\n",
       "] Cannot use MOSSGATE.INI: tlsport " + p + " is also port; TLS needs a port of its own.\n"},
      {"webport," + t + "\r\ntlsport," + t + "\r\ntlscert,cert.pem\r\ntlskey,key.pem\r\n",
       "] Cannot use MOSSGATE.INI: tlsport " + t +
           " is also webport; TLS needs a port of its own.\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(dir.Write("MOSSGATE.INI", "port," + p + "\r\n" + c.ini));
    ServerProcess server;
    ASSERT_TRUE(server.Start(MOSSGATE_BINARY, {.cwd = dir.path()})) << server.error();
    EXPECT_EQ(server.WaitForExit(seconds(10)), 1) << c.ini << server.ReadOutput();
    const std::string out = server.ReadOutput();
    EXPECT_NE(out.find(c.line), std::string::npos) << c.ini << "\n" << out;
    EXPECT_EQ(out.find("is online"), std::string::npos) << c.ini << "\n" << out;
  }
}

}  // namespace
}  // namespace mossgate::e2e
