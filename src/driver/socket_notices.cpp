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
  for (Notice* notice : Notices()) {
    if (notice->untold == 0 || now < notice->quiet_until) continue;
    notice->quiet_until = now + notice_interval_;
    std::string line(notice->count_before);
    line += std::to_string(notice->untold);
    line += notice->count_after;
    Log(line);
    notice->untold = 0;
  }
}

}  // namespace mossgate
