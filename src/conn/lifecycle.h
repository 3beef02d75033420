// A client slot's life: the visit of a connected slot (receive, flush, greeting, auto-op,
// lines), the disconnect path of a lost connection and the reset of a slot. The departure that
// every end of a connection shares is QuitClient (conn/departure).
#pragma once

namespace mossgate {

// Handle state 4: receive, flush what earlier passes queued, greet a new client, auto-op,
// then handle complete lines. Stops as soon as the client is closed (the input bound, QUIT).
void VisitConnectedSlot(int slot);

// Handle state 0, 7 or 8: log, QuitClient with "Connection reset by peer.", ClearSlot, listen.
void DisconnectSlot(int slot);

// Empties the slot's client fields, member modes and both queues and marks it free (-1).
// SignonTime and LastActivity keep their values.
void ClearSlot(int slot);

}  // namespace mossgate
