// SocketBackend: the driver over non-blocking sockets. Status and Receive cost no system call
// beyond the accept() or recv() they need: a peer's close or reset is discovered by the
// server's own receive loop, which reads until a receive returns nothing. Output is written
// when a DriverSend ends, straight from the caller's queue, when nothing is pending; only what
// the socket refuses is copied, and written from Poll(), Status() and Wait() as the socket
// drains, never more often than once a millisecond while the loop is busy.
// The same service refuses clients on a port that has a refusal line and no handle listening.
// Connections from the TLS port are accepted and handshaken by the same service and by Wait,
// apart from the handles; a listening handle takes one only once its session is established.
// Every TLS call sits behind a test of the connection's own session, so a server without a TLS
// port makes none.
#include "driver/socket_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

namespace mossgate {
namespace {

// One read takes this much of a connection's input at once; the driver hands it out in its
// 1024-byte pieces, so a busy client costs one system call per block instead of per piece.
inline constexpr std::size_t READ_BLOCK = 64 * 1024;  // bytes
// Clients refused per service step of a full port, so a flood of connections cannot hold the
// loop; the rest wait in the backlog for the next step.
inline constexpr int REFUSALS_PER_STEP = 16;  // connections
// While the loop is busy it never waits, so a socket that said "not now" (no client waiting,
// no room for output) is asked again after this long rather than on every call.
inline constexpr std::chrono::milliseconds RECHECK{1};  // ms
// How long a port found with nobody waiting is left alone while the loop is busy (an idle loop
// learns of a new client from its wait at once). Short, since it is what a client arriving
// under load waits for its greeting, and cheap: one accept() per port per interval.
inline constexpr std::chrono::microseconds ACCEPT_RECHECK{100};
// The same for the connections whose last read or wait found nothing: every slot visit
// receives and most find nothing, so a quiet socket is not read until the next wait says it is
// readable, and while the loop stays busy one poll over all quiet sockets, at most this often,
// asks again. Bytes arriving just after a wait are read at most this long later, at the cost of
// one system call per interval instead of one read per socket and visit.
inline constexpr std::chrono::microseconds QUIET_RECHECK{100};
// Input read and dropped per step of a closing connection, so a peer that keeps sending cannot
// hold the loop.
inline constexpr std::size_t DRAIN_CHUNK = 4096;      // bytes per read
inline constexpr int DRAIN_READS = 16;                // reads per step
inline constexpr std::size_t COMPACT_AT = 64 * 1024;  // bytes written before kept output moves down

#ifdef MSG_NOSIGNAL
inline constexpr int SEND_FLAGS = MSG_NOSIGNAL;  // a vanished peer must not raise SIGPIPE
#else
inline constexpr int SEND_FLAGS = 0;  // macOS: SIGPIPE is ignored by the server instead
#endif

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// close() can only fail with the descriptor released anyway (or never valid): nothing to do.
void CloseFd(int fd) {
  if (close(fd) < 0) return;
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) >= 0;
}

// Closes with a reset instead of a FIN, so the peer cannot take a cut stream for a whole one.
void ResetFd(int fd) {
  linger lin{};
  lin.l_onoff = 1;
  lin.l_linger = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof lin) < 0) {
    // Without the option the peer sees a FIN instead; the stream is still ended.
  }
  CloseFd(fd);
}

// Writes what the socket takes of `size` bytes at `data`. The number of bytes written, or -1
// on an error that ends the connection.
int64_t WriteSome(int fd, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const std::size_t want = size - sent;
    const ssize_t n = send(fd, data + sent, want, SEND_FLAGS);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      return -1;
    }
    const std::size_t took = static_cast<std::size_t>(n);
    sent += took;
    if (took < want) break;  // the socket is full: no second try now
  }
  return static_cast<int64_t>(sent);
}

// Stands for "no time limit" in Wait's arithmetic.
inline constexpr std::chrono::milliseconds WAIT_FOREVER{std::numeric_limits<int>::max()};

std::chrono::milliseconds Remaining(std::chrono::steady_clock::time_point until,
                                    std::chrono::steady_clock::time_point now) {
  if (until <= now) return std::chrono::milliseconds{0};
  // Rounded up, so the wait does not end just before the deadline and spin.
  return std::chrono::ceil<std::chrono::milliseconds>(until - now);
}

// A socket listening on `port` at `address` (nullptr: any address of the family); with
// `v6only` an IPv6 socket takes IPv6 clients only, without it IPv4 ones too.
struct Listener {
  int fd = -1;
  int err = 0;  // errno of the step that failed
};

Listener OpenListener(int family, const uint8_t* address, int32_t port, bool v6only) {
  Listener out;
  out.fd = socket(family, SOCK_STREAM, 0);
  if (out.fd < 0) {
    out.err = errno;
    return out;
  }
  sockaddr_storage storage{};
  socklen_t length = 0;
  const auto net_port = htons(static_cast<uint16_t>(port));
  if (family == AF_INET6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = net_port;
    addr.sin6_addr = in6addr_any;
    if (address != nullptr) std::memcpy(&addr.sin6_addr, address, 16);
    std::memcpy(&storage, &addr, sizeof addr);
    length = sizeof addr;
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = net_port;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (address != nullptr) std::memcpy(&addr.sin_addr, address, 4);
    std::memcpy(&storage, &addr, sizeof addr);
    length = sizeof addr;
  }
  const int one = 1;
  const int v6 = v6only ? 1 : 0;
  if (setsockopt(out.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      (family == AF_INET6 && setsockopt(out.fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6, sizeof v6) < 0) ||
      !SetNonBlocking(out.fd) ||
      bind(out.fd, reinterpret_cast<const sockaddr*>(&storage), length) < 0 ||
      listen(out.fd, LISTEN_BACKLOG) < 0) {
    out.err = errno;
    CloseFd(out.fd);
    out.fd = -1;
  }
  return out;
}

// The client's address as accept() gave it; an IPv4 client of an IPv6 socket is IPv4.
NetAddress PeerOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &addr, sizeof v6);
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    return NetAddress::Ipv6(bytes);
  }
  sockaddr_in v4;
  std::memcpy(&v4, &addr, sizeof v4);
  Ipv4Bytes bytes;
  std::memcpy(bytes.data(), &v4.sin_addr.s_addr, bytes.size());  // network order: first octet
  return NetAddress(bytes);
}

