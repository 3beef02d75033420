// Placeholder until the status page lands: the web handle is re-listened when its connection
// is gone and closed at once when a browser connects.
#include "status/status_page.h"

#include "core/state.h"
#include "driver/driver.h"

namespace mossgate {

void ServeStatusHandle() {
  const uint8_t s = DriverStatus(state.web_handle);
  if (s == STATE_CLOSED || s == STATE_PEER_CLOSED || s == STATE_RESET) {
    DriverClose(state.web_handle);
    state.web_handle = DriverListen(state.web_port);
  } else if (s == STATE_ESTABLISHED) {
    DriverClose(state.web_handle);
  }
}

std::string BuildStatusPage() { return ""; }

}  // namespace mossgate
