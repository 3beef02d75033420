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

// Copies `piece` to `out` and returns the end of the copy. Most pieces of a line's head are a
// few bytes: up to 16 of them move in two fixed-size copies, plain loads and stores, instead of
// a call each. A view without text may have no data to copy from at all.
inline char* Put(char* out, std::string_view piece) {
  const std::size_t n = piece.size();
  const char* const in = piece.data();
  if (n > 16) {
    std::memcpy(out, in, n);
  } else if (n >= 8) {
    std::memcpy(out, in, 8);
    std::memcpy(out + n - 8, in + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, in, 4);
    std::memcpy(out + n - 4, in + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
  }
  return out + n;
}

// ":nick!user@host COMMAND name :text" and its CR LF. Its size is known before its first byte,
// so it is written in place into its (first) receiver's queue, each piece copied once, and
// nothing checks for room byte by byte; every other receiver's queue takes one copy of it.
class RelayedLine {
 public:
  RelayedLine(int slot, std::string_view command, std::string_view name, const Text& text)
      : from_(Client(slot)), command_(command), name_(name), text_(text) {}

  std::size_t size() const {
    constexpr std::size_t kOwnBytes = 9;  // ":", "!", "@", " ", " ", " :" and CR LF
    return kOwnBytes + from_.nick.size() + from_.user.size() + from_.host.size() + command_.size() +
           name_.size() + text_.before.size() + text_.after.size();
  }

  // Writes all size() bytes at `out`.
  void operator()(char* out) const {
    [[maybe_unused]] const char* const start = out;
    *out++ = ':';
    out = Put(out, from_.nick);
    *out++ = '!';
    out = Put(out, from_.user);
    *out++ = '@';
    out = Put(out, from_.host);
    *out++ = ' ';
    out = Put(out, command_);
    *out++ = ' ';
    out = Put(out, name_);
    *out++ = ' ';
    *out++ = ':';
    out = Put(out, text_.before);
    out = Put(out, text_.after);
    *out++ = '\r';
    *out++ = '\n';
    assert(out == start + size());
  }

 private:
  const ClientFields& from_;
  std::string_view command_;
  std::string_view name_;
  const Text& text_;
};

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
  const RelayedLine line(slot, command, c.name, text);
  SendWrittenLineToChannel(channel, slot, line.size(), line);
}

void RelayToClient(int slot, std::string_view command, std::string_view target, const Text& text) {
  const int receiver = FindClientByNick(target);
  if (receiver == 0) {
    SendNumericError(slot, ERR_NOSUCHNICK, target);
    return;
  }
  // The receiver is named as it stored its nick, whatever letter case the sender used.
  const RelayedLine line(slot, command, Client(receiver).nick, text);
  SendWrittenLine(receiver, line.size(), line);
}

// `command` is "PRIVMSG" or "NOTICE", the word that is relayed.
ClientStatus HandleMessage(int slot, std::string_view command, std::string_view params) {
  // A message without a space in its parameters has no text: 461 with the command word, the
  // rule the command table applies to OPER and KICK. It is applied here because that space is
  // the one that ends the target, so the parameters are searched for it once.
  const std::size_t space = params.find(' ');
  if (space == std::string_view::npos) {
    SendNumericError(slot, ERR_NEEDMOREPARAMS, command);
    return ClientStatus::kConnected;
  }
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
