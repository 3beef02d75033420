// SocketBackend over real loopback sockets: handle reuse, accepting into a listening handle,
// exact bytes both ways under flow control, the peer's close and reset, the cut-off of a
// client that stops reading, a port that stays bound while no handle listens (the backlog, the
// server-full line and its paced log), ports that are not configured or in use, the graceful
// close and its bound, the descriptor limit, the work counter and the wake-up descriptor, and
// sends written from the caller's buffer, in plain and over TLS, IPv4 and IPv6 clients and the
// address a port binds. All traffic stays on 127.0.0.0/8 and ::1 on a port found free at run
// time; every wait is bounded in rounds and in time, and
// no test asserts how long anything took.
#include "driver/socket_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "driver/socket_io.h"
#include "driver/tls.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace mossgate {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

inline constexpr int ROUNDS = 5000;               // rounds of a bounded wait
inline constexpr milliseconds TIME_LIMIT{20000};  // ms, the hard bound of any wait loop

#ifdef MSG_NOSIGNAL
inline constexpr int CLIENT_SEND_FLAGS = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
inline constexpr int CLIENT_SEND_FLAGS = MSG_DONTWAIT;
#endif

// A client socket, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    Reset();
    fd_ = other.fd_;
    other.fd_ = -1;
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port nobody listens on right now (support/free_port.h says why it is not the kernel's
// choice for port 0).
int FreePort() { return testing::FreeTcpPort(); }

// Connects a blocking client to 127.0.0.1:port. `receive_buffer` > 0 shrinks its receive
// buffer first, so that the server's output backs up soon. On failure the fd is -1 and
// `error` (when given) holds errno.
Fd Connect(int port, int receive_buffer = 0, int* error = nullptr) {
  Fd fd(socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0) return fd;
  if (receive_buffer > 0) {
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  const sockaddr_in addr = Loopback(port);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    if (error != nullptr) *error = errno;
    fd.Reset();
  }
  return fd;
}

// Connects a blocking client to `host`:port (an IPv4 or IPv6 literal), its socket bound to
// `source` first when given. On failure the fd is -1 and `error` (when given) holds errno.
Fd ConnectTo(const char* host, int port, const char* source = nullptr, int* error = nullptr) {
  sockaddr_storage to{};
  sockaddr_storage from{};
  socklen_t length = 0;
  auto fill = [&](const char* text, sockaddr_storage& out) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      length = sizeof *v6;
    } else if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      length = sizeof *v4;
    }
  };
  fill(host, to);
  const socklen_t to_length = length;
  Fd fd(socket(to.ss_family, SOCK_STREAM, 0));
  bool ok = fd.get() >= 0;
  if (ok && source != nullptr) {
    fill(source, from);
    reinterpret_cast<sockaddr_in*>(&from)->sin_port = 0;  // any port, the same for both families
    ok = bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), length) == 0;
  }
  ok = ok && connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), to_length) == 0;
  if (!ok) {
    if (error != nullptr) *error = errno;
    fd.Reset();
  }
  return fd;
}

// True when a client socket can be bound to `source` (Linux: all of 127.0.0.0/8 is local).
bool CanBindSource(const char* source) {
  Fd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  return fd.get() >= 0 && inet_pton(AF_INET, source, &addr.sin_addr) == 1 &&
         bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// True when this machine has the IPv6 loopback address (containers may not).
bool HasIpv6Loopback() {
  Fd fd(socket(AF_INET6, SOCK_STREAM, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  return fd.get() >= 0 &&
         bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Every byte value, NUL and bytes >= 0x80 included, in an order that shifts with `seed`, so
// that a lost, doubled or swapped piece shows.
std::string Pattern(std::size_t length, unsigned seed) {
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    out[i] = static_cast<char>((i * 131 + i / 1024 + seed) & 0xff);
  }
  return out;
}

// The first offset where two byte strings differ, for failure messages.
std::size_t FirstDifference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// A self-signed P-256 certificate for 127.0.0.1, valid for an hour, and its key, written as
// cert.pem and key.pem (0600) into `dir`. False when any step fails.
bool WriteSelfSignedCertificate(const testing::TempDir& dir) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (key == nullptr || cert == nullptr) return false;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* common_name = reinterpret_cast<const unsigned char*>("127.0.0.1");
  if (X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common_name, -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return false;
  }
  auto pem = [](auto write) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (bio == nullptr || write(bio.get()) != 1) return std::string();
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  };
  const std::string cert_pem = pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  const std::string key_pem = pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return !cert_pem.empty() && !key_pem.empty() && dir.Write("cert.pem", cert_pem) &&
         dir.Write("key.pem", key_pem, 0600);
}

// What another process's bind to `port` on `address` gets: 0, or errno. SO_REUSEADDR is set, as
// a hijacker would; it must not help while the server holds the port.
int BindElsewhere(int port, in_addr_t address) {
  Fd other(socket(AF_INET, SOCK_STREAM, 0));
  if (other.get() < 0) return errno;
  const int one = 1;
  setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(address);
  return bind(other.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

// Starts a non-blocking connect to 127.0.0.1:port; -1 fd when it failed at once.
Fd StartConnect(int port) {
  Fd fd(socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0) return fd;
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL, 0) | O_NONBLOCK);
  const sockaddr_in addr = Loopback(port);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 &&
      errno != EINPROGRESS) {
    fd.Reset();
  }
  return fd;
}