// Whether two clients count as one source for TLS_HANDSHAKE_SOURCE_MAX: the same IPv4
// address, or IPv6 addresses in the same /64.
bool SameSource(const NetAddress& a, const NetAddress& b) {
  if (a.family != b.family) return false;
  const std::size_t length = a.IsIpv6() ? 8 : 4;
  return std::memcmp(a.bytes.data(), b.bytes.data(), length) == 0;
}

std::string LimitText(rlim_t value) {
  return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
}

// Raises the soft descriptor limit to the hard one: background closes and a full server's
// refusals need descriptors beyond the handles, and some systems start a process with 256.
// "" when the limit is raised or already at the hard limit; otherwise the line to log.
std::string RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) < 0) {
    return std::string("Cannot read the descriptor limit: ") + std::strerror(errno);
  }
  if (limit.rlim_cur == limit.rlim_max) return "";
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return "";
  int err = errno;
#ifdef OPEN_MAX
  // macOS refuses a soft limit above OPEN_MAX even when the hard limit is unlimited.
  if (err == EINVAL && limit.rlim_cur < static_cast<rlim_t>(OPEN_MAX)) {
    raised.rlim_cur = static_cast<rlim_t>(OPEN_MAX);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return "";
    err = errno;
  }
#endif
  return "Cannot raise the descriptor limit from " + LimitText(limit.rlim_cur) + " to " +
         LimitText(limit.rlim_max) + ": " + std::strerror(err);
}

}  // namespace

void SocketBackend::PendingOutput::Consume(std::size_t n) {
  sent += n;
  assert(sent <= bytes.size());
  if (sent == bytes.size()) {
    Clear();
  } else if (sent >= COMPACT_AT && sent * 2 >= bytes.size()) {
    bytes.erase(0, sent);
    sent = 0;
  }
}

void SocketBackend::PendingOutput::Clear() {
  bytes.clear();
  sent = 0;
}

SocketBackend::SocketBackend(std::chrono::milliseconds port_retry,
                             std::chrono::milliseconds close_limit,
                             std::chrono::milliseconds notice_interval)
    : port_retry_(port_retry), close_limit_(close_limit), notice_interval_(notice_interval) {}

SocketBackend::~SocketBackend() {
  for (HandleRow& row : handles_) {
    if (row.kind == Kind::kConnection && row.fd >= 0) CloseFd(row.fd);
  }
  for (auto& [port, row] : ports_) {
    if (row.fd >= 0) CloseFd(row.fd);
    if (row.fd2 >= 0) CloseFd(row.fd2);
  }
  for (Closing& c : closing_) CloseFd(c.fd);
  for (Handshake& h : handshakes_) CloseFd(h.fd);
}

bool SocketBackend::Init(int32_t, NetAddress& local_address) {
  const std::string limit_error = RaiseDescriptorLimit();
  if (!limit_error.empty()) Log(limit_error);  // the server runs on with the lower limit
  local_address = Ipv4Bytes{127, 0, 0, 1};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) < 0) return true;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_LOOPBACK) != 0 || (it->ifa_flags & IFF_UP) == 0) continue;
    sockaddr_in addr;
    std::memcpy(&addr, it->ifa_addr, sizeof addr);
    Ipv4Bytes bytes;
    std::memcpy(bytes.data(), &addr.sin_addr.s_addr, 4);  // network order: first octet first
    local_address = bytes;
    break;
  }
  freeifaddrs(list);
  return true;
}

void SocketBackend::OpenPort(int32_t port, PortRow& row, Clock::time_point now) {
  if (port < 1 || port > 65535) {
    row.error = "port out of range";
    row.retry_at = Clock::time_point::max();
    return;
  }
  Listener first;
  Listener second;
  if (row.address) {
    const NetAddress& a = *row.address;
    first = OpenListener(a.IsIpv6() ? AF_INET6 : AF_INET, a.bytes.data(), port, true);
  } else {
    first = OpenListener(AF_INET6, nullptr, port, false);
    if (first.fd < 0 && first.err != EADDRINUSE && first.err != EACCES) {
      // No IPv6, or IPv6 sockets that cannot take IPv4 clients: IPv4 on a socket of its own,
      // and IPv6 beside it where there is any.
      first = OpenListener(AF_INET, nullptr, port, false);
      if (first.fd >= 0) second = OpenListener(AF_INET6, nullptr, port, true);
    }
  }
  if (first.fd < 0) {
    row.error = std::strerror(first.err);
    row.retry_at = now + port_retry_;
    return;
  }
  row.fd = first.fd;
  row.fd2 = second.fd;
  row.error.clear();
  row.accept_hint = true;
}

int16_t SocketBackend::Listen(int32_t port) {
  FlushGathered();
  const int16_t handle = pool_.Acquire();
  if (handle < 0) return handle;
  HandleRow& row = handles_[static_cast<std::size_t>(handle)];
  assert(row.kind == Kind::kFree);
  row = HandleRow{};
  row.kind = Kind::kListening;
  row.port = port;
  if (port == 0) return handle;  // not configured: state 0, nothing opened

  PortRow& port_row = ports_[port];
  // Clients may have queued in the backlog while nobody listened: look at once.
  if (port_row.listeners++ == 0) port_row.accept_hint = true;
  if (port_row.fd < 0) {
    // A port that failed is left alone until its retry time: no system call, no work.
    const Clock::time_point now = Clock::now();
    if (port_row.error.empty() || now >= port_row.retry_at) OpenPort(port, port_row, now);
  }
  UpdateRefusing();
  return handle;
}

