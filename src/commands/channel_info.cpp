// TOPIC, NAMES and LIST, and the NAMES and topic replies. Every numeric reply carries the
// asking client's nick. Names in a NAMES list are taken as written (not trimmed, not cleaned),
// and an unknown name draws the end of the list alone; LIST with any parameter lists nothing.
#include "commands/channel_info.h"

#include <cstdint>
#include <string>

#include "output/output.h"
#include "platform/clock.h"
#include "state/bounds.h"
#include "state/channel_table.h"
#include "state/clients.h"
#include "state/state.h"
#include "util/ascii.h"
#include "util/text.h"

namespace mossgate {
namespace {

inline constexpr int NAMES_PER_LINE = 10;  // names in one 353 line

void SendEndOfNames(int slot, std::string_view name) {
  std::string end = NumericLine(slot, RPL_ENDOFNAMES) + " ";
  end.append(name);
  end.append(TXT_END_OF_NAMES);
  SendLine(slot, end);
}

}  // namespace

bool IsSecret(int channel) { return Channel(channel).modes.find('s') != std::string::npos; }

bool SeesSecretChannel(int slot, int channel) {
  return IsMember(channel, slot) || IsPrivileged(slot);
}

void SendNames(int slot, int channel) {
  const ChannelFields& c = Channel(channel);
  // A secret channel shows its members only to those who may see it, and is marked "@" for
  // them; an outsider gets the end of the list alone, as for a channel without members.
  const bool secret = IsSecret(channel);
  const std::size_t shown = secret && !SeesSecretChannel(slot, channel) ? 0 : c.members.size();
  std::string header = NumericLine(slot, RPL_NAMREPLY);
  header.append(secret ? TXT_NAMES_SECRET : TXT_NAMES_PUBLIC);
  header += c.name + " :";
  std::string line = header;
  int count = 0;
  for (std::size_t i = 0; i < shown; ++i) {
    const int member = static_cast<unsigned char>(c.members[i]);
    const std::string& modes = MemberModes(member, channel);
    // The highest letter shows, in the order 005 announces (PREFIX=(ov)@+): "@" before "+".
    if (modes.find('o') != std::string::npos) {
      line += '@';
    } else if (modes.find('v') != std::string::npos) {
      line += '+';
    }
    line += Client(member).nick + " ";
    ++count;
    if (count == NAMES_PER_LINE || i + 1 == shown) {
      SendLine(slot, TrimTrailingBlanks(line));
      line = header;
      count = 0;
    }
  }
  SendEndOfNames(slot, c.name);
}

void SendTopic(int slot, int channel) {
  const ChannelFields& c = Channel(channel);
  if (!c.topic.empty()) {
    SendLine(slot, NumericLine(slot, RPL_TOPIC) + " " + c.name + " :" + c.topic);
    SendLine(slot, NumericLine(slot, RPL_TOPICWHOTIME) + " " + c.name + " " + TopicSetter(channel) +
                       " " + PlainNumber(TopicTime(channel)));
  } else {
    std::string line = NumericLine(slot, RPL_NOTOPIC) + " " + c.name;
    line.append(TXT_NO_TOPIC);
    SendLine(slot, line);
  }
}

ClientStatus HandleTopic(int slot, std::string_view params) {
  const std::size_t space = params.find(' ');
  if (space == std::string_view::npos) {
    const std::string_view name = WithoutColon(params);
    const int channel = FindChannel(slot, name);
    if (channel != 0) {
      SendTopic(slot, channel);
    } else {
      SendNumericError(slot, ERR_NOSUCHCHANNEL, name);
    }
    return ClientStatus::kConnected;
  }
  // Any space makes it a change: "TOPIC #a " clears the topic.
  const std::string_view name = WithoutColon(TrimBlanks(params.substr(0, space)));
  const std::string topic = RemoveFirst(TrimLeadingBlanks(params.substr(space + 1)), ':');
  const int channel = FindChannel(slot, name);
  if (channel == 0) {
    SendNumericError(slot, ERR_NOSUCHCHANNEL, name);
    return ClientStatus::kConnected;
  }
  ChannelFields& c = Channel(channel);
  // Only channel operators pass "t"; a server operator without "o" here does not.
  if (c.modes.find('t') != std::string::npos &&
      MemberModes(slot, channel).find('o') == std::string::npos) {
    SendNumericError(slot, ERR_CHANOPRIVSNEEDED, c.name);
    return ClientStatus::kConnected;
  }
  c.topic = std::string(CutText(topic, TOPIC_MAX));
  SendToChannel(channel, slot, true, ClientLine(slot, "TOPIC") + c.name + " :" + c.topic);
  TopicSetter(channel) = Client(slot).nick;
  TopicTime(channel) = CurrentUnixTime();
  return ClientStatus::kConnected;
}

ClientStatus HandleNames(int slot, std::string_view params) {
  // At most TARGET_MAX items are answered: past that one line of "#a,#a,..." would build
  // megabytes of 353 lines inside one visit.
  // A name no channel has is answered with the end of the list alone, as an empty channel is,
  // so a client that waits for it is not left waiting; an empty item names nothing.
  int items = 0;
  ForEachItem(WithoutColon(params), [slot, &items](std::string_view item) {
    if (++items > TARGET_MAX || item.empty()) return;
    const int channel = FindChannel(slot, item);
    if (channel != 0) {
      SendNames(slot, channel);
    } else {
      SendEndOfNames(slot, ReplyWord(item));
    }
  });
  if (items > TARGET_MAX) {
    LogBoundTripped(slot, Bound::kTargets,
                    "NAMES list cut to " + std::to_string(TARGET_MAX) + " channels");
  }
  return ClientStatus::kConnected;
}

ClientStatus HandleList(int slot, std::string_view params) {
  std::string start = NumericLine(slot, RPL_LISTSTART);
  start.append(TXT_LIST_START);
  SendLine(slot, start);
  // Names or masks after LIST are not matched against anything: any parameter lists nothing.
  if (params.empty()) {
    for (int ch = 1; ch <= CHANNEL_MAX; ++ch) {
      const ChannelFields& c = Channel(ch);
      if (c.name.empty()) continue;
      if (IsSecret(ch) && !SeesSecretChannel(slot, ch)) continue;
      // A channel its last member quitted stays in use and is listed with 0 members.
      SendLine(slot, NumericLine(slot, RPL_LIST) + " " + c.name +
                         BlankNumber(static_cast<int64_t>(c.members.size())) + " :" + c.topic);
    }
  }
  std::string end = NumericLine(slot, RPL_LISTEND);
  end.append(TXT_END_OF_LIST);
  SendLine(slot, end);
  return ClientStatus::kConnected;
}

}  // namespace mossgate
