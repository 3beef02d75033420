// What the socket backend's files share: the pacing of accepts and of the quiet check, the
// refusals per step, and the descriptor calls every concern makes. Private to src/driver.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace mossgate {

// Clients refused per service step of a full port, so a flood of connections cannot hold the
// loop; the rest wait in the backlog for the next step.
inline constexpr int REFUSALS_PER_STEP = 16;  // connections

// How long a port found with nobody waiting is left alone while the loop is busy (an idle loop
// learns of a new client from its wait at once). Short, since it is what a client arriving
// under load waits for its greeting, and cheap: one accept() per port per interval.
inline constexpr std::chrono::microseconds ACCEPT_RECHECK{100};

// The same for the connections whose last read or wait found nothing: every slot visit
// receives and most find nothing, so a quiet socket is not read until the next wait says it is
// readable, and while the loop stays busy one poll over all quiet sockets, at most this often,
// asks again. Bytes arriving just after a wait are read at most this long later, at the cost of
// one system call per interval instead of one read per socket and visit.
inline constexpr std::chrono::microseconds QUIET_RECHECK{100};

inline bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// close() can only fail with the descriptor released anyway (or never valid): nothing to do.
inline void CloseFd(int fd) {
  if (close(fd) < 0) return;
}

inline bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) >= 0;
}

}  // namespace mossgate
