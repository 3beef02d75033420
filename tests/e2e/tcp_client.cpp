// TcpClient over plain POSIX sockets.
#include "e2e/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mossgate::e2e {

// Holds one socket and a buffer of what has arrived on it. Connect opens the socket and Send
// writes to it, while ReadUntil and ReadToEnd loop over ReadSome, which fills received_ and notes
// in peer_closed_ and peer_reset_ how the stream ended. RegisterClient chains these steps into an
// IRC login.
TcpClient::~TcpClient() { Close(); }

bool TcpClient::Connect(int port, const char* host) {
  Close();
  sockaddr_storage addr{};
  socklen_t addr_length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    addr_length = sizeof *v4;
  } else if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    addr_length = sizeof *v6;
  } else {
    errno_ = EINVAL;
    return false;
  }
  fd_ = socket(addr.ss_family, SOCK_STREAM, 0);
  if (fd_ < 0) {
    errno_ = errno;
    return false;
  }
  // Non-blocking while connecting, so that a handshake the server's backlog does not take
  // (the kernel drops the SYN and retries for minutes) ends after CONNECT_TIMEOUT.
  const int flags = fcntl(fd_, F_GETFL, 0);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int error = 0;
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), addr_length) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd p{fd_, POLLOUT, 0};
      const int ready = poll(&p, 1, static_cast<int>(CONNECT_TIMEOUT.count()));
      socklen_t length = sizeof error;
      if (ready <= 0) {
        error = ETIMEDOUT;
      } else if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
    }
  }
  if (error != 0) {
    errno_ = error;
    Close();
    return false;
  }
  // Blocking again, so that send waits for buffer space instead of failing with EAGAIN when the
  // buffer is full.
  fcntl(fd_, F_SETFL, flags);
  return true;
}

bool TcpClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE rather than kill the test
    // process with SIGPIPE. A short write is normal; the loop sends the rest.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      errno_ = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool TcpClient::ReadSome(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || peer_closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  char buf[65536];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n > 0) {
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  if (n == 0) {
    peer_closed_ = true;
  } else if (errno != EINTR && errno != EAGAIN) {
    // Other errors end the stream too, or the callers would keep polling until their deadline.
    // EINTR and EAGAIN leave the flags alone, so they try again.
    peer_closed_ = true;
    peer_reset_ = errno == ECONNRESET;
  }
  return false;
}

bool TcpClient::ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches the whole buffer, so text from an earlier read matches at once; Take first to wait
  // for a new copy.
  while (received_.find(needle) == std::string::npos) {
    // Worked out anew each pass: with a 10 s timeout and data after 3 s, the next poll waits at
    // most 7 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || peer_closed_) return false;
    ReadSome(left);
  }
  return true;
}

bool TcpClient::ReadToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!peer_closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    ReadSome(left);
  }
  return !peer_reset_;
}

std::string TcpClient::Take() {
  std::string out;
  out.swap(received_);
  return out;
}

void TcpClient::ShutdownWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void TcpClient::Reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void TcpClient::Close() {
  if (fd_ >= 0) close(fd_);
  // Makes a second Close harmless, such as the destructor's after Reset.
  fd_ = -1;
}

bool RegisterClient(TcpClient& client, int port, const std::string& nick, const char* host) {
  if (!client.Connect(port, host)) return false;
  if (!client.Send("NICK " + nick + "\r\nUSER u" + nick + " 0 * :Real " + nick + "\r\n")) {
    return false;
  }
  const bool done = client.ReadUntil(" :End of /MOTD command.\r\n", std::chrono::seconds(10));
  // Drops the greeting and MOTD, on failure too, so later reads match only newer text.
  client.Take();
  return done;
}

}  // namespace mossgate::e2e
