// The ceiling of the benchmarks: a trivial fan-out relay that speaks no more IRC than the load
// generator needs (NICK and USER draw 001 and 376, JOIN draws its echo and 366, PING a PONG) and
// writes every other line it receives, prefixed as a server would prefix it, to every other
// connection. One epoll loop over non-blocking sockets that polls without sleeping while traffic
// flows, drains reads in 64 KiB pieces and writes each connection's output once per pass: what
// this machine can relay at best, with no channel table, no flood limit and no system call per
// message. Loopback only; it ends by itself after --max-seconds, on SIGTERM or SIGINT, and drops
// a connection whose unread output passes a bound instead of growing without end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

inline constexpr int MAX_CONNECTIONS = 64;         // connections served at once
inline constexpr size_t READ_CHUNK = 65536;        // bytes per read() call
inline constexpr size_t MAX_OUTPUT = 64u << 20;    // bytes kept for a connection that lags
inline constexpr size_t MAX_LINE = 8192;           // bytes of an unfinished line kept
inline constexpr std::string_view NAME = "relay";  // the server name in replies

volatile std::sig_atomic_t stop_requested = 0;

void OnSignal(int) { stop_requested = 1; }

struct Connection {
  int fd = -1;
  std::string nick;
  std::string prefix;  // ":nick!bench@127.0.0.1 "
  bool has_nick = false;
  bool has_user = false;
  bool welcomed = false;
  bool want_out = false;  // EPOLLOUT armed
  std::string in;
  std::string out;
  size_t out_off = 0;
};

class Relay {
 public:
  bool Listen(const std::string& host, int port);
  void Run(double max_seconds);

 private:
  void Accept();
  void Read(Connection& c);
  void OnLine(Connection& c, std::string_view line);
  void Append(Connection& c, std::string_view a, std::string_view b = {}, std::string_view c2 = {});
  void FlushAll();
  void Flush(Connection& c);
  void Drop(Connection& c);

  int listen_fd_ = -1;
  int epfd_ = -1;
  std::vector<Connection> conns_ = std::vector<Connection>(MAX_CONNECTIONS);
  std::vector<int> dirty_;  // connections with output queued in this pass
};

bool Relay::Listen(const std::string& host, int port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return false;
  if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "fanout_relay: bind: %s\n", std::strerror(errno));
    return false;
  }
  if (listen(listen_fd_, 128) != 0) return false;
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = MAX_CONNECTIONS;
  return epoll_ctl(epfd_, EPOLL_CTL_ADD, listen_fd_, &event) == 0;
}

void Relay::Accept() {
  for (int i = 0; i < MAX_CONNECTIONS; ++i) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN: nothing more waiting; other errors: try on the next event
    size_t slot = 0;
    while (slot < conns_.size() && conns_[slot].fd >= 0) ++slot;
    if (slot == conns_.size()) {
      close(fd);  // full
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Connection& c = conns_[slot];
    c = Connection{};
    c.fd = fd;
    c.nick = "c" + std::to_string(slot);
    c.prefix = ":" + c.nick + "!bench@127.0.0.1 ";
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u32 = static_cast<uint32_t>(slot);
    epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &event);
  }
}

void Relay::Drop(Connection& c) {
  if (c.fd < 0) return;
  epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  c = Connection{};
}

void Relay::Append(Connection& c, std::string_view a, std::string_view b, std::string_view c2) {
  if (c.fd < 0) return;
  if (c.out.empty()) dirty_.push_back(static_cast<int>(&c - conns_.data()));
  c.out.append(a.data(), a.size());
  c.out.append(b.data(), b.size());
  c.out.append(c2.data(), c2.size());
}

bool StartsWith(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char ch = text[i];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (ch != word[i]) return false;
  }
  return true;
}