// True once a connect started by StartConnect has completed without an error.
bool Connected(int fd) {
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// The lines the backend logged, captured by a plain function as the sink requires.
std::vector<std::string> g_log;
void CaptureLog(std::string_view line) { g_log.emplace_back(line); }

inline constexpr std::string_view FULL_LINE =
    "ERROR :Closing Link: Server is full (16 clients)\r\n";

// A listening socket of someone else's on `port` (all interfaces), so our listen there fails.
Fd ListenElsewhere(int port) {
  Fd other(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (other.get() < 0 || bind(other.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(other.get(), 1) != 0) {
    return Fd();
  }
  return other;
}

class SocketBackendTest : public ::testing::Test {
 protected:
  // A failing test must not end the whole run with SIGPIPE (the server ignores it too).
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    g_log.clear();
    backend_.SetLogSink(CaptureLog);
  }

  // The bring-up's rhythm: handles 1..16 listen on the test port, then each takes a client.
  std::vector<Fd> FillSixteen() {
    std::vector<Fd> clients;
    for (int16_t n = 1; n <= 16; ++n) {
      backend_.Close(n);
      EXPECT_EQ(backend_.Listen(port_), n);
    }
    for (int16_t n = 1; n <= 16; ++n) clients.push_back(Accepted(n));
    return clients;
  }

  // Reads what the server sends the client until it ends the stream; `error` is 0 for a clean
  // end, else errno (-1 when the bound ran out first).
  std::string ClientReadToEnd(int fd, int& error) {
    std::string got;
    error = -1;
    bool open = true;
    Until([&] {
      for (int i = 0; i < 16 && open; ++i) open = ClientReadSome(fd, got, error);
      return !open;
    });
    return got;
  }

  // Repeats `step` (which returns true when done) with a short wait between tries, bounded in
  // rounds and time; true when it got done.
  template <class Step>
  bool Until(Step step) {
    const Clock::time_point end = Clock::now() + TIME_LIMIT;
    for (int i = 0; i < ROUNDS && Clock::now() < end; ++i) {
      if (step()) return true;
      backend_.Wait(10, -1);
    }
    return false;
  }

  // Polls the handle's state until it is `want`; returns the last state seen.
  uint8_t WaitForState(int16_t handle, uint8_t want, NetAddress* peer = nullptr) {
    uint8_t state = STATE_CLOSED;
    Until([&] {
      state = backend_.Status(handle, peer);
      return state == want;
    });
    return state;
  }

  // Everything the server receives on `handle` until `length` bytes came, or EOF, or the bound.
  std::string ServerReceive(int16_t handle, std::size_t length) {
    std::string got;
    char buffer[1024];
    Until([&] {
      std::size_t n;
      while ((n = backend_.Receive(handle, buffer, sizeof buffer)) > 0) got.append(buffer, n);
      return got.size() >= length || backend_.Status(handle, nullptr) != STATE_ESTABLISHED;
    });
    return got;
  }

  // Sends in driver chunks of 1024 bytes, one Poll after each, as the driver layer does.
  void ServerSend(int16_t handle, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += 1024) {
      backend_.Send(handle, bytes.data() + at, std::min<std::size_t>(1024, bytes.size() - at));
      backend_.Poll();
    }
  }

  // One non-blocking read by a client into `got`; false once it saw EOF or an error (then
  // `error` holds errno, 0 for EOF).
  static bool ClientReadSome(int fd, std::string& got, int& error) {
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      error = 0;
      return false;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    error = errno;
    return false;
  }

  // Sends 1 KiB chunks to a client that does not read, one Poll after each, until the handle
  // leaves state 4 (at most 64 MiB); returns how many bytes were handed over.
  std::size_t SendUntilCutOff(int16_t handle) {
    const std::string chunk = Pattern(1024, 4);
    std::size_t handed = 0;
    for (int i = 0; i < 64 * 1024 && backend_.Status(handle, nullptr) == STATE_ESTABLISHED; ++i) {
      backend_.Send(handle, chunk.data(), chunk.size());
      backend_.Poll();
      handed += chunk.size();
    }
    return handed;
  }

  // Connects a client to a handle listening on the test port and waits until it is accepted.
  Fd Accepted(int16_t handle, int receive_buffer = 0) {
    Fd client = Connect(port_, receive_buffer);
    EXPECT_GE(client.get(), 0) << std::strerror(errno);
    EXPECT_EQ(WaitForState(handle, STATE_ESTABLISHED), STATE_ESTABLISHED);
    return client;
  }

  // A client accepted on `handle` whose socket a wait has then found quiet: nothing was sent,
  // a receive found nothing, and the wait saw no input. -1 in the Fd when a step failed.
  Fd AcceptedAndQuiet(int16_t handle) {
    Fd client = Accepted(handle);
    if (client.get() < 0) return client;
    char buffer[1024];
    EXPECT_EQ(backend_.Receive(handle, buffer, sizeof buffer), 0u);
    backend_.Wait(0, -1);
    return client;
  }

  // A TLS client of the test's own: non-blocking, OpenSSL, no certificate check.
  struct TlsClient {
    Fd fd;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{nullptr, SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> session{nullptr, SSL_free};
  };

  // TLS on a free port for the handles listening on port_, with a certificate made for the test.
  // 0 when any step fails (the test has failed then).
  int ListenTls() {
    if (!tls_dir_.ok() || !WriteSelfSignedCertificate(tls_dir_)) return 0;
    std::string error;
    std::string warning;
    const std::shared_ptr<TlsContext> context =
        TlsContext::Load(tls_dir_.File("cert.pem"), tls_dir_.File("key.pem"), error, warning);
    EXPECT_NE(context, nullptr) << error;
    if (context == nullptr) return 0;
    const int tls_port = FreePort();
    backend_.ListenTls(port_, tls_port, context);
    EXPECT_EQ(backend_.PortError(tls_port), "");
    return tls_port;
  }

  // A TLS client whose handshake is done and whose session `handle` has taken; its session is
  // null when that failed (the test has failed then). The client's handshake steps here, the
  // server's inside the backend's calls.
  TlsClient TlsAccepted(int16_t handle, int tls_port, int receive_buffer = 0) {
    TlsClient client = TlsStarted(Connect(tls_port, receive_buffer));
    if (client.session != nullptr) FinishTls(client, handle);
    return client;
  }

  // A TLS client over the connected `fd` that has not sent a byte yet; its session is null
  // when that failed (the test has failed then).
  static TlsClient TlsStarted(Fd fd_in) {
    TlsClient client;
    client.fd = std::move(fd_in);
    const int fd = client.fd.get();
    client.context.reset(SSL_CTX_new(TLS_client_method()));
    if (fd < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK) < 0 ||
        client.context == nullptr) {
      ADD_FAILURE() << "cannot set up the TLS client";
      return client;
    }
    client.session.reset(SSL_new(client.context.get()));
    if (client.session == nullptr || SSL_set_fd(client.session.get(), fd) != 1) {
      ADD_FAILURE() << "cannot set up the TLS session";
      client.session.reset();
    }
    return client;
  }

  // Steps a TlsStarted client's handshake until `handle` has taken its session; the session is
  // reset when that failed (the test has failed then).
  void FinishTls(TlsClient& client, int16_t handle) {
    const bool done = Until([&] {
      const int step = SSL_connect(client.session.get());
      backend_.Status(handle, nullptr);
      return step == 1;
    });
    if (!done || WaitForState(handle, STATE_ESTABLISHED) != STATE_ESTABLISHED ||
        !backend_.IsTls(handle)) {
      ADD_FAILURE() << "the TLS connection did not reach the handle";
      client.session.reset();
    }
  }

  // One non-blocking TLS read into `got`; false once the session ended or failed, with `why`
  // the SSL_get_error code (SSL_ERROR_ZERO_RETURN: the server's close_notify came).
  static bool TlsReadSome(const TlsClient& client, std::string& got, int& why) {
    char buffer[4096];
    const int n = SSL_read(client.session.get(), buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    why = SSL_get_error(client.session.get(), n);
    return why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE;
  }

  // What RunBrackets handed over and what the client read.
  struct BracketRun {
    bool done = false;  // the client read everything in time
    bool kept = false;  // the socket took only part of some bracket, so a tail was kept
    std::string expected;
    std::string got;
  };

  // Hands `handle` brackets of every size, as DriverSend does (chunks of 1024 bytes, one Poll
  // after each), with a chunk from another buffer in every fourth bracket and one Send outside a
  // bracket after each, overwriting every buffer right after; until output was kept and 4 MiB
  // more was handed over, whatever the socket buffers of this machine hold. `read_some` appends
  // what the client can read now, false once it cannot read any more. The client reads only once
  // output is kept, and a little at a time. With `whole`, the brackets without a chunk from
  // elsewhere are handed over in one SendChunks, as the driver does.
  BracketRun RunBrackets(int16_t handle, const std::function<bool(std::string&)>& read_some,
                         bool whole = false) {
    const std::size_t sizes[] = {1, 1024, 1500, 70 * 1024, 5000, 600 * 1024};
    BracketRun run;
    std::string text;
    std::string elsewhere;
    unsigned round = 0;
    std::size_t kept_at = 0;
    bool client_open = true;
    auto sending = [&] {
      return run.expected.size() < 64 * 1024 * 1024 &&
             (!run.kept || run.expected.size() < kept_at + (4 << 20));
    };
    run.done = Until([&] {
      // Brackets go out back to back while the socket takes everything, so the one that fills
      // it is cut, wherever its bytes are.
      for (int burst = 0; burst < 64 && sending() && backend_.PendingBytes(handle) == 0; ++burst) {
        text = Pattern(sizes[round % std::size(sizes)], round);
        elsewhere = Pattern(700, round + 7);
        const bool interleave = round % 4 == 3;  // one chunk from another buffer, after the first
        backend_.BeginSend(handle);
        if (whole && !interleave) {
          backend_.SendChunks(handle, text.data(), text.size(), 1024);
          run.expected += text;
        }
        for (std::size_t at = 0; !(whole && !interleave) && at < text.size(); at += 1024) {
          const std::size_t n = std::min<std::size_t>(1024, text.size() - at);
          backend_.Send(handle, text.data() + at, n);
          backend_.Poll();
          run.expected.append(text, at, n);
          if (interleave && at == 0) {
            backend_.Send(handle, elsewhere.data(), elsewhere.size());
            backend_.Poll();
            run.expected += elsewhere;
          }
        }
        backend_.EndSend(handle);
        std::fill(text.begin(), text.end(), '#');
        // Outside a bracket Send copies: its buffer may change as soon as it returns.
        elsewhere = Pattern(300, round + 11);
        backend_.Send(handle, elsewhere.data(), elsewhere.size());
        run.expected += elsewhere;
        std::fill(elsewhere.begin(), elsewhere.end(), '#');
        if (!run.kept && backend_.PendingBytes(handle) > 0) {
          run.kept = true;
          kept_at = run.expected.size();
        }
        ++round;
      }
      for (int i = 0; i < 16 && client_open && (run.kept || !sending()); ++i) {
        client_open = read_some(run.got);
      }
      return !sending() && run.got.size() >= run.expected.size();
    });
    return run;
  }

  // The client of a RunBrackets got every byte once and in order, some bracket was cut (else
  // the run proved nothing about the kept tail), and the connection is still up. `detail` says
  // how the client's reads ended.
  void ExpectEveryByteOnce(const BracketRun& run, int16_t handle, const std::string& detail) {
    EXPECT_TRUE(run.done) << "got " << run.got.size() << " of " << run.expected.size() << ", "
                          << detail;
    EXPECT_TRUE(run.kept) << "every bracket was taken whole: no tail was ever kept";
    EXPECT_TRUE(run.got == run.expected)
        << "first difference at " << FirstDifference(run.got, run.expected);
    EXPECT_EQ(backend_.Status(handle, nullptr), STATE_ESTABLISHED);
  }

  SocketBackend backend_{milliseconds{20}, CLOSE_TIME_LIMIT};
  int port_ = 0;
  testing::TempDir tls_dir_;
};

TEST_F(SocketBackendTest, InitGivesAnAddressOfThisMachine) {
  NetAddress local;
  ASSERT_TRUE(backend_.Init(97, local));
  const NetAddress loopback = Ipv4Bytes{127, 0, 0, 1};
  // The first non-loopback IPv4 address, or the loopback one when there is none.
  EXPECT_FALSE(local.IsIpv6()) << HostText(local);
  EXPECT_TRUE(local == loopback || local.bytes[0] != 127) << HostText(local);
  EXPECT_NE(local, NetAddress(Ipv4Bytes{0, 0, 0, 0}));
}

// The bring-up closes 0 and listens on the web port (0 here: not configured), then closes n
// and listens on the IRC port for n = 1..16, and counts on getting n back each time.
TEST_F(SocketBackendTest, ListenAfterCloseReturnsTheClosedHandle) {
  backend_.Close(0);
  ASSERT_EQ(backend_.Listen(0), 0);
  EXPECT_EQ(backend_.Status(0, nullptr), STATE_CLOSED);
  EXPECT_EQ(backend_.PortError(0), "not configured");
  for (int16_t n = 1; n <= 16; ++n) {
    backend_.Close(n);
    ASSERT_EQ(backend_.Listen(port_), n);
  }
  for (int16_t n = 1; n <= 16; ++n) EXPECT_EQ(backend_.Status(n, nullptr), STATE_LISTENING) << n;
  EXPECT_EQ(backend_.PortError(port_), "");

  // Several departures: the last closed is reused first.
  backend_.Close(9);
  backend_.Close(4);
  EXPECT_EQ(backend_.Listen(port_), 4);
  EXPECT_EQ(backend_.Listen(port_), 9);
  // Closing a free handle is harmless and puts it first.
  backend_.Close(40);
  EXPECT_EQ(backend_.Listen(port_), 40);
  EXPECT_EQ(backend_.Status(41, nullptr), STATE_CLOSED);
}

TEST_F(SocketBackendTest, ListeningHandleAcceptsOneClientWithItsAddress) {
  const int16_t first = backend_.Listen(port_);
  const int16_t second = backend_.Listen(port_);
  NetAddress peer = Ipv4Bytes{9, 9, 9, 9};
  EXPECT_EQ(backend_.Status(first, &peer), STATE_LISTENING);
  EXPECT_EQ(HostText(peer), "9.9.9.9") << "left alone while not established";

  Fd client = Connect(port_);
  ASSERT_GE(client.get(), 0) << std::strerror(errno);
  ASSERT_EQ(WaitForState(first, STATE_ESTABLISHED, &peer), STATE_ESTABLISHED);
  EXPECT_EQ(HostText(peer), "127.0.0.1") << "an IPv4 client on the IPv6 socket keeps its form";
  EXPECT_EQ(backend_.Status(second, nullptr), STATE_LISTENING) << "one client, one handle";
}

// With no address set a port takes clients on every interface, IPv4 and IPv6; an IPv4 client
// keeps its dotted address, an IPv6 one is the host text that never starts with ':'.
TEST_F(SocketBackendTest, EveryInterfaceTakesIpv4AndIpv6ClientsEachInItsOwnForm) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no ::1 on this machine";
  const int16_t handle = backend_.Listen(port_);
  for (const auto& [host, shown] :
       {std::pair{"::1", "0::1"}, std::pair{"127.0.0.1", "127.0.0.1"}}) {
    Fd client = ConnectTo(host, port_);
    ASSERT_GE(client.get(), 0) << host << ": " << std::strerror(errno);
    NetAddress peer;
    ASSERT_EQ(WaitForState(handle, STATE_ESTABLISHED, &peer), STATE_ESTABLISHED) << host;
    EXPECT_EQ(HostText(peer), shown);
    backend_.Close(handle);
    ASSERT_EQ(backend_.Listen(port_), handle);
  }
}

// A port given an address binds there alone: a client of the other family is refused.
TEST_F(SocketBackendTest, ListenAddressBindsThatAddressOnly) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no ::1 on this machine";
  for (const auto& [bound, other] :
       {std::pair{"127.0.0.1", "::1"}, std::pair{"::1", "127.0.0.1"}}) {
    SocketBackend backend{milliseconds{20}, CLOSE_TIME_LIMIT};
    const int port = FreePort();
    ASSERT_NE(port, 0);
    backend.SetListenAddress(port, ParseAddress(bound));
    const int16_t handle = backend.Listen(port);
    ASSERT_EQ(backend.PortError(port), "") << bound;
    int error = 0;
    EXPECT_LT(ConnectTo(other, port, nullptr, &error).get(), 0) << bound << " took " << other;
    EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
    Fd client = ConnectTo(bound, port);
    ASSERT_GE(client.get(), 0) << bound << ": " << std::strerror(errno);
    NetAddress peer;
    for (int i = 0; i < ROUNDS && backend.Status(handle, &peer) != STATE_ESTABLISHED; ++i) {
      backend.Wait(10, -1);
    }
    EXPECT_EQ(AddressText(peer), bound);
  }
}

