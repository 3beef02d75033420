// Input of an established slot: the bytes the driver holds are drained into InputBuffer with
// every line end brought to a single CR and every NUL byte dropped, the flood limit forces out
// a client whose unfinished line grows past 2048 bytes, and complete lines are cut off and
// handed to registration or to the dispatcher. LastActivity is kept here.
//
// Back-pressure lives here too: a slot's next line waits in InputBuffer while what its client
// has not yet taken of its replies is above a bound, while a receiver its lines reached holds
// too much unsent (conn/receiver_hold), or while the lines of this visit have already queued a
// visit's budget of output for all slots together. Between visits InputBuffer
// therefore holds an unfinished line, or held lines (a CR) and nothing is received for the
// slot until they are handled. Once a line has closed the client, nothing more of it is handled.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "commands/command.h"
#include "output/messages.h"
#include "state/input_text.h"

namespace mossgate {

// Under /NOFLOOD an unfinished line may grow past the flood limit, but not past this: the
// bytes a client can make the server keep without ever ending a line.
inline constexpr std::size_t INPUT_MAX = 1 << 20;  // bytes of an unfinished line (1 MiB)

// A client's further lines wait while more than this of what was written to it is still kept
// unsent by the driver: a client that asks faster than it reads (a burst of LISTs) costs the
// server this much, one visit's budget and the kernel's socket buffers, not megabytes of queue.
// The slot's queue is written out at the start of every visit: what one visit's lines queue
// for the slot itself is the budget's to bound.
inline constexpr std::size_t OUTPUT_HOLD_MAX = 64 * 1024;  // bytes per slot
// A visit stops taking lines once they have queued this much for all slots together (fan-out
// to a channel's members counts), and goes on at the next pass: one sender's burst cannot build
// megabytes for others in one visit, nor hold every other slot's turn while it does. The size
// is what each receiver's write of a pass carries in a busy channel: a budget of 32 KiB cost a
// fifth of the relay rate of 400-byte messages, in writes a quarter the size.
inline constexpr std::size_t VISIT_OUTPUT_MAX = 128 * 1024;  // bytes per visit

// True when the command line carries /NOFLOOD (the command line is stored upper-cased).
bool NoFloodSwitch();

// Nothing while the slot holds lines a visit left waiting. Otherwise the flood check (or,
// under /NOFLOOD, the input bound, which closes the connection), then receive until the driver
// has nothing more or this visit has taken the largest text the server keeps (32,767 bytes).
ClientStatus ReceiveInput(int slot);

// Cuts and handles the complete lines of the slot's InputBuffer until none is left, the slot
// must wait (back-pressure), or a line closed the client (then the rest is dropped).
ClientStatus ProcessLines(int slot);

// True while the slot's InputBuffer holds complete lines a visit left waiting.
bool LinesHeld(int slot);

// True when the slot holds lines its next visit will take up at once: lines a visit left for
// the visit budget. Lines held for the client's own unsent replies, or for a receiver's, are
// not counted; they wait until that connection drains, which the driver reports as work.
bool LinesReady(int slot);

// Appends a received piece to `buffer` with every NUL byte dropped, every LF turned into CR and
// every run of CRs in the piece made one CR, in one pass; the buffer keeps where those CRs
// stand.
void AppendNormalized(InputText& buffer, std::string_view piece);
// The same with the search of `Finder`, one of the forms in conn/line_bytes (instantiated for
// each); AppendNormalized uses the fastest the processor runs.
template <class Finder>
void AppendNormalizedWith(InputText& buffer, std::string_view piece);

}  // namespace mossgate
