// The registration handler and the welcome burst. A nick is cut to its bound as it is stored,
// so no reply that repeats it grows with what the client sent; a cut is logged once per
// connection.
#include "irc/registration.h"

#include <string>

#include "chan/channel_table.h"
#include "chan/replies.h"
#include "core/log.h"
#include "core/state.h"
#include "irc/dispatcher.h"
#include "irc/reply.h"
#include "util/ascii.h"

namespace mossgate {
namespace {

void RegisterNick(int slot, std::string_view params) {
  if (params.empty()) {
    SendNumericError(slot, 461, "");
    return;
  }
  const std::string nick = CleanNick(slot, params);
  if (nick.empty()) {
    SendNumericError(slot, 432, params);
  } else if (NickInUse(nick)) {
    // The slot's own nick counts too: the same NICK twice draws 433 the second time.
    SendNumericError(slot, 433, nick);
  } else {
    Client(slot).nick = nick;
  }
}

void RegisterUser(int slot, std::string_view params) {
  if (params.empty()) {
    SendNumericError(slot, 461, "");
    return;
  }
  const std::size_t space = params.find(' ');
  Client(slot).user = std::string(TrimBlanks(params.substr(0, space)));
  const std::size_t colon = params.find(':');
  Client(slot).realname =
      std::string(TrimBlanks(colon == std::string_view::npos ? params : params.substr(colon + 1)));
}

}  // namespace

std::string CleanNick(int slot, std::string_view params) {
  // Cut after cleaning, so the bound counts only the characters that stay.
  std::string nick = SanitizeNick(params);
  if (nick.size() > NICK_MAX) {
    nick.resize(NICK_MAX);
    LogBoundTripped(slot, Bound::kNick, ClientPrefix(slot),
                    "nick cut to " + PlainNumber(NICK_MAX) + " bytes");
  }
  return nick;
}

void HandleRegistrationLine(int slot, std::string_view word, std::string_view params) {
  if (word == "PONG") return;
  if (word == "PING") {
    AnswerPing(slot, params);
  } else if (word == "NICK") {
    RegisterNick(slot, params);
  } else if (word == "USER") {
    RegisterUser(slot, params);
  } else {
    SendNumericError(slot, 451, word);
  }
}

void CheckRegistration(int slot) {
  const std::size_t row = static_cast<std::size_t>(slot);
  const ClientFields& c = state.client_info[row];
  if (c.nick.empty() || c.user.empty() || state.slot_state[row] != SLOT_GREETED) return;
  state.slot_state[row] = SLOT_REGISTERED;

  const std::string d = ":" + state.server_domain;
  const std::string& k = c.nick;
  const std::string p = ClientPrefix(slot);
  SendLine(slot,
           d + " 001 " + k + " :Welcome to the IRC server at " + state.server_domain + " " + p);
  SendLine(slot, d + " 002 " + k + " :Your host is " + state.server_domain + ", running MOSSGATE " +
                     state.server_version + " (Operating system: MS-DOS compatible)");
  SendLine(slot, d + " 003 " + k + " :This server has been online since " + state.start_date +
                     " at " + state.start_time);
  SendLine(slot, d + " 004 " + k + " " + state.network_name + " MOSSGATE");
  // The lengths announced are the bounds every stored name and topic is cut to.
  SendLine(slot, d + " 005 " + k + " MAXCHANNEL=" + PlainNumber(CHANNEL_MAX) + " NICKLEN=" +
                     PlainNumber(NICK_MAX) + " CHANNELLEN=" + PlainNumber(CHANNEL_NAME_MAX) +
                     " TOPICLEN=" + PlainNumber(TOPIC_MAX) + " :are supported by this server");
  // Clients build their mode commands from these tokens: CHANMODES lists the ban list as a
  // list mode (type A) and the flags t, m, s and n (type D); PREFIX maps o and v to @ and +.
  SendLine(slot, d + " 005 " + k + " CHANTYPES=# PREFIX=(ov)@+ CHANMODES=b,,,mnst NETWORK=" +
                     state.network_name + " CASEMAPPING=ascii :are supported by this server");
  SendMotd(slot);
  LogLine("LOGGED IN #" + PlainNumber(slot) + " - " + p);
}

}  // namespace mossgate