// Both directions at once, more than 1 MiB towards a client that does not read until the
// server has to keep output, then reads in small pieces: what the socket refused is written
// later, and the client gets every byte once, in order.
TEST_F(SocketBackendTest, BytesArriveExactlyAndInOrderBothWays) {
  const int16_t handle = backend_.Listen(port_);
  Fd client = Accepted(handle, 8192);
  ASSERT_GE(client.get(), 0);

  const std::string up = Pattern(300 * 1024 + 17, 1);
  std::size_t up_sent = 0;
  std::string up_got;
  // Towards the client: 1 KiB pieces, each with its own seed, until the server has had to keep
  // output and then 2 MiB more, whatever the socket buffers of this machine hold.
  std::string down;
  std::size_t kept_at = 0;  // bytes handed when the server first kept some; 0 while it did not
  std::string down_got;
  int client_error = 0;
  bool client_open = true;
  auto sending = [&] {
    return down.size() < 64 * 1024 * 1024 && (kept_at == 0 || down.size() < kept_at + (2 << 20));
  };
  const bool done = Until([&] {
    if (up_sent < up.size()) {
      const std::size_t want = std::min<std::size_t>(4096, up.size() - up_sent);
      const ssize_t n = send(client.get(), up.data() + up_sent, want, CLIENT_SEND_FLAGS);
      if (n > 0) up_sent += static_cast<std::size_t>(n);
    }
    char buffer[1024];
    std::size_t n;
    while ((n = backend_.Receive(handle, buffer, sizeof buffer)) > 0) up_got.append(buffer, n);
    // The test paces itself on the kept output, well below the cut-off.
    for (int i = 0; i < 256 && sending() && backend_.PendingBytes(handle) < 256 * 1024; ++i) {
      const std::string piece = Pattern(1024, static_cast<unsigned>(down.size() / 1024));
      backend_.Send(handle, piece.data(), piece.size());
      backend_.Poll();
      down += piece;
    }
    if (kept_at == 0 && backend_.PendingBytes(handle) > 0) kept_at = down.size();
    // The client reads only once output is kept, then in small pieces.
    for (int i = 0; i < 32 && client_open && (kept_at > 0 || !sending()); ++i) {
      client_open = ClientReadSome(client.get(), down_got, client_error);
    }
    return up_got.size() >= up.size() && !sending() && down_got.size() >= down.size();
  });
  EXPECT_TRUE(done) << "up " << up_got.size() << "/" << up.size() << ", down " << down_got.size()
                    << "/" << down.size() << ", client error " << std::strerror(client_error);
  EXPECT_GT(kept_at, 0u) << "the socket took everything at once: nothing was kept";
  EXPECT_TRUE(up_got == up) << "first difference at " << FirstDifference(up_got, up);
  EXPECT_TRUE(down_got == down) << "first difference at " << FirstDifference(down_got, down);
  EXPECT_EQ(backend_.Status(handle, nullptr), STATE_ESTABLISHED);
  EXPECT_EQ(backend_.PendingBytes(handle), 0u);
}

