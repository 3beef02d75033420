// The load generator of the benchmarks: one process, one epoll loop over non-blocking loopback
// sockets, that connects N clients to an IRC server (or to the fan-out relay), registers them,
// joins them to one channel and then runs one scenario (throughput, latency, connect, idle or
// memory), printing a single line of key=value pairs. It owns nothing of the server and measures
// the server only from outside: the bytes it relays, and its CPU time and memory read from /proc
// when its PID is given. Every wait is bounded in time and every loop in count, so a server that
// stalls yields a line marked complete=0 with what was measured up to then, never a hang.
// With --tls every client speaks TLS (OpenSSL, non-blocking like the plain sockets) to the
// server's TLS port; the connect scenario then includes the handshakes.
// Its receivers acknowledge at once: TCP_QUICKACK after every read that returned bytes, set
// again each time because Linux leaves quick-ack mode by itself. A server that does not set
// TCP_NODELAY would otherwise see its small writes held by Nagle until the kernel's delayed
// acknowledgement (about 40 ms) and measure that timer instead of its own speed. --delayed-ack
// keeps the kernel's default, as a client that does not ask would get.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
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

inline constexpr int MAX_CLIENTS = 64;              // clients; the servers under test hold 16
inline constexpr size_t READ_CHUNK = 65536;         // bytes per read() call
inline constexpr size_t MAX_PENDING_OUT = 4 << 20;  // bytes; a sender never queues more
// Unfinished TLS handshakes at once; mossgate closes the oldest beyond 8 from one address.
inline constexpr int TLS_HANDSHAKES_AT_ONCE = 8;
inline constexpr int64_t NS_PER_MS = 1000000;
inline constexpr int64_t NS_PER_S = 1000000000;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * NS_PER_S + static_cast<int64_t>(ts.tv_nsec);
}

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto result = std::from_chars(first, last, value);
  return result.ec == std::errc() && result.ptr == last;
}

struct Options {
  std::string host = "127.0.0.1";
  int port = 6667;
  std::string scenario = "throughput";
  std::string label = "server";
  std::string channel = "#bench";
  int clients = 16;
  int64_t messages = 2000;   // per client, throughput
  int64_t size = 32;         // payload bytes of each PRIVMSG
  int64_t window = 32;       // messages in flight per sender, throughput
  int64_t rate = 200;        // messages per second, latency
  int sender = 0;            // which client sends, latency (0: the first to connect)
  double duration = 5.0;     // seconds of latency traffic or of idling
  double timeout = 60.0;     // seconds for the whole run
  int pid = 0;               // the server's PID, for CPU and memory figures
  bool raw = false;          // skip registration and joining (a plain relay)
  bool tls = false;          // TLS on every client connection
  bool delayed_ack = false;  // the kernel's delayed ACKs instead of TCP_QUICKACK after each read
};

// --- What /proc tells about the server -----------------------------------------------------

struct ProcSample {
  bool ok = false;
  int64_t cpu_stat_ns = 0;   // utime + stime of /proc/PID/stat (clock-tick resolution)
  int64_t cpu_sched_ns = 0;  // sum of the on-CPU nanoseconds of every thread (schedstat)
  int64_t rss_kb = 0;        // VmRSS
  int64_t hwm_kb = 0;        // VmHWM, the peak resident set
};

