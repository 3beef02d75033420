// PRIVMSG and NOTICE: one handler relays both, to the members of one channel or to one client,
// and the two differ only in the command word they relay. A message is never stored; it is
// queued to every receiver before the handler returns. The sender never gets its own channel
// line back, while a private message to itself arrives once. The sender's user modes and the
// channel's bans play no part: "n" and "m" hold for privileged clients and banned members
// alike.
#include "commands/messaging.h"

#include <cassert>
#include <cstring>
#include <string>

#include "output/output.h"
#include "state/channel_table.h"
#include "state/clients.h"
#include "state/state.h"
#include "util/ascii.h"

namespace mossgate {
namespace {

// The message's text as the two pieces around the colon that is removed from it: the relayed
// line is built from views, without a copy of the text of its own.
struct Text {
  std::string_view before;
  std::string_view after;
};

// Copies `piece` to `out` and returns the end of the copy.
char* Put(char* out, std::string_view piece) {
  // A view without text may have no data to copy from at all.
  if (!piece.empty()) std::memcpy(out, piece.data(), piece.size());
  return out + piece.size();
}

// ":nick!user@host COMMAND name :text" and its CR LF, built once into a buffer kept from message
// to message (its capacity stays, so no allocation); each receiver's queue then takes one copy
// of it. The view is valid until the next relayed line is built. The size is known before the
// first byte is written, so the buffer is sized once and the pieces are copied into it in
// place: nothing checks for room byte by byte.
std::string_view RelayedLine(int slot, std::string_view command, std::string_view name,
                             const Text& text) {
  static thread_local std::string line;
  const ClientFields& from = Client(slot);
  constexpr std::size_t kOwnBytes = 9;  // ":", "!", "@", " ", " ", " :" and CR LF
  const std::size_t size = kOwnBytes + from.nick.size() + from.user.size() + from.host.size() +
                           command.size() + name.size() + text.before.size() + text.after.size();
  line.resize(size);
  char* out = line.data();
  *out++ = ':';
  out = Put(out, from.nick);
  *out++ = '!';
  out = Put(out, from.user);
  *out++ = '@';
  out = Put(out, from.host);
  *out++ = ' ';
  out = Put(out, command);
  *out++ = ' ';
  out = Put(out, name);
  *out++ = ' ';
  *out++ = ':';
  out = Put(out, text.before);
  out = Put(out, text.after);
  *out++ = '\r';
  *out++ = '\n';
  assert(out == line.data() + size);
  return line;
}

void RelayToChannel(int slot, std::string_view command, std::string_view target, const Text& text) {
  const int channel = FindChannel(slot, target);
  if (channel == 0) {
    SendNumericError(slot, ERR_NOSUCHNICK, target);
    return;
  }
  const ChannelFields& c = Channel(channel);
  const std::string& own_modes = MemberModes(slot, channel);
  // Both tests run, so an outsider on a channel with "n" and "m" is told twice.
  bool allowed = true;
  if (Contains(c.modes, 'n') && !IsMember(channel, slot)) {
    allowed = false;
    SendNumericError(slot, ERR_CANNOTSENDTOCHAN, target);
  }
  if (Contains(c.modes, 'm') && !Contains(own_modes, 'v') && !Contains(own_modes, 'o')) {
    allowed = false;
    SendNumericError(slot, ERR_CANNOTSENDTOCHAN, target);
  }
  if (!allowed) return;
  SendEndedLineToChannel(channel, slot, RelayedLine(slot, command, c.name, text));
}

void RelayToClient(int slot, std::string_view command, std::string_view target, const Text& text) {
  const int receiver = FindClientByNick(target);
  if (receiver == 0) {
    SendNumericError(slot, ERR_NOSUCHNICK, target);
    return;
  }
  // The receiver is named as it stored its nick, whatever letter case the sender used.
  SendEndedLine(receiver, RelayedLine(slot, command, Client(receiver).nick, text));
}

// `command` is "PRIVMSG" or "NOTICE", the word that is relayed.
ClientStatus HandleMessage(int slot, std::string_view command, std::string_view params) {
  const std::size_t space = params.find(' ');  // there is one: the table's rule
  // A target is one name: "a,b" is looked up whole, and a blank target finds nobody.
  const std::string_view target = TrimBlanks(params.substr(0, space));
  // The first ":" goes wherever it stands, so "hi:there" loses the colon inside the word.
  const std::string_view rest = TrimLeadingBlanks(params.substr(space + 1));
  const std::size_t colon = rest.find(':');
  const Text text = colon == std::string_view::npos
                        ? Text{rest, {}}
                        : Text{rest.substr(0, colon), rest.substr(colon + 1)};
  if (!target.empty() && target[0] == '#') {
    RelayToChannel(slot, command, target, text);
  } else {
    RelayToClient(slot, command, target, text);
  }
  return ClientStatus::kConnected;
}

}  // namespace

ClientStatus HandlePrivmsg(int slot, std::string_view params) {
  return HandleMessage(slot, "PRIVMSG", params);
}

ClientStatus HandleNotice(int slot, std::string_view params) {
  return HandleMessage(slot, "NOTICE", params);
}

}  // namespace mossgate
