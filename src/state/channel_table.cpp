// The channel table operations shared by every channel command. The one cut of a channel name
// to CHANNEL_NAME_MAX lives here, in the cleaning and in the lookup, so every command cuts
// alike and no name a client sends is stored or repeated longer than that.
#include "state/channel_table.h"

#include <cassert>
#include <string>

#include "state/bounds.h"
#include "state/clients.h"
#include "state/state.h"
#include "util/ascii.h"

namespace mossgate {
namespace {

char MemberByte(int slot) {
  assert(slot >= 1 && slot <= CLIENT_MAX);
  return static_cast<char>(slot);
}

std::string KeepOnly(std::string_view text, std::string_view allowed) {
  std::string out;
  for (char c : text) {
    if (allowed.find(c) != std::string_view::npos) out += c;
  }
  return out;
}

// The cleaned name before the cut; "" when text does not start with "#".
std::string CleanChannel(std::string_view text) {
  if (text.empty() || text[0] != '#') return "";
  return "#" + KeepOnly(text.substr(1), state.channel_charset);
}

std::string_view CutChannelName(std::string_view name) { return name.substr(0, CHANNEL_NAME_MAX); }

void LogChannelNameCut(int slot) {
  LogBoundTripped(slot, Bound::kChannelName,
                  "channel name cut to " + std::to_string(CHANNEL_NAME_MAX) + " bytes");
}

}  // namespace

std::string SanitizeChannel(std::string_view text) {
  return std::string(CutChannelName(CleanChannel(text)));
}

std::string SanitizeChannel(int slot, std::string_view text) {
  std::string cleaned = CleanChannel(text);
  if (cleaned.size() > CHANNEL_NAME_MAX) {
    LogChannelNameCut(slot);
    cleaned.resize(CHANNEL_NAME_MAX);
  }
  return cleaned;
}

std::string SanitizeNick(std::string_view text) { return KeepOnly(text, state.nick_charset); }

int FindChannel(std::string_view name) {
  // Stored names are never longer than the cut, so a longer name could match nothing; cut
  // alike, it finds the channel its first CHANNEL_NAME_MAX bytes name.
  name = CutChannelName(name);
  for (int ch = 1; ch <= CHANNEL_MAX; ++ch) {
    // A free channel's name is "", which only "" would equal; "" finds nothing.
    const std::string& stored = Channel(ch).name;
    if (stored.size() == name.size() && !stored.empty() && EqualsIgnoreCase(stored, name)) {
      return ch;
    }
  }
  return 0;
}

int FindChannel(int slot, std::string_view name) {
  if (name.size() > CHANNEL_NAME_MAX) LogChannelNameCut(slot);
  return FindChannel(name);
}

int NewChannel(std::string_view name) {
  assert(name.size() <= CHANNEL_NAME_MAX);
  for (int ch = 1; ch <= CHANNEL_MAX; ++ch) {
    ChannelFields& c = Channel(ch);
    if (c.name.empty()) {
      c.name = std::string(name);
      c.modes = "n";
      return ch;
    }
  }
  return 0;
}

void ClearChannel(int channel) {
  ChannelFields& c = Channel(channel);
  c = ChannelFields{};
  for (int entry = 1; entry <= BAN_MAX; ++entry) BanEntry(channel, entry).clear();
}

int CountChannels() {
  int count = 0;
  for (int ch = 1; ch <= CHANNEL_MAX; ++ch) {
    if (!Channel(ch).name.empty()) ++count;
  }
  return count;
}

bool IsMember(int channel, int slot) {
  return Contains(Channel(channel).members, MemberByte(slot));
}

void AddMember(int channel, int slot) {
  assert(!IsMember(channel, slot));
  Channel(channel).members += MemberByte(slot);
}

void RemoveMember(int channel, int slot) {
  std::string& members = Channel(channel).members;
  const std::size_t at = members.find(MemberByte(slot));
  if (at != std::string::npos) members.erase(at, 1);
}

}  // namespace mossgate
