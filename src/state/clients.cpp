// ClientPrefix and the nick lookups over the client table.
#include "state/clients.h"

#include "state/state.h"
#include "util/ascii.h"

namespace mossgate {

std::string ClientPrefix(int slot) {
  // Empty parts keep their separators: with no nick or user yet, the result is "!@" and the host.
  const ClientFields& c = Client(slot);
  return c.nick + "!" + c.user + "@" + c.host;
}

int FindClientByNick(std::string_view nick) {
  // Rows without a nick hold "", so an empty argument would otherwise match the first of them.
  if (nick.empty()) return 0;
  for (int slot = 1; slot <= CLIENT_MAX; ++slot) {
    if (EqualsIgnoreCase(Client(slot).nick, nick)) return slot;
  }
  return 0;
}

bool NickInUse(std::string_view nick) { return FindClientByNick(nick) != 0; }

bool IsPrivileged(int slot) {
  const std::string& modes = Client(slot).umodes;
  // Either letter is enough, and case counts.
  return modes.find('a') != std::string::npos || modes.find('o') != std::string::npos;
}

}  // namespace mossgate