void SocketBackend::Unlisten(int32_t port) {
  auto it = ports_.find(port);
  if (it == ports_.end()) return;
  PortRow& port_row = it->second;
  assert(port_row.listeners > 0);
  --port_row.listeners;
  // The socket stays open with nobody listening: were it closed, any other process could bind
  // the port and greet the server's next client as the server. Who arrives now waits in the
  // backlog, or is told why on a port with a refusal line.
  UpdateRefusing();
}

void SocketBackend::UpdateRefusing() {
  refusing_ = false;
  for (const auto& [port, row] : ports_) {
    if (row.fd >= 0 && row.listeners == 0 && !row.refusal.empty()) refusing_ = true;
  }
}

void SocketBackend::SetListenAddress(int32_t port, std::optional<NetAddress> address) {
  if (port < 1 || port > 65535) return;
  ports_[port].address = address;
}

void SocketBackend::SetRefusalLine(int32_t port, std::string line) {
  if (port < 1 || port > 65535) return;
  ports_[port].refusal = std::move(line);
  UpdateRefusing();
}

void SocketBackend::Log(std::string_view line) const {
  if (log_ != nullptr) log_(line);
}

void SocketBackend::Note(Notice& notice, Clock::time_point now, std::string_view line) {
  if (now < notice.quiet_until) {
    ++notice.untold;
    return;
  }
  ReportNotices(now);  // a count still owed comes before the event that follows it
  Log(line);
  notice.quiet_until = now + notice_interval_;
}

void SocketBackend::ReportNotices(Clock::time_point now) {
  auto due = [&](Notice& notice) {
    if (notice.untold == 0 || now < notice.quiet_until) return false;
    notice.quiet_until = now + notice_interval_;
    return true;
  };
  if (due(refused_)) {
    Log("SERVER FULL - Refused " + std::to_string(refused_.untold) + " more");
    refused_.untold = 0;
  }
  if (due(closed_early_)) {
    Log("CLOSE LIMIT - Closed " + std::to_string(closed_early_.untold) + " more at once");
    closed_early_.untold = 0;
  }
  if (due(tls_timeout_)) {
    Log("TLS HANDSHAKE TIMEOUT - " + std::to_string(tls_timeout_.untold) + " more");
    tls_timeout_.untold = 0;
  }
  if (due(tls_failed_)) {
    Log("TLS HANDSHAKE FAILED - " + std::to_string(tls_failed_.untold) + " more");
    tls_failed_.untold = 0;
  }
  if (due(tls_evicted_)) {
    Log("TLS HANDSHAKE LIMIT - Closed " + std::to_string(tls_evicted_.untold) + " more");
    tls_evicted_.untold = 0;
  }
  if (due(tls_source_evicted_)) {
    Log("TLS SOURCE LIMIT - Closed " + std::to_string(tls_source_evicted_.untold) + " more");
    tls_source_evicted_.untold = 0;
  }
}

void SocketBackend::Close(int16_t handle) {
  FlushGathered();
  if (handle >= 0 && handle <= HANDLE_MAX) {
    HandleRow& row = handles_[static_cast<std::size_t>(handle)];
    if (row.kind == Kind::kListening && row.port != 0) {
      Unlisten(row.port);
    } else if (row.kind == Kind::kConnection) {
      ++work_;
      if (row.fd >= 0) {
        if (row.peer_closed && row.out.empty()) {
          CloseFd(row.fd);  // every byte was read and written: nothing left to do
        } else {
          // A peer that closed its side may still read: what is kept for it goes out first.
          const Clock::time_point now = Clock::now();
          Closing closing;
          closing.fd = row.fd;
          closing.out = std::move(row.out);
          closing.peer_closed = row.peer_closed;
          closing.deadline = now + close_limit_;
          closing.tls = std::move(row.tls);
          BeginClose(std::move(closing), now);
        }
      }
    }
    row = HandleRow{};
  }
  pool_.Release(handle);
}

void SocketBackend::BeginClose(Closing closing, Clock::time_point now) {
  if (Progress(closing, now)) return;
  if (closing_.size() >= BACKGROUND_CLOSE_MAX) {
    Note(closed_early_, now,
         "CLOSE LIMIT - " + std::to_string(closing_.size()) +
             " connections still closing; the oldest was closed at once");
    CloseOldest();
  }
  closing_.push_back(std::move(closing));
}

void SocketBackend::CloseOldest() {
  if (closing_.empty()) return;
  // Whatever it had not delivered is lost; it had its chance for the longest.
  CloseFd(closing_.front().fd);
  closing_.erase(closing_.begin());
}

int SocketBackend::AcceptFd(const PortRow& port_row, NetAddress& peer, Clock::time_point now) {
  const int fd = AcceptOn(port_row.fd, peer, now);
  if (fd >= 0 || port_row.fd2 < 0) return fd;
  return AcceptOn(port_row.fd2, peer, now);
}

int SocketBackend::AcceptOn(int listen_fd, NetAddress& peer, Clock::time_point now) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
#if defined(SOCK_NONBLOCK)
    // Non-blocking from the start, in the same call (Linux and the BSDs).
    const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &length, SOCK_NONBLOCK);
    if (fd >= 0) {
      peer = PeerOf(addr);
      return fd;
    }
#else
    const int fd = accept(listen_fd, reinterpret_cast<sockaddr*>(&addr), &length);
    if (fd >= 0) {
      peer = PeerOf(addr);
      if (SetNonBlocking(fd)) return fd;
      CloseFd(fd);  // a socket that could block the loop is not taken
      return -1;
    }
#endif
    const int err = errno;
    if ((err != EMFILE && err != ENFILE) || closing_.empty()) return -1;
    // Out of descriptors: the oldest background close gives its own up for the new client.
    Note(closed_early_, now,
         "CLOSE LIMIT - Out of descriptors; the oldest closing was closed at once");
    CloseOldest();
  }
  return -1;
}

