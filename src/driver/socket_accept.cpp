// SocketBackend's accept: taking a waiting client off a port's socket (or its two), giving up
// the oldest background close when out of descriptors, and handing it to a listening handle.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "driver/socket_backend.h"
#include "driver/socket_io.h"

namespace mossgate {
namespace {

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

}  // namespace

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

}  // namespace mossgate
