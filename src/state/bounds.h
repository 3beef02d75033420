// The log of a tripped bound: each bound a client can trip (Bound, beside the bounds in
// state.h) is told to the console once per connection, whatever the client repeats.
#pragma once

#include <string_view>

#include "state/state.h"

namespace mossgate {

// Logs "LIMIT #<slot> - <nick!user@host>: <what>" the first time the slot's client trips `bound`,
// and nothing on later trips of the same bound until the slot is cleared: a client that repeats the
// same oversized request must not flood the console. The client's prefix is built only when the
// line is logged: a held client is asked about on every pass.
void LogBoundTripped(int slot, Bound bound, std::string_view what);

}  // namespace mossgate
