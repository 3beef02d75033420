// ReceiveInput, AppendNormalized, ProcessLines and the back-pressure holds.
#include "conn/input.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>

#include "commands/dispatcher.h"
#include "commands/registration.h"
#include "conn/departure.h"
#include "conn/line_bytes.h"
#include "conn/receiver_hold.h"
#include "driver/driver.h"
#include "output/output.h"
#include "platform/clock.h"
#include "state/bounds.h"
#include "state/clients.h"
#include "state/state.h"
#include "util/ascii.h"

namespace mossgate {

static_assert(StatesNumber(INPUT_MAX_QUIT, INPUT_MAX), "the QUIT names the input limit");

namespace {

// Lines a visit left waiting: only ProcessLines leaves a CR in InputBuffer.
bool HoldsLines(InputText& buffer) {
  // Most visits find the buffer empty: nothing is looked up for them.
  return !buffer.empty() && buffer.NextLineEnd(0) != std::string::npos;
}

// What each line of a visit queued for all slots together, and the receivers it held the slot
// for: a receiver other than the slot itself that a line reached while over its bound holds the
// slot's further lines. Nothing between two lines queues anything, and while the slot's lines
// are handled only its own queue can shrink (its MOTD is flushed as it goes) and no other
// receiver's kept output changes (that is its own visit's). So what a line queued for the others
// is the growth of the sum of their queue lengths, and a receiver can pass its bound only by
// growing: while the others together have grown by no more than the room the fullest of them had
// left when they were last read one by one, none of them is over it, and none is looked at. A
// line that takes them past that room is checked receiver by receiver, and the reading is
// renewed. A visit whose receivers are already over the bound does that after every line that
// queued anything for them.
class LineQueued {
 public:
  explicit LineQueued(int slot) : slot_(slot) {
    ReadEach();
#ifndef NDEBUG
    after_ = read_;
#endif
  }

  // After each line: what it queued, with the receivers it reached over their bound noted.
  std::size_t Note() {
    std::size_t all = 0;
    // Run after every line: written out, it is two instructions a slot.
#pragma GCC unroll 16
    for (int receiver = 1; receiver <= CLIENT_MAX; ++receiver) all += OutputQueue(receiver).size();
    const std::size_t own = OutputQueue(slot_).size();
    const std::size_t others = all - own;
    // Should a line ever drop another slot's queue, the drop is not counted as queued, and the
    // wrapped difference below makes the next check read every length afresh.
    const std::size_t grown = others >= others_ ? others - others_ : 0;
    const std::size_t queued = grown + (own > own_ ? own - own_ : 0);
    others_ = others;
    own_ = own;
    uint32_t over = 0;  // bit r: the line reached receiver r, which is over its bound
    if (others - others_read_ > room_) {
      for (int receiver = 1; receiver <= CLIENT_MAX; ++receiver) {
        if (receiver != slot_ && OutputQueue(receiver).size() > read_[Row(receiver)] &&
            ReceiverOverBound(receiver)) {
          over |= uint32_t{1} << receiver;
        }
      }
      HeldFor(slot_) |= over;
      ReadEach();
    }
#ifndef NDEBUG
    // Builds with checks read every length after every line, as a check of the facts above.
    std::size_t each = 0;
    uint32_t each_over = 0;
    for (int receiver = 1; receiver <= CLIENT_MAX; ++receiver) {
      const std::size_t size = OutputQueue(receiver).size();
      std::size_t& was = after_[Row(receiver)];
      assert(receiver == slot_ || size >= was);
      if (size > was) {
        each += size - was;
        if (receiver != slot_ && ReceiverOverBound(receiver)) each_over |= uint32_t{1} << receiver;
      }
      was = size;
    }
    assert(each == queued && each_over == over);
#endif
    return queued;
  }

 private:
  static std::size_t Row(int slot) { return static_cast<std::size_t>(slot); }

  // Reads every queue length, and the room the fullest receiver but the slot has left.
  void ReadEach() {
    std::size_t fullest = 0;
    others_read_ = 0;
    for (int receiver = 1; receiver <= CLIENT_MAX; ++receiver) {
      const std::size_t size = OutputQueue(receiver).size();
      read_[Row(receiver)] = size;
      if (receiver == slot_) continue;
      others_read_ += size;
      fullest = std::max(fullest, size + KeptOutput(receiver));
    }
    room_ = fullest > RECEIVER_UNSENT_MAX ? 0 : RECEIVER_UNSENT_MAX - fullest;
    others_ = others_read_;
    own_ = read_[Row(slot_)];
  }

