// The contract between the driver operations (driver.h) and what stands in for the resident
// TCP/IP driver; its host side (waiting, ports, refusals, TLS set-up, the log) is host.h's. Two
// implementations: the socket backend (production) and the scripted backend (tests). Every
// call returns at once; nothing here ever blocks except Wait().
//
// Handles are 0..HANDLE_MAX. A handle that is free, or was never listened on, reports state 0.
// A closed handle is reused first (last closed, first reused): a Listen that follows the Close
// of handle n returns n, which the server relies on for its 16 slots. Listening on a port that
// cannot be opened (port 0 = not configured, in use, no permission) still returns a handle,
// which then reports state 0. A port's listening socket, once opened, stays open until the
// backend is destroyed at the server's end, whether or not a handle listens on it: no other
// process can take the port while the server runs, and a client that arrives while no handle
// listens waits in the listen backlog (or is told why it cannot be served, see SetRefusalLine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/host.h"
#include "util/address.h"

namespace mossgate {

inline constexpr int16_t HANDLE_MAX = 63;  // handles 0..63, as many as the server could use

// HandleState values the server acts on; any other value means "nothing this pass".
inline constexpr uint8_t STATE_CLOSED = 0;       // no connection (also: listen failed)
inline constexpr uint8_t STATE_LISTENING = 1;    // waiting for a client
inline constexpr uint8_t STATE_ESTABLISHED = 4;  // open, or unread bytes remain
inline constexpr uint8_t STATE_PEER_CLOSED = 7;  // the peer closed and every byte was read
inline constexpr uint8_t STATE_RESET = 8;        // reset, error, or cut off for not reading

// The driver side: what the driver operations of driver.h call, and nothing above the driver
// calls directly.
class DriverBackend {
 public:
  virtual ~DriverBackend() = default;

  // Initialises the driver on `vector`. True when it answers; then `local_address` is the
  // machine's address (sockets: its first non-loopback IPv4 address, else 127.0.0.1). Sockets also
  // raise the process's soft descriptor limit to its hard limit here (logged when it fails).
  virtual bool Init(int32_t vector, NetAddress& local_address) = 0;

  // Opens a listening handle on TCP `port` (0..65535) and returns it.
  virtual int16_t Listen(int32_t port) = 0;

  // Frees the handle at once. A connection's pending output is still delivered in the
  // background, then the connection is shut down gracefully. Closing a free handle is harmless
  // (and makes it the next one a Listen returns).
  virtual void Close(int16_t handle) = 0;

  // The handle's state. A listening handle accepts one waiting connection into itself here
  // and reports 4 from then on. For an accepted connection (state 4, and 7 or 8 once it is
  // gone) `peer` (when not null) receives the remote address (IPv4 for an IPv4 client, whatever
  // socket took it); otherwise it is left alone.
  virtual uint8_t Status(int16_t handle, NetAddress* peer) = 0;

  // Copies at most `capacity` received bytes into `buffer`; 0 at once when nothing is waiting.
  // Bytes that arrive after a Wait may be seen only by the next Wait, or a bounded short while
  // later (the socket backend's quiet check) while the loop keeps busy; none is ever lost.
  virtual std::size_t Receive(int16_t handle, char* buffer, std::size_t capacity) = 0;

  // The same receive without the copy: at most `max` bytes, "" at once when nothing is waiting.
  // The view stays valid until the next Receive, ReceiveView or Close on that handle. This
  // default copies through Receive into a buffer of its own, so its view lasts only until the
  // next receive on any handle; the backends hand out their own memory.
  virtual std::string_view ReceiveView(int16_t handle, std::size_t max) {
    if (receive_copy_.size() < max) receive_copy_.resize(max);
    std::size_t n = Receive(handle, receive_copy_.data(), max);
    if (n > max) n = max;  // a larger count yields the whole buffer
    return std::string_view(receive_copy_.data(), n);
  }

  // Sends `length` bytes; never blocks and never loses a byte of a live connection (what the
  // socket does not take now is kept and written as it drains). Past the kept-output bound
  // the connection is cut off (state 8).
  virtual void Send(int16_t handle, const char* data, std::size_t length) = 0;

  // The driver's poll call, issued after every send chunk: lets the driver move data.
  virtual void Poll() = 0;

  // Hosted: the Send calls between BeginSend(handle) and EndSend(handle), with only Poll calls
  // among them, hand over chunks that the caller keeps in place and unchanged until EndSend
  // returns. A backend may then write them from the caller's memory, not copy them first; by
  // EndSend's return every byte is written or kept. Outside such a bracket Send copies.
  virtual void BeginSend(int16_t handle) { static_cast<void>(handle); }
  virtual void EndSend(int16_t handle) { static_cast<void>(handle); }

  // Hosted: hands over `size` bytes in chunks of at most `chunk`, one Send and then one Poll per
  // chunk, which is what this default does. A backend whose Poll does nothing inside a
  // BeginSend/EndSend bracket may take the run of chunks in fewer calls there, as long as what
  // it writes, and when, stays what the chunks one by one would give.
  virtual void SendChunks(int16_t handle, const char* data, std::size_t size, std::size_t chunk) {
    while (size > 0) {
      const std::size_t n = size < chunk ? size : chunk;
      Send(handle, data, n);
      data += n;
      size -= n;
      Poll();
    }
  }

  // Hosted additions, reached through their driver operations (DriverPendingBytes,
  // DriverIsTls):

  // Bytes handed to Send on `handle` that the connection has not taken yet (kept, to be
  // written as it drains); 0 for anything but a live connection. The server holds back a
  // client's further lines while its replies wait here.
  virtual std::size_t PendingBytes(int16_t handle) = 0;

  // True when the connection on `handle` came through the TLS port.
  virtual bool IsTls(int16_t handle) const {
    static_cast<void>(handle);
    return false;
  }

 private:
  std::string receive_copy_;  // the default ReceiveView's piece
};

// What stands in for the resident driver: both sides, installed once with SetBackend.
class Backend : public DriverBackend, public HostBackend {};

}  // namespace mossgate