bool ReadSmallFile(const std::string& path, std::string& text) {
  text.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (int i = 0; i < 64; ++i) {  // a /proc file of ours is far below 256 KiB
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return !text.empty();
}

int64_t StatusField(const std::string& status, std::string_view key) {
  const size_t at = status.find(key);
  if (at == std::string::npos) return 0;
  size_t pos = at + key.size();
  while (pos < status.size() && (status[pos] == ' ' || status[pos] == '\t')) ++pos;
  size_t end = pos;
  while (end < status.size() && status[end] >= '0' && status[end] <= '9') ++end;
  int64_t value = 0;
  ParseNumber(std::string_view(status).substr(pos, end - pos), value);
  return value;
}

// CPU time between two samples: the scheduler's nanoseconds where the kernel keeps them, else
// the clock ticks of /proc/PID/stat.
int64_t CpuBetween(const ProcSample& before, const ProcSample& after) {
  if (after.cpu_sched_ns > 0) return after.cpu_sched_ns - before.cpu_sched_ns;
  return after.cpu_stat_ns - before.cpu_stat_ns;
}

ProcSample SampleProcess(int pid) {
  ProcSample sample;
  if (pid <= 0) return sample;
  const std::string base = "/proc/" + std::to_string(pid);
  std::string text;
  if (!ReadSmallFile(base + "/stat", text)) return sample;
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return sample;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(paren + 1);
  while (!rest.empty() && fields.size() < 20) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Field 14 (utime) and 15 (stime) of the man page; the list above starts at field 3.
  if (fields.size() < 13) return sample;
  int64_t utime = 0;
  int64_t stime = 0;
  ParseNumber(fields[11], utime);
  ParseNumber(fields[12], stime);
  const int64_t tick = sysconf(_SC_CLK_TCK);
  sample.cpu_stat_ns = (utime + stime) * (NS_PER_S / (tick > 0 ? tick : 100));
  if (DIR* dir = opendir((base + "/task").c_str())) {
    for (int i = 0; i < 4096; ++i) {
      const dirent* entry = readdir(dir);
      if (entry == nullptr) break;
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      std::string sched;
      if (!ReadSmallFile(base + "/task/" + entry->d_name + "/schedstat", sched)) continue;
      const size_t blank = sched.find(' ');
      int64_t on_cpu = 0;
      if (ParseNumber(std::string_view(sched).substr(0, blank), on_cpu)) {
        sample.cpu_sched_ns += on_cpu;
      }
    }
    closedir(dir);
  }
  if (ReadSmallFile(base + "/status", text)) {
    sample.rss_kb = StatusField(text, "VmRSS:");
    sample.hwm_kb = StatusField(text, "VmHWM:");
  }
  sample.ok = true;
  return sample;
}

// --- Clients ---------------------------------------------------------------------------------

enum class Phase { kIdle, kConnecting, kHandshaking, kRegistering, kJoining, kReady, kClosed };

struct Client {
  int fd = -1;
  SSL* ssl = nullptr;  // with --tls: the session over fd
  int index = 0;
  Phase phase = Phase::kIdle;
  std::string nick;
  bool welcomed = false;  // 001 seen
  bool writable = false;  // the socket took everything last time (edge-triggered)
  std::string in;         // received bytes not yet cut into lines
  std::string out;        // bytes not yet taken by the socket
  size_t out_off = 0;
  int64_t connect_at = 0;   // when the current connect() was issued
  int64_t motd_end_at = 0;  // when the end of the MOTD arrived
  int64_t joined_at = 0;    // when the 366 arrived
  int refused = 0;          // connects refused so far
  // As a sender (throughput, latency).
  int64_t sent = 0;
  // As a receiver: messages seen from each sender (the next sequence number expected).
  std::vector<int64_t> from;
  int64_t deliveries = 0;
  int64_t gaps = 0;  // deliveries whose sequence number was not the next one
};

class LoadGenerator {
 public:
  explicit LoadGenerator(const Options& options) : opt_(options) {}
  int Run();

 private:
  bool Setup();
  void StartConnect(Client& client);
  void Pump(int64_t wait_ns);
  void OnConnected(Client& client);
  void Handshake(Client& client);
  void Register(Client& client);
  void OnReadable(Client& client);
  void AckNow(const Client& client) const;
  void OnLine(Client& client, std::string_view line);
  void OnPayload(Client& client, std::string_view payload);
  void Queue(Client& client, std::string_view text);
  void Flush(Client& client);
  void Close(Client& client);
  void Phase2(Client& client);
  int CountIn(Phase phase) const;
  bool DeadlinePassed() const { return NowNs() >= deadline_; }
  std::string Message(int sender, int64_t seq, char kind, int64_t stamp) const;
  int64_t InFlight(int sender) const;

  void RunThroughput();
  void RunLatency();
  void RunIdle(bool memory_only);
  void Print();
  void Put(std::string_view key, int64_t value);
  void Put(std::string_view key, double value);
  void Put(std::string_view key, std::string_view value);

  Options opt_;
  int epfd_ = -1;
  SSL_CTX* tls_ = nullptr;
  std::vector<Client> clients_;
  int64_t start_ = 0;
  int64_t deadline_ = 0;
  int64_t setup_ns_ = 0;     // first connect to all joined
  int64_t register_ns_ = 0;  // first connect to all past the MOTD
  bool complete_ = false;
  std::string result_;
  std::string note_;
  int64_t total_deliveries_ = 0;
  int64_t last_delivery_at_ = 0;
  std::vector<int64_t> delays_ns_;  // latency samples
  bool record_delays_ = false;
  ProcSample at_start_;
};

std::string LoadGenerator::Message(int sender, int64_t seq, char kind, int64_t stamp) const {
  std::string line = "PRIVMSG ";
  line += opt_.channel;
  line += " :";
  const size_t payload_at = line.size();
  line += kind;
  line += std::to_string(kind == 'l' ? stamp : static_cast<int64_t>(sender));
  line += ' ';
  line += std::to_string(seq);
  line += ' ';
  const size_t used = line.size() - payload_at;
  if (static_cast<int64_t>(used) < opt_.size) {
    line.append(static_cast<size_t>(opt_.size) - used, 'x');
  }
  line += "\r\n";
  return line;
}

void LoadGenerator::Queue(Client& client, std::string_view text) {
  if (client.fd < 0) return;
  if (client.out_off > 0 && client.out_off == client.out.size()) {
    client.out.clear();
    client.out_off = 0;
  }
  client.out.append(text.data(), text.size());
}

void LoadGenerator::Flush(Client& client) {
  if (client.fd < 0 || client.phase == Phase::kConnecting || client.phase == Phase::kHandshaking) {
    return;
  }
  for (int i = 0; i < 1024 && client.out_off < client.out.size(); ++i) {
    if (client.ssl != nullptr) {
      const size_t left = std::min<size_t>(client.out.size() - client.out_off, INT_MAX);
      const int n =
          SSL_write(client.ssl, client.out.data() + client.out_off, static_cast<int>(left));
      if (n > 0) {
        client.out_off += static_cast<size_t>(n);
        continue;
      }
      const int error = SSL_get_error(client.ssl, n);
      if (error == SSL_ERROR_WANT_WRITE) {
        client.writable = false;
        return;
      }
      if (error == SSL_ERROR_WANT_READ) return;  // resumed by the next readable event
      Close(client);
      return;
    }
    const ssize_t n = send(client.fd, client.out.data() + client.out_off,
                           client.out.size() - client.out_off, MSG_NOSIGNAL);
    if (n > 0) {
      client.out_off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      client.writable = false;
      return;
    }
    Close(client);
    return;
  }
  if (client.out_off == client.out.size()) {
    client.out.clear();
    client.out_off = 0;
  }
}

void LoadGenerator::Close(Client& client) {
  if (client.ssl != nullptr) {
    SSL_free(client.ssl);
    client.ssl = nullptr;
  }
  if (client.fd >= 0) {
    epoll_ctl(epfd_, EPOLL_CTL_DEL, client.fd, nullptr);
    close(client.fd);
  }
  client.fd = -1;
  client.phase = Phase::kClosed;
}

void LoadGenerator::StartConnect(Client& client) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    client.phase = Phase::kClosed;
    return;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!opt_.delayed_ack) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(opt_.port));
  inet_pton(AF_INET, opt_.host.c_str(), &address.sin_addr);
  client.fd = fd;
  client.phase = Phase::kConnecting;
  client.connect_at = NowNs();
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u32 = static_cast<uint32_t>(client.index);
  epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &event);
  const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc == 0) {
    OnConnected(client);
  } else if (errno != EINPROGRESS) {
    // Refused at once: the server has no listening socket for this client yet (a slot
    // that is still being freed). Retried from Setup() a little later, a bounded number of times.
    Close(client);
    client.phase = Phase::kIdle;
    ++client.refused;
  }
}

