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
// port makes none. This file holds the handles' life (listen, status, close), the busy loop's
// service and the wait; each concern has a file of its own: socket_ports, socket_accept,
// socket_receive, socket_quiet, socket_send, socket_closing, socket_handshakes, socket_notices.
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

#include "driver/socket_io.h"

namespace mossgate {
namespace {

// While the loop is busy it never waits, so a socket that said "not now" (no client waiting,
// no room for output) is asked again after this long rather than on every call.
inline constexpr std::chrono::milliseconds RECHECK{1};  // ms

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

// Stands for "no time limit" in Wait's arithmetic.
inline constexpr std::chrono::milliseconds WAIT_FOREVER{std::numeric_limits<int>::max()};

std::chrono::milliseconds Remaining(std::chrono::steady_clock::time_point until,
                                    std::chrono::steady_clock::time_point now) {
  if (until <= now) return std::chrono::milliseconds{0};
  // Rounded up, so the wait does not end just before the deadline and spin.
  return std::chrono::ceil<std::chrono::milliseconds>(until - now);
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
  row.port_row = &port_row;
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

uint8_t SocketBackend::Status(int16_t handle, NetAddress* peer) {
  FlushGathered();
  // The loop asks its handles in rising order once per pass, and the service (kept output,
  // background closes, refusals, TLS) needs to run once per pass, not at every handle: a full
  // server refuses on its port, so each run reads the clock. A status call on a handle not
  // above the last one's starts a pass.
  if (handle <= last_status_) {
    pass_now_ = Clock::now();
    MaybeService(pass_now_);
  }
  last_status_ = handle;
  if (handle < 0 || handle > HANDLE_MAX || !pool_.InUse(handle)) return STATE_CLOSED;
  HandleRow& row = handles_[static_cast<std::size_t>(handle)];
  if (row.kind == Kind::kListening) {
    if (row.port_row == nullptr || row.port_row->fd < 0) return STATE_CLOSED;  // port 0, or failed
    PortRow& port_row = *row.port_row;
    // A TLS client whose handshake is done has waited longest: it goes first.
    const bool took_tls = row.port == tls_plain_port_ && TakeHandshake(row);
    // Most passes find no accept due on a free slot's port: that answer costs no call, and
    // Accept itself runs only when one is due.
    if (!took_tls && (!AcceptDue(port_row) || Accept(row, port_row) != STATE_ESTABLISHED)) {
      return STATE_LISTENING;
    }
  }
  if (row.kind != Kind::kConnection) return STATE_CLOSED;
  // The address stays known after the peer has gone: a client that sends its lines and
  // closes at once is greeted (with its address as host) after its bytes were read.
  if (peer != nullptr) *peer = row.peer;
  if (row.failed) return STATE_RESET;
  if (row.peer_closed && row.in_at == row.in_size) return STATE_PEER_CLOSED;
  return STATE_ESTABLISHED;
}

void SocketBackend::BeginPass() {
  saturated_ = !waited_;
  if (waited_) {
    // The pass a wait woke reads what that wait found readable; asking the quiet sockets
    // again inside it would put a poll before the later receivers' sends of the message that
    // woke it. From the next pass on they are asked as usual.
    quiet_after_wait_ = quiet_check_at_;
    quiet_check_at_ = Clock::time_point::max();
    quiet_rests_ = true;
  } else if (quiet_rests_) {
    quiet_rests_ = false;
    quiet_check_at_ = quiet_after_wait_;
  }
  waited_ = false;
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
  // A reset loses what was not yet handed out, as the socket's queue would; the block itself
  // stays, so a view handed out before stays readable.
  row.in_size = 0;
  row.in_at = 0;
  row.failed = true;
  ++work_;
}

void SocketBackend::MaybeService(Clock::time_point now) {
  if (!ServiceWanted() || now < service_at_) return;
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

void SocketBackend::WaitSet::Watch(int fd, short events, Target target, int32_t key) {
  pollfd p{};
  p.fd = fd;
  p.events = events;
  fds.push_back(p);
  owners.push_back({target, key});
}

void SocketBackend::WaitSet::Until(Clock::time_point deadline) {
  const std::chrono::milliseconds left = Remaining(deadline, now);
  if (left < timeout) timeout = left;
}

void SocketBackend::TakeResult(const PollOwner& owner, short revents, Clock::time_point now) {
  switch (owner.target) {
    case Target::kPort:
    case Target::kPortSecond:
      PortReady(owner, revents, now);
      break;
    case Target::kConnection:
      ConnectionReady(static_cast<int16_t>(owner.key), revents);
      break;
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

// One poll over what every concern watches, bounded by the caller's limit and the concerns'
// deadlines; then each takes back its results and does its background work.
void SocketBackend::Wait(int timeout_ms, int extra_fd) {
  FlushGathered();
  waited_ = true;
  poll_fds_.clear();
  poll_owners_.clear();
  // No limit from the caller: only the concerns' own deadlines bound the wait.
  WaitSet set{poll_fds_, poll_owners_, Clock::now(),
              timeout_ms < 0 ? WAIT_FOREVER : std::chrono::milliseconds{timeout_ms}};
  WatchPorts(set);
  WatchConnections(set);
  WatchNotices(set);
  WatchClosings(set);
  WatchHandshakes(set);
  if (extra_fd >= 0) set.Watch(extra_fd, POLLIN, Target::kExtra, 0);
  const std::size_t wake_at = poll_fds_.size();
  if (wake_fd_ >= 0) set.Watch(wake_fd_, POLLIN, Target::kExtra, 0);

  const int ready = poll(poll_fds_.data(), static_cast<nfds_t>(poll_fds_.size()),
                         set.timeout == WAIT_FOREVER ? -1 : static_cast<int>(set.timeout.count()));
  // EINTR: a signal ends the wait (and its handler has written to the pipe); anything else:
  // try next pass. Either way the pipe is read, as it was after every wait.
  wake_readable_ = ready < 0 || (wake_fd_ >= 0 && poll_fds_[wake_at].revents != 0);
  if (ready < 0) return;

  const Clock::time_point now = Clock::now();
  for (std::size_t i = 0; i < poll_fds_.size(); ++i) {
    TakeResult(poll_owners_[i], poll_fds_[i].revents, now);
  }
  // Every socket this wait watched for input is known readable or quiet as of now (and, for a
  // loop that announces its passes, the quiet ones rest until the pass this wakes has ended).
  quiet_check_at_ = now + QUIET_RECHECK;
  ProgressClosings(now, true);
  if (refusing_) RefuseWaiting(now);
  if (tls_port_ != 0) {
    AcceptTls(now);
    ProgressHandshakes(now, true);
  }
  ReportNotices(now);
}

}  // namespace mossgate
