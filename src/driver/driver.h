// The driver operations: the only way the server reaches the network. They keep the resident
// driver's semantics (signed 16-bit handles, state bytes, 1024-byte receive pieces, 1024-byte
// send chunks each followed by one poll) above the narrow Backend interface of backend.h. They know
// handles, not clients: moving a slot's OutputQueue onto the wire is the output layer's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/backend.h"
#include "util/address.h"

namespace mossgate {

inline constexpr std::size_t DRIVER_CHUNK = 1024;  // bytes per receive piece and send chunk
inline constexpr int32_t DEFAULT_VECTOR = 97;      // 61h, the driver's usual vector

// Installs the backend every operation uses (not owned). Must be set before DriverInit. Its
// host side is reached through CurrentHost (host.h), its driver side only through the
// operations below.
void SetBackend(Backend* backend);

// Initialises the driver. A `vector` of 0 becomes DEFAULT_VECTOR first, and the caller sees
// that. Returns 1 on success (LocalAddress is set), 0 on failure.
int16_t DriverInit(int32_t& vector);

// The machine's address as the last successful DriverInit reported it (0.0.0.0 before).
const NetAddress& LocalAddress();

int16_t DriverListen(int32_t port);
void DriverClose(int16_t handle);

// True once the server has closed `handle` and no listen has returned it since: the client it
// carried is gone, and nothing more it sent may be handled.
bool DriverClosedByServer(int16_t handle);

// The handle's state byte (0..255).
uint8_t DriverStatus(int16_t handle);

// The peer's host text of an accepted connection (established, or already gone): dotted for
// IPv4, "0::1" style for IPv6 (HostText); else "0.0.0.0" (a listening or free handle). One
// status call, which reads the connection block: the only one that copies the address.
std::string PeerAddress(int16_t handle);

// One receive: at most 1024 bytes, "" at once when nothing is waiting. No copy is made: the
// view points into the backend's received bytes and stays valid until the next receive.
std::string_view DriverReceiveView(int16_t handle);

// Sends all of `text` in chunks of at most 1024 bytes, one DriverPoll after each; an empty
// text makes no call at all.
void DriverSend(int16_t handle, std::string_view text);

void DriverPoll();

// Bytes sent on `handle` that the connection has not taken yet (0 for anything but a live
// connection): the server holds a client's further lines back while its replies wait there.
std::size_t DriverPendingBytes(int16_t handle);

// True when the connection on `handle` came through the TLS port.
bool DriverIsTls(int16_t handle);

}  // namespace mossgate
