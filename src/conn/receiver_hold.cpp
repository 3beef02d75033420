// ReceiverOverBound, the senders' hold on it, and the cut-off of a receiver that takes nothing.
#include "conn/receiver_hold.h"

#include <algorithm>
#include <string>

#include "conn/departure.h"
#include "output/output.h"
#include "platform/clock.h"
#include "state/bounds.h"
#include "state/state.h"

namespace mossgate {

namespace {

// How often a stalled receiver is looked at while nothing else happens.
constexpr int STALL_CHECK_MS = 1000;

}  // namespace

bool StillHeldForReceivers(int slot) {
  uint32_t& held = HeldFor(slot);
  for (int receiver = 1; receiver <= CLIENT_MAX; ++receiver) {
    const uint32_t bit = uint32_t{1} << receiver;
    if ((held & bit) != 0 && !ReceiverOverBound(receiver)) held &= ~bit;
  }
  return held != 0;
}

void NoteOutputTaken(int slot) {
  // Only a flush adds to what the driver keeps, and it comes after this: any drop since the
  // last visit is output the client took.
  std::size_t& kept = KeptOutput(slot);
  if (kept == 0) return;
  const std::size_t now_kept = UntakenOutput(slot);
  if (now_kept < kept && StalledSince(slot) != 0) StalledSince(slot) = CurrentUnixTime();
  kept = now_kept;
}

ClientStatus CheckReceiverStall(int slot) {
  KeptOutput(slot) = UntakenOutput(slot);
  int64_t& since = StalledSince(slot);
  if (!ReceiverOverBound(slot)) {
    since = 0;
    return ClientStatus::kConnected;
  }
  const int64_t now = CurrentUnixTime();
  if (since == 0) {
    since = now;
    return ClientStatus::kConnected;
  }
  if (now - since < RECEIVER_STALL_SECONDS) return ClientStatus::kConnected;
  LogBoundTripped(slot, Bound::kUnread,
                  "cut off: took nothing of more than " + std::to_string(RECEIVER_UNSENT_MAX) +
                      " bytes unsent for " + std::to_string(RECEIVER_STALL_SECONDS) + " s");
  // Nothing more is handed to a client that does not read: the close delivers only what the
  // driver already keeps, in the background and bounded in time.
  std::string().swap(OutputQueue(slot));
  InputBuffer(slot).Release();  // nothing more of a client that was closed is handled
  QuitClient(slot, QUIT_RESET);
  KeptOutput(slot) = 0;
  since = 0;
  return ClientStatus::kGone;
}

int ReceiverWaitLimit(int limit_ms) {
  for (int slot = 1; slot <= CLIENT_MAX; ++slot) {
    if (StalledSince(slot) != 0) {
      return limit_ms < 0 ? STALL_CHECK_MS : std::min(limit_ms, STALL_CHECK_MS);
    }
  }
  return limit_ms;
}

void ForgetReceiver(int slot) {
  KeptOutput(slot) = 0;
  StalledSince(slot) = 0;
  HeldFor(slot) = 0;
  const uint32_t bit = uint32_t{1} << slot;
  for (int sender = 1; sender <= CLIENT_MAX; ++sender) HeldFor(sender) &= ~bit;
}

}  // namespace mossgate
