#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <random>
#include <set>
#include <string>

namespace mossgate::testing {
namespace {

constexpr int kTries = 64;                // random draws before falling back to the kernel's choice
constexpr int kLowestPort = 10000;        // below this, ports of the machine's own services
constexpr int kDefaultEphemeral = 32768;  // Linux's usual start of the ephemeral range

// The first port of the ephemeral range, where the system tells it.
int EphemeralStart() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  std::string low;
  if (!(range >> low)) return kDefaultEphemeral;
  int value = 0;
  const auto [end, error] = std::from_chars(low.data(), low.data() + low.size(), value);
  return error == std::errc() ? value : kDefaultEphemeral;
}

// True when a socket of `family` can bind `port` on `address` (IPv4 127.0.0.1, or every IPv6
// and IPv4 interface), as the server's listener then can. A family the system lacks counts as
// free.
bool Binds(int family, int port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return family == AF_INET6;
  int result = -1;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  close(fd);
  return result == 0;
}

int KernelsChoice() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace

int FreeTcpPort() {
  const int top = EphemeralStart();
  if (top - kLowestPort < 1000) return KernelsChoice();
  // Seeded per process and call, so parallel test programs draw different ports.
  static std::mt19937 draw(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> pick(kLowestPort, top - 1);
  // A test takes two or three ports before its server binds any: never the same one twice.
  static std::set<int> handed_out;
  for (int i = 0; i < kTries; ++i) {
    const int port = pick(draw);
    if (handed_out.count(port) != 0) continue;
    if (Binds(AF_INET, port) && Binds(AF_INET6, port)) {
      handed_out.insert(port);
      return port;
    }
  }
  return KernelsChoice();
}

}  // namespace mossgate::testing
