// SocketBackend: the driver over non-blocking sockets. Status and Receive cost no system call
// beyond the accept() or recv() they need: a peer's close or reset is discovered by the
// server's own receive loop, which reads until a receive returns nothing. Output is written at
// once when nothing is pending; what the socket refuses is written from Poll(), Status() and
// Wait() as the socket drains, never more often than once a millisecond while the loop is busy.
#include "driver/socket_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>

namespace mossgate {
namespace {

inline constexpr int LISTEN_BACKLOG = 16;
// One read takes this much of a connection's input at once; the driver hands it out in its
// 1024-byte pieces, so a busy client costs one system call per block instead of per piece.
inline constexpr std::size_t READ_BLOCK =
    64 * 1024;  // bytes  // connections queued per port: one per client slot
// While the loop is busy it never waits, so a socket that said "not now" (no client waiting,
// no room for output) is asked again after this long rather than on every call.
inline constexpr std::chrono::milliseconds RECHECK{1};  // ms
// How long a port found with nobody waiting is left alone while the loop is busy (an idle loop
// learns of a new client from its wait at once). Short, since it is what a client arriving
// under load waits for its greeting, and cheap: one accept() per port per interval.
inline constexpr std::chrono::microseconds ACCEPT_RECHECK{100};
// The same for a connection whose last read found nothing: every slot visit receives, and most
// find nothing, so a busy loop asks such a socket again only after this long. A wait tells at
// once which sockets are readable.
inline constexpr std::chrono::microseconds READ_RECHECK{100};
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
                             std::chrono::milliseconds close_limit)
    : port_retry_(port_retry), close_limit_(close_limit) {}

SocketBackend::~SocketBackend() {
  for (HandleRow& row : handles_) {
    if (row.kind == Kind::kConnection && row.fd >= 0) CloseFd(row.fd);
  }
  for (auto& [port, row] : ports_) {
    if (row.fd >= 0) CloseFd(row.fd);
  }
  for (Closing& c : closing_) CloseFd(c.fd);
}

bool SocketBackend::Init(int32_t, Ipv4Bytes& local_address) {
  local_address = {127, 0, 0, 1};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) < 0) return true;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_LOOPBACK) != 0 || (it->ifa_flags & IFF_UP) == 0) continue;
    sockaddr_in addr;
    std::memcpy(&addr, it->ifa_addr, sizeof addr);
    std::memcpy(local_address.data(), &addr.sin_addr.s_addr, 4);  // network order: first octet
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
  int err = 0;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    err = errno;
  } else {
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 || !SetNonBlocking(fd) ||
        bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 ||
        listen(fd, LISTEN_BACKLOG) < 0) {
      err = errno;
      CloseFd(fd);
    }
  }
  if (err != 0) {
    row.error = std::strerror(err);
    row.retry_at = now + port_retry_;
    return;
  }
  row.fd = fd;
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
  ++port_row.listeners;
  if (port_row.fd < 0) {
    // A port that failed is left alone until its retry time: no system call, no work.
    const Clock::time_point now = Clock::now();
    if (port_row.error.empty() || now >= port_row.retry_at) OpenPort(port, port_row, now);
  }
  return handle;
}

void SocketBackend::Unlisten(int32_t port) {
  auto it = ports_.find(port);
  if (it == ports_.end()) return;
  PortRow& port_row = it->second;
  assert(port_row.listeners > 0);
  --port_row.listeners;
  if (port_row.listeners == 0 && port_row.fd >= 0) {
    // Nobody takes a client on this port any more: let the next one be refused, not hang.
    CloseFd(port_row.fd);
    port_row.fd = -1;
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
          const Clock::time_point now = Clock::now();
          Closing closing;
          closing.fd = row.fd;
          closing.out = std::move(row.out);
          closing.peer_closed = row.peer_closed;
          closing.deadline = now + close_limit_;
          if (!Progress(closing, now)) closing_.push_back(std::move(closing));
        }
      }
    }
    row = HandleRow{};
  }
  pool_.Release(handle);
}