// The driver's bracket lets the backend write a DriverSend from the caller's buffer. Every byte
// must still arrive once and in order: when the socket takes only part of a bracket (the rest is
// kept), when earlier bytes still wait, past the batch size, and when a chunk does not follow
// the last one in memory. Nothing of the caller's buffer may be read after EndSend, nor after
// a Send outside a bracket: it is overwritten at once here.
TEST_F(SocketBackendTest, BracketedSendsArriveExactlyWhateverTheSocketTakes) {
  const int16_t handle = backend_.Listen(port_);
  Fd client = Accepted(handle, 4096);
  ASSERT_GE(client.get(), 0);
  int client_error = 0;
  const BracketRun run = RunBrackets(
      handle, [&](std::string& got) { return ClientReadSome(client.get(), got, client_error); });
  ExpectEveryByteOnce(run, handle, std::string("client error ") + std::strerror(client_error));
}

// The same with each bracket handed over in one call, which the backend takes in steps of its
// batch instead of chunk by chunk: past the batch size, cut by a full socket, behind kept bytes.
TEST_F(SocketBackendTest, BracketsHandedOverWholeArriveExactlyWhateverTheSocketTakes) {
  const int16_t handle = backend_.Listen(port_);
  Fd client = Accepted(handle, 4096);
  ASSERT_GE(client.get(), 0);
  int client_error = 0;
  const BracketRun run = RunBrackets(
      handle, [&](std::string& got) { return ClientReadSome(client.get(), got, client_error); },
      true);
  ExpectEveryByteOnce(run, handle, std::string("client error ") + std::strerror(client_error));
}

// The same over TLS, where a write stops inside a record the socket cannot take: the rest, from
// that record on, is kept in the backend's own copy and given to the session again from there,
// a moved buffer with the same bytes.
TEST_F(SocketBackendTest, BracketedSendsOverTlsArriveExactlyToASlowReader) {
  const int tls_port = ListenTls();
  ASSERT_NE(tls_port, 0);
  const int16_t handle = backend_.Listen(port_);
  const TlsClient client = TlsAccepted(handle, tls_port, 4096);
  ASSERT_NE(client.session, nullptr);
  int why = 0;
  const BracketRun run =
      RunBrackets(handle, [&](std::string& got) { return TlsReadSome(client, got, why); });
  ExpectEveryByteOnce(run, handle, "SSL error " + std::to_string(why));
}

// A TLS connection the server closes gets all that was kept for it, then close_notify, then the
// FIN: the client can tell the end of the stream from a cut.
TEST_F(SocketBackendTest, TlsCloseDeliversPendingOutputThenCloseNotify) {
  const int tls_port = ListenTls();
  ASSERT_NE(tls_port, 0);
  const int16_t handle = backend_.Listen(port_);
  TlsClient client = TlsAccepted(handle, tls_port, 4096);
  ASSERT_NE(client.session, nullptr);
  // More than the socket takes at once, so the close starts with output kept.
  const std::string bytes = Pattern(3 << 20, 9);
  ServerSend(handle, bytes);
  EXPECT_GT(backend_.PendingBytes(handle), 0u);
  backend_.Close(handle);
  std::string got;
  int why = 0;
  bool open = true;
  Until([&] {
    for (int i = 0; i < 64 && open; ++i) open = TlsReadSome(client, got, why);
    return !open;
  });
  EXPECT_FALSE(open);
  EXPECT_EQ(why, SSL_ERROR_ZERO_RETURN) << "the session ended without close_notify";
  EXPECT_TRUE(got == bytes) << "got " << got.size() << " of " << bytes.size()
                            << ", first difference at " << FirstDifference(got, bytes);
  // Once the client has closed too, the server's side is gone as well.
  client.fd.Reset();
  EXPECT_TRUE(Until([&] { return backend_.ClosingCount() == 0; }));
}

// Over TLS too, a client that stops reading is cut off once more than the bound is kept for it.
TEST_F(SocketBackendTest, TlsClientThatNeverReadsIsCutOffPastTheBound) {
  const int tls_port = ListenTls();
  ASSERT_NE(tls_port, 0);
  const int16_t handle = backend_.Listen(port_);
  const TlsClient client = TlsAccepted(handle, tls_port, 4096);
  ASSERT_NE(client.session, nullptr);
  EXPECT_GT(SendUntilCutOff(handle), PENDING_OUTPUT_MAX);
  EXPECT_EQ(backend_.Status(handle, nullptr), STATE_RESET);
  EXPECT_EQ(backend_.PendingBytes(handle), 0u);
}

// Connections that never finish their handshake take no handle and are bounded in number: past
// TLS_HANDSHAKE_MAX the oldest of the source holding the most is closed (not the oldest of
// all), and that is logged. Each comes from an address of its own but four from one, so no
// source reaches its own bound.
TEST_F(SocketBackendTest, TlsHandshakesAreBoundedTheBusiestSourceLosesItsOldest) {
  if (!CanBindSource("127.0.1.1")) GTEST_SKIP() << "only 127.0.0.1 is local on this machine";
  const int tls_port = ListenTls();
  ASSERT_NE(tls_port, 0);
  std::vector<std::string> sources = {"127.0.1.1"};              // the oldest of all, alone
  while (sources.size() < 5) sources.emplace_back("127.0.1.2");  // the busiest
  for (int i = 1; sources.size() < TLS_HANDSHAKE_MAX + 1; ++i) {
    sources.push_back("127.0.2." + std::to_string(i));
  }
  std::vector<Fd> silent;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    silent.push_back(ConnectTo("127.0.0.1", tls_port, sources[i].c_str()));
    ASSERT_GE(silent.back().get(), 0) << sources[i] << ": " << std::strerror(errno);
    // Each is accepted before the next comes, so they are in arrival order.
    ASSERT_TRUE(Until([&] {
      return backend_.HandshakeCount() == std::min(i + 1, TLS_HANDSHAKE_MAX);
    })) << i
        << ": " << backend_.HandshakeCount();
  }
  EXPECT_EQ(backend_.HandshakeCount(), TLS_HANDSHAKE_MAX);
  std::string got;
  int error = 0;
  bool open = true;
  Until([&] {
    open = ClientReadSome(silent[1].get(), got, error);
    return !open;
  });
  EXPECT_FALSE(open) << "the busiest source's oldest is still open";
  EXPECT_TRUE(got.empty());
  for (std::size_t i = 0; i < silent.size(); ++i) {
    if (i == 1) continue;
    EXPECT_TRUE(ClientReadSome(silent[i].get(), got, error)) << i << " was closed too";
  }
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log.front(),
            "TLS HANDSHAKE LIMIT - 64 at once; closed the oldest, from 127.0.1.2, which held 4");
}

