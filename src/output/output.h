// Everything the server says to a client: lines are appended to the receiver's OutputQueue
// here, and FlushOutput moves a queue onto the wire through the driver. The fan-out of one
// line to a channel's members and to every neighbour of a client lives here too, so each
// line is built once and copied once into each receiver's queue. The texts themselves are in
// messages.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "output/messages.h"
#include "state/state.h"

namespace mossgate {

inline constexpr std::size_t QUEUE_KEEP_MAX = 256 * 1024;  // bytes of buffer a flushed queue keeps

// Appends text + CR LF to the slot's OutputQueue. The text is queued unchanged.
void SendLine(int slot, std::string_view text);
// Queues a line of `size` bytes, its CR LF included, that `write(char* out)` writes in place at
// the end of the slot's OutputQueue: all `size` bytes, from pieces that are no part of the
// queue. No line of its own is built first, so its bytes are copied once.
template <typename Write>
void SendWrittenLine(int slot, std::size_t size, const Write& write) {
  std::string& queue = OutputQueue(slot);
  const std::size_t at = queue.size();
  queue.resize(at + size);
  write(queue.data() + at);
}

// The target of a numeric reply to the slot: its nick, or "*" while it has none. The view
// stays valid until the slot's nick changes.
std::string_view ReplyNick(int slot);

// Queues ":" + domain + " " + code + " " + ReplyNick + " " + subject + " :" + text + " (" +
// param + ")". The subject is what the error is about, where clients read it (the nick of a
// 433, the channel of a 482): ReplyWord of the param, left out for the errors about nothing
// named (451, 462, 464, ...).
void SendNumericError(int slot, const NumericError& error, std::string_view param);
// The same with a subject of the caller's, one or more words as ReplyWord would pass them: a
// 461 whose param is "" still names its command, a 441 names the nick and the channel.
void SendNumericError(int slot, const NumericError& error, std::string_view subject,
                      std::string_view param);

// `word` when it can stand as one parameter of a reply (not empty, no blank, no leading ":");
// "*" otherwise, so the line always parses as the client expects.
std::string_view ReplyWord(std::string_view word);

// Queues `text` for every member in member-list order, except `except_slot` unless
// `include_all` is set.
void SendToChannel(int channel, int except_slot, bool include_all, std::string_view text);
// The same for a line written in place (SendWrittenLine), for every member but `except_slot`:
// the line is written into the first receiver's queue, and every later receiver's queue takes
// one copy of it from there, the relay's one append per receiver.
template <typename Write>
void SendWrittenLineToChannel(int channel, int except_slot, std::size_t size, const Write& write) {
  std::string_view line;  // once written: the line in the first receiver's queue, never null
  for (const char byte : Channel(channel).members) {
    const int slot = static_cast<unsigned char>(byte);
    if (slot == except_slot) continue;
    std::string& queue = OutputQueue(slot);
    if (line.data() == nullptr) {
      const std::size_t at = queue.size();
      SendWrittenLine(slot, size, write);
      line = std::string_view(queue).substr(at);
    } else {
      // Another slot's queue: appending here leaves the first one where it is.
      queue.append(line);
    }
  }
}

// Queues `text` once for every client that shares a channel with the slot, in the order they
// are met going through channels 1 to 16 and their member lists; never for the slot itself.
void SendToNeighbours(int slot, std::string_view text);

// Sends the slot's OutputQueue on the slot's handle and empties it; nothing when it is empty.
void FlushOutput(int slot);

// What the driver still keeps unsent for the slot's handle: written to its client, which has
// not taken it yet.
std::size_t UntakenOutput(int slot);
// How many queues FlushOutput has handed to the driver so far. Between two of them the driver
// takes nothing new from any slot, so while a visit handles its lines a slot's UntakenOutput
// can only change when this count does.
std::uint64_t QueuesHandedOver();

}  // namespace mossgate
