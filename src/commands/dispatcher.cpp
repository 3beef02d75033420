// The two command tables and DispatchCommand. Every command the server answers is listed here,
// with its handler and its parameter rule; a rule other than kOwn is applied here, so its handler
// never sees a parameter text the rule refuses.
#include "commands/dispatcher.h"

#include <string>

#include "commands/channel_info.h"
#include "commands/membership.h"
#include "commands/messaging.h"
#include "commands/modes.h"
#include "commands/registration.h"
#include "commands/session.h"
#include "commands/user_queries.h"
#include "output/output.h"
#include "state/state.h"
#include "util/ascii.h"

namespace mossgate {
namespace {

enum class ParamRule : uint8_t {
  kOwn,         // the handler takes any parameter text; its own rule, if any, is noted
  kNotEmpty,    // 461 with the command word when the parameter text is empty
  kNeedsSpace,  // 461 with the command word when the parameter text holds no space
};

struct Command {
  std::string_view word;
  CommandHandler handler;
  ParamRule rule;
};

// Before registration (commands/registration); any other word draws 451.
constexpr Command kRegistrationTable[] = {
    {"PONG", HandlePong, ParamRule::kOwn},    // ignored
    {"PING", AnswerPing, ParamRule::kOwn},    // PONG with the token
    {"NICK", RegisterNick, ParamRule::kOwn},  // 461 without the word when empty, 432, 433
    {"USER", RegisterUser, ParamRule::kOwn},  // 461 without the word when empty
};

// A registered client; any other word draws 421. No word stands twice, so the order decides
// nothing but the time a search takes: the relay's two words, most of what clients send, lead.
constexpr Command kCommandTable[] = {
    {"PRIVMSG", HandlePrivmsg, ParamRule::kOwn},   // messaging: 461 when no space
    {"NOTICE", HandleNotice, ParamRule::kOwn},     // messaging: 461 when no space
    {"PONG", HandlePong, ParamRule::kOwn},         // registration: ignored
    {"PING", AnswerPing, ParamRule::kOwn},         // registration: PONG with the token
    {"OPER", HandleOper, ParamRule::kNeedsSpace},  // session
    {"INFO", HandleInfo, ParamRule::kOwn},         // user_queries: parameters ignored
    {"NICK", HandleNick, ParamRule::kOwn},         // session: 431 when empty, 432, 433
    {"USER", HandleUserAgain, ParamRule::kOwn},    // registration: always 462
    {"JOIN", HandleJoin, ParamRule::kNotEmpty},    // membership
    {"PART", HandlePart, ParamRule::kNotEmpty},    // membership
    {"TOPIC", HandleTopic, ParamRule::kOwn},       // channel_info: no space is a query
    {"MOTD", HandleMotd, ParamRule::kOwn},         // user_queries: parameters ignored
    {"LIST", HandleList, ParamRule::kOwn},         // channel_info: any parameter lists nothing
    {"KICK", HandleKick, ParamRule::kNeedsSpace},  // membership
    {"WHOIS", HandleWhois, ParamRule::kOwn},       // user_queries: 461 when no nick is left
    {"NAMES", HandleNames, ParamRule::kNotEmpty},  // channel_info
    {"QUIT", HandleQuit, ParamRule::kOwn},         // session: the parameter text is the message
    {"MODE", HandleMode, ParamRule::kNotEmpty},    // modes
};

template <std::size_t N>
const Command* Find(const Command (&table)[N], std::string_view word) {
  for (const Command& command : table) {
    if (SameBytes(command.word, word)) return &command;
  }
  return nullptr;
}

bool Refuses(ParamRule rule, std::string_view params) {
  switch (rule) {
    case ParamRule::kNotEmpty:
      return params.empty();
    case ParamRule::kNeedsSpace:
      return params.find(' ') == std::string_view::npos;
    case ParamRule::kOwn:
      break;
  }
  return false;
}

}  // namespace

ClientStatus DispatchCommand(int slot, std::string_view word, std::string_view params) {
  const bool registering = SlotState(slot) == SLOT_GREETED;
  const Command* command = registering ? Find(kRegistrationTable, word) : Find(kCommandTable, word);
  if (command == nullptr) {
    SendNumericError(slot, registering ? ERR_NOTREGISTERED : ERR_UNKNOWNCOMMAND, word);
    return ClientStatus::kConnected;
  }
  if (Refuses(command->rule, params)) {
    SendNumericError(slot, ERR_NEEDMOREPARAMS, word);
    return ClientStatus::kConnected;
  }
  return command->handler(slot, params);
}

}  // namespace mossgate
