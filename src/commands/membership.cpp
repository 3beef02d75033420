// JOIN, PART and KICK, and the membership operations JoinChannel and PartChannel behind them.
// Every outcome is a queued reply or a table change; nothing here fails otherwise. After each
// command a slot's byte stands at most once in a member list, and a channel emptied by PART or
// KICK is cleared at once, while one emptied by a departure stays in use (the disconnect path
// owns that). The one place a channel is freed on behalf of a newcomer is JoinChannel with a
// full table: a member-less channel gives way so that departures cannot lock JOIN for good.
#include "commands/membership.h"

#include <cassert>
#include <string>
#include <vector>

#include "commands/channel_info.h"
#include "output/output.h"
#include "state/bounds.h"
#include "state/channel_table.h"
#include "state/clients.h"
#include "state/state.h"
#include "util/ascii.h"
#include "util/text.h"

namespace mossgate {
namespace {

// Gives the slot "o" in the channel and tells every member, the slot included.
void GiveOp(int slot, int channel) {
  MemberModes(slot, channel) += 'o';
  SendToChannel(channel, slot, true,
                ServerModeLine(Channel(channel).name, "+o " + Client(slot).nick));
}

// Items of a JOIN list past TARGET_MAX that are each refused with 405, as a JOIN the server
// cannot take is: a client keeps an unanswered item as a channel it waits for. Past them the
// rest of the list draws nothing, or one line of ",#a" repeated would queue thousands.
inline constexpr int JOIN_REFUSALS_MAX = 48;

// The channel names of a JOIN or PART parameter text, left to right. A leading ":" marks the
// list as the last parameter and is dropped ('JOIN :#a'). Everything from the next ":" on is
// dropped (a PART message), and so is everything from the first blank on: for JOIN that is the
// key list, which is ignored because channels have no keys here, and its items are never
// channels ('JOIN #a,#b k1,#c' joins #a and #b only). A PART reason without ":" goes the same
// way. At most `max_items` items are taken; a list of more than TARGET_MAX items is logged,
// the first time on a connection.
std::vector<std::string_view> ChannelItems(int slot, std::string_view command,
                                           std::string_view params, int max_items) {
  params = WithoutColon(params);
  const std::size_t colon = params.find(':');
  if (colon != std::string_view::npos) params = params.substr(0, colon);
  std::string_view rest = params.substr(0, params.find(' '));
  std::vector<std::string_view> items;
  while (!rest.empty()) {
    if (static_cast<int>(items.size()) == TARGET_MAX) {
      std::string what(command);
      what += " list cut to " + std::to_string(TARGET_MAX) + " channels";
      LogBoundTripped(slot, Bound::kTargets, what);
    }
    if (static_cast<int>(items.size()) == max_items) break;
    const std::size_t comma = rest.find(',');
    items.push_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return items;
}

// With all channel slots taken, frees the lowest-numbered channel that has no members.
// Channels emptied by departures are not cleared when they empty, so without this one client
// joining every channel and leaving would refuse every later JOIN of a new name until the
// server restarts. Returns false when every channel still has members.
bool FreeEmptyChannel() {
  for (int ch = 1; ch <= CHANNEL_MAX; ++ch) {
    if (!Channel(ch).members.empty()) continue;
    ClearChannel(ch);
    return true;
  }
  return false;
}

// True when a ban entry of the channel matches the client's whole nick!user@host, with the
// wildcards "*" and "?" and letters compared without case. Masks are stored in that full form
// (modes.cpp), so "*!*@10.0.0.5" keeps out every client from 10.0.0.5.
bool IsBanned(int channel, int slot) {
  const std::string prefix = ClientPrefix(slot);
  for (int entry = 1; entry <= BAN_MAX; ++entry) {
    const std::string& mask = BanEntry(channel, entry);
    if (!mask.empty() && MatchesMask(mask, prefix)) return true;
  }
  return false;
}

// The member leaves the channel's list with its member letters; a channel left empty is freed.
void RemoveFromChannel(int channel, int slot) {
  RemoveMember(channel, slot);
  MemberModes(slot, channel).clear();
  if (Channel(channel).members.empty()) ClearChannel(channel);
}

}  // namespace

void JoinChannel(int slot, std::string_view name) {
  const std::string cleaned = SanitizeChannel(slot, name);
  if (cleaned.empty()) {
    SendNumericError(slot, ERR_NOSUCHNICK, name);
    return;
  }
  // Only a new name needs a free channel slot: a full table never keeps anyone out of a
  // channel that exists, or one client in 16 channels would lock every channel for everybody.
  int channel = FindChannel(cleaned);
  const bool created = channel == 0;
  if (created) {
    if (CountChannels() == CHANNEL_MAX && !FreeEmptyChannel()) {
      SendNumericError(slot, ERR_TOOMANYCHANNELS, name);
      return;
    }
    channel = NewChannel(cleaned);
  }
  assert(channel != 0);
  if (IsMember(channel, slot)) return;
  if (!IsPrivileged(slot) && IsBanned(channel, slot)) {
    SendNumericError(slot, ERR_BANNEDFROMCHAN, Channel(channel).name);
    return;
  }
  // A channel with no members (its last ones quit or dropped) is run by whoever joins it, as
  // if the join had created it: otherwise under "t" nobody could change its topic or modes.
  const bool takes_op = created || Channel(channel).members.empty();
  AddMember(channel, slot);
  // The echo carries the name as the joiner cleaned it; every later line the stored name.
  SendToChannel(channel, slot, true, ClientLine(slot, "JOIN") + cleaned);
  SendNames(slot, channel);
  SendTopic(slot, channel);
  // The creator's "o" is given after its NAMES reply, so that reply lists it without "@".
  MemberModes(slot, channel).clear();
  if (takes_op) GiveOp(slot, channel);
}

void AutoOp(int slot) {
  if (Client(slot).umodes.find('a') == std::string::npos) return;
  for (int ch = 1; ch <= CHANNEL_MAX; ++ch) {
    if (IsMember(ch, slot) && MemberModes(slot, ch).find('o') == std::string::npos) {
      GiveOp(slot, ch);
    }
  }
}

void PartChannel(int slot, std::string_view name) {
  const std::string cleaned = SanitizeChannel(slot, name);
  if (cleaned.empty()) {
    SendNumericError(slot, ERR_NOSUCHNICK, name);
    return;
  }
  const int channel = FindChannel(cleaned);
  if (channel == 0 || !IsMember(channel, slot)) return;
  // No part message is relayed, whatever the client wrote after ":".
  SendToChannel(channel, slot, true, ClientLine(slot, "PART") + cleaned);
  RemoveFromChannel(channel, slot);
}

ClientStatus HandleJoin(int slot, std::string_view params) {
  const std::vector<std::string_view> items =
      ChannelItems(slot, "JOIN", params, TARGET_MAX + JOIN_REFUSALS_MAX);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (static_cast<int>(i) < TARGET_MAX) {
      JoinChannel(slot, items[i]);
    } else if (!items[i].empty()) {
      SendNumericError(slot, ERR_TOOMANYCHANNELS, items[i]);
    }
  }
  return ClientStatus::kConnected;
}

ClientStatus HandlePart(int slot, std::string_view params) {
  // The item is looked up as written first; a channel the client is not in is skipped
  // without a reply.
  for (const std::string_view item : ChannelItems(slot, "PART", params, TARGET_MAX)) {
    if (item.empty()) continue;
    const int channel = FindChannel(slot, item);
    if (channel != 0 && IsMember(channel, slot)) PartChannel(slot, item);
  }
  return ClientStatus::kConnected;
}

ClientStatus HandleKick(int slot, std::string_view params) {
  const std::size_t blank = params.find(' ');
  const std::string_view channel_name = WithoutColon(TrimBlanks(params.substr(0, blank)));
  std::string_view reason = Client(slot).nick;
  const std::size_t colon = params.find(':', blank);
  if (colon != std::string_view::npos) {
    reason = params.substr(colon + 1);
    params = params.substr(0, colon);
  }
  std::string_view target_nick = TrimBlanks(params.substr(blank + 1));
  if (colon != std::string_view::npos && target_nick.empty()) {
    // 'KICK #a :bob': the colon marks the nick as the last parameter, and no reason is given.
    target_nick = TrimBlanks(reason);
    reason = Client(slot).nick;
  }

  const int channel = FindChannel(slot, channel_name);
  if (channel == 0) {
    SendNumericError(slot, ERR_NOSUCHCHANNEL, channel_name);
    return ClientStatus::kConnected;
  }
  // Only the channel's own operator letter counts; server operators get no exemption.
  if (MemberModes(slot, channel).find('o') == std::string::npos) {
    SendNumericError(slot, ERR_CHANOPRIVSNEEDED, Channel(channel).name);
    return ClientStatus::kConnected;
  }
  const int target = FindClientByNick(target_nick);
  if (target == 0) {
    SendNumericError(slot, ERR_NOSUCHNICK, target_nick);
    return ClientStatus::kConnected;
  }
  if (!IsMember(channel, target)) {
    const std::string about = Client(target).nick + " " + Channel(channel).name;
    SendNumericError(slot, ERR_USERNOTINCHANNEL, about, about);
    return ClientStatus::kConnected;
  }
  std::string line =
      ClientLine(slot, "KICK") + Channel(channel).name + " " + Client(target).nick + " :";
  line.append(reason);
  SendToChannel(channel, slot, true, line);
  RemoveFromChannel(channel, target);
  return ClientStatus::kConnected;
}

}  // namespace mossgate
