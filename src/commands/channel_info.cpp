// The commands that report on the server, its clients and its channels: WHOIS, LIST and INFO
// are answered here in full; MOTD, NAMES and the TOPIC query use the shared replies of
// chan/replies. TOPIC also changes a topic, and that change is the only write here: the topic,
// TopicSetter and TopicTime of one channel. Every numeric reply carries the asking client's
// nick; numbers in WHOIS, LIST and INFO take the blank-led form. Names in lists are taken
// as written (not trimmed, not cleaned), and an unknown name draws no reply at all.
#include "commands/channel_info.h"

#include <cstdint>
#include <string>

#include "commands/replies.h"
#include "output/output.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "state/bounds.h"
#include "state/channel_table.h"
#include "state/clients.h"
#include "state/state.h"
#include "util/ascii.h"

namespace mossgate {
namespace {

inline constexpr int64_t SECONDS_PER_DAY = 86400;  // seconds in one day of the INFO uptime
inline constexpr int64_t SECONDS_PER_HOUR = 3600;  // seconds in one hour of the INFO uptime
inline constexpr int64_t SECONDS_PER_MINUTE = 60;  // seconds in one minute of the INFO uptime

// ":" + domain + " " + code + " " + own nick, the start of every numeric reply here.
std::string Reply(int slot, std::string_view code) {
  std::string line = ":" + state.server_domain + " ";
  line.append(code);
  line += " " + Client(slot).nick;
  return line;
}

// Calls `each` for every item of a comma list, empty ones included; a trailing comma adds no
// item.
template <typename Each>
void ForEachItem(std::string_view list, Each each) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    each(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
}

void SendWhois(int slot, int target) {
  const ClientFields& t = Client(target);
  const std::size_t row = static_cast<std::size_t>(target);
  SendLine(slot,
           Reply(slot, "311") + " " + t.nick + " " + t.user + " " + t.host + " * :" + t.realname);
  // The server, then its description: clients show the trailing text as the server's info.
  SendLine(slot, Reply(slot, "312") + " " + t.nick + " " + state.server_domain + " :" +
                     state.network_name);
  const int64_t idle = CurrentUnixTime() - state.last_activity[row];
  SendLine(slot, Reply(slot, "317") + " " + t.nick + BlankNumber(idle) +
                     BlankNumber(state.signon_time[row]) + " :seconds idle, signon time");
  SendLine(slot, Reply(slot, "318") + " " + t.nick + " :End of /WHOIS list.");
}

// The nick list of WHOIS parameters. With two words the second is the list: "WHOIS server
// nick" names the server to ask first, and irssi's "/whois nick nick" (its way to ask for the
// idle time) names the nick twice. Blanks around the list are not part of it.
std::string_view WhoisList(std::string_view params) {
  const std::string_view words = TrimBlanks(params);
  const std::size_t space = words.find(' ');
  if (space == std::string_view::npos) return words;
  const std::string_view rest = TrimLeadingBlanks(words.substr(space + 1));
  return rest.substr(0, rest.find(' '));
}

}  // namespace

void HandleWhois(int slot, std::string_view params) {
  const std::string_view list = WhoisList(params);
  if (list.empty()) {
    SendNumericError(slot, 461, "WHOIS");
    return;
  }
  // " alice" after a comma keeps its blank and so matches nobody. Past TARGET_MAX items the
  // rest goes unanswered: "WHOIS me,me,me,..." would otherwise queue four lines per item.
  int items = 0;
  ForEachItem(list, [slot, &items](std::string_view item) {
    if (++items > TARGET_MAX) {
      if (items == TARGET_MAX + 1) {
        LogBoundTripped(slot, Bound::kTargets, ClientPrefix(slot),
                        "WHOIS list cut to " + PlainNumber(TARGET_MAX) + " items");
      }
      return;
    }
    const int target = FindClientByNick(item);
    if (target != 0) SendWhois(slot, target);
  });
}

void HandleList(int slot, std::string_view params) {
  SendLine(slot, Reply(slot, "321") + " Channel :Users  Name");
  // Names or masks after LIST are not matched against anything: any parameter lists nothing.
  if (params.empty()) {
    for (int ch = 1; ch <= CHANNEL_MAX; ++ch) {
      const ChannelFields& c = state.channel_info[static_cast<std::size_t>(ch)];
      if (c.name.empty()) continue;
      if (IsSecret(ch) && !SeesSecretChannel(slot, ch)) continue;
      // A channel its last member quitted stays in use and is listed with 0 members.
      SendLine(slot, Reply(slot, "322") + " " + c.name +
                         BlankNumber(static_cast<int64_t>(c.members.size())) + " :" + c.topic);
    }
  }
  SendLine(slot, Reply(slot, "323") + " :End of /LIST");
}

void HandleInfo(int slot, std::string_view) {
  // 64-bit, so a clock set back or past 2038 gives odd figures but never an overflow.
  const int64_t up = CurrentUnixTime() - state.start_unix_time;
  const int64_t days = up / SECONDS_PER_DAY;
  const int64_t hours = (up - days * SECONDS_PER_DAY) / SECONDS_PER_HOUR;
  const int64_t minutes =
      (up - days * SECONDS_PER_DAY - hours * SECONDS_PER_HOUR) / SECONDS_PER_MINUTE;
  const int64_t seconds =
      up - days * SECONDS_PER_DAY - hours * SECONDS_PER_HOUR - minutes * SECONDS_PER_MINUTE;
  SendLine(slot, Reply(slot, "371") + " :Server version MOSSGATE " + state.server_version);
  // The unit words stay plural, so one hour reads " 1 hours,".
  SendLine(slot, Reply(slot, "371") + " :This server has a current uptime of" + BlankNumber(days) +
                     " days," + BlankNumber(hours) + " hours," + BlankNumber(minutes) +
                     " minutes, and" + BlankNumber(seconds) + " seconds.");
  SendLine(slot, Reply(slot, "374") + " :End of /INFO list");
}

void HandleMotd(int slot, std::string_view) { SendMotd(slot); }

void HandleNames(int slot, std::string_view params) {
  if (params.empty()) {
    SendNumericError(slot, 461, "NAMES");
    return;
  }
  // At most TARGET_MAX items are answered: past that one line of "#a,#a,..." would build
  // megabytes of 353 lines inside one visit.
  int items = 0;
  ForEachItem(params, [slot, &items](std::string_view item) {
    if (++items > TARGET_MAX) return;
    const int channel = FindChannel(slot, item);
    if (channel != 0) SendNames(slot, channel);
  });
  if (items > TARGET_MAX) {
    LogBoundTripped(slot, Bound::kTargets, ClientPrefix(slot),
                    "NAMES list cut to " + std::to_string(TARGET_MAX) + " channels");
  }
}

void HandleTopic(int slot, std::string_view params) {
  const std::size_t space = params.find(' ');
  if (space == std::string_view::npos) {
    const int channel = FindChannel(slot, params);
    if (channel != 0) {
      SendTopic(slot, channel);
    } else {
      SendNumericError(slot, 403, params);
    }
    return;
  }
  // Any space makes it a change: "TOPIC #a " clears the topic.
  const std::string_view name = TrimBlanks(params.substr(0, space));
  const std::string topic = RemoveFirst(TrimLeadingBlanks(params.substr(space + 1)), ':');
  const int channel = FindChannel(slot, name);
  if (channel == 0) {
    SendNumericError(slot, 403, name);
    return;
  }
  const std::size_t ch = static_cast<std::size_t>(channel);
  ChannelFields& c = state.channel_info[ch];
  // Only channel operators pass "t"; a server operator without "o" here does not.
  if (c.modes.find('t') != std::string::npos &&
      state.member_modes[static_cast<std::size_t>(slot)][ch].find('o') == std::string::npos) {
    SendNumericError(slot, 482, c.name);
    return;
  }
  c.topic = topic.substr(0, TOPIC_MAX);
  SendToChannel(channel, slot, true,
                ":" + ClientPrefix(slot) + " TOPIC " + c.name + " :" + c.topic);
  state.topic_setter[ch] = Client(slot).nick;
  state.topic_time[ch] = CurrentUnixTime();
}

}  // namespace mossgate
