// LogBoundTripped over the slot's BoundsLogged bits and the console log.
#include "state/bounds.h"

#include <cassert>
#include <string>

#include "platform/log.h"
#include "state/clients.h"

namespace mossgate {

void LogBoundTripped(int slot, Bound bound, std::string_view what) {
  // Row 0 exists in the table but stands for no client, so 0 is refused too.
  assert(slot >= 1 && slot <= CLIENT_MAX);
  uint32_t& logged = state.bounds_logged[static_cast<std::size_t>(slot)];
  // The enumerator's value is the bit number: kChannelName is 3, so its bit is 8.
  const uint32_t bit = uint32_t{1} << static_cast<unsigned>(bound);
  if ((logged & bit) != 0) return;
  logged |= bit;
  std::string line = "LIMIT #" + std::to_string(slot) + " - ";
  line += ClientPrefix(slot);
  line += ": ";
  line.append(what);
  LogLine(line, LogPriority::kWarning);
}

}  // namespace mossgate
