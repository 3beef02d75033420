// SocketBackend's log lines a client can provoke at will: the first of a burst at once, the
// rest counted and reported together once the interval has passed.
#include "driver/socket_backend.h"
#include "driver/socket_io.h"

namespace mossgate {

bool SocketBackend::NoticesUntold() const {
  for (const Notice* notice : Notices()) {
    if (notice->untold > 0) return true;
  }
  return false;
}

// A count of paced log lines is reported when its interval ends, even if nothing else happens.
void SocketBackend::WatchNotices(WaitSet& set) const {
  for (const Notice* notice : Notices()) {
    if (notice->untold > 0) set.Until(notice->quiet_until);
  }
}

void SocketBackend::Log(std::string_view line) const {
  if (log_ != nullptr) log_(line);
}

void SocketBackend::Note(Notice& notice, Clock::time_point now, std::string_view line) {
  if (now < notice.quiet_until) {
    ++notice.untold;
    return;
  }
  ReportNotices(now);  // a count still owed comes before the event that follows it
  Log(line);
  notice.quiet_until = now + notice_interval_;
}

void SocketBackend::ReportNotices(Clock::time_point now) {
  auto due = [&](Notice& notice) {
    if (notice.untold == 0 || now < notice.quiet_until) return false;
    notice.quiet_until = now + notice_interval_;
    return true;
  };
  if (due(refused_)) {
    Log("SERVER FULL - Refused " + std::to_string(refused_.untold) + " more");
    refused_.untold = 0;
  }
  if (due(closed_early_)) {
    Log("CLOSE LIMIT - Closed " + std::to_string(closed_early_.untold) + " more at once");
    closed_early_.untold = 0;
  }
  if (due(tls_timeout_)) {
    Log("TLS HANDSHAKE TIMEOUT - " + std::to_string(tls_timeout_.untold) + " more");
    tls_timeout_.untold = 0;
  }
  if (due(tls_failed_)) {
    Log("TLS HANDSHAKE FAILED - " + std::to_string(tls_failed_.untold) + " more");
    tls_failed_.untold = 0;
  }
  if (due(tls_evicted_)) {
    Log("TLS HANDSHAKE LIMIT - Closed " + std::to_string(tls_evicted_.untold) + " more");
    tls_evicted_.untold = 0;
  }
  if (due(tls_source_evicted_)) {
    Log("TLS SOURCE LIMIT - Closed " + std::to_string(tls_source_evicted_.untold) + " more");
    tls_source_evicted_.untold = 0;
  }
}

}  // namespace mossgate
