// The hold of a sender on the receivers of its lines. A line is queued at once for every
// receiver, however fast it reads; a sender that keeps writing (a paste of megabytes into a
// channel) would make the server keep more for a slow member than any bound allows, and the
// member would be cut off for what someone else did. So a sender whose line reached a receiver
// holding more than RECEIVER_UNSENT_MAX unsent has its further lines wait in its InputBuffer, as
// they wait for its own unread replies (conn/input), until that receiver is back under the
// bound: the sender is slowed to what its slowest receiver takes. A receiver that takes nothing
// at all for RECEIVER_STALL_SECONDS while over the bound is cut off, its channels are told it
// left, and the senders it held go on. Only the receiver's own visit reads what the driver keeps
// for it; the senders look at the figure that visit left, so a line costs no driver call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "commands/command.h"
#include "state/state.h"

namespace mossgate {

// What may wait for one receiver before the senders of its lines are held: its OutputQueue and
// what the driver keeps for it together. Above one visit's output budget, so that a member
// reading at full speed never holds anyone; with the budget and one line per sender on top, a
// receiver's backlog stays below the driver's 1 MiB cut-off.
inline constexpr std::size_t RECEIVER_UNSENT_MAX = 256 * 1024;  // bytes per receiver
// How long a receiver over the bound may take nothing before it is cut off. Until then it holds
// back the senders of its channels, so it is short; a client that reads at all, however slowly
// (a phone at 1 Mbit/s), takes something every second. Counted in whole seconds of the clock,
// so the cut-off comes between RECEIVER_STALL_SECONDS - 1 and RECEIVER_STALL_SECONDS after the
// last byte it took.
inline constexpr int64_t RECEIVER_STALL_SECONDS = 5;  // seconds

// True while the slot's client, as a receiver, holds more than RECEIVER_UNSENT_MAX unsent: its
// queue and what the driver kept for it at its last visit. Asked for every receiver a line
// reaches, so it is inline.
inline bool ReceiverOverBound(int slot) {
  return OutputQueue(slot).size() + KeptOutput(slot) > RECEIVER_UNSENT_MAX;
}

// HeldForReceivers for a slot that was held at its last look.
bool StillHeldForReceivers(int slot);

// True while the slot's lines wait for a receiver that is still over the bound; receivers that
// are back under it are forgotten. Asked before every line; most slots are held by no one.
inline bool HeldForReceivers(int slot) { return HeldFor(slot) != 0 && StillHeldForReceivers(slot); }

// At the start of the slot's visit, before its queue is flushed: notes whether its client took
// any of what the driver kept for it since its last visit.
void NoteOutputTaken(int slot);

// At the end of the slot's visit: records what the driver keeps for it, and cuts off a client
// that has taken nothing for RECEIVER_STALL_SECONDS while over the bound (logged once, with
// QuitClient): then kGone.
ClientStatus CheckReceiverStall(int slot);

// The idle wait's limit `limit_ms` (-1 = none) shortened so that a stalled receiver is looked at
// every second: its client may take something only the driver's service notices, and its
// cut-off is due at a time, not at an event.
int ReceiverWaitLimit(int limit_ms);

// The slot is cleared: nothing of its client's hold, as sender or receiver, stays.
void ForgetReceiver(int slot);

}  // namespace mossgate