  int slot_;
  std::array<std::size_t, CLIENT_MAX + 1> read_{};  // queue lengths at the last reading
  std::size_t others_read_ = 0;                     // the sum of the others' at the last reading
  std::size_t room_ = 0;    // what the fullest receiver had left to its bound then
  std::size_t others_ = 0;  // the sum of the others' after the last line
  std::size_t own_ = 0;     // the slot's own after the last line
#ifndef NDEBUG
  std::array<std::size_t, CLIENT_MAX + 1> after_{};  // every queue length after the last line
#endif
};

// True when the slot's next line must wait for a later visit. Only a client that does not read
// its own replies is logged (once per connection): the per-visit budget is the loop sharing
// its time fairly, which an ordinary paste into a full channel meets.
bool MustWaitForOutput(int slot, std::size_t visit_queued, std::size_t untaken) {
  if (visit_queued > VISIT_OUTPUT_MAX) return true;
  if (untaken > OUTPUT_HOLD_MAX) {
    LogBoundTripped(
        slot, Bound::kOutput,
        "lines wait: more than " + std::to_string(OUTPUT_HOLD_MAX) + " bytes of replies unread");
    return true;
  }
  return false;
}

}  // namespace

bool NoFloodSwitch() { return state.command_line.find("/NOFLOOD") != std::string::npos; }

ClientStatus ReceiveInput(int slot) {
  InputText& buffer = InputBuffer(slot);
  // Held lines go first. Until they are handled the client's further bytes stay with the
  // driver and the kernel, whose flow control slows the client down. They are complete lines:
  // the flood limit, which is about a line that never ends, does not look at them.
  if (HoldsLines(buffer)) return ClientStatus::kConnected;
  if (!NoFloodSwitch()) {
    if (buffer.size() > FLOOD_LIMIT) {
      buffer.Assign(std::string(FLOOD_LINE) + "\r");
      return ClientStatus::kConnected;
    }
  } else if (buffer.size() > INPUT_MAX) {
    LogBoundTripped(
        slot, Bound::kInput,
        "an unfinished line of more than " + std::to_string(INPUT_MAX) + " bytes under /NOFLOOD");
    buffer.Release();
    QuitClient(slot, INPUT_MAX_QUIT);
    return ClientStatus::kGone;
  }
  // A client that keeps sending fast could otherwise grow the buffer without bound in one
  // visit and starve every other slot: one visit takes at most the largest text the server
  // holds and leaves the rest in the driver for the next visit. The budget counts this visit's
  // bytes, not the buffer's, so a long line under /NOFLOOD still grows visit by visit.
  std::size_t taken = 0;
  while (taken < STRING_MAX) {
    const std::string_view piece = DriverReceiveView(static_cast<int16_t>(slot));
    if (piece.empty()) break;
    taken += piece.size();
    AppendNormalized(buffer, piece);
  }
  return ClientStatus::kConnected;
}

template <class Finder>
void AppendNormalizedWith(InputText& buffer, std::string_view piece) {
  // In one pass, what dropping every NUL, turning every LF into CR and then replacing CR CR by
  // CR until none is left give: each run of line-end bytes inside this piece becomes one CR, and a
  // NUL inside a run does not split it. A run split across two pieces leaves two CRs, as that
  // replacement does on each piece. IRC forbids NUL in a line; left in, it would be relayed raw
  // into messages, topics and kick reasons. The piece is written straight into the buffer's
  // room, which the result never outgrows, and each CR written is kept as a line end.
  if (piece.empty()) return;
  const char* p = piece.data();
  const char* const end = p + piece.size();
  char* out = buffer.BeginAppend(piece.size());
  Finder finder(p, end);
  while (p < end) {
    const char* const stop = finder.CopyText(p, out);
    if (stop == end) break;
    p = stop + 1;
    if (*stop == '\0') continue;
    *out = '\r';
    buffer.KeepLineEnd(out);
    ++out;
    while (p < end && IsLineByte(*p)) ++p;  // the rest of the run
  }
  buffer.EndAppend(out);
}

template void AppendNormalizedWith<LineBytesByMemchr>(InputText&, std::string_view);
#if defined(MOSSGATE_LINE_BYTES_AVX2)
template void AppendNormalizedWith<LineBytesByAvx2>(InputText&, std::string_view);
#endif

void AppendNormalized(InputText& buffer, std::string_view piece) {
#if defined(MOSSGATE_LINE_BYTES_AVX2)
  if (HasAvx2()) return AppendNormalizedWith<LineBytesByAvx2>(buffer, piece);
#endif
  AppendNormalizedWith<LineBytesByMemchr>(buffer, piece);
}

ClientStatus ProcessLines(int slot) {
  // Most visits find no complete line: they end here, without moving the buffer. The first
  // line's end is found once, here; each later one is searched for from the line before it.
  InputText& held = InputBuffer(slot);
  if (held.empty()) return ClientStatus::kConnected;
  std::size_t cr = held.NextLineEnd(0);
  if (cr == std::string::npos) return ClientStatus::kConnected;
  // The clock is read once per visit, by the first line the visit handles, and its reading
  // stamps every line of the visit.
  int64_t now = 0;
  bool clock_read = false;
  // Lines are taken from a private copy and the rest is stored back once: no line handler
  // reads or writes the slot's InputBuffer. `start` and `cr` count from its unhandled front.
  InputText input;
  input.swap(InputBuffer(slot));
  char* const text = input.data();
  const std::string_view buffer(text, input.size());
  std::size_t start = 0;
  std::size_t visit_queued = 0;  // what this visit's lines queued for all slots
  LineQueued line_queued(slot);
  // What the driver keeps unsent for the slot is read once for the visit, and again only after
  // a line that handed a queue over (the MOTD flushes as it goes).
  std::uint64_t handed_over = QueuesHandedOver();
  std::size_t untaken = UntakenOutput(slot);
  bool gone = false;
  for (; cr != std::string::npos; cr = input.NextLineEnd(start)) {
    if (QueuesHandedOver() != handed_over) {
      handed_over = QueuesHandedOver();
      untaken = UntakenOutput(slot);
    }
    if (MustWaitForOutput(slot, visit_queued, untaken) || HeldForReceivers(slot)) break;
    // A line that started something the next lines must wait for (OPER) holds the input.
    if (InputHeld(slot)) break;
    char* const line_at = text + start;
    const std::string_view line(line_at, cr - start);
    start = cr + 1;
    ClientStatus status = ClientStatus::kConnected;
    if (!line.empty()) {
      if (!clock_read) {
        now = CurrentUnixTime();
        clock_read = true;
      }
      // The command word is upper-cased where it stands: `input` is this visit's own, and a
      // line is done with once handled.
      const CutLine cut = CutCommand(line_at, line.size());
      if (cut.word != "PONG") LastActivity(slot) = now;
      LastReceived(slot) = now;
      PingSent(slot) = 0;
      status = DispatchCommand(slot, cut.word, cut.params);
    }
    // Only a client not yet registered can become registered by a line.
    if (SlotState(slot) == SLOT_GREETED) CheckRegistration(slot);
    // QUIT is final: the client leaves with its text (a view into `input`, still whole), and
    // whatever it sent after that line is dropped.
    if (status.gone()) {
      QuitClient(slot, status.quit_text());
      start = buffer.size();
      gone = true;
      break;
    }
    // The MOTD flushes the slot's own queue in the middle of a line, so its length can shrink;
    // what it sent is the slot's own unsent output, which the other hold looks at.
    visit_queued += line_queued.Note();
  }
  // A visit that stopped with lines left keeps them where they are; the handled front goes
  // with the last line, and the string's capacity serves the next visit.
  input.MarkHandled(start, cr != std::string::npos && !gone);
  InputBuffer(slot).swap(input);
  return gone ? ClientStatus::kGone : ClientStatus::kConnected;
}

bool LinesHeld(int slot) { return HoldsLines(InputBuffer(slot)); }

bool LinesReady(int slot) {
  return LinesHeld(slot) && UntakenOutput(slot) <= OUTPUT_HOLD_MAX && !InputHeld(slot) &&
         !HeldForReceivers(slot);
}

}  // namespace mossgate
