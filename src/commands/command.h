// What every command handler shares: its signature and what it returns. A handler is given
// the slot of a client whose line it handles and the parameter text (everything after the
// first blank of the line, unchanged; "" without one).
#pragma once

#include <cstdint>
#include <string_view>

namespace mossgate {

// Whether the client a handler worked for is still connected. kGone means its handle is
// closed (QUIT): nothing more of its input may be handled, and only the slot's reset, at the
// visit that finds the handle gone, touches the slot again.
enum class ClientStatus : uint8_t { kConnected, kGone };

using CommandHandler = ClientStatus (*)(int slot, std::string_view params);

}  // namespace mossgate