uint8_t SocketBackend::Accept(HandleRow& row, PortRow& port_row) {
  if (!port_row.accept_hint && Clock::now() < port_row.accept_at) return STATE_LISTENING;
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  const int fd = accept(port_row.fd, reinterpret_cast<sockaddr*>(&addr), &length);
  if (fd < 0) {
    // EAGAIN: nobody waiting. ECONNABORTED, EMFILE and the like: nobody we can take now. Both
    // leave the handle listening.
    port_row.accept_hint = false;
    port_row.accept_at = Clock::now() + ACCEPT_RECHECK;
    return STATE_LISTENING;
  }
  if (!SetNonBlocking(fd)) {
    CloseFd(fd);  // a socket that could block the loop is not taken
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
  std::memcpy(row.peer.data(), &addr.sin_addr.s_addr, 4);  // network order: first octet first
  ++work_;
  Unlisten(port);  // may close port_row's socket
  return STATE_ESTABLISHED;
}

uint8_t SocketBackend::Status(int16_t handle, Ipv4Bytes* peer) {
  FlushGathered();
  MaybeService();
  if (handle < 0 || handle > HANDLE_MAX || !pool_.InUse(handle)) return STATE_CLOSED;
  HandleRow& row = handles_[static_cast<std::size_t>(handle)];
  if (row.kind == Kind::kListening) {
    if (row.port == 0) return STATE_CLOSED;
    auto it = ports_.find(row.port);
    if (it == ports_.end() || it->second.fd < 0) return STATE_CLOSED;
    if (Accept(row, it->second) != STATE_ESTABLISHED) return STATE_LISTENING;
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
  row.asked = true;
  if (row.in_at == row.in.size()) {
    if (row.peer_closed) return 0;
    if (!row.read_hint && Clock::now() < row.read_at) return 0;
    if (read_block_.size() != READ_BLOCK) read_block_.resize(READ_BLOCK);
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
        row.read_at = Clock::now() + READ_RECHECK;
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

void SocketBackend::Flush(HandleRow& row) {
  const int64_t written = WriteSome(row.fd, row.out.bytes.data() + row.out.sent, row.out.size());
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
  if (row.out.empty()) {
    row.out.bytes.assign(data, length);
    row.out.sent = 0;
  } else {
    row.out.bytes.append(data, length);
  }
  // The rest of this DriverSend's chunks follow at once: gather them and write when the loop
  // turns to another handle (or the batch is large), so the wire sees the same bytes in fewer
  // writes.
  gathered_ = handle;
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
  if (row.kind != Kind::kConnection || row.fd < 0 || row.out.empty()) return;
  Flush(row);
  if (row.fd >= 0 && !row.out.empty()) output_waiting_ = true;
}

void SocketBackend::Poll() { MaybeService(); }

bool SocketBackend::Progress(Closing& c, Clock::time_point now) {
  if (!c.out.empty()) {
    const int64_t written = WriteSome(c.fd, c.out.bytes.data() + c.out.sent, c.out.size());
    if (written < 0) {
      CloseFd(c.fd);
      return true;
    }
    c.out.Consume(static_cast<std::size_t>(written));
  }
  if (c.out.empty() && !c.shut_down) {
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
  if (!output_waiting_ && closing_.empty()) return;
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
  // A port's socket is open only while some handle listens on it without a connection.
  for (const auto& [port, row] : ports_) {
    if (row.fd >= 0) add(row.fd, POLLIN, Target::kPort, port);
  }
  for (int16_t h = 0; h <= HANDLE_MAX; ++h) {
    const HandleRow& row = handles_[static_cast<std::size_t>(h)];
    if (row.kind != Kind::kConnection || row.fd < 0) continue;
    // Not POLLIN once the peer's FIN was read, nor while the loop leaves the input unread (the
    // client's lines wait for the server): it would stay readable and the wait would spin.
    short events = row.peer_closed || !row.asked ? 0 : POLLIN;
    if (!row.out.empty()) events = static_cast<short>(events | POLLOUT);
    if (events != 0) add(row.fd, events, Target::kConnection, h);
  }
  Clock::time_point now = Clock::now();
  // No limit from the caller: only our own deadlines (a closing connection's, a failed port's
  // next try) bound the wait.
  bool unlimited = timeout_ms < 0;
  // Input already read from a socket but not handed out: the loop has work, do not sleep.
  for (HandleRow& row : handles_) {
    if (row.kind == Kind::kConnection && row.in_at < row.in.size() && row.asked) {
      timeout_ms = 0;
      unlimited = false;
    }
    row.asked = false;
  }
  std::chrono::milliseconds timeout =
      unlimited ? WAIT_FOREVER : std::chrono::milliseconds{timeout_ms};
  for (const auto& [port, row] : ports_) {
    if (row.error.empty() || row.retry_at == Clock::time_point::max()) continue;
    const std::chrono::milliseconds left = Remaining(row.retry_at, now);
    if (left < timeout) timeout = left;
  }
  for (std::size_t i = 0; i < closing_.size(); ++i) {
    const Closing& c = closing_[i];
    short events = c.peer_closed ? 0 : POLLIN;  // as above: a read EOF would spin the wait
    if (!c.out.empty()) events = static_cast<short>(events | POLLOUT);
    if (events != 0) add(c.fd, events, Target::kClosing, static_cast<int32_t>(i));
    const std::chrono::milliseconds left = Remaining(c.deadline, now);
    if (left < timeout) timeout = left;
  }
  if (extra_fd >= 0) add(extra_fd, POLLIN, Target::kExtra, 0);
  if (wake_fd_ >= 0) add(wake_fd_, POLLIN, Target::kExtra, 0);

  const int ready = poll(poll_fds_.data(), static_cast<nfds_t>(poll_fds_.size()),
                         timeout == WAIT_FOREVER ? -1 : static_cast<int>(timeout.count()));
  if (ready < 0) return;  // EINTR: a signal ends the wait; anything else: try next pass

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
      case Target::kConnection: {
        HandleRow& row = handles_[static_cast<std::size_t>(owner.key)];
        if ((revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && !row.out.empty()) Flush(row);
        row.read_hint = (revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        // Known quiet as of now: the passes right after this wait need not ask again.
        if (!row.read_hint) row.read_at = now + READ_RECHECK;
        break;
      }
      case Target::kClosing:
        closing_[static_cast<std::size_t>(owner.key)].revents = revents;
        break;
      case Target::kExtra:
        break;
    }
  }
  ProgressClosings(now, true);
}

std::size_t SocketBackend::PendingBytes(int16_t handle) {
  FlushGathered();
  if (handle < 0 || handle > HANDLE_MAX) return 0;
  const HandleRow& row = handles_[static_cast<std::size_t>(handle)];
  return row.kind == Kind::kConnection ? row.out.size() : 0;
}

std::string SocketBackend::PortError(int32_t port) const {
  if (port == 0) return "not configured";
  auto it = ports_.find(port);
  if (it == ports_.end()) return "";
  return it->second.error;
}

}  // namespace mossgate
