// The registration handler and the welcome burst. Every name a client gives here is cut to its
// bound as it is stored (nick, user name, real name), so no reply that repeats one grows with
// what the client sent; each cut is logged once per connection. The user name keeps only the
// characters a nick may have plus "." and "~": it stands in every nick!user@host other clients
// see and in the console log, so it must carry neither control bytes nor an "@" or ":" that
// would make a false host or shift the fields of a reply.
#include "commands/registration.h"

#include <string>

#include "commands/user_queries.h"
#include "output/output.h"
#include "platform/log.h"
#include "state/bounds.h"
#include "state/channel_table.h"
#include "state/clients.h"
#include "state/state.h"
#include "util/ascii.h"
#include "util/text.h"

namespace mossgate {
namespace {

// Stored in place of a user name none of whose characters may be kept, so that a client whose
// user name is, say, all UTF-8 still registers (an empty field would leave it waiting).
inline constexpr std::string_view kUnknownUser = "unknown";

std::string CleanUser(int slot, std::string_view word) {
  std::string user;
  for (const char c : word) {
    if (c == '.' || c == '~' || state.nick_charset.find(c) != std::string::npos) user += c;
  }
  if (user.size() > USER_MAX) {
    user.resize(USER_MAX);
    LogBoundTripped(slot, Bound::kUser, "user name cut to " + PlainNumber(USER_MAX) + " bytes");
  }
  return user;
}

}  // namespace

ClientStatus HandlePong(int, std::string_view) { return ClientStatus::kConnected; }

ClientStatus AnswerPing(int slot, std::string_view params) {
  // Clients measure lag with PING and drop a server that never answers PONG, so the token
  // comes back in a real PONG rather than as a bare echo of the parameter text.
  if (!params.empty() && params[0] == ':') params.remove_prefix(1);
  std::string line = ServerPrefix() + " PONG " + state.server_domain + " :";
  line.append(params);
  SendLine(slot, line);
  return ClientStatus::kConnected;
}

ClientStatus RegisterNick(int slot, std::string_view params) {
  if (params.empty()) {
    SendNumericError(slot, ERR_NEEDMOREPARAMS, "NICK", "");
    return ClientStatus::kConnected;
  }
  const std::string nick = CleanNick(slot, params);
  if (nick.empty()) {
    SendNumericError(slot, ERR_ERRONEUSNICKNAME, WithoutColon(params));
  } else if (NickInUse(nick)) {
    // The slot's own nick counts too: the same NICK twice draws 433 the second time.
    SendNumericError(slot, ERR_NICKNAMEINUSE, nick);
  } else {
    Client(slot).nick = nick;
  }
  return ClientStatus::kConnected;
}

ClientStatus RegisterUser(int slot, std::string_view params) {
  if (params.empty()) {
    SendNumericError(slot, ERR_NEEDMOREPARAMS, "USER", "");
    return ClientStatus::kConnected;
  }
  // "USER  x" names no user at all and leaves the field empty, so registration waits; a user
  // name that was given but keeps no character becomes the placeholder.
  const std::string_view word = TrimBlanks(params.substr(0, params.find(' ')));
  std::string user = CleanUser(slot, word);
  if (user.empty() && !word.empty()) user = kUnknownUser;
  Client(slot).user = user;

  const std::size_t colon = params.find(':');
  const std::string_view realname =
      TrimBlanks(colon == std::string_view::npos ? params : params.substr(colon + 1));
  const std::string_view kept = TrimTrailingBlanks(CutText(realname, REALNAME_MAX));
  if (kept.size() < realname.size()) {
    LogBoundTripped(slot, Bound::kRealname,
                    "real name cut to " + PlainNumber(REALNAME_MAX) + " bytes");
  }
  Client(slot).realname = std::string(kept);
  return ClientStatus::kConnected;
}

ClientStatus HandleUserAgain(int slot, std::string_view) {
  SendNumericError(slot, ERR_ALREADYREGISTRED, "");
  return ClientStatus::kConnected;
}

std::string CleanNick(int slot, std::string_view params) {
  // Cut after cleaning, so the bound counts only the characters that stay.
  std::string nick = SanitizeNick(params);
  if (nick.size() > NICK_MAX) {
    nick.resize(NICK_MAX);
    LogBoundTripped(slot, Bound::kNick, "nick cut to " + PlainNumber(NICK_MAX) + " bytes");
  }
  return nick;
}

void CheckRegistration(int slot) {
  const ClientFields& c = Client(slot);
  if (c.nick.empty() || c.user.empty() || SlotState(slot) != SLOT_GREETED) return;
  SlotState(slot) = SLOT_REGISTERED;

  const std::string p = ClientPrefix(slot);
  const std::string& domain = state.server_domain;
  const std::string& network = state.network_name;
  SendLine(slot, NumericLine(slot, RPL_WELCOME) + std::string(TXT_WELCOME) + domain + " " + p);
  SendLine(slot, NumericLine(slot, RPL_YOURHOST) + std::string(TXT_YOUR_HOST) + domain +
                     std::string(TXT_RUNNING) + state.server_version +
                     std::string(TXT_OPERATING_SYSTEM));
  SendLine(slot, NumericLine(slot, RPL_CREATED) + std::string(TXT_ONLINE_SINCE) + state.start_date +
                     std::string(TXT_ONLINE_AT) + state.start_time);
  SendLine(slot, NumericLine(slot, RPL_MYINFO) + " " + network + std::string(TXT_MYINFO_SERVER));
  // The lengths announced are the bounds every stored name and topic is cut to.
  SendLine(slot, NumericLine(slot, RPL_ISUPPORT) + std::string(TXT_ISUPPORT_MAXCHANNEL) +
                     PlainNumber(CHANNEL_MAX) + std::string(TXT_ISUPPORT_NICKLEN) +
                     PlainNumber(NICK_MAX) + std::string(TXT_ISUPPORT_CHANNELLEN) +
                     PlainNumber(CHANNEL_NAME_MAX) + std::string(TXT_ISUPPORT_TOPICLEN) +
                     PlainNumber(TOPIC_MAX) + std::string(TXT_SUPPORTED));
  // Clients build their mode commands from these tokens: CHANMODES lists the ban list as a
  // list mode (type A) and the flags t, m, s and n (type D); PREFIX maps o and v to @ and +.
  SendLine(slot, NumericLine(slot, RPL_ISUPPORT) + std::string(TXT_ISUPPORT_MODES) + network +
                     std::string(TXT_ISUPPORT_CASEMAPPING) + std::string(TXT_SUPPORTED));
  SendMotd(slot);
  LogLine("LOGGED IN #" + PlainNumber(slot) + " - " + p);
}

}  // namespace mossgate
