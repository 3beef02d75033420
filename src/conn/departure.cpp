// QuitClient.
#include "conn/departure.h"

#include <cstdint>
#include <string>

#include "driver/driver.h"
#include "output/output.h"
#include "state/channel_table.h"
#include "state/clients.h"
#include "state/state.h"

namespace mossgate {

void QuitClient(int slot, std::string_view message) {
  // What the client was answered before it left goes out before the close, which delivers it
  // in the background: a script that pipes NICK, USER, JOIN and QUIT into nc reads its replies
  // whether its FIN came before the QUIT or after. Nothing new is queued for it, and a reset
  // connection has no one left to read.
  const uint8_t handle_state = DriverStatus(static_cast<int16_t>(slot));
  if (handle_state == STATE_ESTABLISHED || handle_state == STATE_PEER_CLOSED) FlushOutput(slot);
  DriverClose(static_cast<int16_t>(slot));
  std::string line = ClientLine(slot, "QUIT") + ":";
  line.append(message);
  SendToNeighbours(slot, line);
  for (int ch = 1; ch <= CHANNEL_MAX; ++ch) RemoveMember(ch, slot);
}

}  // namespace mossgate
