// NICK changes of a registered client, OPER and QUIT. A nick change is told to the changer
// first and then once to every client sharing a channel with it, in the order they are met
// going through channels 1 to 16 and their member lists; it always carries the old prefix,
// so the nick field changes only after the lines are queued. OPER is the only writer of user
// modes. QUIT says the client leaves, with its message exactly as sent; the connection's owner
// (conn/) closes it and tells its channels.
#include "commands/session.h"

#include <string>

#include "commands/oper_check.h"
#include "commands/registration.h"
#include "output/output.h"
#include "state/clients.h"
#include "state/state.h"
#include "util/ascii.h"
#include "util/text.h"

namespace mossgate {

void BroadcastNickChange(int slot, std::string_view new_nick) {
  // The new nick goes after a colon, as the last parameter: ii and sic read it only there.
  std::string line = ClientLine(slot, "NICK") + ":";
  line.append(new_nick);
  SendLine(slot, line);
  SendToNeighbours(slot, line);
}

ClientStatus HandleNick(int slot, std::string_view params) {
  // Everything outside the nick characters goes, blanks and a leading ":" included, so
  // "NICK bob smith" asks for "bobsmith"; what is left is cut to NICK_MAX bytes.
  const std::string new_nick = CleanNick(slot, params);
  if (params.empty()) {
    SendNumericError(slot, ERR_NONICKNAMEGIVEN, "");
    return ClientStatus::kConnected;
  }
  if (new_nick.empty()) {
    SendNumericError(slot, ERR_ERRONEUSNICKNAME, WithoutColon(params));
    return ClientStatus::kConnected;
  }
  const std::string& nick = Client(slot).nick;
  // The client's own nick in another letter case is no conflict: that change is allowed.
  if (NickInUse(new_nick) && !EqualsIgnoreCase(new_nick, nick)) {
    SendNumericError(slot, ERR_NICKNAMEINUSE, new_nick);
    return ClientStatus::kConnected;
  }
  if (new_nick == nick) return ClientStatus::kConnected;
  BroadcastNickChange(slot, new_nick);
  Client(slot).nick = new_nick;
  return ClientStatus::kConnected;
}

ClientStatus HandleOper(int slot, std::string_view params) {
  const std::size_t space = params.find(' ');
  const std::string_view name = TrimBlanks(params.substr(0, space));
  // Inner blanks and a leading ":" belong to the password.
  const std::string_view password = TrimBlanks(params.substr(space + 1));
  // A hashed password costs a crypt(3) run, and every check costs the same whatever the name,
  // so the check runs off the loop; a later visit of the slot queues its answer, and the
  // client's next lines wait for it.
  StartOperCheck(slot, name, password);
  return ClientStatus::kConnected;
}

ClientStatus HandleQuit(int, std::string_view params) {
  // Not even a leading ":" is taken off: "QUIT :bye" reaches the others as " QUIT ::bye".
  return ClientStatus::Quit(params);
}

}  // namespace mossgate
