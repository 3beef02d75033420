// SocketBackend's background closes: a connection the server closed (or refused) flushed,
// ended with close_notify and a FIN, its input drained until the peer closes, all bounded in
// number and in time.
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "driver/socket_backend.h"
#include "driver/socket_io.h"

namespace mossgate {
namespace {

// Input read and dropped per step of a closing connection, so a peer that keeps sending cannot
// hold the loop.
inline constexpr std::size_t DRAIN_CHUNK = 4096;  // bytes per read

inline constexpr int DRAIN_READS = 16;  // reads per step

}  // namespace

void SocketBackend::WatchClosings(WaitSet& set) const {
  for (std::size_t i = 0; i < closing_.size(); ++i) {
    const Closing& c = closing_[i];
    // Not POLLIN once the peer's FIN was read: a read EOF would spin the wait.
    short events = c.peer_closed ? 0 : POLLIN;
    if (!c.out.empty() || (c.tls && !c.tls_shut && c.tls->WantsWrite())) {
      events = static_cast<short>(events | POLLOUT);
    }
    if (events != 0) set.Watch(c.fd, events, Target::kClosing, static_cast<int32_t>(i));
    set.Until(c.deadline);
  }
}

void SocketBackend::BeginClose(Closing closing, Clock::time_point now) {
  if (Progress(closing, now)) return;
  if (closing_.size() >= BACKGROUND_CLOSE_MAX) {
    Note(closed_early_, now,
         "CLOSE LIMIT - " + std::to_string(closing_.size()) +
             " connections still closing; the oldest was closed at once");
    CloseOldest();
  }
  closing_.push_back(std::move(closing));
}

void SocketBackend::CloseOldest() {
  if (closing_.empty()) return;
  // Whatever it had not delivered is lost; it had its chance for the longest.
  CloseFd(closing_.front().fd);
  closing_.erase(closing_.begin());
}

bool SocketBackend::Progress(Closing& c, Clock::time_point now) {
  if (!c.out.empty()) {
    const int64_t written =
        WriteOut(c.fd, c.tls.get(), c.out.bytes.data() + c.out.sent, c.out.size());
    if (written < 0) {
      CloseFd(c.fd);
      return true;
    }
    c.out.Consume(static_cast<std::size_t>(written));
  }
  if (c.out.empty() && c.tls && !c.tls_shut) {
    // The session ends with close_notify before the FIN, so the peer knows it got every byte.
    // A session that cannot send it any more goes on to the FIN all the same.
    const TlsResult r = c.tls->Shutdown();
    if (r != TlsResult::kWantRead && r != TlsResult::kWantWrite) c.tls_shut = true;
  }
  if (c.out.empty() && (!c.tls || c.tls_shut) && !c.shut_down) {
    if (shutdown(c.fd, SHUT_WR) < 0) {
      CloseFd(c.fd);  // not connected any more: nothing left to deliver
      return true;
    }
    c.shut_down = true;  // our FIN follows the last byte
  }
  // Read and drop what the peer sent: closing with unread input would reset the connection
  // and could destroy output the peer has not read yet (a browser whose request we never read
  // still gets the whole page).
  std::array<char, DRAIN_CHUNK> scratch;
  for (int i = 0; i < DRAIN_READS && !c.peer_closed; ++i) {
    const ssize_t n = recv(c.fd, scratch.data(), scratch.size(), 0);
    if (n > 0) continue;
    if (n == 0) {
      c.peer_closed = true;  // it may still read what we send
      break;
    }
    const int err = errno;
    if (WouldBlock(err)) break;
    CloseFd(c.fd);
    return true;
  }
  if ((c.shut_down && c.peer_closed) || now >= c.deadline) {
    CloseFd(c.fd);
    return true;
  }
  return false;
}

void SocketBackend::ProgressClosings(Clock::time_point now, bool only_ready) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < closing_.size(); ++i) {
    Closing& c = closing_[i];
    const bool due = !only_ready || c.revents != 0 || now >= c.deadline;
    c.revents = 0;
    if (due && Progress(c, now)) continue;
    if (kept != i) closing_[kept] = std::move(c);
    ++kept;
  }
  closing_.resize(kept);
}

}  // namespace mossgate
