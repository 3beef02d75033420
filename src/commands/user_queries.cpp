// WHOIS, INFO and MOTD. Every numeric reply carries the asking client's nick; numbers in WHOIS
// and INFO take the blank-led form. An unknown nick in a WHOIS list draws 401 and its 318.
#include "commands/user_queries.h"

#include <cstdint>
#include <string>

#include "output/output.h"
#include "platform/clock.h"
#include "state/bounds.h"
#include "state/clients.h"
#include "state/state.h"
#include "util/ascii.h"
#include "util/text.h"

namespace mossgate {
namespace {

inline constexpr int MOTD_FLUSH_EVERY = 5;         // 372 lines between two flushes of the queue
inline constexpr int64_t SECONDS_PER_DAY = 86400;  // seconds in one day of the INFO uptime
inline constexpr int64_t SECONDS_PER_HOUR = 3600;  // seconds in one hour of the INFO uptime
inline constexpr int64_t SECONDS_PER_MINUTE = 60;  // seconds in one minute of the INFO uptime

void SendEndOfWhois(int slot, std::string_view nick) {
  std::string end = NumericLine(slot, RPL_ENDOFWHOIS) + " ";
  end.append(nick);
  end.append(TXT_END_OF_WHOIS);
  SendLine(slot, end);
}

void SendWhois(int slot, int target) {
  const ClientFields& t = Client(target);
  SendLine(slot, NumericLine(slot, RPL_WHOISUSER) + " " + t.nick + " " + t.user + " " + t.host +
                     std::string(TXT_WHOIS_USER_HOST) + t.realname);
  // The server, then its description: clients show the trailing text as the server's info.
  SendLine(slot, NumericLine(slot, RPL_WHOISSERVER) + " " + t.nick + " " + state.server_domain +
                     " :" + state.network_name);
  const int64_t idle = CurrentUnixTime() - LastActivity(target);
  std::string line = NumericLine(slot, RPL_WHOISIDLE) + " " + t.nick + BlankNumber(idle) +
                     BlankNumber(SignonTime(target));
  line.append(TXT_WHOIS_IDLE);
  SendLine(slot, line);
  SendEndOfWhois(slot, t.nick);
}

// The nick list of WHOIS parameters. With two words the second is the list: "WHOIS server
// nick" names the server to ask first, and irssi's "/whois nick nick" (its way to ask for the
// idle time) names the nick twice. Blanks around the list are not part of it.
std::string_view WhoisList(std::string_view params) {
  const std::string_view words = TrimBlanks(params);
  const std::size_t space = words.find(' ');
  if (space == std::string_view::npos) return WithoutColon(words);
  const std::string_view rest = TrimLeadingBlanks(words.substr(space + 1));
  return WithoutColon(rest.substr(0, rest.find(' ')));
}

}  // namespace

void SendMotd(int slot) {
  if (state.motd_text.empty()) {
    std::string line = NumericLine(slot, ERR_NOMOTD);
    line.append(TXT_NO_MOTD);
    SendLine(slot, line);
  } else {
    std::string start = NumericLine(slot, RPL_MOTDSTART);
    start += std::string(TXT_MOTD_DASH) + state.server_domain;
    start.append(TXT_MOTD_TITLE);
    SendLine(slot, start);
    // CR LF, LF and CR each end a line, so a file saved on any system gives the same lines. A
    // lone CR or LF left inside a 372 line would reach the client as a line end of its own, and
    // the text after it as a server line the client acts on (a MOTD line "PING :x").
    std::string_view rest = state.motd_text;
    int counter = 0;
    while (!rest.empty()) {
      const std::size_t end = rest.find_first_of("\r\n");
      std::string_view line = rest.substr(0, end);
      std::size_t next = end == std::string_view::npos ? rest.size() : end + 1;
      if (next < rest.size() && rest[end] == '\r' && rest[next] == '\n') ++next;
      rest = rest.substr(next);
      std::string text = NumericLine(slot, RPL_MOTD);
      text.append(TXT_MOTD_DASH);
      text.append(line);
      SendLine(slot, text);
      if (++counter == MOTD_FLUSH_EVERY) {
        FlushOutput(slot);
        counter = 0;
      }
    }
    if (!OutputQueue(slot).empty()) FlushOutput(slot);
  }
  std::string end = NumericLine(slot, RPL_ENDOFMOTD);
  end.append(TXT_END_OF_MOTD);
  SendLine(slot, end);
}

ClientStatus HandleWhois(int slot, std::string_view params) {
  const std::string_view list = WhoisList(params);
  if (list.empty()) {
    SendNumericError(slot, ERR_NEEDMOREPARAMS, "WHOIS");
    return ClientStatus::kConnected;
  }
  // " alice" after a comma keeps its blank and so matches nobody. Past TARGET_MAX items the
  // rest goes unanswered: "WHOIS me,me,me,..." would otherwise queue four lines per item.
  int items = 0;
  ForEachItem(list, [slot, &items](std::string_view item) {
    if (++items > TARGET_MAX) {
      if (items == TARGET_MAX + 1) {
        LogBoundTripped(slot, Bound::kTargets,
                        "WHOIS list cut to " + PlainNumber(TARGET_MAX) + " items");
      }
      return;
    }
    if (item.empty()) return;
    const int target = FindClientByNick(item);
    if (target != 0) {
      SendWhois(slot, target);
    } else {
      // An unknown nick is answered too: clients and scripts wait for the end of the WHOIS.
      SendNumericError(slot, ERR_NOSUCHNICK, item);
      SendEndOfWhois(slot, ReplyWord(item));
    }
  });
  return ClientStatus::kConnected;
}

ClientStatus HandleInfo(int slot, std::string_view) {
  // 64-bit, so a clock set back or past 2038 gives odd figures but never an overflow.
  const int64_t up = CurrentUnixTime() - state.start_unix_time;
  const int64_t days = up / SECONDS_PER_DAY;
  const int64_t hours = (up - days * SECONDS_PER_DAY) / SECONDS_PER_HOUR;
  const int64_t minutes =
      (up - days * SECONDS_PER_DAY - hours * SECONDS_PER_HOUR) / SECONDS_PER_MINUTE;
  const int64_t seconds =
      up - days * SECONDS_PER_DAY - hours * SECONDS_PER_HOUR - minutes * SECONDS_PER_MINUTE;
  SendLine(slot,
           NumericLine(slot, RPL_INFO) + std::string(TXT_INFO_VERSION) + state.server_version);
  // The unit words stay plural, so one hour reads " 1 hours,".
  std::string uptime = NumericLine(slot, RPL_INFO);
  uptime += std::string(TXT_INFO_UPTIME) + BlankNumber(days);
  uptime += std::string(TXT_INFO_DAYS) + BlankNumber(hours);
  uptime += std::string(TXT_INFO_HOURS) + BlankNumber(minutes);
  uptime += std::string(TXT_INFO_MINUTES) + BlankNumber(seconds);
  uptime.append(TXT_INFO_SECONDS);
  SendLine(slot, uptime);
  std::string end = NumericLine(slot, RPL_ENDOFINFO);
  end.append(TXT_END_OF_INFO);
  SendLine(slot, end);
  return ClientStatus::kConnected;
}

ClientStatus HandleMotd(int slot, std::string_view) {
  SendMotd(slot);
  return ClientStatus::kConnected;
}

}  // namespace mossgate