void LoadGenerator::OnConnected(Client& client) {
  client.writable = true;
  if (tls_ != nullptr) {
    client.ssl = SSL_new(tls_);
    if (client.ssl == nullptr || SSL_set_fd(client.ssl, client.fd) != 1) {
      if (note_.empty()) note_ = "tls_setup_failed";
      Close(client);
      return;
    }
    SSL_set_connect_state(client.ssl);
    client.phase = Phase::kHandshaking;
    Handshake(client);
    return;
  }
  Register(client);
}

// One step of the TLS handshake; once it is done, registration starts on the session, and
// whatever the server sent along with its last flight is read at once (the socket is
// edge-triggered).
void LoadGenerator::Handshake(Client& client) {
  const int rc = SSL_do_handshake(client.ssl);
  if (rc == 1) {
    Register(client);
    if (client.fd >= 0) OnReadable(client);
    return;
  }
  const int error = SSL_get_error(client.ssl, rc);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
  if (note_.empty()) note_ = "tls_handshake_failed";
  ERR_clear_error();
  Close(client);
}

void LoadGenerator::Register(Client& client) {
  if (opt_.raw) {
    client.phase = Phase::kReady;
    client.joined_at = client.motd_end_at = NowNs();
    return;
  }
  client.phase = Phase::kRegistering;
  Queue(client, "NICK " + client.nick + "\r\nUSER " + client.nick + " 0 * :bench client\r\n");
  Flush(client);
}

