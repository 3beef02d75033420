// MODE of a registered client: the 324 query, the channel flags t/m/s/n, the member letters
// o/v and the 16-entry ban list of a channel. User modes are never read or changed here (only
// OPER sets them), so a nick target is answered with silence. One argument serves the whole
// line, and the first o or v that is carried out consumes it: a later o, v or b sees it empty
// (a refused o or v leaves it). Every change is made in the tables before its MODE line is
// queued to the channel.
#include "commands/modes.h"

#include <cassert>
#include <string>

#include "output/output.h"
#include "state/bounds.h"
#include "state/channel_table.h"
#include "state/clients.h"
#include "state/state.h"
#include "util/ascii.h"

namespace mossgate {
namespace {

const std::string& ChannelName(int channel) { return Channel(channel).name; }

bool IsChannelOperator(int slot, int channel) { return Contains(MemberModes(slot, channel), 'o'); }

// The context every letter of one MODE line works in.
struct ModeLine {
  int slot;
  int channel;
  std::string_view target;   // as the client wrote it
  std::string_view letters;  // the mode string without its first byte
  char direction;
  std::string_view argument;  // emptied by the first o or v carried out
};

void SendChange(const ModeLine& m, std::string_view change) {
  std::string line = ":" + ClientPrefix(m.slot) + " MODE " + ChannelName(m.channel) + " ";
  line.append(change);
  SendToChannel(m.channel, m.slot, true, line);
}

void ListBans(const ModeLine& m) {
  const std::string channel = " " + ChannelName(m.channel) + " ";
  for (int entry = 1; entry <= BAN_MAX; ++entry) {
    const std::string& mask = BanEntry(m.channel, entry);
    if (!mask.empty()) {
      SendLine(m.slot, NumericLine(m.slot, RPL_BANLIST) + channel + mask + " " +
                           state.server_domain + std::string(TXT_BAN_SET_AT));
    }
  }
  SendLine(m.slot, NumericLine(m.slot, RPL_ENDOFBANLIST) + channel + std::string(TXT_END_OF_BANS));
}

// Entries are not packed: an addition fills the lowest free entry and a removal leaves a gap.
// Nothing checks for duplicates, and a removal takes only the lowest equal entry.
void ChangeBan(const ModeLine& m) {
  if (m.argument == "+b") {
    if (m.direction == '+') {
      ListBans(m);
    } else {
      SendNumericError(m.slot, ERR_NEEDMOREPARAMS, "MODE");
    }
    return;
  }
  if (!IsChannelOperator(m.slot, m.channel) && !IsPrivileged(m.slot)) return;
  // A mask is kept, echoed and compared as its first BAN_MASK_MAX bytes, so '-b' of the long
  // mask that was added removes it.
  std::string_view mask = m.argument;
  if (mask.size() > BAN_MASK_MAX) {
    LogBoundTripped(m.slot, Bound::kBanMask,
                    "ban mask cut to " + std::to_string(BAN_MASK_MAX) + " bytes");
    mask = mask.substr(0, BAN_MASK_MAX);
  }
  std::string change(1, m.direction);
  change += "b ";
  change.append(mask);
  if (m.direction == '+') {
    for (int entry = 1; entry <= BAN_MAX; ++entry) {
      std::string& stored = BanEntry(m.channel, entry);
      if (!stored.empty()) continue;
      stored = std::string(mask);
      SendChange(m, change);
      return;
    }
    SendLine(m.slot, ServerPrefix() + " NOTICE " + Client(m.slot).nick +
                         std::string(TXT_BANS_FULL) + ChannelName(m.channel) +
                         std::string(TXT_BANS_FULL_END));
    return;
  }
  for (int entry = 1; entry <= BAN_MAX; ++entry) {
    std::string& stored = BanEntry(m.channel, entry);
    if (stored != mask) continue;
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
    SendNumericError(m.slot, ERR_NOSUCHCHANNEL, m.letters);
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
    if (params[0] == '#') QueryChannel(slot, params);
    return ClientStatus::kConnected;
  }
  const std::string_view target = TrimBlanks(params.substr(0, space));
  const std::string_view rest = TrimBlanks(params.substr(space + 1));
  // Without a second blank the mode string doubles as the argument: 'MODE #c +b' asks for
  // the list, while 'MODE #c -b' removes a ban whose mask is "-b".
  std::string_view mode_string = rest;
  std::string_view argument = rest;
  const std::size_t rest_space = rest.find(' ');
  if (rest_space != std::string_view::npos) {
    mode_string = TrimTrailingBlanks(rest.substr(0, rest_space));
    argument = TrimLeadingBlanks(rest.substr(rest_space + 1));
  }
  if (target.empty() || target[0] != '#') return ClientStatus::kConnected;

  const int channel = FindChannel(SanitizeChannel(slot, target));
  if (channel == 0) {
    SendNumericError(slot, ERR_NOSUCHNICK, target);
    return ClientStatus::kConnected;
  }
  // The first byte is the starting direction whatever it is, so 'MODE #c m' has no letters.
  const char direction = mode_string.empty() ? '\0' : mode_string[0];
  std::string_view letters = mode_string.empty() ? mode_string : mode_string.substr(1);
  // Each letter can answer with a ban list, a numeric that repeats the letters, or a line to
  // every member, so a line of thousands of letters built megabytes inside one visit.
  if (letters.size() > MODE_LETTERS_MAX) {
    LogBoundTripped(slot, Bound::kModeLetters,
                    "MODE letters cut to " + std::to_string(MODE_LETTERS_MAX) + " bytes");
    letters = letters.substr(0, MODE_LETTERS_MAX);
  }
  ModeLine m{slot, channel, target, letters, direction, argument};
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