// A flood of silent connections from one address costs that address its own handshakes: a
// client from another that began before the flood (the oldest of all) still gets in, and the
// source's bound is logged once.
TEST_F(SocketBackendTest, SilentFloodFromOneAddressDoesNotStopAnotherAddressHandshake) {
  if (!CanBindSource("127.0.0.2")) GTEST_SKIP() << "only 127.0.0.1 is local on this machine";
  const int tls_port = ListenTls();
  ASSERT_NE(tls_port, 0);
  const int16_t handle = backend_.Listen(port_);
  TlsClient client = TlsStarted(ConnectTo("127.0.0.1", tls_port));
  ASSERT_NE(client.session, nullptr);
  ASSERT_TRUE(Until([&] { return backend_.HandshakeCount() == 1; }));
  std::vector<Fd> flood;
  for (std::size_t i = 0; i < 2 * TLS_HANDSHAKE_MAX; ++i) {
    flood.push_back(ConnectTo("127.0.0.1", tls_port, "127.0.0.2"));
    ASSERT_GE(flood.back().get(), 0) << i << ": " << std::strerror(errno);
    backend_.Wait(0, -1);  // accepts what waits, as the loop would between two arrivals
  }
  Until([&] { return backend_.HandshakeCount() == TLS_HANDSHAKE_SOURCE_MAX + 1; });
  EXPECT_EQ(backend_.HandshakeCount(), TLS_HANDSHAKE_SOURCE_MAX + 1);
  FinishTls(client, handle);
  EXPECT_NE(client.session, nullptr);
  ASSERT_FALSE(g_log.empty());
  EXPECT_EQ(g_log.front(),
            "TLS SOURCE LIMIT - 8 handshakes at once from 127.0.0.2; closed its oldest");
  EXPECT_EQ(g_log.size(), 1u) << "later trips are counted for one line later";
}

// A client's QUIT is its last line before it closes: every byte must be read before the handle
// reports 7.
TEST_F(SocketBackendTest, PeerCloseIsReportedOnlyAfterEveryByteWasRead) {
  const int16_t handle = backend_.Listen(port_);
  Fd client = Accepted(handle);
  ASSERT_GE(client.get(), 0);
  const std::string last = Pattern(2500, 3) + "QUIT :bye\r\n";
  ASSERT_EQ(send(client.get(), last.data(), last.size(), 0), static_cast<ssize_t>(last.size()));
  client.Reset();

  // The FIN is already here, but the bytes are unread; one piece handed out leaves the rest of
  // the block unread too.
  EXPECT_EQ(backend_.Status(handle, nullptr), STATE_ESTABLISHED);
  std::string got(1024, '\0');
  ASSERT_TRUE(Until([&] { return backend_.Receive(handle, got.data(), got.size()) == 1024u; }));
  EXPECT_EQ(backend_.Status(handle, nullptr), STATE_ESTABLISHED);
  got += ServerReceive(handle, last.size() - 1024);
  EXPECT_TRUE(got == last);
  EXPECT_EQ(WaitForState(handle, STATE_PEER_CLOSED), STATE_PEER_CLOSED);
  char buffer[16];
  EXPECT_EQ(backend_.Receive(handle, buffer, sizeof buffer), 0u);
}

