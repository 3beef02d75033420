// Telling the service manager how the server is doing: systemd's notification protocol, one
// datagram to the socket NOTIFY_SOCKET names. Without that variable (a terminal, a script,
// Type=exec) nothing is sent. No library is needed for a few bytes on a Unix socket.
#pragma once

#include <string_view>

namespace mossgate {

// Sends `state` ("READY=1", "STOPPING=1") when NOTIFY_SOCKET is set. A failure is not the
// server's business: the service manager then sees a start that never finished and says so.
void NotifyServiceManager(std::string_view state);

}  // namespace mossgate
