// A stub DNS server for the benchmarks: it answers every query at once with "no such name"
// (NXDOMAIN), so that a peer IRC server whose host-name lookup cannot be switched off (ircd-hybrid)
// gives up at once instead of waiting seconds for a resolver, and no query ever leaves the
// machine. The benchmark run points /etc/resolv.conf at it only inside its own private mount and
// network namespace. Loopback only; it ends by itself after --max-seconds, or on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

namespace {

inline constexpr size_t DNS_HEADER = 12;  // bytes: id, flags, four counts

volatile std::sig_atomic_t stop_requested = 0;

void OnSignal(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 53;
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
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "usage: dns_stub [--host 127.0.0.1] [--port 53] [--max-seconds 1800]\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "dns_stub: cannot bind %s:%d: %s\n", host.c_str(), port,
                 std::strerror(errno));
    return 1;
  }
  const time_t start = time(nullptr);
  for (int64_t round = 0; round < (int64_t{1} << 40) && stop_requested == 0; ++round) {
    if (static_cast<double>(time(nullptr) - start) > max_seconds) break;
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 200) <= 0) continue;
    unsigned char packet[1500];
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    const ssize_t n =
        recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (n < static_cast<ssize_t>(DNS_HEADER) || (packet[2] & 0x80) != 0) continue;
    // The reply is the header and the first question: same id, QR set, opcode and RD kept,
    // RA set, RCODE 3, one question and no other record.
    size_t end = DNS_HEADER;
    for (int label = 0; label < 128 && end < static_cast<size_t>(n) && packet[end] != 0; ++label) {
      end += static_cast<size_t>(packet[end]) + 1;
    }
    end += 1 + 4;  // the root label, QTYPE and QCLASS
    if (end > static_cast<size_t>(n)) continue;
    packet[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x79));
    packet[3] = 0x83;
    packet[4] = 0;
    packet[5] = 1;
    std::memset(packet + 6, 0, 6);  // ancount, nscount, arcount
    sendto(fd, packet, end, 0, reinterpret_cast<const sockaddr*>(&peer), peer_length);
  }
  close(fd);
  return 0;
}
