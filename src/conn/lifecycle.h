// A client slot's life: the visit of a connected slot (receive, flush, greeting, auto-op,
// lines), the disconnect path of a lost connection and the reset of a slot. The departure that
// every end of a connection shares is QuitClient (conn/departure).
#pragma once

#include <cstddef>

namespace mossgate {

// While the loop is saturated, a queue smaller than this waits one more pass so that its
// reader gets it in one larger write (a write of this size already costs little per byte);
// it never waits twice in a row. Bounds the extra output kept per slot by one pass's worth.
inline constexpr std::size_t WRITE_COALESCE_MAX = 48 * 1024;  // bytes

// Handle state 4: receive, flush what earlier passes queued (or let a small queue wait one
// more pass while the loop is saturated), greet a new client, auto-op, then handle complete
// lines. Stops as soon as the client is closed (the input bound, QUIT).
void VisitConnectedSlot(int slot);

// Handle state 0, 7 or 8: log, QuitClient with "Connection reset by peer.", ClearSlot, listen.
void DisconnectSlot(int slot);

// Empties the slot's client fields, member modes and both queues and marks it free (-1).
// SignonTime and LastActivity keep their values.
void ClearSlot(int slot);

}  // namespace mossgate