// Past the end of the MOTD: join the channel.
void LoadGenerator::Phase2(Client& client) {
  client.phase = Phase::kJoining;
  client.motd_end_at = NowNs();
  Queue(client, "JOIN " + opt_.channel + "\r\n");
  Flush(client);
}

void LoadGenerator::OnPayload(Client& client, std::string_view payload) {
  if (payload.size() < 2) return;
  const char kind = payload[0];
  if (kind != 't' && kind != 'l') return;
  payload.remove_prefix(1);
  const size_t blank = payload.find(' ');
  if (blank == std::string_view::npos) return;
  const std::string_view first = payload.substr(0, blank);
  payload.remove_prefix(blank + 1);
  const size_t blank2 = payload.find(' ');
  const std::string_view second = payload.substr(0, blank2);
  int64_t value = 0;
  int64_t seq = 0;
  if (!ParseNumber(first, value) || !ParseNumber(second, seq)) return;
  const int sender = kind == 't' ? static_cast<int>(value) : 0;
  if (sender < 0 || sender >= static_cast<int>(client.from.size())) return;
  if (seq != client.from[static_cast<size_t>(sender)]) ++client.gaps;
  client.from[static_cast<size_t>(sender)] = seq + 1;
  ++client.deliveries;
  ++total_deliveries_;
  const int64_t now = NowNs();
  last_delivery_at_ = now;
  if (kind == 'l' && record_delays_) delays_ns_.push_back(now - value);
}

void LoadGenerator::OnLine(Client& client, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  std::string_view rest = line;
  if (rest[0] == ':') {
    const size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return;
    rest.remove_prefix(blank + 1);
  }
  const size_t blank = rest.find(' ');
  const std::string_view command = rest.substr(0, blank);
  const std::string_view params =
      blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  if (command == "PRIVMSG") {
    const size_t colon = params.find(" :");
    if (colon != std::string_view::npos) OnPayload(client, params.substr(colon + 2));
    return;
  }
  if (command == "PING") {
    Queue(client, "PONG " + std::string(params) + "\r\n");
    Flush(client);
  } else if (command == "001") {
    client.welcomed = true;
  } else if (command == "376" || command == "422") {
    // Registered once the welcome (001) and then the end of the MOTD have come; mossgate
    // sends 376 after its 422 as well, and only the first of the two counts.
    if (client.phase == Phase::kRegistering && client.welcomed) Phase2(client);
  } else if (command == "366") {
    if (client.phase == Phase::kJoining) {
      client.phase = Phase::kReady;
      client.joined_at = NowNs();
    }
  } else if (command == "433" && client.phase == Phase::kRegistering && client.nick.size() < 9) {
    client.nick += '_';
    Queue(client, "NICK " + client.nick + "\r\n");
    Flush(client);
  } else if (command == "ERROR") {
    if (note_.empty()) note_ = "server_error";
    Close(client);
  }
}

