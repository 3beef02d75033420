// FreeLoopbackPort: a random port above the ephemeral range that binds on 127.0.0.1.
#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace mossgate::testing {
namespace {

inline constexpr int PORT_TRIES = 64;  // candidates tried before the system is asked instead

// The last port of the ephemeral range, or 60999 (Linux's default) when it cannot be read.
int EphemeralRangeEnd() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  if (range >> low >> high && high > 0 && high <= 65535) return high;
  return 60999;
}

// The port bound on 127.0.0.1 (0 asks the system for one), or 0 when it cannot be bound.
int BindAndRelease(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  int bound = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    bound = ntohs(address.sin_port);
  }
  close(fd);
  return bound;
}

}  // namespace

int FreeLoopbackPort() {
  // A test often takes two or three ports before its server binds any: none is handed out twice.
  static std::set<int> handed_out;
  static std::mutex lock;
  const std::lock_guard<std::mutex> hold(lock);
  const int first = EphemeralRangeEnd() + 1;
  if (first <= 65535) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(first, 65535);
    for (int i = 0; i < PORT_TRIES; ++i) {
      const int candidate = pick(random);
      if (handed_out.count(candidate) != 0) continue;
      const int port = BindAndRelease(candidate);
      if (port != 0) return *handed_out.insert(port).first;
    }
  }
  return BindAndRelease(0);
}

}  // namespace mossgate::testing
