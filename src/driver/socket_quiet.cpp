// SocketBackend's quiet check: while the loop is busy and never waits, one poll without a
// timeout over the connections whose last read found nothing tells which became readable.
#include <poll.h>

#include <bit>
#include <cstdint>

#include "driver/socket_backend.h"
#include "driver/socket_io.h"

namespace mossgate {

void SocketBackend::CheckQuiet(Clock::time_point now) {
  quiet_check_at_ = now + QUIET_RECHECK;
  std::size_t count = 0;
  // Every quiet connection's bit is set (its hint was cleared where its bit was); a bit whose
  // connection is no longer quiet is dropped here.
  for (uint64_t left = quiet_candidates_; left != 0; left &= left - 1) {
    const auto h = static_cast<int16_t>(std::countr_zero(left));
    const HandleRow& row = handles_[static_cast<std::size_t>(h)];
    if (row.kind != Kind::kConnection || row.fd < 0 || row.read_hint || row.peer_closed) {
      quiet_candidates_ &= ~(uint64_t{1} << h);
      continue;
    }
    pollfd& p = quiet_fds_[count];
    p.fd = row.fd;
    p.events = POLLIN;
    p.revents = 0;
    // As in Wait: a TLS read that stopped for want of a writable socket goes on once it is.
    if (row.tls && row.tls->WantsWrite()) p.events = static_cast<short>(p.events | POLLOUT);
    quiet_handles_[count] = h;
    ++count;
  }
  if (count == 0) return;
  // EINTR or a failure: nothing learnt, the next check or wait asks again.
  if (poll(quiet_fds_.data(), static_cast<nfds_t>(count), 0) <= 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    const short revents = quiet_fds_[i].revents;
    if ((revents & (POLLIN | POLLERR | POLLHUP | POLLOUT)) != 0) {
      const int16_t h = quiet_handles_[i];
      handles_[static_cast<std::size_t>(h)].read_hint = true;
      quiet_candidates_ &= ~(uint64_t{1} << h);
    }
  }
}

}  // namespace mossgate
