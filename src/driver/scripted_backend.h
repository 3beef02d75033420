// The scripted backend: a driver of virtual clients for tests. A test connects clients to a
// port, feeds their bytes, closes or resets them, and reads back what the server sent; every
// driver call is recorded with its arguments, so tests can check exact bytes, order, chunking
// and the one-visit output lag. Handle numbers and ports follow the same rules as the socket
// backend: a port stays open once a listen on it succeeded, and a client that finds no handle
// listening waits for one, or is sent the port's refusal line and closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "driver/backend.h"
#include "driver/handle_pool.h"

namespace mossgate {

// A client of the script, numbered 1, 2, ... in order of connecting; ClientId{} (0) is one
// that was refused. Its own type, so a client cannot be passed where a slot or handle is meant
// (the two are counted apart: clients never reuse a number, slots do).
enum class ClientId : int {};

class ScriptedBackend : public Backend {
 public:
  enum class Op { kInit, kListen, kClose, kStatus, kReceive, kSend, kPoll };
  struct Call {
    Op op;
    int handle;         // -1 where the call has none
    int64_t value;      // the port of a listen, the result of a status, the length of a send
    std::string bytes;  // the bytes of a send or of a receive
  };

  // Script side.

  // Connects a client to `port`. It waits until a status call on a handle listening there
  // accepts it. On a port with a refusal line and no handle free to take it, it is sent the
  // line and closed by the server at once (it never gets a handle). On a port no listen has
  // opened (never listened on, or its last listen failed) it is refused (ClientId{}).
  ClientId Connect(int32_t port, NetAddress peer = Ipv4Bytes{127, 0, 0, 1});
  // The handle that accepted the client, -1 while it waits.
  int HandleOf(ClientId client) const;
  // Bytes the client sends; received by the server in pieces of at most 1024.
  void ClientSend(ClientId client, std::string_view bytes);
  // The peer closes (state 7 once every byte was read; state 8 at once when output the server
  // sent had no room in its window) or resets (state 8 at once).
  void ClientClose(ClientId client);
  void ClientReset(ClientId client);
  // What the server has sent to the client so far, taken (and cleared). A client with a read
  // window then takes the next window's worth of what the backend kept for it.
  std::string TakeReceived(ClientId client);
  // From now on the client takes at most `bytes` of the server's output between two
  // TakeReceived, as a socket with that much room would; the rest is kept by the backend
  // (PendingBytes) and, past the socket backend's bound, the client is cut off (state 8).
  void SetReadWindow(ClientId client, std::size_t bytes);
  // True once the client was cut off for the output kept for it.
  bool CutOff(ClientId client) const;
  // True once the server closed the client's handle.
  bool ClosedByServer(ClientId client) const;
  // Forces the state a handle reports (for states the server must ignore); -1 undoes it.
  void ForceState(int16_t handle, int state);
  // Makes listens on `port` fail (state 0) with `reason`.
  void FailPort(int32_t port, std::string reason);

  bool init_succeeds = true;
  NetAddress local_address = Ipv4Bytes{192, 168, 0, 5};
  std::vector<Call> calls;
  bool record_status_calls = true;
  // What LoopSaturated reports: a test sets it to run the passes of a loop that never waits.
  bool loop_saturated = false;

  // Backend.
  bool Init(int32_t vector, NetAddress& local) override;
  int16_t Listen(int32_t port) override;
  void Close(int16_t handle) override;
  uint8_t Status(int16_t handle, NetAddress* peer) override;
  std::size_t Receive(int16_t handle, char* buffer, std::size_t capacity) override;
  std::string_view ReceiveView(int16_t handle, std::size_t max) override;
  void Send(int16_t handle, const char* data, std::size_t length) override;
  void Poll() override;
  std::size_t PendingBytes(int16_t handle) override;
  uint64_t WorkCount() const override { return work_; }
  void Wait(int timeout_ms, int extra_fd) override;
  bool LoopSaturated() const override { return loop_saturated; }
  void SetWakeFd(int) override {}
  bool WakeFdReadable() const override { return true; }
  std::string PortError(int32_t port) const override;
  void SetRefusalLine(int32_t port, std::string line) override;
  void SetLogSink(LogSink) override {}

 private:
  struct Client {
    NetAddress peer;
    int handle = -1;
    std::string to_server;          // bytes not yet received by the server
    std::string piece;              // the last piece received, which its view shows
    std::string from_server;        // bytes the server sent, not yet taken
    std::size_t window = SIZE_MAX;  // bytes from_server may hold before output is kept
    std::string kept;               // bytes sent that did not fit the window
    bool cut_off = false;
    bool peer_closed = false;
    bool reset = false;
    bool closed_by_server = false;
  };
  struct HandleRow {
    bool listening = false;
    int32_t port = 0;
    bool failed = false;
    ClientId client{};  // the accepted client, ClientId{} while listening
    int forced = -1;
  };

  HandlePool pool_;
  std::map<ClientId, Client> clients_;
  std::map<int16_t, HandleRow> handles_;
  std::map<int32_t, std::deque<ClientId>> waiting_;  // per port, clients not yet accepted
  std::map<int32_t, std::string> failed_ports_;
  // Per port, whether its last listen succeeded: a socket port stays open once opened, but a
  // test may make later listens fail, and then no client gets in.
  std::map<int32_t, bool> open_ports_;
  std::map<int32_t, std::string> refusal_lines_;
  int next_client_ = 1;
  uint64_t work_ = 0;

  // Sends the refusal line to the clients waiting on `port` beyond the handles free to take
  // them, and closes them.
  void RefuseWaiting(int32_t port);
};

}  // namespace mossgate
