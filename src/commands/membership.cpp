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

namespace mossgate {
namespace {

// Gives the slot "o" in the channel and tells every member, the slot included.
void GiveOp(int slot, int channel) {
  MemberModes(slot, channel) += 'o';
  SendToChannel(channel, slot, true,
                ServerPrefix() + " MODE " + Channel(channel).name + " +o " + Client(slot).nick);
}

// The channel names of a JOIN or PART parameter text, left to right. Everything from the
// first ":" on is dropped (a PART message, or a client that prefixes the list with ":"), and
// so is everything from the first blank on: for JOIN that is the key list, which is ignored
// because channels have no keys here, and its items are never channels ('JOIN #a,#b k1,#c'
// joins #a and #b only). A PART reason without ":" goes the same way. At most TARGET_MAX
// items are taken; the rest of a longer list is not handled, and the first cut of a
// connection is logged.
std::vector<std::string_view> ChannelItems(int slot, std::string_view command,
                                           std::string_view params) {
  const std::size_t colon = params.find(':');
  if (colon != std::string_view::npos) params = params.substr(0, colon);
  std::string_view rest = params.substr(0, params.find(' '));
  std::vector<std::string_view> items;
  while (!rest.empty()) {
    if (static_cast<int>(items.size()) == TARGET_MAX) {
      std::string what(command);
      what += " list cut to " + std::to_string(TARGET_MAX) + " channels";
      LogBoundTripped(slot, Bound::kTargets, what);
      break;
    }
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

// True when a ban entry of the channel names the client's host after its first "@". The
// nick and user parts of a mask are not compared and no wildcard is known, so a mask without
// "@" or with a pattern in the host keeps nobody out.
bool IsBanned(int channel, int slot) {
  const std::string& host = Client(slot).host;
  for (int entry = 1; entry <= BAN_MAX; ++entry) {
    const std::string& mask = BanEntry(channel, entry);
    const std::size_t at = mask.find('@');
    if (at != std::string::npos && std::string_view(mask).substr(at + 1) == host) return true;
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
  AddMember(channel, slot);
  // The echo carries the name as the joiner cleaned it; every later line the stored name.
  SendToChannel(channel, slot, true, ":" + ClientPrefix(slot) + " JOIN " + cleaned);
  SendNames(slot, channel);
  SendTopic(slot, channel);
  // The creator's "o" is given after its NAMES reply, so that reply lists it without "@".
  MemberModes(slot, channel).clear();
  if (created) GiveOp(slot, channel);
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
  SendToChannel(channel, slot, true, ":" + ClientPrefix(slot) + " PART " + cleaned);
  RemoveFromChannel(channel, slot);
}

ClientStatus HandleJoin(int slot, std::string_view params) {
  for (const std::string_view item : ChannelItems(slot, "JOIN", params)) JoinChannel(slot, item);
  return ClientStatus::kConnected;
}

ClientStatus HandlePart(int slot, std::string_view params) {
  // The item is looked up as written first; a channel the client is not in is skipped
  // without a reply.
  for (const std::string_view item : ChannelItems(slot, "PART", params)) {
    if (item.empty()) continue;
    const int channel = FindChannel(slot, item);
    if (channel != 0 && IsMember(channel, slot)) PartChannel(slot, item);
  }
  return ClientStatus::kConnected;
}

ClientStatus HandleKick(int slot, std::string_view params) {
  const std::size_t blank = params.find(' ');
  const std::string_view channel_name = TrimBlanks(params.substr(0, blank));
  std::string_view reason = Client(slot).nick;
  const std::size_t colon = params.find(':');
  if (colon != std::string_view::npos) {
    reason = params.substr(colon + 1);
    params = params.substr(0, colon);
  }
  const std::size_t cut_blank = params.find(' ');
  const std::string_view target_nick = cut_blank == std::string_view::npos
                                           ? std::string_view{}
                                           : TrimBlanks(params.substr(cut_blank + 1));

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
    SendNumericError(slot, ERR_NOSUCHNICK, channel_name);
    return ClientStatus::kConnected;
  }
  if (!IsMember(channel, target)) {
    SendNumericError(slot, ERR_USERNOTINCHANNEL, Client(target).nick + " " + Channel(channel).name);
    return ClientStatus::kConnected;
  }
  std::string line = ":" + ClientPrefix(slot) + " KICK " + Channel(channel).name + " " +
                     Client(target).nick + " :";
  line.append(reason);
  SendToChannel(channel, slot, true, line);
  RemoveFromChannel(channel, target);
  return ClientStatus::kConnected;
}

}  // namespace mossgate
