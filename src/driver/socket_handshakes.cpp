// SocketBackend's TLS handshakes: connections from the TLS port accepted apart from the
// handles, each handshake stepped when its socket is ready and bounded in time, in number and
// per source, and an established session handed to a listening handle (or refused).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "driver/socket_backend.h"
#include "driver/socket_io.h"

namespace mossgate {
namespace {

// Whether two clients count as one source for TLS_HANDSHAKE_SOURCE_MAX: the same IPv4
// address, or IPv6 addresses in the same /64.
bool SameSource(const NetAddress& a, const NetAddress& b) {
  if (a.family != b.family) return false;
  const std::size_t length = a.IsIpv6() ? 8 : 4;
  return std::memcmp(a.bytes.data(), b.bytes.data(), length) == 0;
}

}  // namespace

void SocketBackend::ListenTls(int32_t port, int32_t tls_port, std::shared_ptr<TlsContext> context) {
  if (context == nullptr || port == tls_port) return;
  tls_plain_port_ = port;
  tls_port_ = tls_port;
  tls_context_ = std::move(context);
  PortRow& row = ports_[tls_port];
  if (row.fd < 0) OpenPort(tls_port, row, Clock::now());
  if (row.fd < 0) tls_port_ = 0;  // nothing to accept from: no TLS service at all
}

bool SocketBackend::IsTls(int16_t handle) const {
  if (handle < 0 || handle > HANDLE_MAX) return false;
  const HandleRow& row = handles_[static_cast<std::size_t>(handle)];
  return row.kind == Kind::kConnection && row.via_tls;
}

void SocketBackend::WatchHandshakes(WaitSet& set) const {
  const auto plain = ports_.find(tls_plain_port_);
  const bool tls_taken = plain != ports_.end() && plain->second.listeners > 0;
  for (std::size_t i = 0; i < handshakes_.size(); ++i) {
    const Handshake& hs = handshakes_[i];
    if (hs.done) {
      // An established session a listening handle can take: the loop has work.
      if (tls_taken) set.Now();
      continue;
    }
    const short events = hs.tls->WantsWrite() ? POLLOUT : POLLIN;
    set.Watch(hs.fd, events, Target::kHandshake, static_cast<int32_t>(i));
    set.Until(hs.deadline);
  }
}

void SocketBackend::AcceptTls(Clock::time_point now) {
  auto it = ports_.find(tls_port_);
  if (it == ports_.end() || it->second.fd < 0) return;
  PortRow& port_row = it->second;
  if (!port_row.accept_hint && now < port_row.accept_at) return;
  int taken = 0;
  for (; taken < REFUSALS_PER_STEP; ++taken) {
    NetAddress peer;
    const int fd = AcceptFd(port_row, peer, now);
    if (fd < 0) break;
    const int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
      // Without it replies may leave a little later; the connection works all the same.
    }
    Handshake hs;
    hs.fd = fd;
    hs.peer = peer;
    hs.tls = std::make_unique<TlsStream>(*tls_context_, fd);
    if (!hs.tls->ok()) {
      CloseFd(fd);  // the library is out of memory: as if the client had not come
      continue;
    }
    MakeHandshakeRoom(peer, now);
    hs.deadline = now + handshake_limit_;
    hs.revents = POLLIN;  // its ClientHello may be here already: step it at once
    handshakes_.push_back(std::move(hs));
    ++work_;
  }
  port_row.accept_hint = taken == REFUSALS_PER_STEP;
  port_row.accept_at = now + ACCEPT_RECHECK;
}

void SocketBackend::MakeHandshakeRoom(const NetAddress& peer, Clock::time_point now) {
  // How many unfinished handshakes a source holds, and its oldest one (handshakes_ is in
  // arrival order). Among sources that hold as many, the one with the oldest loses it.
  auto unfinished_from = [this](const NetAddress& source) {
    std::size_t n = 0;
    for (const Handshake& h : handshakes_) n += !h.done && SameSource(h.peer, source) ? 1 : 0;
    return n;
  };
  auto oldest_from = [this](const NetAddress& source) {
    return std::find_if(handshakes_.begin(), handshakes_.end(),
                        [&](const Handshake& h) { return !h.done && SameSource(h.peer, source); });
  };
  const std::size_t own = unfinished_from(peer);
  std::vector<Handshake>::iterator victim = handshakes_.end();
  if (own >= TLS_HANDSHAKE_SOURCE_MAX) {
    victim = oldest_from(peer);
    Note(tls_source_evicted_, now,
         "TLS SOURCE LIMIT - " + std::to_string(own) + " handshakes at once from " +
             HostText(peer) + "; closed its oldest");
  } else if (handshakes_.size() >= TLS_HANDSHAKE_MAX) {
    // The source holding the most loses its oldest: one that floods pays for it, not the
    // client that came before the flood. One that is done is taken by the next handle that
    // listens and so is kept while any is unfinished.
    std::size_t most = 0;
    for (const Handshake& h : handshakes_) {
      if (h.done) continue;
      const std::size_t n = unfinished_from(h.peer);
      if (n > most) {
        most = n;
        victim = oldest_from(h.peer);
      }
    }
    if (victim == handshakes_.end()) victim = handshakes_.begin();
    Note(tls_evicted_, now,
         "TLS HANDSHAKE LIMIT - " + std::to_string(handshakes_.size()) +
             " at once; closed the oldest, from " + HostText(victim->peer) + ", which held " +
             std::to_string(std::max<std::size_t>(most, 1)));
  }
  if (victim == handshakes_.end()) return;
  CloseFd(victim->fd);
  handshakes_.erase(victim);
}

