// MODE of a registered client: the 324 query, the channel flags t/m/s/n, the member letters
// o/v and the 16-entry ban list of a channel. User modes are never read or changed here (only
// OPER sets them), so a nick target is answered with silence. A mode string without a sign
// starts as "+". The words after the mode string are its arguments: each "b" takes the next
// one, and the first o or v that is carried out takes all that are left, so a later o, v or b
// finds none (a refused o or v leaves them). Every change is made in the tables before its
// MODE line is queued to the channel.
#include "commands/modes.h"

#include <cassert>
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

const std::string& ChannelName(int channel) { return Channel(channel).name; }

bool IsChannelOperator(int slot, int channel) { return Contains(MemberModes(slot, channel), 'o'); }

// The context every letter of one MODE line works in.
struct ModeLine {
  int slot;
  int channel;
  std::string_view target;  // as the client wrote it
  char direction;
  bool has_arguments;         // whether the line gave any word after the mode string
  std::string_view argument;  // the words not yet taken
};

// The next word of the arguments, taken off them; "" when none is left.
std::string_view TakeWord(ModeLine& m) {
  const std::string_view rest = TrimLeadingBlanks(m.argument);
  const std::size_t space = rest.find(' ');
  m.argument = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  return rest.substr(0, space);
}

// A mask in the full nick!user@host form other servers store: "nick" stands for
// "nick!*@*", "user@host" for "*!user@host" and "nick!user" for "nick!user@*". The client's
// part is cut (at a character boundary) so that the full form fits BAN_MASK_MAX bytes.
std::string FullMask(int slot, std::string_view mask) {
  const bool bang = Contains(mask, '!');
  const bool at = Contains(mask, '@');
  std::string_view before;
  std::string_view after;
  if (!bang && !at) {
    after = "!*@*";
  } else if (!bang) {
    before = "*!";
  } else if (!at) {
    after = "@*";
  }
  const std::size_t room = BAN_MASK_MAX - before.size() - after.size();
  if (mask.size() > room) {
    LogBoundTripped(slot, Bound::kBanMask,
                    "ban mask cut to " + std::to_string(BAN_MASK_MAX) + " bytes");
    mask = CutText(mask, room);
  }
  std::string full(before);
  full.append(mask);
  full.append(after);
  return full;
}

void SendChange(const ModeLine& m, std::string_view change) {
  std::string line = ClientLine(m.slot, "MODE") + ChannelName(m.channel) + " ";
  line.append(change);
  SendToChannel(m.channel, m.slot, true, line);
}

void ListBans(const ModeLine& m) {
  const std::string channel = " " + ChannelName(m.channel) + " ";
  for (int entry = 1; entry <= BAN_MAX; ++entry) {
    const std::string& mask = BanEntry(m.channel, entry);
    if (!mask.empty()) {
      SendLine(m.slot, NumericLine(m.slot, RPL_BANLIST) + channel + mask + " " +
                           BanSetter(m.channel, entry) + " " +
                           PlainNumber(BanTime(m.channel, entry)));
    }
  }
  SendLine(m.slot, NumericLine(m.slot, RPL_ENDOFBANLIST) + channel + std::string(TXT_END_OF_BANS));
}

// A "b" without any argument on the line asks for the list (anyone may, member or not); with
// one it takes its own word as the mask to add or remove. Entries are not packed: an addition
// fills the lowest free entry and a removal leaves a gap. Nothing checks for duplicates, and a
// removal takes only the lowest entry equal to the mask (letters compared without case).
void ChangeBan(ModeLine& m) {
  if (!m.has_arguments) {
    if (m.direction == '+') {
      ListBans(m);
    } else {
      SendNumericError(m.slot, ERR_NEEDMOREPARAMS, "MODE");
    }
    return;
  }
  const std::string_view word = TakeWord(m);
  if (word.empty()) return;  // the arguments are used up
  if (!IsChannelOperator(m.slot, m.channel) && !IsPrivileged(m.slot)) {
    SendNumericError(m.slot, ERR_CHANOPRIVSNEEDED, ChannelName(m.channel));
    return;
  }
  const std::string mask = FullMask(m.slot, word);
  if (m.direction == '+') {
    for (int entry = 1; entry <= BAN_MAX; ++entry) {
      std::string& stored = BanEntry(m.channel, entry);
      if (!stored.empty()) continue;
      stored = mask;
      BanSetter(m.channel, entry) = ClientPrefix(m.slot);
      BanTime(m.channel, entry) = CurrentUnixTime();
      SendChange(m, "+b " + mask);
      return;
    }
    SendLine(m.slot, ServerPrefix() + " NOTICE " + Client(m.slot).nick +
                         std::string(TXT_BANS_FULL) + ChannelName(m.channel) +
                         std::string(TXT_BANS_FULL_END));
    return;
  }
  for (int entry = 1; entry <= BAN_MAX; ++entry) {
    std::string& stored = BanEntry(m.channel, entry);
    if (stored.empty() || !EqualsIgnoreCase(stored, mask)) continue;
    const std::string change = "-b " + stored;
    stored.clear();
    SendChange(m, change);
    return;
  }
}

