// The table checks of the server fuzz target.
#include "server_invariants.h"

#include <cstddef>

#include "conn/input.h"
#include "driver/driver.h"
#include "platform/clock.h"
#include "state/state.h"
#include "util/ascii.h"

namespace mossgate::fuzz {
namespace {

// Reads the live state tables between passes and reports the first broken promise as one line of
// text, with "" for no fault. CheckTables walks the slots and then the channels, both numbered
// from 1, and stops at the first fault. TakeEmptyChannels and CheckEmptiedChannels work as a pair
// around a pass: a snapshot taken before it is compared with a fresh one taken after it.
// CheckReceivedLines uses no table and judges only the bytes and the domain it is given.
std::size_t Row(int n) { return static_cast<std::size_t>(n); }

std::string Where(const char* what, int n) { return std::string(what) + " " + PlainNumber(n); }

// True when each byte of `text` occurs in it only once. The texts checked are mode letters and
// member lists, a few bytes each, and this runs after every pass: pairs beat a table here.
bool EachByteOnce(std::string_view text) {
  // Written as i + 1 < size() because size() - 1 would wrap around for an empty text.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text.find(text[i], i + 1) != std::string_view::npos) return false;
  }
  return true;
}

// An empty `text` passes, so callers that need a value must test for that themselves.
bool OnlyFrom(std::string_view text, std::string_view allowed) {
  for (const char c : text) {
    if (allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns at the first fault, so the order matters: the slot state is proved to be one of the
// three known values before the later checks branch on it.
std::string CheckSlot(int slot, int64_t now) {
  const std::size_t s = Row(slot);
  const int16_t slot_state = state.slot_state[s];
  const ClientFields& c = state.client_info[s];
  if (slot_state != SLOT_FREE && slot_state != SLOT_GREETED && slot_state != SLOT_REGISTERED) {
    return Where("SlotState is not -1, 0 or 1 in slot", slot);
  }
  if (slot_state == SLOT_FREE) {
    if (!c.nick.empty() || !c.user.empty() || !c.host.empty() || !c.realname.empty() ||
        !c.umodes.empty()) {
      return Where("ClientInfo not cleared in free slot", slot);
    }
    // Starts at 0, unlike the loop over the channels in use further down: a free slot must have
    // the unused column 0 empty as well.
    for (int ch = 0; ch <= CHANNEL_MAX; ++ch) {
      if (!state.member_modes[s][Row(ch)].empty()) {
        return Where("MemberModes not cleared in free slot", slot);
      }
    }
    if (!state.output_queue[s].empty()) return Where("OutputQueue not empty in free slot", slot);
    if (!state.input_buffer[s].empty()) return Where("InputBuffer not empty in free slot", slot);
  } else if (c.host.empty()) {
    return Where("no host for the connected client in slot", slot);
  } else if (state.signon_time[s] > state.last_activity[s] || state.last_activity[s] > now) {
    // Both start at the arrival; a line moves the activity on to the time of its visit.
    return Where("activity time before the signon or after now in slot", slot) +
           Where(": signon", static_cast<int>(state.signon_time[s] % 100000)) +
           Where(", activity", static_cast<int>(state.last_activity[s] % 100000)) +
           Where(", now", static_cast<int>(now % 100000));
  }
  if (slot_state == SLOT_REGISTERED && (c.nick.empty() || c.user.empty())) {
    return Where("registered without nick and user in slot", slot);
  }
  if (!OnlyFrom(c.nick, state.nick_charset)) return Where("nick outside NickCharset in slot", slot);
  // Only OPER writes the user modes, and it copies an operator row's letters whole.
  if (!c.umodes.empty()) {
    bool from_a_row = false;
    for (int r = 1; r <= state.oper_count; ++r) {
      // The whole string must match one row. With a single row giving "ow", a client holding only
      // "o" is a fault, and so are the same letters in another order.
      if (state.oper_table[Row(r)].umodes == c.umodes) from_a_row = true;
    }
    if (!from_a_row) return Where("user modes that no operator row gives in slot", slot);
  }
  for (int ch = 1; ch <= CHANNEL_MAX; ++ch) {
    const std::string& modes = state.member_modes[s][Row(ch)];
    // Together the two tests let through "", "o", "v", "ov" and "vo", and reject "oo" or any other
    // letter.
    if (!OnlyFrom(modes, "ov") || !EachByteOnce(modes)) {
      return Where("member modes other than one o and one v in slot", slot) + Where(" channel", ch);
    }
  }
  const std::string_view input = state.input_buffer[s];
  // ReceiveInput turns every LF into CR and drops every NUL. ProcessLines takes every line up
  // to its CR unless back-pressure holds the rest; held lines are not received past, so they
  // are at most what one visit takes behind an unfinished line the limit let through.
  if (input.find('\n') != std::string::npos) return Where("LF in InputBuffer of slot", slot);
  // The NUL is passed as a char: as a string literal it would be read as an empty text, which is
  // found in every buffer.
  if (input.find('\0') != std::string::npos) return Where("NUL in InputBuffer of slot", slot);
  const std::size_t unfinished_max = NoFloodSwitch() ? INPUT_MAX : FLOOD_LIMIT;
  if (input.size() > unfinished_max + STRING_MAX + 1) {
    return Where("InputBuffer past one visit's receiving behind its limit in slot", slot);
  }
  // A line that closed its client is its last: no line it sent after is kept.
  if (slot_state != SLOT_FREE && DriverClosedByServer(static_cast<int16_t>(slot)) &&
      input.find('\r') != std::string::npos) {
    return Where("a line kept after the client was closed in slot", slot);
  }
  const std::string& output = state.output_queue[s];
  // The size test must come first: with one byte queued, size() - 2 would wrap and compare would
  // throw.
  if (!output.empty() && (output.size() < 2 || output.compare(output.size() - 2, 2, "\r\n") != 0)) {
    return Where("OutputQueue does not end with CR LF in slot", slot);
  }
  // Looking only at lower slots tests each pair once as CheckTables moves up: slot 3 is compared
  // with 1 and 2. Clients that have no nick yet are skipped, or two of them would count as a
  // duplicate.
  for (int other = 1; other < slot; ++other) {
    const std::string& other_nick = state.client_info[Row(other)].nick;
    if (!c.nick.empty() && EqualsIgnoreCase(c.nick, other_nick)) {
      return Where("the same nick in slot", other) + Where(" and slot", slot);
    }
  }
  return "";
}

std::string CheckChannel(int channel) {
  const std::size_t ch = Row(channel);
  const ChannelFields& c = state.channel_info[ch];
  // An empty name is what marks a channel as free; the checks below the block rely on a name of at
  // least one byte.
  if (c.name.empty()) {
    if (!c.topic.empty() || !c.modes.empty() || !c.members.empty()) {
      return Where("free channel with a topic, modes or members:", channel);
    }
    for (int b = 0; b <= BAN_MAX; ++b) {
      if (!state.ban_list[ch][Row(b)].empty()) return Where("free channel with a ban:", channel);
    }
    return "";
  }
  if (c.name[0] != '#' || !OnlyFrom(std::string_view(c.name).substr(1), state.channel_charset)) {
    return Where("channel name not # and ChannelCharset in channel", channel);
  }
  if (c.name.size() > CHANNEL_NAME_MAX)
    return Where("channel name past its bound in channel", channel);
  for (int b = 1; b <= BAN_MAX; ++b) {
    if (state.ban_list[ch][Row(b)].size() > BAN_MASK_MAX) {
      return Where("ban mask past its bound in channel", channel);
    }
  }
  for (int other = 1; other < channel; ++other) {
    if (EqualsIgnoreCase(c.name, state.channel_info[Row(other)].name)) {
      return Where("the same channel name in channel", other) + Where(" and channel", channel);
    }
  }
  if (c.topic.size() > TOPIC_MAX) return Where("topic longer than 450 bytes in channel", channel);
  for (const char m : c.modes) {
    if (!IsAsciiLetter(m)) return Where("channel mode that is not a letter in channel", channel);
  }
  if (!EachByteOnce(c.modes)) return Where("a channel mode letter twice in channel", channel);
  if (!EachByteOnce(c.members)) return Where("a slot twice in the member list of channel", channel);
  for (const char m : c.members) {
    // A member is stored as one byte whose value is the slot number, not a digit. The range test
    // has to precede the lookup in slot_state, which the number indexes.
    const int slot = static_cast<unsigned char>(m);
    if (slot < 1 || slot > CLIENT_MAX) return Where("member byte not 1..16 in channel", channel);
    // JOIN is a command of registered clients, and a departing client leaves every list
    // before its slot is cleared.
    if (state.slot_state[Row(slot)] != SLOT_REGISTERED) {
      return Where("member list of channel", channel) + Where(" names unregistered slot", slot);
    }
  }
  return "";
}

}  // namespace

std::string CheckTables() {
  // Read once, so that every slot is measured against the same moment.
  const int64_t now = CurrentUnixTime();
  for (int slot = 1; slot <= CLIENT_MAX; ++slot) {
    std::string fault = CheckSlot(slot, now);
    if (!fault.empty()) return fault;
  }
  for (int channel = 1; channel <= CHANNEL_MAX; ++channel) {
    std::string fault = CheckChannel(channel);
    if (!fault.empty()) return fault;
  }
  return "";
}

EmptyChannels TakeEmptyChannels() {
  EmptyChannels empty;
  for (int ch = 1; ch <= CHANNEL_MAX; ++ch) {
    const ChannelFields& c = state.channel_info[Row(ch)];
    // Keeps the name and not just a flag, so the later comparison can tell a channel number that
    // was freed and taken again under another name.
    if (!c.name.empty() && c.members.empty()) empty[Row(ch)] = c.name;
  }
  return empty;
}

std::string CheckEmptiedChannels(const EmptyChannels& before, bool client_departed) {
  // A departure excuses every channel for that pass, as the flag does not say which channels the
  // client was in.
  if (client_departed) return "";
  const EmptyChannels after = TakeEmptyChannels();
  for (int ch = 1; ch <= CHANNEL_MAX; ++ch) {
    // "#a" before and after is no fault, since it was already empty; "" or "#b" before and "#a"
    // after is one.
    if (!after[Row(ch)].empty() && after[Row(ch)] != before[Row(ch)]) {
      return Where("channel", ch) + " left in use with no members, and nobody departed";
    }
  }
  return "";
}

std::string CheckReceivedLines(std::string_view stream, std::string_view domain) {
  while (!stream.empty()) {
    const std::size_t end = stream.find("\r\n");
    if (end == std::string_view::npos) return "received bytes that do not end with CR LF";
    const std::string_view line = stream.substr(0, end);
    stream.remove_prefix(end + 2);
    // The cut is at the first CR LF, so a stray CR just before it stays in the line: "a\r\r\n"
    // gives "a\r" and fails here.
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) {
      return "a received line holds a CR or LF of its own";
    }
    const std::size_t space = line.find(' ');
    if (line.empty() || line[0] != ':' || space == std::string_view::npos) {
      return "a received line does not open with :source and a blank";
    }
    // The line starts with ':', so the blank is at index 1 or later and space - 1 cannot wrap. For
    // ":srv PONG" the blank is at 4 and the source is "srv".
    const std::string_view source = line.substr(1, space - 1);
    const std::size_t bang = source.find('!');
    // The nick before '!' must not be empty, and the '@' is searched for only from the '!' on, so
    // "a@b!c" is refused.
    const bool client_prefix = bang != std::string_view::npos && bang > 0 &&
                               source.find('@', bang) != std::string_view::npos;
    if (source != domain && !client_prefix) {
      return "a received line whose source is neither the server nor a client prefix";
    }
  }
  return "";
}

}  // namespace mossgate::fuzz
