// SocketBackend's ports: opening a port's listening socket (every interface as one dual-stack
// socket, or two where the system needs it; a named address alone), counting the handles that
// listen on it, its refusal line and the refusals of a full port, and why a port failed.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "driver/socket_backend.h"
#include "driver/socket_io.h"

namespace mossgate {
namespace {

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

}  // namespace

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

void SocketBackend::WatchPorts(WaitSet& set) const {
  // A port nobody listens on is watched only where arrivals are refused at once; elsewhere
  // they wait in the backlog, and watching would make the wait return at once, again and again.
  for (const auto& [port, row] : ports_) {
    if (row.fd >= 0 && (row.listeners > 0 || !row.refusal.empty() || port == tls_port_)) {
      set.Watch(row.fd, POLLIN, Target::kPort, port);
      if (row.fd2 >= 0) set.Watch(row.fd2, POLLIN, Target::kPortSecond, port);
    }
  }
  // A failed port's next try.
  for (const auto& [port, row] : ports_) {
    if (row.error.empty() || row.retry_at == Clock::time_point::max()) continue;
    set.Until(row.retry_at);
  }
}

void SocketBackend::PortReady(const PollOwner& owner, short revents, Clock::time_point now) {
  PortRow& row = ports_.find(owner.key)->second;
  if (owner.target == Target::kPortSecond) {  // right after its port's first socket
    if ((revents & (POLLIN | POLLERR)) != 0) row.accept_hint = true;
    return;
  }
  row.accept_hint = (revents & (POLLIN | POLLERR)) != 0;
  // Known idle as of now: the passes right after this wait need not ask again.
  if (!row.accept_hint) row.accept_at = now + ACCEPT_RECHECK;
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

std::string SocketBackend::PortError(int32_t port) const {
  if (port == 0) return "not configured";
  auto it = ports_.find(port);
  if (it == ports_.end()) return "";
  return it->second.error;
}

}  // namespace mossgate