// Flags need the channel's own operator letter; a server operator gets no exemption here.
void ChangeFlag(const ModeLine& m, char letter) {
  if (!IsChannelOperator(m.slot, m.channel)) {
    SendNumericError(m.slot, ERR_CHANOPRIVSNEEDED, ChannelName(m.channel));
    return;
  }
  std::string& modes = Channel(m.channel).modes;
  if (m.direction == '+') {
    if (Contains(modes, letter)) return;
    modes += letter;
    SendChange(m, std::string("+") + letter);
  } else {
    if (!Contains(modes, letter)) return;
    modes = RemoveFirst(modes, letter);
    SendChange(m, std::string("-") + letter);
  }
}

// "o" or "v" for every nick of the argument, which is used up whatever happens to the nicks.
void ChangeMemberLetter(ModeLine& m, char letter) {
  if (m.argument.empty()) {
    SendNumericError(m.slot, ERR_NEEDMOREPARAMS, "MODE");
    return;
  }
  // The name as written must name the channel too; it fails only when cleaning changed it.
  if (FindChannel(m.target) == 0) {
    SendNumericError(m.slot, ERR_NOSUCHCHANNEL, m.target);
    return;
  }
  if (!IsChannelOperator(m.slot, m.channel) && !IsPrivileged(m.slot)) {
    SendNumericError(m.slot, ERR_CHANOPRIVSNEEDED, m.target);
    return;
  }
  std::string_view rest = m.argument;
  m.argument = {};
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    const std::string_view nick = TrimBlanks(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    const int member = FindClientByNick(nick);
    if (member == 0 || !IsMember(m.channel, member)) continue;
    std::string& modes = MemberModes(member, m.channel);
    if (m.direction == '+' && !Contains(modes, letter)) {
      modes += letter;
    } else if (m.direction == '-' && Contains(modes, letter)) {
      modes = RemoveFirst(modes, letter);
    } else {
      continue;
    }
    SendChange(m, std::string(1, m.direction) + letter + " " + Client(member).nick);
  }
}

void QueryChannel(int slot, std::string_view target) {
  const int channel = FindChannel(SanitizeChannel(slot, target));
  if (channel == 0) {
    SendNumericError(slot, ERR_NOSUCHNICK, target);
    return;
  }
  SendLine(slot, NumericLine(slot, RPL_CHANNELMODEIS) + " " + ChannelName(channel) + " +" +
                     Channel(channel).modes);
}

}  // namespace

ClientStatus HandleMode(int slot, std::string_view params) {
  const std::size_t space = params.find(' ');
  if (space == std::string_view::npos) {
    const std::string_view target = WithoutColon(params);
    if (!target.empty() && target[0] == '#') QueryChannel(slot, target);
    return ClientStatus::kConnected;
  }
  const std::string_view target = WithoutColon(TrimBlanks(params.substr(0, space)));
  const std::string_view rest = TrimBlanks(params.substr(space + 1));
  // A ":" before the mode string or the arguments only marks the last parameter.
  std::string_view mode_string = WithoutColon(rest);
  std::string_view argument;
  const std::size_t rest_space = rest.find(' ');
  if (rest_space != std::string_view::npos) {
    mode_string = WithoutColon(TrimTrailingBlanks(rest.substr(0, rest_space)));
    argument = WithoutColon(TrimLeadingBlanks(rest.substr(rest_space + 1)));
  }
  if (target.empty() || target[0] != '#') return ClientStatus::kConnected;

  const int channel = FindChannel(SanitizeChannel(slot, target));
  if (channel == 0) {
    SendNumericError(slot, ERR_NOSUCHNICK, target);
    return ClientStatus::kConnected;
  }
  // A leading sign is the starting direction; without one the letters start as "+", so
  // 'MODE #c b' asks for the ban list.
  char direction = '+';
  std::string_view letters = mode_string;
  if (!letters.empty() && (letters[0] == '+' || letters[0] == '-')) {
    direction = letters[0];
    letters.remove_prefix(1);
  }
  // Each letter can answer with a ban list, a numeric, or a line to every member, so a line
  // of thousands of letters built megabytes inside one visit.
  if (letters.size() > MODE_LETTERS_MAX) {
    LogBoundTripped(slot, Bound::kModeLetters,
                    "MODE letters cut to " + std::to_string(MODE_LETTERS_MAX) + " bytes");
    letters = letters.substr(0, MODE_LETTERS_MAX);
  }
  ModeLine m{slot, channel, target, direction, !argument.empty(), argument};
  for (const char letter : letters) {
    switch (letter) {
      case '+':
      case '-':
        m.direction = letter;
        break;
      case 'b':
        ChangeBan(m);
        break;
      case 't':
      case 'm':
      case 's':
      case 'n':
        ChangeFlag(m, letter);
        break;
      case 'o':
      case 'v':
        ChangeMemberLetter(m, letter);
        break;
      default:
        break;  // unknown letters are ignored without a reply
    }
  }
  return ClientStatus::kConnected;
}

}  // namespace mossgate
