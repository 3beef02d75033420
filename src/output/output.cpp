// SendLine, the numeric errors, the fan-out to channels and neighbours, and FlushOutput.
#include "output/output.h"

#include <cstdint>
#include <string>

#include "driver/driver.h"
#include "state/channel_table.h"
#include "state/clients.h"
#include "state/state.h"
#include "util/ascii.h"

namespace mossgate {
namespace {

std::uint64_t g_queues_handed_over = 0;  // FlushOutput's hand-overs to the driver

}  // namespace

// The texts that state a bound follow it.
static_assert(StatesNumber(TXT_AUTH_OF_SLOTS, CLIENT_MAX), "the greeting names the slot count");
static_assert(StatesNumber(FLOOD_LINE, FLOOD_LIMIT), "the flood QUIT names the flood limit");

std::string ServerPrefix() { return ":" + state.server_domain; }

std::string NumericLine(int slot, std::string_view code) {
  std::string line = ":" + state.server_domain + " ";
  line.append(code);
  line += " " + Client(slot).nick;
  return line;
}

std::string ClientLine(int slot, std::string_view command) {
  std::string line = ":" + ClientPrefix(slot) + " ";
  line.append(command);
  line += ' ';
  return line;
}

std::string ServerModeLine(std::string_view target, std::string_view change) {
  std::string line = ServerPrefix() + " MODE ";
  line.append(target);
  line += ' ';
  line.append(change);
  return line;
}

void SendLine(int slot, std::string_view text) {
  std::string& queue = OutputQueue(slot);
  queue.append(text);
  queue.append("\r\n");
}

std::string_view ReplyNick(int slot) {
  // A reply without its target makes clients misread the line (WeeChat fails to parse a 451
  // with an empty one); "*" stands for the nick not given yet, as on other servers.
  const std::string& nick = Client(slot).nick;
  return nick.empty() ? std::string_view("*") : std::string_view(nick);
}

std::string_view ReplyWord(std::string_view word) {
  if (word.empty() || word[0] == ':' || word.find(' ') != std::string_view::npos) return "*";
  return word;
}

void SendNumericError(int slot, const NumericError& error, std::string_view param) {
  SendNumericError(slot, error, ReplyWord(param), param);
}

void SendNumericError(int slot, const NumericError& error, std::string_view subject,
                      std::string_view param) {
  std::string line = ":" + state.server_domain + " " + PlainNumber(error.code) + " ";
  line.append(ReplyNick(slot));
  if (error.names_subject) {
    line += ' ';
    line.append(subject);
  }
  line.append(" :");
  line.append(error.text);
  line.append(" (");
  line.append(param);
  line.append(")");
  SendLine(slot, line);
}

void SendToChannel(int channel, int except_slot, bool include_all, std::string_view text) {
  // A reference: queueing a line changes no membership, and 16 members are past the short-
  // string size, so a copy cost an allocation per message.
  const std::string& members = Channel(channel).members;
  for (char byte : members) {
    const int slot = static_cast<unsigned char>(byte);
    if (slot != except_slot || include_all) SendLine(slot, text);
  }
}

void SendToNeighbours(int slot, std::string_view text) {
  static_assert(CLIENT_MAX < 32, "one bit per slot");
  uint32_t told = uint32_t{1} << slot;  // bit s: slot s has the line
  for (int ch = 1; ch <= CHANNEL_MAX; ++ch) {
    if (!IsMember(ch, slot)) continue;
    for (char byte : Channel(ch).members) {
      const int member = static_cast<unsigned char>(byte);
      const uint32_t bit = uint32_t{1} << member;
      if ((told & bit) != 0) continue;
      told |= bit;
      SendLine(member, text);
    }
  }
}

void FlushOutput(int slot) {
  std::string& queue = OutputQueue(slot);
  if (queue.empty()) return;
  ++g_queues_handed_over;
  DriverSend(static_cast<int16_t>(slot), queue);
  queue.clear();
  // A queue keeps the buffer of its largest burst; one burst of replies (a client's 32 KiB of
  // LISTs comes back as megabytes) must not stay pinned to the slot for the rest of the run.
  if (queue.capacity() > QUEUE_KEEP_MAX) std::string().swap(queue);
}

std::size_t UntakenOutput(int slot) { return DriverPendingBytes(static_cast<int16_t>(slot)); }

std::uint64_t QueuesHandedOver() { return g_queues_handed_over; }

}  // namespace mossgate