uint8_t SocketBackend::Accept(HandleRow& row, PortRow& port_row) {
  if (!port_row.accept_hint && Clock::now() < port_row.accept_at) return STATE_LISTENING;
  NetAddress peer;
  const int fd = AcceptFd(port_row, peer, Clock::now());
  if (fd < 0) {
    // EAGAIN: nobody waiting. ECONNABORTED, EMFILE and the like: nobody we can take now. Both
    // leave the handle listening.
    port_row.accept_hint = false;
    port_row.accept_at = Clock::now() + ACCEPT_RECHECK;
    return STATE_LISTENING;
  }
  const int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
    // Without it replies may leave a little later; the connection works all the same.
  }
  const int32_t port = row.port;
  row = HandleRow{};
  row.kind = Kind::kConnection;
  row.fd = fd;
  row.peer = peer;
  ++work_;
  Unlisten(port);
  return STATE_ESTABLISHED;
}

void SocketBackend::RefuseWaiting(Clock::time_point now) {
  for (auto& [port, row] : ports_) {
    if (row.fd < 0 || row.listeners > 0 || row.refusal.empty()) continue;
    if (!row.accept_hint && now < row.accept_at) continue;
    int refused = 0;
    for (; refused < REFUSALS_PER_STEP; ++refused) {
      NetAddress peer;
      const int fd = AcceptFd(row, peer, now);
      if (fd < 0) break;
      Note(refused_, now, "SERVER FULL - Refused " + HostText(peer));
      // Closed like any other: the line, our FIN, then the client's lines read and dropped
      // until it closes, so that it reads the line instead of a reset.
      Closing closing;
      closing.fd = fd;
      closing.out.bytes = row.refusal;
      closing.deadline = now + close_limit_;
      BeginClose(std::move(closing), now);
    }
    // A full step may have left more waiting: look again at once.
    row.accept_hint = refused == REFUSALS_PER_STEP;
    row.accept_at = now + ACCEPT_RECHECK;
  }
}

uint8_t SocketBackend::Status(int16_t handle, NetAddress* peer) {
  FlushGathered();
  MaybeService();
  if (handle < 0 || handle > HANDLE_MAX || !pool_.InUse(handle)) return STATE_CLOSED;
  HandleRow& row = handles_[static_cast<std::size_t>(handle)];
  if (row.kind == Kind::kListening) {
    if (row.port == 0) return STATE_CLOSED;
    auto it = ports_.find(row.port);
    if (it == ports_.end() || it->second.fd < 0) return STATE_CLOSED;
    // A TLS client whose handshake is done has waited longest: it goes first.
    const bool took_tls = row.port == tls_plain_port_ && TakeHandshake(row);
    if (!took_tls && Accept(row, it->second) != STATE_ESTABLISHED) return STATE_LISTENING;
  }
  if (row.kind != Kind::kConnection) return STATE_CLOSED;
  // The address stays known after the peer has gone: a client that sends its lines and
  // closes at once is greeted (with its address as host) after its bytes were read.
  if (peer != nullptr) *peer = row.peer;
  if (row.failed) return STATE_RESET;
  if (row.peer_closed && row.in_at == row.in.size()) return STATE_PEER_CLOSED;
  return STATE_ESTABLISHED;
}

void SocketBackend::Fail(HandleRow& row, bool reset) {
  if (row.fd >= 0) {
    if (reset) {
      ResetFd(row.fd);
    } else {
      CloseFd(row.fd);
    }
  }
  row.fd = -1;
  row.tls.reset();
  row.out.Clear();
  row.in.clear();  // a reset loses what was not yet handed out, as the socket's queue would
  row.in_at = 0;
  row.failed = true;
  ++work_;
}

std::size_t SocketBackend::Receive(int16_t handle, char* buffer, std::size_t capacity) {
  FlushGathered();
  if (handle < 0 || handle > HANDLE_MAX || capacity == 0) return 0;
  HandleRow& row = handles_[static_cast<std::size_t>(handle)];
  if (row.kind != Kind::kConnection || row.fd < 0) return 0;
  row.receive_asked = true;
  if (row.in_at == row.in.size()) {
    if (row.peer_closed) return 0;
    if (!row.read_hint) {
      const Clock::time_point now = Clock::now();
      if (now >= quiet_check_at_) CheckQuiet(now);
      if (!row.read_hint) return 0;
    }
    if (read_block_.size() != READ_BLOCK) read_block_.resize(READ_BLOCK);
    if (row.tls) {
      const TlsIo io = row.tls->Read(read_block_.data(), read_block_.size());
      if (io.result == TlsResult::kClosed) {
        row.peer_closed = true;
        ++work_;
        return 0;
      }
      if (io.result == TlsResult::kWantRead || io.result == TlsResult::kWantWrite) {
        row.read_hint = false;
        return 0;
      }
      if (io.result == TlsResult::kFailed) {
        Fail(row, false);
        return 0;
      }
      row.read_hint = true;  // the session or the socket may hold more
      row.in.assign(read_block_.data(), io.bytes);
      row.in_at = 0;
    }
  }
  if (row.in_at == row.in.size()) {
    const ssize_t n = recv(row.fd, read_block_.data(), read_block_.size(), 0);
    if (n == 0) {
      row.peer_closed = true;  // every byte before the FIN has been read: state 7 from now on
      ++work_;
      return 0;
    }
    if (n < 0) {
      const int err = errno;
      if (WouldBlock(err)) {
        row.read_hint = false;
      } else {
        Fail(row, false);
      }
      return 0;
    }
    row.read_hint = true;  // there may be more behind this block
    row.in.assign(read_block_.data(), static_cast<std::size_t>(n));
    row.in_at = 0;
  }
  const std::size_t n = std::min(capacity, row.in.size() - row.in_at);
  std::memcpy(buffer, row.in.data() + row.in_at, n);
  row.in_at += n;
  if (row.in_at == row.in.size()) {
    row.in.clear();
    row.in_at = 0;
  }
  ++work_;
  return n;
}

