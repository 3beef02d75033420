// ScriptedBackend: virtual clients behind the driver interface.
#include "driver/scripted_backend.h"

#include <cstring>

#include "driver/socket_backend.h"

namespace mossgate {

// Gives the empty id when the port was never listened on or its last listen failed. Otherwise the
// client only joins the port's queue; a Status call on a listening handle accepts it later. A
// client refused at once still gets a real id, so a script can read its refusal line.
ClientId ScriptedBackend::Connect(int32_t port, NetAddress peer) {
  auto open = open_ports_.find(port);
  if (open == open_ports_.end() || !open->second) return ClientId{};
  const ClientId id{next_client_++};
  clients_[id].peer = peer;
  waiting_[port].push_back(id);
  RefuseWaiting(port);
  return id;
}

// Without a refusal line the queue simply waits. With one, as many clients may wait as there are
// free listening handles on the port, and the surplus goes from the back, so the earliest arrivals
// keep their place: with one free handle and three waiting, the last two are refused.
void ScriptedBackend::RefuseWaiting(int32_t port) {
  auto line = refusal_lines_.find(port);
  if (line == refusal_lines_.end() || line->second.empty()) return;
  std::size_t free_handles = 0;
  for (const auto& [h, row] : handles_) {
    if (row.listening && row.client == ClientId{} && !row.failed && row.port == port)
      ++free_handles;
  }
  auto& queue = waiting_[port];
  while (queue.size() > free_handles) {
    Client& c = clients_[queue.back()];
    c.from_server += line->second;
    c.closed_by_server = true;
    queue.pop_back();
  }
}

void ScriptedBackend::SetRefusalLine(int32_t port, std::string line) {
  refusal_lines_[port] = std::move(line);
}

// Close leaves this number in the client, so it tells which handle took the client, not that the
// connection is still open.
int ScriptedBackend::HandleOf(ClientId client) const {
  auto it = clients_.find(client);
  return it == clients_.end() ? -1 : it->second.handle;
}

void ScriptedBackend::ClientSend(ClientId client, std::string_view bytes) {
  clients_[client].to_server.append(bytes);
}

void ScriptedBackend::ClientClose(ClientId client) {
  Client& c = clients_[client];
  c.peer_closed = true;
  // A socket closed with output it had no room for resets the connection, as TCP does: the
  // server can never deliver what it kept, and a slot waiting for it to drain must not wait
  // for good.
  if (!c.kept.empty()) {
    c.kept.clear();
    c.reset = true;
    ++work_;
  }
}

void ScriptedBackend::ClientReset(ClientId client) { clients_[client].reset = true; }

// Returns what had arrived before the call; bytes moved up from the kept output come with the next
// call. With a window of 10 and 25 bytes kept, 10 move up and 15 stay.
std::string ScriptedBackend::TakeReceived(ClientId client) {
  Client& c = clients_[client];
  std::string out;
  out.swap(c.from_server);
  if (!c.kept.empty()) {
    // The client read: its socket has room for the next window of what was kept.
    const std::size_t n = c.kept.size() < c.window ? c.kept.size() : c.window;
    c.from_server.assign(c.kept, 0, n);
    c.kept.erase(0, n);
    ++work_;
  }
  return out;
}

void ScriptedBackend::SetReadWindow(ClientId client, std::size_t bytes) {
  clients_[client].window = bytes;
}

bool ScriptedBackend::CutOff(ClientId client) const {
  auto it = clients_.find(client);
  return it != clients_.end() && it->second.cut_off;
}

bool ScriptedBackend::ClosedByServer(ClientId client) const {
  auto it = clients_.find(client);
  return it != clients_.end() && it->second.closed_by_server;
}

// A value of 0 or more replaces the state Status reports; a negative one lifts the override. It
// belongs to the handle number and survives both Listen and Close.
void ScriptedBackend::ForceState(int16_t handle, int forced) { handles_[handle].forced = forced; }

void ScriptedBackend::FailPort(int32_t port, std::string reason) {
  failed_ports_[port] = std::move(reason);
}

bool ScriptedBackend::Init(int32_t vector, NetAddress& local) {
  calls.push_back({Op::kInit, -1, vector, ""});
  if (!init_succeeds) return false;
  local = local_address;
  return true;
}

int16_t ScriptedBackend::Listen(int32_t port) {
  const int16_t h = pool_.Acquire();
  calls.push_back({Op::kListen, h, port, ""});
  if (h < 0) return h;
  HandleRow row;
  row.listening = true;
  row.port = port;
  // A failed listen still uses up a handle, which then reports state 0.
  row.failed = port == 0 || failed_ports_.count(port) > 0;
  row.forced = handles_[h].forced;
  handles_[h] = row;
  // Close does not clear this mark, so clients can still connect and queue while no handle listens
  // on the port.
  if (port != 0) open_ports_[port] = !row.failed;
  return h;
}

void ScriptedBackend::Close(int16_t handle) {
  calls.push_back({Op::kClose, handle, 0, ""});
  auto it = handles_.find(handle);
  if (it != handles_.end()) {
    if (it->second.client != ClientId{}) {
      // Only the flag changes: output already sent, kept bytes included, can still be read with
      // TakeReceived.
      clients_[it->second.client].closed_by_server = true;
      ++work_;
    }
    const int forced = it->second.forced;
    it->second = HandleRow{};
    it->second.forced = forced;
  }
  pool_.Release(handle);
}

// Accepting happens here: a listening handle takes the longest-waiting client and reports it in
// the same call.
uint8_t ScriptedBackend::Status(int16_t handle, NetAddress* peer) {
  uint8_t result = STATE_CLOSED;
  auto it = handles_.find(handle);
  if (it != handles_.end() && pool_.InUse(handle)) {
    HandleRow& row = it->second;
    if (row.listening && row.client == ClientId{} && !row.failed) {
      auto& queue = waiting_[row.port];
      if (!queue.empty()) {
        row.client = queue.front();
        queue.pop_front();
        clients_[row.client].handle = handle;
        ++work_;
        RefuseWaiting(row.port);  // the last free handle may just have been taken
      }
    }
    if (row.failed) {
      result = STATE_CLOSED;
    } else if (row.client == ClientId{}) {
      result = STATE_LISTENING;
    } else {
      Client& c = clients_[row.client];
      if (peer != nullptr) *peer = c.peer;
      // A reset outranks unread bytes, while a plain close shows only after ReceiveView has
      // emptied them.
      if (c.reset) {
        result = STATE_RESET;
      } else if (c.peer_closed && c.to_server.empty()) {
        result = STATE_PEER_CLOSED;
      } else {
        result = STATE_ESTABLISHED;
      }
    }
  }
  // The override comes last, so a forced handle still accepts a client and fills in the peer.
  if (it != handles_.end() && it->second.forced >= 0) {
    result = static_cast<uint8_t>(it->second.forced);
  }
  if (record_status_calls) calls.push_back({Op::kStatus, handle, result, ""});
  return result;
}

std::string_view ScriptedBackend::ReceiveView(int16_t handle, std::size_t max) {
  std::string_view piece;
  auto it = handles_.find(handle);
  if (it != handles_.end() && it->second.client != ClientId{}) {
    Client& c = clients_[it->second.client];
    if (!c.reset) {
      // The piece moves to the client's own buffer, which only its next receive replaces: what
      // the script adds meanwhile cannot move it.
      const std::size_t n = c.to_server.size() < max ? c.to_server.size() : max;
      c.piece.assign(c.to_server, 0, n);
      c.to_server.erase(0, n);
      if (n > 0) ++work_;
      piece = c.piece;
    }
  }
  // Recorded even when nothing was waiting, so the call list shows empty receives too.
  calls.push_back({Op::kReceive, handle, static_cast<int64_t>(piece.size()), std::string(piece)});
  return piece;
}

std::size_t ScriptedBackend::Receive(int16_t handle, char* buffer, std::size_t capacity) {
  const std::string_view piece = ReceiveView(handle, capacity);
  // An empty piece may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!piece.empty()) std::memcpy(buffer, piece.data(), piece.size());
  return piece.size();
}

void ScriptedBackend::Send(int16_t handle, const char* data, std::size_t length) {
  // Recorded before the handle is looked up, so sends to a free handle or a reset client appear as
  // well.
  calls.push_back({Op::kSend, handle, static_cast<int64_t>(length), std::string(data, length)});
  auto it = handles_.find(handle);
  if (it != handles_.end() && it->second.client != ClientId{}) {
    Client& c = clients_[it->second.client];
    if (!c.reset) {
      std::string_view bytes(data, length);
      // New bytes may go straight to the client only when nothing is kept, or they would overtake
      // older output. With a window of 10 and 6 bytes unread, a send of 7 delivers 4 and keeps 3.
      if (c.kept.empty() && c.from_server.size() < c.window) {
        const std::size_t room = c.window - c.from_server.size();
        const std::size_t n = bytes.size() < room ? bytes.size() : room;
        c.from_server.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
      }
      c.kept.append(bytes);
      if (c.kept.size() > PENDING_OUTPUT_MAX) {
        // As the socket backend drops a client that stopped reading.
        c.kept.clear();
        c.reset = true;
        c.cut_off = true;
      }
    }
    ++work_;
  }
}

void ScriptedBackend::Poll() { calls.push_back({Op::kPoll, -1, 0, ""}); }

std::size_t ScriptedBackend::PendingBytes(int16_t handle) {
  auto it = handles_.find(handle);
  // Close clears the row's client, so a closed handle reports 0 even if its old client still has
  // kept bytes.
  if (it == handles_.end() || it->second.client == ClientId{}) return 0;
  return clients_[it->second.client].kept.size();
}

// Returns at once, since clients act only when the script calls their methods.
void ScriptedBackend::Wait(int, int) {}

std::string ScriptedBackend::PortError(int32_t port) const {
  // A reason given through FailPort comes first, even for port 0.
  auto it = failed_ports_.find(port);
  if (it != failed_ports_.end()) return it->second;
  if (port == 0) return "not configured";
  return "";
}

}  // namespace mossgate
