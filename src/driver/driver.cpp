// The driver operations over the installed backend, and the host side's accessor. The driver's
// own state lives here: LocalAddress and the handles the server closed. A receive piece is a view
// of the backend's memory.
#include "driver/driver.h"

#include <array>
#include <cassert>

namespace mossgate {
namespace {

Backend* g_backend = nullptr;
NetAddress g_local_address;
// Handles the server closed and has not listened on since. A slot's handle is closed by
// QuitClient alone, so this is what tells the line cutter that its client has left.
std::array<bool, HANDLE_MAX + 1> g_closed{};

bool ValidHandle(int16_t handle) { return handle >= 0 && handle <= HANDLE_MAX; }

Backend& CurrentBackend() {
  assert(g_backend != nullptr && "SetBackend must come before any driver operation");
  return *g_backend;
}

}  // namespace

void SetBackend(Backend* backend) {
  g_backend = backend;
  g_local_address = NetAddress{};
  g_closed.fill(false);
}

HostBackend& CurrentHost() { return CurrentBackend(); }

int16_t DriverInit(int32_t& vector) {
  if (vector == 0) vector = DEFAULT_VECTOR;
  NetAddress address;
  if (!CurrentBackend().Init(vector, address)) return 0;
  g_local_address = address;
  return 1;
}

const NetAddress& LocalAddress() { return g_local_address; }

int16_t DriverListen(int32_t port) {
  const int16_t handle = CurrentBackend().Listen(port);
  if (ValidHandle(handle)) g_closed[static_cast<std::size_t>(handle)] = false;
  return handle;
}

void DriverClose(int16_t handle) {
  if (ValidHandle(handle)) g_closed[static_cast<std::size_t>(handle)] = true;
  CurrentBackend().Close(handle);
}

bool DriverClosedByServer(int16_t handle) {
  return ValidHandle(handle) && g_closed[static_cast<std::size_t>(handle)];
}

uint8_t DriverStatus(int16_t handle) { return CurrentBackend().Status(handle, nullptr); }

std::string PeerAddress(int16_t handle) {
  // A connection keeps its peer's address after the peer closed: the greeting runs after the
  // visit has read a client's bytes, and a client that sent its lines and closed at once must
  // not lose its host (bans test it). A listening or free handle has none.
  NetAddress peer;
  const uint8_t s = CurrentBackend().Status(handle, &peer);
  if (s != STATE_ESTABLISHED && s != STATE_PEER_CLOSED && s != STATE_RESET) return "0.0.0.0";
  return HostText(peer);
}

std::string_view DriverReceiveView(int16_t handle) {
  const std::string_view piece = CurrentBackend().ReceiveView(handle, DRIVER_CHUNK);
  return piece.size() > DRIVER_CHUNK ? piece.substr(0, DRIVER_CHUNK) : piece;
}

void DriverSend(int16_t handle, std::string_view text) {
  if (text.empty()) return;
  // The text stays in place until the last chunk is handed over, so the backend may write it
  // from here instead of copying every chunk.
  Backend& backend = CurrentBackend();
  backend.BeginSend(handle);
  backend.SendChunks(handle, text.data(), text.size(), DRIVER_CHUNK);
  backend.EndSend(handle);
}

void DriverPoll() { CurrentBackend().Poll(); }

std::size_t DriverPendingBytes(int16_t handle) { return CurrentBackend().PendingBytes(handle); }

bool DriverIsTls(int16_t handle) { return CurrentBackend().IsTls(handle); }

}  // namespace mossgate