int64_t SocketBackend::WriteOut(int fd, TlsStream* tls, const char* data, std::size_t size) {
  if (tls == nullptr) return WriteSome(fd, data, size);
  const TlsIo io = tls->Write(data, size);
  if (io.result == TlsResult::kClosed || io.result == TlsResult::kFailed) return -1;
  return static_cast<int64_t>(io.bytes);
}

void SocketBackend::Flush(HandleRow& row) {
  const int64_t written =
      WriteOut(row.fd, row.tls.get(), row.out.bytes.data() + row.out.sent, row.out.size());
  if (written < 0) {
    Fail(row, false);
    return;
  }
  if (written > 0) {
    ++work_;
    row.out.Consume(static_cast<std::size_t>(written));
  }
}

void SocketBackend::Send(int16_t handle, const char* data, std::size_t length) {
  if (handle < 0 || handle > HANDLE_MAX || length == 0) return;
  if (gathered_ != handle) FlushGathered();
  HandleRow& row = handles_[static_cast<std::size_t>(handle)];
  if (row.kind != Kind::kConnection || row.fd < 0) return;
  ++work_;
  if (!row.out.empty() && gathered_ != handle) {
    // Earlier bytes still wait for the socket: these go behind them.
    row.out.bytes.append(data, length);
    if (row.out.size() > PENDING_OUTPUT_MAX) Fail(row, true);
    return;
  }
  // The rest of this DriverSend's chunks follow at once: gather them and write when the loop
  // turns to another handle (or the batch is large), so the wire sees the same bytes in fewer
  // writes. Inside a bracket they are gathered where they are, as long as each chunk follows
  // the last in the caller's memory.
  gathered_ = handle;
  if (handle == lending_ && row.out.empty() && (lent_size_ == 0 || lent_ + lent_size_ == data)) {
    if (lent_size_ == 0) lent_ = data;
    lent_size_ += length;
    if (lent_size_ >= SEND_BATCH_MAX) FlushGathered();
    return;
  }
  if (lent_size_ > 0) {  // not contiguous after all: keep what was lent, then go on copying
    row.out.bytes.assign(lent_, lent_size_);
    row.out.sent = 0;
    lent_size_ = 0;
  }
  if (row.out.empty()) {
    row.out.bytes.assign(data, length);
    row.out.sent = 0;
  } else {
    row.out.bytes.append(data, length);
  }
  if (row.out.size() > PENDING_OUTPUT_MAX) {
    Fail(row, true);
  } else if (row.out.size() >= SEND_BATCH_MAX) {
    FlushGathered();
  }
}

void SocketBackend::FlushGathered() {
  if (gathered_ < 0) return;
  HandleRow& row = handles_[static_cast<std::size_t>(gathered_)];
  gathered_ = -1;
  const char* const lent = lent_;
  const std::size_t lent_size = lent_size_;
  lent_size_ = 0;
  if (row.kind != Kind::kConnection || row.fd < 0) return;
  if (lent_size > 0) {
    // Written from the caller's memory; only what the socket does not take is kept.
    const int64_t written = WriteOut(row.fd, row.tls.get(), lent, lent_size);
    if (written < 0) {
      Fail(row, false);
      return;
    }
    if (written > 0) ++work_;
    const auto taken = static_cast<std::size_t>(written);
    if (taken == lent_size) return;
    row.out.bytes.assign(lent + taken, lent_size - taken);
    row.out.sent = 0;
    output_waiting_ = true;
    return;
  }
  if (row.out.empty()) return;
  Flush(row);
  if (row.fd >= 0 && !row.out.empty()) output_waiting_ = true;
}

void SocketBackend::Poll() {
  if (lending_ < 0) MaybeService();
}

void SocketBackend::BeginSend(int16_t handle) {
  FlushGathered();
  lending_ = handle;
}

void SocketBackend::EndSend(int16_t handle) {
  assert(handle == lending_ && "EndSend closes the bracket BeginSend opened");
  static_cast<void>(handle);
  FlushGathered();
  lending_ = -1;
}

bool SocketBackend::Progress(Closing& c, Clock::time_point now) {
  if (!c.out.empty()) {
    const int64_t written =
        WriteOut(c.fd, c.tls.get(), c.out.bytes.data() + c.out.sent, c.out.size());
    if (written < 0) {
      CloseFd(c.fd);
      return true;
    }
    c.out.Consume(static_cast<std::size_t>(written));
  }
  if (c.out.empty() && c.tls && !c.tls_shut) {
    // The session ends with close_notify before the FIN, so the peer knows it got every byte.
    // A session that cannot send it any more goes on to the FIN all the same.
    const TlsResult r = c.tls->Shutdown();
    if (r != TlsResult::kWantRead && r != TlsResult::kWantWrite) c.tls_shut = true;
  }
  if (c.out.empty() && (!c.tls || c.tls_shut) && !c.shut_down) {
    if (shutdown(c.fd, SHUT_WR) < 0) {
      CloseFd(c.fd);  // not connected any more: nothing left to deliver
      return true;
    }
    c.shut_down = true;  // our FIN follows the last byte
  }
  // Read and drop what the peer sent: closing with unread input would reset the connection
  // and could destroy output the peer has not read yet (a browser whose request we never read
  // still gets the whole page).
  std::array<char, DRAIN_CHUNK> scratch;
  for (int i = 0; i < DRAIN_READS && !c.peer_closed; ++i) {
    const ssize_t n = recv(c.fd, scratch.data(), scratch.size(), 0);
    if (n > 0) continue;
    if (n == 0) {
      c.peer_closed = true;  // it may still read what we send
      break;
    }
    const int err = errno;
    if (WouldBlock(err)) break;
    CloseFd(c.fd);
    return true;
  }
  if ((c.shut_down && c.peer_closed) || now >= c.deadline) {
    CloseFd(c.fd);
    return true;
  }
  return false;
}

