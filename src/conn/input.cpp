// ReceiveInput, ProcessLines and ReplaceAll.
#include "conn/input.h"

#include <cstring>

#include "core/log.h"
#include "core/state.h"
#include "driver/driver.h"
#include "irc/dispatcher.h"
#include "irc/oper_check.h"
#include "irc/registration.h"
#include "irc/reply.h"
#include "platform/clock.h"
#include "util/ascii.h"

namespace mossgate {

bool NoFloodSwitch() { return state.command_line.find("/NOFLOOD") != std::string::npos; }

std::string ReplaceAll(std::string_view text, std::string_view find, std::string_view replacement) {
  std::string out(text);
  if (find.empty()) return out;
  // Searching again from the start is what turns a run of CRs into one CR; starting at the
  // last replacement is equivalent (the replacement cannot hold `find`) and keeps it linear
  // for all but the bytes just before it.
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = out.find(find, from);
    if (at == std::string::npos) return out;
    out.replace(at, find.size(), replacement);
    from = at >= find.size() ? at - find.size() + 1 : 0;
  }
}

void ReceiveInput(int slot) {
  std::string& buffer = state.input_buffer[static_cast<std::size_t>(slot)];
  // Complete lines waiting for an OPER check are no flood: only the unfinished line after them
  // counts, and only it is replaced.
  const std::size_t last_cr = buffer.rfind('\r');
  const std::size_t unfinished = last_cr == std::string::npos ? 0 : last_cr + 1;
  if (!NoFloodSwitch() && buffer.size() - unfinished > FLOOD_LIMIT) {
    buffer.replace(unfinished, std::string::npos, std::string(FLOOD_LINE) + "\r");
    return;
  }
  if (OperHoldsInput(slot) && buffer.size() >= OPER_HELD_INPUT_MAX) {
    LogBoundTripped(slot, Bound::kInput, ClientPrefix(slot),
                    "lines waiting for OPER fill the buffer");
    return;  // the rest stays with the driver until the waiting lines go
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
}

void AppendNormalized(std::string& buffer, std::string_view piece) {
  // In one pass, what turning every LF into CR and then ReplaceAll(piece, CR CR, CR) give:
  // each run of line-end bytes inside this piece becomes one CR. A run split across two pieces
  // leaves two CRs, as it does with ReplaceAll on each piece. The text between line ends is
  // copied in spans found with memchr, since a piece is mostly text.
  const char* p = piece.data();
  const char* const end = p + piece.size();
  const char* next_cr = static_cast<const char*>(std::memchr(p, '\r', piece.size()));
  const char* next_lf = static_cast<const char*>(std::memchr(p, '\n', piece.size()));
  while (p < end) {
    if (next_cr != nullptr && next_cr < p) {
      next_cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
    }
    if (next_lf != nullptr && next_lf < p) {
      next_lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    }
    const char* stop = end;
    if (next_cr != nullptr) stop = next_cr;
    if (next_lf != nullptr && next_lf < stop) stop = next_lf;
    buffer.append(p, static_cast<std::size_t>(stop - p));
    if (stop == end) break;
    buffer += '\r';
    p = stop + 1;
    while (p < end && (*p == '\r' || *p == '\n')) ++p;  // the rest of the run
  }
}

void ProcessLines(int slot) {
  const std::size_t row = static_cast<std::size_t>(slot);
  const int64_t now = CurrentUnixTime();
  // Lines are taken from a private copy and the unfinished rest is stored back once: no line
  // handler reads or writes the slot's InputBuffer, and cutting many lines off the front of
  // one string would be quadratic.
  std::string buffer;
  buffer.swap(state.input_buffer[row]);
  std::size_t start = 0;
  for (;;) {
    const std::size_t cr = buffer.find('\r', start);
    if (cr == std::string::npos) break;
    const std::string_view line(buffer.data() + start, cr - start);
    if (OperLineWaits(slot, line)) break;  // it and every line after it wait for the OPER check
    start = cr + 1;
    if (!line.empty()) {
      const CutLine cut = CutCommand(line);
      const std::string word = UpperCase(cut.word_as_sent);
      if (word != "PONG") state.last_activity[row] = now;
      state.last_received[row] = now;
      state.ping_sent[row] = 0;
      if (state.slot_state[row] != SLOT_GREETED) {
        DispatchCommand(slot, line);
      } else {
        HandleRegistrationLine(slot, word, cut.params);
      }
    }
    CheckRegistration(slot);
  }
  // Keep the unfinished rest in the same string: its capacity serves the next visit.
  buffer.erase(0, start);
  state.input_buffer[row].swap(buffer);
}

}  // namespace mossgate
