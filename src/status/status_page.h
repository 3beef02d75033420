// The HTTP status page on the web port: one fixed-layout page listing the 16 slots, sent to
// whoever connects, without reading the request; then the handle is closed and listened again
// on a later pass.
#pragma once

#include <string>

namespace mossgate {

// Serves WebHandle once per pass: re-listen when its connection is gone, nothing while it
// listens, the page when a browser is connected.
void ServeStatusHandle();

// The whole response (status line, header, page) for the current state and clock.
std::string BuildStatusPage();

}  // namespace mossgate