void Relay::OnLine(Connection& c, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  if (StartsWith(line, "NICK ")) {
    c.nick.assign(line.substr(5));
    c.has_nick = !c.nick.empty();
    c.prefix = ":" + c.nick + "!bench@127.0.0.1 ";
  } else if (StartsWith(line, "USER ")) {
    c.has_user = true;
  } else if (StartsWith(line, "JOIN ")) {
    const std::string_view channel = line.substr(5);
    Append(c, c.prefix, "JOIN ", channel);
    Append(c, "\r\n:" + std::string(NAME) + " 366 " + c.nick + " ", channel,
           " :End of /NAMES list.\r\n");
  } else if (StartsWith(line, "PING")) {
    Append(c, ":" + std::string(NAME) + " PONG " + std::string(NAME) + " ", line.substr(4), "\r\n");
  } else if (StartsWith(line, "PONG")) {
    // nothing
  } else if (StartsWith(line, "QUIT")) {
    Drop(c);
    return;
  } else {
    for (Connection& other : conns_) {
      if (other.fd >= 0 && &other != &c) Append(other, c.prefix, line, "\r\n");
    }
  }
  if (!c.welcomed && c.has_user && c.has_nick) {
    c.welcomed = true;
    const std::string server = ":" + std::string(NAME) + " ";
    Append(c, server + "001 " + c.nick + " :Welcome to the relay\r\n" + server + "376 " + c.nick +
                  " :End of /MOTD command.\r\n");
  }
}

void Relay::Read(Connection& c) {
  char buffer[READ_CHUNK];
  for (int i = 0; i < 16 && c.fd >= 0; ++i) {
    const ssize_t n = read(c.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      Drop(c);
      return;
    }
    std::string_view data(buffer, static_cast<size_t>(n));
    if (!c.in.empty()) {
      const size_t lf = data.find('\n');
      if (lf == std::string_view::npos) {
        c.in.append(data.data(), data.size());
        if (c.in.size() > MAX_LINE) c.in.clear();
        continue;
      }
      c.in.append(data.data(), lf);
      const std::string first = std::move(c.in);
      c.in.clear();
      OnLine(c, first);
      data.remove_prefix(lf + 1);
    }
    while (!data.empty() && c.fd >= 0) {
      const size_t lf = data.find('\n');
      if (lf == std::string_view::npos) {
        c.in.assign(data.data(), data.size());
        break;
      }
      OnLine(c, data.substr(0, lf));
      data.remove_prefix(lf + 1);
    }
  }
}

void Relay::Flush(Connection& c) {
  for (int i = 0; i < 64 && c.fd >= 0 && c.out_off < c.out.size(); ++i) {
    const ssize_t n = send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Drop(c);
    return;
  }
  if (c.fd < 0) return;
  if (c.out_off == c.out.size()) {
    c.out.clear();
    c.out_off = 0;
  } else if (c.out.size() - c.out_off > MAX_OUTPUT) {
    Drop(c);
    return;
  }
  const bool want = !c.out.empty();
  if (want != c.want_out) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
    event.data.u32 = static_cast<uint32_t>(&c - conns_.data());
    epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &event);
    c.want_out = want;
  }
}

void Relay::FlushAll() {
  for (const int slot : dirty_) Flush(conns_[static_cast<size_t>(slot)]);
  dirty_.clear();
}

void Relay::Run(double max_seconds) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  epoll_event events[MAX_CONNECTIONS + 1];
  bool busy = false;
  for (int64_t pass = 0; pass < (int64_t{1} << 40) && stop_requested == 0; ++pass) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (static_cast<double>(now.tv_sec - start.tv_sec) > max_seconds) break;
    // While traffic flows the loop polls without sleeping, as a busy server's loop does; after
    // one empty pass it sleeps until the next event.
    const int n = epoll_wait(epfd_, events, MAX_CONNECTIONS + 1, busy ? 0 : 200);
    busy = n > 0;
    for (int i = 0; i < n; ++i) {
      const uint32_t id = events[i].data.u32;
      if (id == MAX_CONNECTIONS) {
        Accept();
        continue;
      }
      Connection& c = conns_[id];
      if (c.fd < 0) continue;
      if (events[i].events & EPOLLOUT) Flush(c);
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Read(c);
    }
    FlushAll();
  }
  for (Connection& c : conns_) Drop(c);
  close(listen_fd_);
  close(epfd_);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  double max_seconds = 1800;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const std::string_view value = argv[i + 1];
    if (key == "--host") {
      host = value;
    } else if (key == "--port") {
      std::from_chars(value.data(), value.data() + value.size(), port);
    } else if (key == "--max-seconds") {
      max_seconds = std::strtod(argv[i + 1], nullptr);
    }
  }
  in_addr address{};
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &address) != 1 ||
      (ntohl(address.s_addr) >> 24) != 127) {
    std::fprintf(stderr,
                 "usage: fanout_relay --port N [--host 127.0.0.1] [--max-seconds 1800]\n"
                 "       (loopback addresses only)\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Relay relay;
  if (!relay.Listen(host, port)) return 1;
  relay.Run(max_seconds);
  return 0;
}
