// The single instance of the server state and its reset.
#include "state/state.h"

namespace mossgate {

ServerState state;

void ResetState() { state = ServerState{}; }

}  // namespace mossgate