void SocketBackend::ProgressClosings(Clock::time_point now, bool only_ready) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < closing_.size(); ++i) {
    Closing& c = closing_[i];
    const bool due = !only_ready || c.revents != 0 || now >= c.deadline;
    c.revents = 0;
    if (due && Progress(c, now)) continue;
    if (kept != i) closing_[kept] = std::move(c);
    ++kept;
  }
  closing_.resize(kept);
}

void SocketBackend::MaybeService() {
  const bool notices = refused_.untold > 0 || closed_early_.untold > 0 || tls_timeout_.untold > 0 ||
                       tls_failed_.untold > 0 || tls_evicted_.untold > 0 ||
                       tls_source_evicted_.untold > 0;
  if (!output_waiting_ && closing_.empty() && !refusing_ && !notices && tls_port_ == 0) return;
  const Clock::time_point now = Clock::now();
  if (now < service_at_) return;
  service_at_ = now + RECHECK;
  bool waiting = false;
  for (HandleRow& row : handles_) {
    if (row.kind != Kind::kConnection || row.fd < 0 || row.out.empty()) continue;
    Flush(row);
    if (row.fd >= 0 && !row.out.empty()) waiting = true;
  }
  output_waiting_ = waiting;
  ProgressClosings(now, false);
  if (refusing_) RefuseWaiting(now);
  if (tls_port_ != 0) ServiceTls(now);
  ReportNotices(now);
}

void SocketBackend::CheckQuiet(Clock::time_point now) {
  quiet_check_at_ = now + QUIET_RECHECK;
  std::size_t count = 0;
  for (int16_t h = 0; h <= HANDLE_MAX; ++h) {
    const HandleRow& row = handles_[static_cast<std::size_t>(h)];
    if (row.kind != Kind::kConnection || row.fd < 0 || row.read_hint || row.peer_closed) continue;
    pollfd& p = quiet_fds_[count];
    p.fd = row.fd;
    p.events = POLLIN;
    p.revents = 0;
    // As in Wait: a TLS read that stopped for want of a writable socket goes on once it is.
    if (row.tls && row.tls->WantsWrite()) p.events = static_cast<short>(p.events | POLLOUT);
    quiet_handles_[count] = h;
    ++count;
  }
  if (count == 0) return;
  // EINTR or a failure: nothing learnt, the next check or wait asks again.
  if (poll(quiet_fds_.data(), static_cast<nfds_t>(count), 0) <= 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    const short revents = quiet_fds_[i].revents;
    if ((revents & (POLLIN | POLLERR | POLLHUP | POLLOUT)) != 0) {
      handles_[static_cast<std::size_t>(quiet_handles_[i])].read_hint = true;
    }
  }
}

