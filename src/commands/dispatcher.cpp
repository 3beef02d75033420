// DispatchCommand and the command table. Every command the server answers is listed here, in
// the order of comparison, with where its parameter rule is applied; PONG, PING and USER are
// so small that they are handled in this file.
#include "commands/dispatcher.h"

#include <string>

#include "commands/channel_info.h"
#include "commands/membership.h"
#include "commands/messaging.h"
#include "commands/modes.h"
#include "commands/session.h"
#include "commands/user_queries.h"
#include "output/output.h"
#include "state/state.h"
#include "util/ascii.h"

namespace mossgate {
namespace {

using Handler = void (*)(int slot, std::string_view params);

void HandlePong(int, std::string_view) {}
void HandleUserAgain(int slot, std::string_view) {
  SendNumericError(slot, ERR_ALREADYREGISTRED, "");
}
void HandlePrivmsg(int slot, std::string_view params) { HandleMessage(slot, "PRIVMSG", params); }
void HandleNotice(int slot, std::string_view params) { HandleMessage(slot, "NOTICE", params); }

struct Command {
  std::string_view word;
  Handler handler;
};

// The order of comparison. Each handler applies its own parameter rule (noted here); every
// 461 carries the upper-cased command word.
constexpr Command kCommandTable[] = {
    {"PONG", HandlePong},        // ignored
    {"PING", AnswerPing},        // PONG with the token
    {"OPER", HandleOper},        // needs a space, else 461
    {"INFO", HandleInfo},        // parameters ignored
    {"NICK", HandleNick},        // 431 when empty, 432 when nothing is left
    {"USER", HandleUserAgain},   // always 462
    {"JOIN", HandleJoin},        // 461 when empty
    {"PART", HandlePart},        // 461 when empty
    {"PRIVMSG", HandlePrivmsg},  // needs a space, else 461
    {"NOTICE", HandleNotice},    // needs a space, else 461
    {"TOPIC", HandleTopic},      // without a space it is a query
    {"MOTD", HandleMotd},        // parameters ignored
    {"LIST", HandleList},        // any parameter gives an empty list
    {"KICK", HandleKick},        // 461 when empty or without a space
    {"WHOIS", HandleWhois},      // 461 when empty
    {"NAMES", HandleNames},      // 461 when empty
    {"QUIT", HandleQuit},        // the parameter text is the message
    {"MODE", HandleMode},        // 461 when empty
};

}  // namespace

void AnswerPing(int slot, std::string_view params) {
  // Clients measure lag with PING and drop a server that never answers PONG, so the token
  // comes back in a real PONG rather than as a bare echo of the parameter text.
  if (!params.empty() && params[0] == ':') params.remove_prefix(1);
  std::string line = ServerPrefix() + " PONG " + state.server_domain + " :";
  line.append(params);
  SendLine(slot, line);
}

CutLine CutCommand(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

void DispatchCommand(int slot, std::string_view line) {
  const CutLine cut = CutCommand(line);
  const std::string word = UpperCase(cut.word_as_sent);
  for (const Command& command : kCommandTable) {
    if (command.word != word) continue;
    command.handler(slot, cut.params);
    return;
  }
  SendNumericError(slot, ERR_UNKNOWNCOMMAND, word);
}

}  // namespace mossgate