void SocketBackend::ProgressHandshakes(Clock::time_point now, bool only_ready) {
  const auto plain = ports_.find(tls_plain_port_);
  const bool refuse =
      plain != ports_.end() && plain->second.listeners == 0 && !plain->second.refusal.empty();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < handshakes_.size(); ++i) {
    Handshake& hs = handshakes_[i];
    bool gone = false;
    if (!hs.done) {
      const bool due = !only_ready || hs.revents != 0 || now >= hs.deadline;
      hs.revents = 0;
      if (due && now >= hs.deadline) {
        Note(tls_timeout_, now, "TLS HANDSHAKE TIMEOUT - " + HostText(hs.peer));
        CloseFd(hs.fd);
        gone = true;
      } else if (due) {
        const TlsResult r = hs.tls->Handshake();
        if (r == TlsResult::kDone) {
          hs.done = true;
          ++work_;
        } else if (r == TlsResult::kFailed || r == TlsResult::kClosed) {
          Note(tls_failed_, now,
               "TLS HANDSHAKE FAILED - " + HostText(hs.peer) + ": " + hs.tls->error());
          CloseFd(hs.fd);
          gone = true;
        }
      }
    }
    if (!gone && hs.done && refuse) {
      // Every slot is taken: the client is told so inside its session, then closed as any
      // other (close_notify, FIN, its input drained).
      Note(refused_, now, "SERVER FULL - Refused " + HostText(hs.peer));
      Closing closing;
      closing.fd = hs.fd;
      closing.tls = std::move(hs.tls);
      closing.out.bytes = plain->second.refusal;
      closing.deadline = now + close_limit_;
      BeginClose(std::move(closing), now);
      gone = true;
    }
    if (gone) continue;
    if (kept != i) handshakes_[kept] = std::move(hs);
    ++kept;
  }
  handshakes_.resize(kept);
}

void SocketBackend::ServiceTls(Clock::time_point now) {
  // One poll without waiting tells which handshakes can move, instead of one read each.
  std::vector<pollfd>& fds = poll_fds_;
  fds.clear();
  auto it = ports_.find(tls_port_);
  if (it != ports_.end() && it->second.fd >= 0) {
    fds.push_back({it->second.fd, POLLIN, 0});
    if (it->second.fd2 >= 0) fds.push_back({it->second.fd2, POLLIN, 0});
  }
  const std::size_t first = fds.size();
  for (const Handshake& hs : handshakes_) {
    if (hs.done) continue;
    fds.push_back({hs.fd, static_cast<short>(hs.tls->WantsWrite() ? POLLOUT : POLLIN), 0});
  }
  if (poll(fds.data(), static_cast<nfds_t>(fds.size()), 0) > 0) {
    if (first > 0) {
      bool waiting = false;
      for (std::size_t i = 0; i < first; ++i) waiting |= (fds[i].revents & (POLLIN | POLLERR)) != 0;
      it->second.accept_hint = waiting;
    }
    std::size_t at = first;
    for (Handshake& hs : handshakes_) {
      if (!hs.done) hs.revents = fds[at++].revents;
    }
  }
  AcceptTls(now);
  ProgressHandshakes(now, true);
}

bool SocketBackend::TakeHandshake(HandleRow& row) {
  auto ready = std::find_if(handshakes_.begin(), handshakes_.end(),
                            [](const Handshake& h) { return h.done; });
  if (ready == handshakes_.end()) return false;
  const int32_t port = row.port;
  row = HandleRow{};
  row.kind = Kind::kConnection;
  row.fd = ready->fd;
  row.peer = ready->peer;
  row.tls = std::move(ready->tls);
  row.via_tls = true;
  handshakes_.erase(ready);
  ++work_;
  Unlisten(port);
  return true;
}

}  // namespace mossgate