void SocketBackend::Wait(int timeout_ms, int extra_fd) {
  FlushGathered();
  poll_fds_.clear();
  poll_owners_.clear();
  auto add = [this](int fd, short events, Target target, int32_t key) {
    pollfd p{};
    p.fd = fd;
    p.events = events;
    poll_fds_.push_back(p);
    poll_owners_.push_back({target, key});
  };
  // A port nobody listens on is watched only where arrivals are refused at once; elsewhere
  // they wait in the backlog, and watching would make the wait return at once, again and again.
  for (const auto& [port, row] : ports_) {
    if (row.fd >= 0 && (row.listeners > 0 || !row.refusal.empty() || port == tls_port_)) {
      add(row.fd, POLLIN, Target::kPort, port);
      if (row.fd2 >= 0) add(row.fd2, POLLIN, Target::kPortSecond, port);
    }
  }
  for (int16_t h = 0; h <= HANDLE_MAX; ++h) {
    const HandleRow& row = handles_[static_cast<std::size_t>(h)];
    if (row.kind != Kind::kConnection || row.fd < 0) continue;
    // Not POLLIN once the peer's FIN was read: it would stay readable and the wait would spin;
    // nor while the server holds the connection's lines back and does not read it.
    short events = row.peer_closed || !row.receive_asked ? 0 : POLLIN;
    if (!row.out.empty() || (row.tls && row.tls->WantsWrite())) {
      events = static_cast<short>(events | POLLOUT);
    }
    if (events != 0) add(row.fd, events, Target::kConnection, h);
  }
  Clock::time_point now = Clock::now();
  // No limit from the caller: only our own deadlines (a closing connection's, a failed port's
  // next try) bound the wait.
  bool unlimited = timeout_ms < 0;
  // Input already read from a socket but not handed out: the loop has work, do not sleep.
  for (HandleRow& row : handles_) {
    // The same for bytes a TLS session has decrypted: no socket readiness will announce them.
    if (row.kind == Kind::kConnection && row.receive_asked &&
        (row.in_at < row.in.size() || (row.tls && row.tls->HasPending()))) {
      timeout_ms = 0;
      unlimited = false;
    }
    row.receive_asked = false;
  }
  std::chrono::milliseconds timeout =
      unlimited ? WAIT_FOREVER : std::chrono::milliseconds{timeout_ms};
  for (const auto& [port, row] : ports_) {
    if (row.error.empty() || row.retry_at == Clock::time_point::max()) continue;
    const std::chrono::milliseconds left = Remaining(row.retry_at, now);
    if (left < timeout) timeout = left;
  }
  // A count of paced log lines is reported when its interval ends, even if nothing else happens.
  for (const Notice* notice : {&refused_, &closed_early_, &tls_timeout_, &tls_failed_,
                               &tls_evicted_, &tls_source_evicted_}) {
    if (notice->untold == 0) continue;
    const std::chrono::milliseconds left = Remaining(notice->quiet_until, now);
    if (left < timeout) timeout = left;
  }
  for (std::size_t i = 0; i < closing_.size(); ++i) {
    const Closing& c = closing_[i];
    short events = c.peer_closed ? 0 : POLLIN;  // as above: a read EOF would spin the wait
    if (!c.out.empty() || (c.tls && !c.tls_shut && c.tls->WantsWrite())) {
      events = static_cast<short>(events | POLLOUT);
    }
    if (events != 0) add(c.fd, events, Target::kClosing, static_cast<int32_t>(i));
    const std::chrono::milliseconds left = Remaining(c.deadline, now);
    if (left < timeout) timeout = left;
  }
  const auto plain = ports_.find(tls_plain_port_);
  const bool tls_taken = plain != ports_.end() && plain->second.listeners > 0;
  for (std::size_t i = 0; i < handshakes_.size(); ++i) {
    const Handshake& hs = handshakes_[i];
    if (hs.done) {
      // An established session a listening handle can take: the loop has work.
      if (tls_taken) timeout = std::chrono::milliseconds{0};
      continue;
    }
    const short events = hs.tls->WantsWrite() ? POLLOUT : POLLIN;
    add(hs.fd, events, Target::kHandshake, static_cast<int32_t>(i));
    const std::chrono::milliseconds left = Remaining(hs.deadline, now);
    if (left < timeout) timeout = left;
  }
  if (extra_fd >= 0) add(extra_fd, POLLIN, Target::kExtra, 0);
  const std::size_t wake_at = poll_fds_.size();
  if (wake_fd_ >= 0) add(wake_fd_, POLLIN, Target::kExtra, 0);

  const int ready = poll(poll_fds_.data(), static_cast<nfds_t>(poll_fds_.size()),
                         timeout == WAIT_FOREVER ? -1 : static_cast<int>(timeout.count()));
  // EINTR: a signal ends the wait (and its handler has written to the pipe); anything else:
  // try next pass. Either way the pipe is read, as it was after every wait.
  wake_readable_ = ready < 0 || (wake_fd_ >= 0 && poll_fds_[wake_at].revents != 0);
  if (ready < 0) return;

  now = Clock::now();
  for (std::size_t i = 0; i < poll_fds_.size(); ++i) {
    const short revents = poll_fds_[i].revents;
    const PollOwner& owner = poll_owners_[i];
    switch (owner.target) {
      case Target::kPort: {
        PortRow& row = ports_.find(owner.key)->second;
        row.accept_hint = (revents & (POLLIN | POLLERR)) != 0;
        // Known idle as of now: the passes right after this wait need not ask again.
        if (!row.accept_hint) row.accept_at = now + ACCEPT_RECHECK;
        break;
      }
      case Target::kPortSecond:  // right after its port's first socket
        if ((revents & (POLLIN | POLLERR)) != 0) ports_.find(owner.key)->second.accept_hint = true;
        break;
      case Target::kConnection: {
        HandleRow& row = handles_[static_cast<std::size_t>(owner.key)];
        if ((revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && !row.out.empty()) Flush(row);
        row.read_hint = (revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        // A TLS read that stopped for want of a writable socket goes on once it is.
        if (row.tls && (revents & POLLOUT) != 0) row.read_hint = true;
        break;
      }
      case Target::kClosing:
        closing_[static_cast<std::size_t>(owner.key)].revents = revents;
        break;
      case Target::kHandshake:
        handshakes_[static_cast<std::size_t>(owner.key)].revents = revents;
        break;
      case Target::kExtra:
        break;
    }
  }
  // Every socket this wait watched for input is known readable or quiet as of now.
  quiet_check_at_ = now + QUIET_RECHECK;
  ProgressClosings(now, true);
  if (refusing_) RefuseWaiting(now);
  if (tls_port_ != 0) {
    AcceptTls(now);
    ProgressHandshakes(now, true);
  }
  ReportNotices(now);
}

std::size_t SocketBackend::PendingBytes(int16_t handle) {
  FlushGathered();
  if (handle < 0 || handle > HANDLE_MAX) return 0;
  const HandleRow& row = handles_[static_cast<std::size_t>(handle)];
  return row.kind == Kind::kConnection ? row.out.size() : 0;
}

void SocketBackend::ListenTls(int32_t port, int32_t tls_port, std::shared_ptr<TlsContext> context) {
  if (context == nullptr || port == tls_port) return;
  tls_plain_port_ = port;
  tls_port_ = tls_port;
  tls_context_ = std::move(context);
  PortRow& row = ports_[tls_port];
  if (row.fd < 0) OpenPort(tls_port, row, Clock::now());
  if (row.fd < 0) tls_port_ = 0;  // nothing to accept from: no TLS service at all
}

bool SocketBackend::IsTls(int16_t handle) const {
  if (handle < 0 || handle > HANDLE_MAX) return false;
  const HandleRow& row = handles_[static_cast<std::size_t>(handle)];
  return row.kind == Kind::kConnection && row.via_tls;
}

void SocketBackend::AcceptTls(Clock::time_point now) {
  auto it = ports_.find(tls_port_);
  if (it == ports_.end() || it->second.fd < 0) return;
  PortRow& port_row = it->second;
  if (!port_row.accept_hint && now < port_row.accept_at) return;
  int taken = 0;
  for (; taken < REFUSALS_PER_STEP; ++taken) {
    NetAddress peer;
    const int fd = AcceptFd(port_row, peer, now);
    if (fd < 0) break;
    const int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
      // Without it replies may leave a little later; the connection works all the same.
    }
    Handshake hs;
    hs.fd = fd;
    hs.peer = peer;
    hs.tls = std::make_unique<TlsStream>(*tls_context_, fd);
    if (!hs.tls->ok()) {
      CloseFd(fd);  // the library is out of memory: as if the client had not come
      continue;
    }
    MakeHandshakeRoom(peer, now);
    hs.deadline = now + handshake_limit_;
    hs.revents = POLLIN;  // its ClientHello may be here already: step it at once
    handshakes_.push_back(std::move(hs));
    ++work_;
  }
  port_row.accept_hint = taken == REFUSALS_PER_STEP;
  port_row.accept_at = now + ACCEPT_RECHECK;
}

void SocketBackend::MakeHandshakeRoom(const NetAddress& peer, Clock::time_point now) {
  // Unfinished handshakes from the source of handshakes_[i], oldest first (arrival order).
  auto unfinished_from = [this](const NetAddress& source) {
    std::size_t n = 0;
    for (const Handshake& h : handshakes_) n += !h.done && SameSource(h.peer, source) ? 1 : 0;
    return n;
  };
  auto oldest_from = [this](const NetAddress& source) {
    return std::find_if(handshakes_.begin(), handshakes_.end(),
                        [&](const Handshake& h) { return !h.done && SameSource(h.peer, source); });
  };
  const std::size_t own = unfinished_from(peer);
  std::vector<Handshake>::iterator victim = handshakes_.end();
  if (own >= TLS_HANDSHAKE_SOURCE_MAX) {
    victim = oldest_from(peer);
    Note(tls_source_evicted_, now,
         "TLS SOURCE LIMIT - " + std::to_string(own) + " handshakes at once from " +
             HostText(peer) + "; closed its oldest");
  } else if (handshakes_.size() >= TLS_HANDSHAKE_MAX) {
    // The source holding the most loses its oldest: one that floods pays for it, not the
    // client that came before the flood. One that is done is taken by the next handle that
    // listens and so is kept while any is unfinished.
    std::size_t most = 0;
    for (const Handshake& h : handshakes_) {
      if (h.done) continue;
      const std::size_t n = unfinished_from(h.peer);
      if (n > most) {
        most = n;
        victim = oldest_from(h.peer);
      }
    }
    if (victim == handshakes_.end()) victim = handshakes_.begin();
    Note(tls_evicted_, now,
         "TLS HANDSHAKE LIMIT - " + std::to_string(handshakes_.size()) +
             " at once; closed the oldest, from " + HostText(victim->peer) + ", which held " +
             std::to_string(std::max<std::size_t>(most, 1)));
  }
  if (victim == handshakes_.end()) return;
  CloseFd(victim->fd);
  handshakes_.erase(victim);
}

void SocketBackend::ProgressHandshakes(Clock::time_point now, bool only_ready) {
  const auto plain = ports_.find(tls_plain_port_);
  const bool refuse =
      plain != ports_.end() && plain->second.listeners == 0 && !plain->second.refusal.empty();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < handshakes_.size(); ++i) {
    Handshake& hs = handshakes_[i];
    bool gone = false;
    if (!hs.done) {
      const bool due = !only_ready || hs.revents != 0 || now >= hs.deadline;
      hs.revents = 0;
      if (due && now >= hs.deadline) {
        Note(tls_timeout_, now, "TLS HANDSHAKE TIMEOUT - " + HostText(hs.peer));
        CloseFd(hs.fd);
        gone = true;
      } else if (due) {
        const TlsResult r = hs.tls->Handshake();
        if (r == TlsResult::kDone) {
          hs.done = true;
          ++work_;
        } else if (r == TlsResult::kFailed || r == TlsResult::kClosed) {
          Note(tls_failed_, now,
               "TLS HANDSHAKE FAILED - " + HostText(hs.peer) + ": " + hs.tls->error());
          CloseFd(hs.fd);
          gone = true;
        }
      }
    }
    if (!gone && hs.done && refuse) {
      // Every slot is taken: the client is told so inside its session, then closed as any
      // other (close_notify, FIN, its input drained).
      Note(refused_, now, "SERVER FULL - Refused " + HostText(hs.peer));
      Closing closing;
      closing.fd = hs.fd;
      closing.tls = std::move(hs.tls);
      closing.out.bytes = plain->second.refusal;
      closing.deadline = now + close_limit_;
      BeginClose(std::move(closing), now);
      gone = true;
    }
    if (gone) continue;
    if (kept != i) handshakes_[kept] = std::move(hs);
    ++kept;
  }
  handshakes_.resize(kept);
}