// A receive hands out a view of the connection's own block: it stays as it was handed out while
// the other connection is read (which, with one block shared by all, would overwrite it) and
// while its own handle is asked for its state and sent to, and a TLS connection yields exactly
// the bytes a plain one does, in the same pieces of at most 1024. The 5 KiB are more than a
// connection's first block: the read that fills it and the larger block after it are crossed.
TEST_F(SocketBackendTest, ReceiveViewsLastUntilTheNextReceiveAndTlsYieldsThePlainBytes) {
  const int tls_port = ListenTls();
  ASSERT_NE(tls_port, 0);
  const int16_t plain = backend_.Listen(port_);
  Fd plain_client = Accepted(plain);
  ASSERT_GE(plain_client.get(), 0);
  const int16_t tls = backend_.Listen(port_);
  const TlsClient tls_client = TlsAccepted(tls, tls_port);
  ASSERT_NE(tls_client.session, nullptr);
  const std::string bytes = Pattern(5 * 1024 + 17, 5);
  ASSERT_EQ(send(plain_client.get(), bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(SSL_write(tls_client.session.get(), bytes.data(), static_cast<int>(bytes.size())),
            static_cast<int>(bytes.size()));

  std::string got_plain;
  std::string got_tls;
  std::size_t largest = 0;
  const bool done = Until([&] {
    for (int i = 0; i < 64; ++i) {
      const std::string_view a = backend_.ReceiveView(plain, DRIVER_CHUNK);
      const std::string_view b = backend_.ReceiveView(tls, DRIVER_CHUNK);
      if (a.empty() && b.empty()) break;
      for (const int16_t handle : {plain, tls}) {
        backend_.Status(handle, nullptr);
        backend_.Send(handle, "x", 1);
        backend_.Poll();
      }
      largest = std::max({largest, a.size(), b.size()});
      got_plain.append(a);
      got_tls.append(b);
    }
    return got_plain.size() >= bytes.size() && got_tls.size() >= bytes.size();
  });
  EXPECT_TRUE(done) << "plain " << got_plain.size() << ", TLS " << got_tls.size() << " of "
                    << bytes.size();
  EXPECT_TRUE(got_plain == bytes) << "first difference at " << FirstDifference(got_plain, bytes);
  EXPECT_TRUE(got_tls == bytes) << "first difference at " << FirstDifference(got_tls, bytes);
  EXPECT_LE(largest, DRIVER_CHUNK);
}

// A socket the last wait found quiet is not read again until the next wait, but a loop that
// stays busy and never waits still gets every byte that arrives later, and the peer's close
// after them (state 4 while bytes are unread, 7 once all were read).
TEST_F(SocketBackendTest, QuietSocketStillYieldsEveryByteAndTheCloseWithoutAWait) {
  const int16_t handle = backend_.Listen(port_);
  Fd client = AcceptedAndQuiet(handle);
  ASSERT_GE(client.get(), 0);
  char buffer[1024];
  const std::string bytes = Pattern(3000, 7) + "QUIT :bye\r\n";
  ASSERT_EQ(send(client.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  client.Reset();

  // The busy loop: Status and Receive, never Wait; bounded in rounds and in time.
  std::string got;
  uint8_t state = STATE_ESTABLISHED;
  const Clock::time_point end = Clock::now() + TIME_LIMIT;
  for (long i = 0; i < 100000000L && Clock::now() < end; ++i) {
    state = backend_.Status(handle, nullptr);
    if (state != STATE_ESTABLISHED) break;
    const std::size_t n = backend_.Receive(handle, buffer, sizeof buffer);
    got.append(buffer, n);
    if (got.size() < bytes.size()) {
      EXPECT_EQ(state, STATE_ESTABLISHED);
    }
  }
  EXPECT_EQ(state, STATE_PEER_CLOSED);
  EXPECT_TRUE(got == bytes) << got.size() << " of " << bytes.size()
                            << " bytes, first difference at " << FirstDifference(got, bytes);
}

// A pass is saturated when no Wait came since the pass before it started: the loop went from
// one pass to the next at once. The pass a wait woke is not.
TEST_F(SocketBackendTest, APassIsSaturatedOnlyWhenNoWaitCameBeforeIt) {
  const int16_t handle = backend_.Listen(port_);
  Fd client = Accepted(handle);
  ASSERT_GE(client.get(), 0);
  backend_.Wait(0, -1);
  backend_.BeginPass();
  EXPECT_FALSE(backend_.LoopSaturated()) << "the pass a wait woke";
  backend_.BeginPass();
  EXPECT_TRUE(backend_.LoopSaturated()) << "the pass right after it";
  backend_.BeginPass();
  EXPECT_TRUE(backend_.LoopSaturated());
  backend_.Wait(0, -1);
  EXPECT_TRUE(backend_.LoopSaturated()) << "a wait changes nothing until the next pass starts";
  backend_.BeginPass();
  EXPECT_FALSE(backend_.LoopSaturated());
}

// The pass a wait woke is not interrupted by a poll of the sockets that wait found quiet,
// however long it runs: bytes that arrive during it are read from the next pass on. (A loop
// that never calls BeginPass keeps the plain rest: see the test above.)
TEST_F(SocketBackendTest, SocketsAWaitFoundQuietRestUntilThePassItWokeHasEnded) {
  const int16_t handle = backend_.Listen(port_);
  Fd client = AcceptedAndQuiet(handle);
  ASSERT_GE(client.get(), 0);
  char buffer[1024];
  backend_.BeginPass();  // the pass the wait woke
  EXPECT_EQ(backend_.Status(handle, nullptr), STATE_ESTABLISHED);
  const std::string bytes = "PING :x\r\n";
  ASSERT_EQ(send(client.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  std::this_thread::sleep_for(4 * QUIET_RECHECK);  // past the rest a busy loop would keep
  EXPECT_EQ(backend_.Receive(handle, buffer, sizeof buffer), 0u);
  backend_.BeginPass();  // the next pass
  EXPECT_EQ(backend_.Status(handle, nullptr), STATE_ESTABLISHED);
  const std::size_t n = backend_.Receive(handle, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n), bytes);
}

TEST_F(SocketBackendTest, PeerResetIsState8) {
  const int16_t handle = backend_.Listen(port_);
  Fd client = Accepted(handle);
  ASSERT_GE(client.get(), 0);
  linger lin{1, 0};
  ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &lin, sizeof lin), 0);
  client.Reset();

  ServerReceive(handle, 1);
  EXPECT_EQ(WaitForState(handle, STATE_RESET), STATE_RESET);
}

// A client that stops reading is cut off once more than the bound is kept for it, not before,
// and sees a reset rather than a clean end of a cut stream.
TEST_F(SocketBackendTest, ClientThatNeverReadsIsCutOffPastTheBound) {
  const int16_t handle = backend_.Listen(port_);
  Fd client = Accepted(handle, 4096);
  ASSERT_GE(client.get(), 0);

  EXPECT_GT(SendUntilCutOff(handle), PENDING_OUTPUT_MAX);
  ASSERT_EQ(backend_.Status(handle, nullptr), STATE_RESET);
  const std::string chunk = Pattern(1024, 4);
  backend_.Send(handle, chunk.data(), chunk.size());  // dropped, harmlessly
  EXPECT_EQ(backend_.Status(handle, nullptr), STATE_RESET);

  std::string got;
  int error = 0;
  bool open = true;
  Until([&] {
    for (int i = 0; i < 64 && open; ++i) open = ClientReadSome(client.get(), got, error);
    return !open;
  });
  EXPECT_FALSE(open);
  EXPECT_EQ(error, ECONNRESET) << std::strerror(error);
}

// The listener used to be closed while every handle held a client, and another user's process
// bound the port and greeted the next client as the server. It stays bound now, and a further
// client is told why it cannot come in, reads the line and a clean end, even though it had
// sent lines the server never reads. A departure re-listens and the next client gets in.
TEST_F(SocketBackendTest, SeventeenthClientIsToldTheServerIsFullWhileThePortStaysBound) {
  backend_.SetRefusalLine(port_, std::string(FULL_LINE));
  std::vector<Fd> clients = FillSixteen();
  for (const Fd& c : clients) ASSERT_GE(c.get(), 0);
  EXPECT_EQ(BindElsewhere(port_, INADDR_ANY), EADDRINUSE);
  EXPECT_EQ(BindElsewhere(port_, INADDR_LOOPBACK), EADDRINUSE);

  for (int round = 0; round < 3; ++round) {
    Fd extra = Connect(port_);
    ASSERT_GE(extra.get(), 0) << std::strerror(errno);
    ASSERT_EQ(send(extra.get(), "NICK late\r\nUSER l 0 * :L\r\n", 27, 0), 27);
    int error = -1;
    const std::string got = ClientReadToEnd(extra.get(), error);
    EXPECT_EQ(got, FULL_LINE) << "round " << round;
    EXPECT_EQ(error, 0) << "round " << round << ": " << std::strerror(error);
  }
  for (int16_t n = 1; n <= 16; ++n) EXPECT_EQ(backend_.Status(n, nullptr), STATE_ESTABLISHED);
  EXPECT_EQ(g_log, std::vector<std::string>{"SERVER FULL - Refused 127.0.0.1"})
      << "one line for the burst, the rest counted";

  backend_.Close(5);
  ASSERT_EQ(backend_.Listen(port_), 5);
  Fd next = Accepted(5);
  EXPECT_GE(next.get(), 0);
}

// A client hammering a full server must not flood the console: the first refusal is logged at
// once, the others are counted and told in one line when the interval is over.
TEST_F(SocketBackendTest, RefusalsAreLoggedOncePerIntervalWithACount) {
  SocketBackend paced(milliseconds{20}, CLOSE_TIME_LIMIT, milliseconds{50});
  paced.SetLogSink(CaptureLog);
  paced.SetRefusalLine(port_, std::string(FULL_LINE));
  const int16_t only = paced.Listen(port_);
  Fd taken = Connect(port_);
  ASSERT_GE(taken.get(), 0);
  ASSERT_TRUE(Until([&] { return paced.Status(only, nullptr) == STATE_ESTABLISHED; }));

  std::vector<Fd> refused;
  for (int i = 0; i < 5; ++i) refused.push_back(Connect(port_));
  for (Fd& c : refused) {
    ASSERT_GE(c.get(), 0);
    std::string got;
    int error = -1;
    bool open = true;
    const Clock::time_point end = Clock::now() + TIME_LIMIT;
    for (int i = 0; i < ROUNDS && open && Clock::now() < end; ++i) {
      open = ClientReadSome(c.get(), got, error);
      if (open) paced.Wait(10, -1);
    }
    EXPECT_EQ(got, FULL_LINE);
  }
  const Clock::time_point end = Clock::now() + TIME_LIMIT;
  for (int i = 0; i < ROUNDS && g_log.size() < 2 && Clock::now() < end; ++i) paced.Wait(-1, -1);
  EXPECT_EQ(g_log, (std::vector<std::string>{"SERVER FULL - Refused 127.0.0.1",
                                             "SERVER FULL - Refused 4 more"}));
}

// Of 50 simultaneous requests to the status page, 8 were refused and 7 reset: the listener was
// closed between two pages and its backlog held 16. With no handle listening and no refusal
// line, every client waits in the backlog, the port stays bound, and each is served in turn.
TEST_F(SocketBackendTest, FiftyClientsWaitInTheBacklogWhileNoHandleListens) {
  int16_t handle = backend_.Listen(port_);
  ASSERT_EQ(backend_.Status(handle, nullptr), STATE_LISTENING);
  backend_.Close(handle);  // as after a page: the port has nobody listening
  EXPECT_EQ(BindElsewhere(port_, INADDR_ANY), EADDRINUSE);
  EXPECT_EQ(BindElsewhere(port_, INADDR_LOOPBACK), EADDRINUSE);

  constexpr int kClients = 50;
  std::vector<Fd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(StartConnect(port_));
    ASSERT_GE(clients.back().get(), 0) << "client " << i << ": " << std::strerror(errno);
  }
  // The kernel completes each handshake into the backlog; nothing is accepted yet. Then each
  // client names itself, to be told its own name back.
  std::size_t connected = 0;
  Until([&] {
    connected = 0;
    for (const Fd& c : clients) connected += Connected(c.get()) ? 1 : 0;
    return connected == clients.size();
  });
  ASSERT_EQ(connected, clients.size());
  for (int i = 0; i < kClients; ++i) {
    const std::string name = "client " + std::to_string(i) + "\n";
    ASSERT_EQ(send(clients[i].get(), name.data(), name.size(), 0),
              static_cast<ssize_t>(name.size()));
  }

  for (int i = 0; i < kClients; ++i) {
    handle = backend_.Listen(port_);
    ASSERT_EQ(WaitForState(handle, STATE_ESTABLISHED), STATE_ESTABLISHED) << "accept " << i;
    std::string name;
    char buffer[64];
    Until([&] {
      std::size_t n;
      while ((n = backend_.Receive(handle, buffer, sizeof buffer)) > 0) name.append(buffer, n);
      return name.ends_with("\n");
    });
    ServerSend(handle, "page for " + name);
    backend_.Close(handle);
  }
  for (int i = 0; i < kClients; ++i) {
    int error = -1;
    EXPECT_EQ(ClientReadToEnd(clients[i].get(), error),
              "page for client " + std::to_string(i) + "\n");
    EXPECT_EQ(error, 0) << "client " << i << ": " << std::strerror(error);
  }
  EXPECT_TRUE(g_log.empty());
}

// A port held by another socket: the handle reports 0, the reason is kept, and re-listening
// makes no new attempt (and counts as no work) until the retry interval has passed.
TEST_F(SocketBackendTest, PortInUseFailsWithReasonAndIsRetriedLater) {
  Fd other = ListenElsewhere(port_);
  ASSERT_GE(other.get(), 0);

  SocketBackend patient(std::chrono::hours{1}, CLOSE_TIME_LIMIT);
  int16_t slow = patient.Listen(port_);
  EXPECT_EQ(patient.Status(slow, nullptr), STATE_CLOSED);
  EXPECT_EQ(patient.PortError(port_), std::strerror(EADDRINUSE));

  int16_t quick = backend_.Listen(port_);
  EXPECT_EQ(backend_.Status(quick, nullptr), STATE_CLOSED);
  EXPECT_EQ(backend_.PortError(port_), std::strerror(EADDRINUSE));
  const uint64_t work = backend_.WorkCount();
  for (int i = 0; i < 20; ++i) {
    backend_.Close(quick);
    ASSERT_EQ(backend_.Listen(port_), quick);
    EXPECT_EQ(backend_.Status(quick, nullptr), STATE_CLOSED);
  }
  EXPECT_EQ(backend_.WorkCount(), work);

  other.Reset();
  patient.Close(slow);
  slow = patient.Listen(port_);
  EXPECT_EQ(patient.Status(slow, nullptr), STATE_CLOSED) << "retried before its time";

  // The server's own rhythm: state 0, close, listen again.
  EXPECT_TRUE(Until([&] {
    backend_.Close(quick);
    quick = backend_.Listen(port_);
    return backend_.Status(quick, nullptr) == STATE_LISTENING;
  }));
  EXPECT_EQ(backend_.PortError(port_), "");
  Fd client = Accepted(quick);
  EXPECT_GE(client.get(), 0);
}

volatile std::sig_atomic_t g_alarm_rang = 0;
void OnAlarm(int) { g_alarm_rang = 1; }

// An idle server waits with no limit of its own; a port that could not be opened must still
// end the wait when its next try is due, or the status page would never come back.
TEST_F(SocketBackendTest, UnlimitedWaitEndsWhenAFailedPortIsDue) {
  Fd other = ListenElsewhere(port_);
  ASSERT_GE(other.get(), 0);
  int16_t web = backend_.Listen(port_);
  ASSERT_EQ(backend_.Status(web, nullptr), STATE_CLOSED);
  other.Reset();

  // A safety net only: if the wait ignored the port, the alarm ends it and the test fails.
  struct sigaction action {};
  action.sa_handler = OnAlarm;
  sigemptyset(&action.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
  g_alarm_rang = 0;
  alarm(10);
  backend_.Wait(-1, -1);
  alarm(0);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(g_alarm_rang, 0) << "the wait ran past the port's retry";
  backend_.Close(web);
  web = backend_.Listen(port_);
  EXPECT_EQ(backend_.Status(web, nullptr), STATE_LISTENING);
}

// What a browser sees of the status page: the server writes more than the socket takes, never
// reads the request, and closes at once. The client still gets every byte, then a clean end.
TEST_F(SocketBackendTest, CloseDeliversPendingOutputThenEndsCleanly) {
  const int16_t handle = backend_.Listen(port_);
  Fd client = Accepted(handle, 8192);
  ASSERT_GE(client.get(), 0);
  const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(client.get(), request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  // On loopback the request is in the server's receive queue once send() returns.

  // Write until the socket refuses, then some more: that much is still kept at the close.
  std::string page;
  for (int i = 0; i < 16 * 1024 && backend_.PendingBytes(handle) == 0; ++i) {  // <= 16 MiB
    const std::string chunk = Pattern(1024, static_cast<unsigned>(i));
    ServerSend(handle, chunk);
    page += chunk;
  }
  ASSERT_GT(backend_.PendingBytes(handle), 0u);
  const std::string more = Pattern(300 * 1024 + 3, 5);
  ServerSend(handle, more);
  page += more;
  backend_.Close(handle);
  EXPECT_EQ(backend_.Status(handle, nullptr), STATE_CLOSED);
  EXPECT_EQ(backend_.Listen(port_), handle) << "the handle is free at once";

  std::string got;
  int error = -1;
  bool open = true;
  Until([&] {
    for (int i = 0; i < 16 && open; ++i) open = ClientReadSome(client.get(), got, error);
    return !open;
  });
  EXPECT_FALSE(open);
  EXPECT_EQ(error, 0) << "expected a clean end, got " << std::strerror(error);
  EXPECT_TRUE(got == page) << got.size() << " of " << page.size() << ", first difference at "
                           << FirstDifference(got, page);
}

// A client that neither reads nor closes does not hold a descriptor for ever: past the time
// limit the closing connection is given up, and the client sees its stream end early.
TEST_F(SocketBackendTest, ClosingConnectionIsGivenUpAfterTheTimeLimit) {
  SocketBackend hasty(milliseconds{20}, milliseconds{20});
  const int16_t handle = hasty.Listen(port_);
  Fd client = Connect(port_, 8192);
  ASSERT_GE(client.get(), 0);
  uint8_t state = STATE_LISTENING;
  for (int i = 0; i < ROUNDS && state != STATE_ESTABLISHED; ++i) {
    state = hasty.Status(handle, nullptr);
    hasty.Wait(10, -1);
  }
  ASSERT_EQ(state, STATE_ESTABLISHED);
  std::string page;
  for (int i = 0; i < 16 * 1024 && hasty.PendingBytes(handle) == 0; ++i) {  // <= 16 MiB
    const std::string chunk = Pattern(1024, static_cast<unsigned>(i));
    hasty.Send(handle, chunk.data(), chunk.size());
    page += chunk;
  }
  // Then more than any slack the socket may still find for it.
  const std::string more = Pattern(256 * 1024, 6);
  for (std::size_t at = 0; at < more.size(); at += 1024) hasty.Send(handle, more.data() + at, 1024);
  page += more;
  ASSERT_GT(hasty.PendingBytes(handle), 128u * 1024);
  hasty.Close(handle);
  // Waits end no later than the closing's deadline, so a few of them pass it.
  const Clock::time_point end = Clock::now() + TIME_LIMIT;
  for (int i = 0; i < 10 && Clock::now() < end; ++i) hasty.Wait(10, -1);

  std::string got;
  int error = -1;
  bool open = true;
  for (int i = 0; i < ROUNDS * 16 && open && Clock::now() < end; ++i) {
    open = ClientReadSome(client.get(), got, error);
  }
  EXPECT_FALSE(open);
  EXPECT_LT(got.size(), page.size());
  EXPECT_TRUE(page.compare(0, got.size(), got) == 0) << "not a prefix of what was sent";
}

// Each closed connection kept its descriptor while it drained, up to 10 s: at 110-145
// connections a second about 1,000 were held and new clients timed out. Past the bound the
// oldest is closed at once (its client sees its stream cut), and that is logged once per burst
// with a count of the rest.
TEST_F(SocketBackendTest, BackgroundClosesAreBoundedOldestClosedFirst) {
  SocketBackend bounded(milliseconds{20}, CLOSE_TIME_LIMIT, milliseconds{50});
  bounded.SetLogSink(CaptureLog);
  constexpr std::size_t kOver = 3;
  // Clients that neither read to the end nor close: each stays in the background close.
  std::vector<Fd> clients;
  for (std::size_t i = 0; i < BACKGROUND_CLOSE_MAX + kOver; ++i) {
    const int16_t handle = bounded.Listen(port_);
    clients.push_back(Connect(port_));
    ASSERT_GE(clients.back().get(), 0) << i << ": " << std::strerror(errno);
    uint8_t state = STATE_LISTENING;
    for (int r = 0; r < ROUNDS && state != STATE_ESTABLISHED; ++r) {
      state = bounded.Status(handle, nullptr);
      if (state != STATE_ESTABLISHED) bounded.Wait(10, -1);
    }
    ASSERT_EQ(state, STATE_ESTABLISHED) << i;
    bounded.Close(handle);
    EXPECT_LE(bounded.ClosingCount(), BACKGROUND_CLOSE_MAX) << i;
  }
  EXPECT_EQ(bounded.ClosingCount(), BACKGROUND_CLOSE_MAX);

  // A closed descriptor answers the client's bytes with a reset; a draining one reads them.
  auto reset_seen = [&](int fd) {
    int error = 0;
    std::string got;
    bool reset = false;
    const Clock::time_point end = Clock::now() + TIME_LIMIT;
    for (int r = 0; r < 50 && !reset && Clock::now() < end; ++r) {
      reset = send(fd, "x", 1, CLIENT_SEND_FLAGS) < 0 ||
              (!ClientReadSome(fd, got, error) && error != 0);
      bounded.Wait(10, -1);
    }
    return reset;
  };
  for (std::size_t i = 0; i < kOver; ++i) EXPECT_TRUE(reset_seen(clients[i].get())) << i;
  EXPECT_FALSE(reset_seen(clients.back().get())) << "the newest is still draining";

  const Clock::time_point end = Clock::now() + TIME_LIMIT;
  for (int i = 0; i < ROUNDS && g_log.size() < 2 && Clock::now() < end; ++i) bounded.Wait(-1, -1);
  EXPECT_EQ(g_log, (std::vector<std::string>{
                       "CLOSE LIMIT - " + std::to_string(BACKGROUND_CLOSE_MAX) +
                           " connections still closing; the oldest was closed at once",
                       "CLOSE LIMIT - Closed " + std::to_string(kOver - 1) + " more at once"}));
}

// A soft limit below the hard one (256 on some systems) would leave the server short of
// descriptors: Init raises it. The test's own limit is put back afterwards.
TEST_F(SocketBackendTest, InitRaisesTheSoftDescriptorLimitToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 64) {
    GTEST_SKIP() << "the hard limit is unlimited or too low to lower the soft one below it";
  }
  rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0) << std::strerror(errno);
  NetAddress local;
  EXPECT_TRUE(backend_.Init(97, local));
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_TRUE(g_log.empty()) << g_log.front();
}

// The main loop waits only after a pass in which the counter did not move: idle listeners and
// idle connections must leave it alone, traffic must move it.
TEST_F(SocketBackendTest, WorkCountMovesOnTrafficOnly) {
  const int16_t handle = backend_.Listen(port_);
  char buffer[1024];
  uint64_t work = backend_.WorkCount();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(backend_.Status(handle, nullptr), STATE_LISTENING);
    backend_.Wait(1, -1);
  }
  EXPECT_EQ(backend_.WorkCount(), work) << "idle listener";

  Fd client = Accepted(handle);
  ASSERT_GE(client.get(), 0);
  EXPECT_GT(backend_.WorkCount(), work) << "accept";
  work = backend_.WorkCount();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(backend_.Status(handle, nullptr), STATE_ESTABLISHED);
    EXPECT_EQ(backend_.Receive(handle, buffer, sizeof buffer), 0u);
    backend_.Wait(1, -1);
  }
  EXPECT_EQ(backend_.WorkCount(), work) << "idle connection";

  ASSERT_EQ(send(client.get(), "PING x\r\n", 8, 0), 8);
  EXPECT_EQ(ServerReceive(handle, 8), "PING x\r\n");
  EXPECT_GT(backend_.WorkCount(), work) << "receive";
  work = backend_.WorkCount();
  backend_.Send(handle, "PONG x\r\n", 8);
  EXPECT_GT(backend_.WorkCount(), work) << "send";
  backend_.Wait(0, -1);  // the loop's next call writes what one DriverSend gathered
  char reply[8];
  ASSERT_EQ(recv(client.get(), reply, sizeof reply, MSG_WAITALL), 8);  // else its close resets

  work = backend_.WorkCount();
  client.Reset();
  ServerReceive(handle, 1);
  EXPECT_EQ(backend_.Status(handle, nullptr), STATE_PEER_CLOSED);
  EXPECT_GT(backend_.WorkCount(), work) << "peer close";
  work = backend_.WorkCount();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(backend_.Status(handle, nullptr), STATE_PEER_CLOSED);
    EXPECT_EQ(backend_.Receive(handle, buffer, sizeof buffer), 0u);
    backend_.Wait(1, -1);
  }
  EXPECT_EQ(backend_.WorkCount(), work) << "a known close";
  backend_.Close(handle);
  EXPECT_GT(backend_.WorkCount(), work) << "closed by the server";
}

// The signal pipe is read after a wait only when the wait saw a byte in it: reading it after
// every wait cost one system call before the first send of every message.
TEST_F(SocketBackendTest, WakeFdIsReadableOnlyAfterAWaitThatSawIt) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  ASSERT_EQ(fcntl(read_end.get(), F_SETFL, fcntl(read_end.get(), F_GETFL, 0) | O_NONBLOCK), 0);
  backend_.SetWakeFd(read_end.get());
  EXPECT_TRUE(backend_.WakeFdReadable()) << "before any wait nothing is known";
  backend_.Wait(0, -1);
  EXPECT_FALSE(backend_.WakeFdReadable()) << "an empty pipe";
  ASSERT_EQ(write(write_end.get(), "x", 1), 1);
  backend_.Wait(1000, -1);
  EXPECT_TRUE(backend_.WakeFdReadable()) << "a byte in the pipe";
  char byte;
  ASSERT_EQ(read(read_end.get(), &byte, 1), 1);
  backend_.Wait(0, -1);
  EXPECT_FALSE(backend_.WakeFdReadable()) << "the pipe drained";
  backend_.SetWakeFd(-1);
}

}  // namespace
}  // namespace mossgate