// Sends the acknowledgement of what was just read now, and keeps the socket in quick-ack mode
// for the next segments (the kernel drops back to delayed ACKs after a while on its own).
void LoadGenerator::AckNow(const Client& client) const {
  const int one = 1;
  setsockopt(client.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void LoadGenerator::OnReadable(Client& client) {
  char buffer[READ_CHUNK];
  for (int i = 0; i < 4096 && client.fd >= 0; ++i) {
    ssize_t n = 0;
    if (client.ssl != nullptr) {
      // Until OpenSSL has neither a record buffered nor bytes on the socket (WANT_READ).
      n = SSL_read(client.ssl, buffer, static_cast<int>(sizeof buffer));
      if (n <= 0) {
        const int error = SSL_get_error(client.ssl, static_cast<int>(n));
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
        ERR_clear_error();
        n = 0;
      }
    } else {
      n = read(client.fd, buffer, sizeof buffer);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      if (note_.empty()) note_ = "server_closed_client";
      Close(client);
      return;
    }
    if (!opt_.delayed_ack) AckNow(client);
    // Cut whole lines straight from what arrived; keep only an unfinished tail.
    std::string_view data(buffer, static_cast<size_t>(n));
    if (!client.in.empty()) {
      const size_t lf = data.find('\n');
      if (lf == std::string_view::npos) {
        client.in.append(data.data(), data.size());
        continue;
      }
      client.in.append(data.data(), lf);
      const std::string first = std::move(client.in);
      client.in.clear();
      OnLine(client, first);
      data.remove_prefix(lf + 1);
    }
    while (!data.empty() && client.fd >= 0) {
      const size_t lf = data.find('\n');
      if (lf == std::string_view::npos) {
        client.in.assign(data.data(), data.size());
        break;
      }
      OnLine(client, data.substr(0, lf));
      data.remove_prefix(lf + 1);
    }
  }
}

void LoadGenerator::Pump(int64_t wait_ns) {
  epoll_event events[MAX_CLIENTS + 2];
  const int wait_ms = static_cast<int>(std::clamp<int64_t>(wait_ns / NS_PER_MS, 0, 1000));
  const int n = epoll_wait(epfd_, events, MAX_CLIENTS + 2, wait_ms);
  for (int i = 0; i < n; ++i) {
    const uint32_t id = events[i].data.u32;
    if (id >= clients_.size()) continue;  // the timer; its owner reads it
    Client& client = clients_[id];
    if (client.fd < 0) continue;
    const uint32_t what = events[i].events;
    if (client.phase == Phase::kConnecting) {
      if ((what & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) continue;
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        Close(client);
        client.phase = Phase::kIdle;
        ++client.refused;
        continue;
      }
      OnConnected(client);
      if (client.fd < 0) continue;
    }
    if (client.phase == Phase::kHandshaking) {
      Handshake(client);
      continue;
    }
    if (what & EPOLLOUT) {
      client.writable = true;
      Flush(client);
    }
    if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) OnReadable(client);
  }
}

int LoadGenerator::CountIn(Phase phase) const {
  int count = 0;
  for (const Client& client : clients_) count += client.phase == phase ? 1 : 0;
  return count;
}

// Connects, registers and joins every client; true when all are in the channel.
bool LoadGenerator::Setup() {
  const int64_t first_connect = NowNs();
  int64_t next_retry = 0;
  for (int round = 0; round < 100000; ++round) {
    if (DeadlinePassed()) break;
    const int64_t now = NowNs();
    if (now >= next_retry) {
      // Over TLS, at most TLS_HANDSHAKES_AT_ONCE unfinished handshakes: the server closes the
      // oldest of a source's handshakes beyond its bound, as it should against a flood, and a
      // bench run is one well-behaved source.
      int connecting = CountIn(Phase::kConnecting) + CountIn(Phase::kHandshaking);
      for (Client& client : clients_) {
        if (tls_ != nullptr && connecting >= TLS_HANDSHAKES_AT_ONCE) break;
        if (client.phase == Phase::kIdle && client.refused < 250) {
          StartConnect(client);
          ++connecting;
        }
      }
      next_retry = now + 20 * NS_PER_MS;
    }
    if (CountIn(Phase::kReady) == opt_.clients) {
      int64_t last_motd = 0;
      int64_t last_join = 0;
      for (const Client& client : clients_) {
        last_motd = std::max(last_motd, client.motd_end_at);
        last_join = std::max(last_join, client.joined_at);
      }
      register_ns_ = last_motd - first_connect;
      setup_ns_ = last_join - first_connect;
      return true;
    }
    if (CountIn(Phase::kClosed) > 0) break;
    Pump(CountIn(Phase::kIdle) > 0 ? 20 * NS_PER_MS : 200 * NS_PER_MS);
  }
  return false;
}

int64_t LoadGenerator::InFlight(int sender) const {
  int64_t least = clients_[static_cast<size_t>(sender)].sent;
  for (const Client& receiver : clients_) {
    if (receiver.index == sender) continue;
    least = std::min(least, receiver.from[static_cast<size_t>(sender)]);
  }
  return clients_[static_cast<size_t>(sender)].sent - least;
}

void LoadGenerator::RunThroughput() {
  const int n = opt_.clients;
  const int64_t expected = opt_.messages * n * (n - 1);
  total_deliveries_ = 0;
  const ProcSample before = SampleProcess(opt_.pid);
  const int64_t begin = NowNs();
  last_delivery_at_ = begin;
  for (int64_t round = 0; round < (int64_t{1} << 40); ++round) {
    if (total_deliveries_ >= expected || DeadlinePassed()) break;
    for (Client& sender : clients_) {
      if (sender.fd < 0) continue;
      if (sender.out.size() - sender.out_off > MAX_PENDING_OUT) continue;
      const int64_t room = opt_.window - InFlight(sender.index);
      for (int64_t k = 0; k < room && sender.sent < opt_.messages; ++k) {
        Queue(sender, Message(sender.index, sender.sent, 't', 0));
        ++sender.sent;
      }
      if (sender.writable) Flush(sender);
    }
    Pump(50 * NS_PER_MS);
    if (CountIn(Phase::kClosed) > 0) break;
  }
  const ProcSample after = SampleProcess(opt_.pid);
  complete_ = total_deliveries_ >= expected;
  const int64_t elapsed = std::max<int64_t>(last_delivery_at_ - begin, 1);
  int64_t sent = 0;
  int64_t gaps = 0;
  for (const Client& client : clients_) {
    sent += client.sent;
    gaps += client.gaps;
  }
  Put("size", opt_.size);
  Put("window", opt_.window);
  Put("sent", sent);
  Put("deliveries", total_deliveries_);
  Put("expected", expected);
  Put("gaps", gaps);
  // Bytes the senders still held at the end (not yet taken by the socket or the TLS session):
  // nonzero only when the server stopped reading; zero with deliveries missing means the server
  // holds them.
  int64_t unsent = 0;
  for (const Client& client : clients_) {
    unsent += static_cast<int64_t>(client.out.size() - client.out_off);
  }
  Put("unsent_bytes", unsent);
  Put("seconds", static_cast<double>(elapsed) / 1e9);
  const double rate = static_cast<double>(total_deliveries_) * 1e9 / static_cast<double>(elapsed);
  Put("deliveries_per_s", rate);
  if (before.ok && after.ok && total_deliveries_ > 0) {
    const int64_t cpu = CpuBetween(before, after);
    Put("cpu_ms", static_cast<double>(cpu) / 1e6);
    Put("cpu_stat_ms", static_cast<double>(after.cpu_stat_ns - before.cpu_stat_ns) / 1e6);
    Put("cpu_ns_per_delivery", static_cast<double>(cpu) / static_cast<double>(total_deliveries_));
    // Per message relayed (its deliveries over its n - 1 receivers): what one message costs
    // the server at this channel size, fixed part and per-receiver part together.
    Put("cpu_ns_per_message", static_cast<double>(cpu) * static_cast<double>(n - 1) /
                                  static_cast<double>(total_deliveries_));
  }
}

void LoadGenerator::RunLatency() {
  const int n = opt_.clients;
  const int64_t period = NS_PER_S / std::max<int64_t>(opt_.rate, 1);
  const int64_t total = static_cast<int64_t>(opt_.duration * static_cast<double>(opt_.rate));
  const int64_t expected = total * (n - 1);
  delays_ns_.clear();
  delays_ns_.reserve(static_cast<size_t>(expected));
  record_delays_ = true;
  total_deliveries_ = 0;
  const int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  itimerspec period_spec{};
  period_spec.it_interval.tv_nsec = period;
  period_spec.it_value.tv_nsec = period;
  timerfd_settime(tfd, 0, &period_spec, nullptr);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = static_cast<uint32_t>(clients_.size());
  epoll_ctl(epfd_, EPOLL_CTL_ADD, tfd, &event);
  Client& sender = clients_[static_cast<size_t>(opt_.sender)];
  const ProcSample before = SampleProcess(opt_.pid);
  const int64_t begin = NowNs();
  const int64_t stop_at = begin + static_cast<int64_t>(opt_.duration * 1e9) + NS_PER_S;
  for (int64_t round = 0; round < (int64_t{1} << 40); ++round) {
    if (total_deliveries_ >= expected || DeadlinePassed() || NowNs() >= stop_at) break;
    uint64_t ticks = 0;
    if (read(tfd, &ticks, sizeof ticks) == static_cast<ssize_t>(sizeof ticks)) {
      for (uint64_t t = 0; t < ticks && sender.sent < total; ++t) {
        Queue(sender, Message(opt_.sender, sender.sent, 'l', NowNs()));
        ++sender.sent;
      }
      Flush(sender);
    }
    Pump(period);
    if (CountIn(Phase::kClosed) > 0) break;
  }
  const ProcSample after = SampleProcess(opt_.pid);
  epoll_ctl(epfd_, EPOLL_CTL_DEL, tfd, nullptr);
  close(tfd);
  record_delays_ = false;
  complete_ = total_deliveries_ >= expected;
  std::vector<int64_t> sorted = delays_ns_;
  std::sort(sorted.begin(), sorted.end());
  const auto percentile = [&sorted](double p) -> double {
    if (sorted.empty()) return 0.0;
    const size_t at = std::min(sorted.size() - 1,
                               static_cast<size_t>(p * static_cast<double>(sorted.size() - 1)));
    return static_cast<double>(sorted[at]) / 1e3;
  };
  Put("rate", opt_.rate);
  Put("size", opt_.size);
  Put("sender", static_cast<int64_t>(opt_.sender));
  Put("sent", sender.sent);
  Put("deliveries", total_deliveries_);
  Put("expected", expected);
  Put("p50_us", percentile(0.50));
  Put("p99_us", percentile(0.99));
  Put("max_us", sorted.empty() ? 0.0 : static_cast<double>(sorted.back()) / 1e3);
  if (before.ok && after.ok) {
    Put("cpu_ms", static_cast<double>(CpuBetween(before, after)) / 1e6);
  }
}

// Idle: the clients stay silent (answering PINGs only) for the duration. Memory: one second of
// quiet after the joins, then the resident set.
void LoadGenerator::RunIdle(bool memory_only) {
  const double seconds = memory_only ? 1.0 : opt_.duration;
  const ProcSample before = SampleProcess(opt_.pid);
  const int64_t begin = NowNs();
  const int64_t stop_at = begin + static_cast<int64_t>(seconds * 1e9);
  complete_ = true;
  for (int round = 0; round < 1000000; ++round) {
    const int64_t now = NowNs();
    if (now >= stop_at) break;
    if (DeadlinePassed() || CountIn(Phase::kClosed) > 0) {
      complete_ = false;
      break;
    }
    Pump(stop_at - now);
  }
  const ProcSample after = SampleProcess(opt_.pid);
  const int64_t wall = NowNs() - begin;
  Put("wall_s", static_cast<double>(wall) / 1e9);
  if (before.ok && after.ok && !memory_only) {
    const int64_t cpu = CpuBetween(before, after);
    Put("cpu_ms", static_cast<double>(cpu) / 1e6);
    Put("cpu_stat_ms", static_cast<double>(after.cpu_stat_ns - before.cpu_stat_ns) / 1e6);
    Put("cpu_s", static_cast<double>(cpu) / 1e9);
  }
}

void LoadGenerator::Put(std::string_view key, int64_t value) {
  result_ += ' ';
  result_ += key;
  result_ += '=';
  result_ += std::to_string(value);
}

void LoadGenerator::Put(std::string_view key, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  Put(key, std::string_view(text));
}

void LoadGenerator::Put(std::string_view key, std::string_view value) {
  result_ += ' ';
  result_ += key;
  result_ += '=';
  result_ += value;
}

void LoadGenerator::Print() {
  std::string line = "scenario=" + opt_.scenario + " label=" + opt_.label +
                     " clients=" + std::to_string(opt_.clients) + " tls=" + (opt_.tls ? "1" : "0") +
                     " quickack=" + (opt_.delayed_ack ? "0" : "1") +
                     " ready=" + std::to_string(CountIn(Phase::kReady)) + result_;
  if (opt_.pid > 0) {
    const ProcSample end = SampleProcess(opt_.pid);
    line += " rss_start_kb=" + std::to_string(at_start_.rss_kb);
    line += " rss_kb=" + std::to_string(end.rss_kb);
    line += " hwm_kb=" + std::to_string(end.hwm_kb);
  }
  line += " complete=";
  line += complete_ ? "1" : "0";
  if (!note_.empty()) line += " note=" + note_;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int LoadGenerator::Run() {
  at_start_ = SampleProcess(opt_.pid);
  start_ = NowNs();
  deadline_ = start_ + static_cast<int64_t>(opt_.timeout * 1e9);
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) {
    std::fprintf(stderr, "loadgen: epoll_create1: %s\n", std::strerror(errno));
    return 2;
  }
  if (opt_.tls) {
    tls_ = SSL_CTX_new(TLS_client_method());
    if (tls_ == nullptr) {
      std::fprintf(stderr, "loadgen: SSL_CTX_new failed\n");
      return 2;
    }
    SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
    // No certificate verification: the bench talks to its own self-signed certificate on
    // loopback and measures what TLS costs, not whom it can trust.
    SSL_CTX_set_verify(tls_, SSL_VERIFY_NONE, nullptr);
    // Every client makes a full handshake, as a new client would: no session resumption.
    SSL_CTX_set_session_cache_mode(tls_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(tls_, SSL_OP_NO_TICKET);
    // SSL_write may take part of a buffer, and the rest may move (the out string grows).
    SSL_CTX_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  // Nicks unique per run (the previous run's clients may not be gone yet), short enough for
  // a server holding nicks to 9 characters, made only of letters and digits.
  const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
  const unsigned tag = static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(start_ >> 10);
  std::string prefix = "b";
  prefix += digits[tag % 26];
  prefix += digits[(tag / 26) % 36];
  prefix += digits[(tag / 936) % 36];
  clients_.resize(static_cast<size_t>(opt_.clients));
  for (int i = 0; i < opt_.clients; ++i) {
    Client& client = clients_[static_cast<size_t>(i)];
    client.index = i;
    client.nick = prefix + std::to_string(i);
    client.from.assign(static_cast<size_t>(opt_.clients), 0);
  }
  const bool ready = Setup();
  if (opt_.scenario == "connect") {
    Put("register_ms", static_cast<double>(register_ns_) / 1e6);
    Put("connect_ms", static_cast<double>(setup_ns_) / 1e6);
    complete_ = ready;
  } else if (!ready) {
    complete_ = false;
    if (note_.empty()) note_ = "setup_incomplete";
  } else if (opt_.scenario == "throughput") {
    RunThroughput();
  } else if (opt_.scenario == "latency") {
    RunLatency();
  } else if (opt_.scenario == "idle") {
    RunIdle(false);
  } else if (opt_.scenario == "memory") {
    RunIdle(true);
  }
  Print();
  for (Client& client : clients_) {
    if (client.fd >= 0) {
      Queue(client, "QUIT :done\r\n");
      Flush(client);
    }
    Close(client);
  }
  close(epfd_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
  return complete_ ? 0 : 1;
}

void Usage() {
  std::fprintf(
      stderr,
      "usage: loadgen --port N [--host 127.0.0.1] [--scenario "
      "throughput|latency|connect|idle|memory]\n"
      "       [--clients 16] [--messages 2000] [--size 32] [--window 32] [--rate 200]\n"
      "       [--duration 5] [--timeout 60] [--pid SERVER_PID] [--label NAME] [--sender 0]\n"
      "       [--channel #bench] [--raw] [--tls] [--delayed-ack]\n");
}

bool ParseOptions(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view key = argv[i];
    if (key == "--raw") {
      opt.raw = true;
      continue;
    }
    if (key == "--tls") {
      opt.tls = true;
      continue;
    }
    if (key == "--delayed-ack") {
      opt.delayed_ack = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string_view value = argv[++i];
    bool ok = true;
    if (key == "--host") {
      opt.host = value;
    } else if (key == "--port") {
      ok = ParseNumber(value, opt.port);
    } else if (key == "--scenario") {
      opt.scenario = value;
    } else if (key == "--label") {
      opt.label = value;
    } else if (key == "--channel") {
      opt.channel = value;
    } else if (key == "--clients") {
      ok = ParseNumber(value, opt.clients);
    } else if (key == "--messages") {
      ok = ParseNumber(value, opt.messages);
    } else if (key == "--size") {
      ok = ParseNumber(value, opt.size);
    } else if (key == "--window") {
      ok = ParseNumber(value, opt.window);
    } else if (key == "--rate") {
      ok = ParseNumber(value, opt.rate);
    } else if (key == "--duration") {
      opt.duration = std::strtod(std::string(value).c_str(), nullptr);
    } else if (key == "--timeout") {
      opt.timeout = std::strtod(std::string(value).c_str(), nullptr);
    } else if (key == "--sender") {
      ok = ParseNumber(value, opt.sender);
    } else if (key == "--pid") {
      ok = ParseNumber(value, opt.pid);
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  const std::string_view scenario = opt.scenario;
  if (scenario != "throughput" && scenario != "latency" && scenario != "connect" &&
      scenario != "idle" && scenario != "memory") {
    return false;
  }
  return opt.port > 0 && opt.port < 65536 && opt.clients >= 2 && opt.clients <= MAX_CLIENTS &&
         opt.messages >= 1 && opt.messages <= 10000000 && opt.size >= 24 && opt.size <= 480 &&
         opt.sender >= 0 && opt.sender < opt.clients && opt.window >= 1 && opt.rate >= 1 &&
         opt.rate <= 100000 && opt.duration > 0 && opt.duration <= 600 && opt.timeout > 0 &&
         opt.timeout <= 3600;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseOptions(argc, argv, opt)) {
    Usage();
    return 2;
  }
  // A write to a connection the server closed must fail and be counted, not end the run: the
  // TLS library writes with plain write(), without MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  // Loopback only: the benchmarks never send traffic anywhere else.
  in_addr address{};
  if (inet_pton(AF_INET, opt.host.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "loadgen: --host must be an address in 127.0.0.0/8\n");
    return 2;
  }
  LoadGenerator generator(opt);
  return generator.Run();
}