void SocketBackend::ServiceTls(Clock::time_point now) {
  // One poll without waiting tells which handshakes can move, instead of one read each.
  std::vector<pollfd>& fds = poll_fds_;
  fds.clear();
  auto it = ports_.find(tls_port_);
  if (it != ports_.end() && it->second.fd >= 0) {
    fds.push_back({it->second.fd, POLLIN, 0});
    if (it->second.fd2 >= 0) fds.push_back({it->second.fd2, POLLIN, 0});
  }
  const std::size_t first = fds.size();
  for (const Handshake& hs : handshakes_) {
    if (hs.done) continue;
    fds.push_back({hs.fd, static_cast<short>(hs.tls->WantsWrite() ? POLLOUT : POLLIN), 0});
  }
  if (poll(fds.data(), static_cast<nfds_t>(fds.size()), 0) > 0) {
    if (first > 0) {
      bool waiting = false;
      for (std::size_t i = 0; i < first; ++i) waiting |= (fds[i].revents & (POLLIN | POLLERR)) != 0;
      it->second.accept_hint = waiting;
    }
    std::size_t at = first;
    for (Handshake& hs : handshakes_) {
      if (!hs.done) hs.revents = fds[at++].revents;
    }
  }
  AcceptTls(now);
  ProgressHandshakes(now, true);
}

bool SocketBackend::TakeHandshake(HandleRow& row) {
  auto ready = std::find_if(handshakes_.begin(), handshakes_.end(),
                            [](const Handshake& h) { return h.done; });
  if (ready == handshakes_.end()) return false;
  const int32_t port = row.port;
  row = HandleRow{};
  row.kind = Kind::kConnection;
  row.fd = ready->fd;
  row.peer = ready->peer;
  row.tls = std::move(ready->tls);
  row.via_tls = true;
  handshakes_.erase(ready);
  ++work_;
  Unlisten(port);
  return true;
}

std::string SocketBackend::PortError(int32_t port) const {
  if (port == 0) return "not configured";
  auto it = ports_.find(port);
  if (it == ports_.end()) return "";
  return it->second.error;
}

}  // namespace mossgate
