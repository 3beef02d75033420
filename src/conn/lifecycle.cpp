// The slot visit, the disconnect path and ClearSlot.
#include "conn/lifecycle.h"

#include <cstddef>
#include <string>

#include "commands/membership.h"
#include "conn/departure.h"
#include "conn/input.h"
#include "conn/receiver_hold.h"
#include "driver/driver.h"
#include "driver/host.h"
#include "output/output.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "state/channel_table.h"
#include "state/clients.h"
#include "state/state.h"
#include "util/ascii.h"

namespace mossgate {
namespace {

// Writes what earlier visits queued for the slot. While the loop runs pass after pass without
// waiting, every write of a small queue costs a segment and a wake-up of its reader for a few
// lines, and the same reader gets more by the next pass: a queue below WRITE_COALESCE_MAX
// waits for that pass, once. A pass woken by a wait writes at once, so a lone message (and
// every reply of an idle server) leaves as soon as it did.
void FlushOrHold(int slot) {
  const std::size_t queued = OutputQueue(slot).size();
  if (queued == 0) {
    QueueHeld(slot) = false;
    return;
  }
  if (!QueueHeld(slot) && queued < WRITE_COALESCE_MAX && CurrentHost().LoopSaturated()) {
    QueueHeld(slot) = true;
    return;
  }
  QueueHeld(slot) = false;
  FlushOutput(slot);
}

void GreetNewClient(int slot) {
  const std::string peer = PeerAddress(static_cast<int16_t>(slot));
  Client(slot).host = peer;
  LogLine("NEW CONNECT #" + PlainNumber(slot) + " - From " + peer);
  const std::string auth = ServerPrefix() + std::string(TXT_AUTH);
  SendLine(slot, auth + std::string(TXT_AUTH_WELCOME) + state.server_domain +
                     std::string(TXT_AUTH_HANDLE) + BlankNumber(slot) +
                     std::string(TXT_AUTH_OF_SLOTS));
  SendLine(slot, auth + std::string(TXT_AUTH_LOOKUP));
  SendLine(slot, auth + std::string(TXT_AUTH_NO_HOSTNAME));
  SendLine(slot, auth + std::string(TXT_AUTH_NO_IDENT));
  SendLine(slot, auth + std::string(TXT_AUTH_REGISTER));
  SlotState(slot) = SLOT_GREETED;
  const int64_t now = CurrentUnixTime();
  SignonTime(slot) = now;
  LastActivity(slot) = now;
  LastReceived(slot) = now;
  PingSent(slot) = 0;
}

// The opt-in keep-alive: with both pinginterval and pingtimeout above 0, a client silent for
// pinginterval seconds is sent a PING, and one still silent pingtimeout seconds later is
// dropped. A 16-slot server is easily filled by clients whose network died without a FIN.
void CheckPingTimeout(int slot) {
  if (state.ping_interval <= 0 || state.ping_timeout <= 0) return;
  // Lines that wait for the client to read its replies were received: it is not silent.
  if (LinesHeld(slot)) return;
  const int64_t now = CurrentUnixTime();
  if (PingSent(slot) == 0) {
    if (now - LastReceived(slot) >= state.ping_interval) {
      SendLine(slot, ServerPrefix() + " PING :" + state.server_domain);
      PingSent(slot) = now;
    }
  } else if (now - PingSent(slot) >= state.ping_timeout) {
    LogLine("PING TIMEOUT #" + PlainNumber(slot) + " - " + ClientPrefix(slot));
    QuitClient(slot, QUIT_PING_TIMEOUT);
  }
}

}  // namespace

void VisitConnectedSlot(int slot) {
  // The input bound closes a client whose line never ends; a QUIT among the lines closes it
  // too. Nothing more is done for a closed client: its slot is reset by the visit that finds
  // the handle gone.
  if (ReceiveInput(slot) == ClientStatus::kGone) return;
  NoteOutputTaken(slot);
  FlushOrHold(slot);
  if (SlotState(slot) == SLOT_FREE) GreetNewClient(slot);
  AutoOp(slot);
  if (ProcessLines(slot) == ClientStatus::kGone) return;
  if (CheckReceiverStall(slot) == ClientStatus::kGone) return;
  CheckPingTimeout(slot);
}

void DisconnectSlot(int slot) {
  LogLine("DISCONNECT #" + PlainNumber(slot) + " - " + ClientPrefix(slot));
  QuitClient(slot, QUIT_RESET);
  ClearSlot(slot);
  DriverListen(state.server_port);
}

void ClearSlot(int slot) {
  Client(slot) = ClientFields{};
  for (int ch = 1; ch <= CHANNEL_MAX; ++ch) MemberModes(slot, ch).clear();
  SlotState(slot) = SLOT_FREE;
  // Released, not just emptied: the next client of the slot starts with no one else's buffers.
  OutputQueue(slot) = std::string();
  InputBuffer(slot).Release();
  PingSent(slot) = 0;
  BoundsLogged(slot) = 0;
  InputHeld(slot) = false;
  QueueHeld(slot) = false;
  ForgetReceiver(slot);
}

}  // namespace mossgate
