// The contract between the driver operations (driver.h) and what stands in for the resident
// TCP/IP driver. Two implementations: the socket backend (production) and the scripted backend
// (tests). Every call returns at once; nothing here ever blocks except Wait().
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
#include <memory>
#include <string>
#include <string_view>

#include "util/address.h"

namespace mossgate {

class TlsContext;  // driver/tls.h

inline constexpr int16_t HANDLE_MAX = 63;  // handles 0..63, as many as the server could use

// HandleState values the server acts on; any other value means "nothing this pass".
inline constexpr uint8_t STATE_CLOSED = 0;       // no connection (also: listen failed)
inline constexpr uint8_t STATE_LISTENING = 1;    // waiting for a client
inline constexpr uint8_t STATE_ESTABLISHED = 4;  // open, or unread bytes remain
inline constexpr uint8_t STATE_PEER_CLOSED = 7;  // the peer closed and every byte was read
inline constexpr uint8_t STATE_RESET = 8;        // reset, error, or cut off for not reading

class Backend {
 public:
  virtual ~Backend() = default;

  // Initialises the driver on `vector`. True when it answers; then `local_address` is the
  // machine's IPv4 address (first non-loopback, else 127.0.0.1 for sockets). Sockets also
  // raise the process's soft descriptor limit to its hard limit here (logged when it fails).
  virtual bool Init(int32_t vector, Ipv4Bytes& local_address) = 0;

  // Opens a listening handle on TCP `port` (0..65535) and returns it.
  virtual int16_t Listen(int32_t port) = 0;

  // Frees the handle at once. A connection's pending output is still delivered in the
  // background, then the connection is shut down gracefully. Closing a free handle is harmless
  // (and makes it the next one a Listen returns).
  virtual void Close(int16_t handle) = 0;

  // The handle's state. A listening handle accepts one waiting connection into itself here
  // and reports 4 from then on. For an accepted connection (state 4, and 7 or 8 once it is
  // gone) `peer` (when not null) receives the remote IPv4 address; otherwise it is left alone.
  virtual uint8_t Status(int16_t handle, Ipv4Bytes* peer) = 0;

  // Copies at most `capacity` received bytes into `buffer`; 0 at once when nothing is waiting.
  // Bytes that arrive after a Wait may be seen only by the next Wait, or a bounded short while
  // later (the socket backend's quiet check) while the loop keeps busy; none is ever lost.
  virtual std::size_t Receive(int16_t handle, char* buffer, std::size_t capacity) = 0;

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

  // Hosted additions, not driver calls of the server's own:

  // Bytes handed to Send on `handle` that the connection has not taken yet (kept, to be
  // written as it drains); 0 for anything but a live connection. The server holds back a
  // client's further lines while its replies wait here.
  virtual std::size_t PendingBytes(int16_t handle) = 0;

  // A counter that grows whenever something happened that the main loop must react to: a
  // connection accepted, bytes received or sent, a peer closed or reset. A pass after which it
  // has not moved was idle.
  virtual uint64_t WorkCount() const = 0;

  // Waits at most `timeout_ms` (-1: no limit of the caller's) for network readiness or for
  // `extra_fd` (the keyboard, -1 for none) to become readable; returns early on a signal. The
  // backend shortens the wait to its own deadlines (background closes, retries of a port that
  // could not be opened) and does that background work here. A connection counts as input
  // readiness only when the server asked it for input (Receive) since the last Wait: one whose
  // lines the server holds back is not read, and its waiting bytes must not end the wait.
  virtual void Wait(int timeout_ms, int extra_fd) = 0;

  // A descriptor every Wait also watches for readability (the signal wake-up), -1 for none.
  virtual void SetWakeFd(int fd) = 0;

  // False when the last Wait found the wake-up descriptor quiet, so reading it would find
  // nothing; true after a Wait that saw it readable, was interrupted or failed, or before any.
  virtual bool WakeFdReadable() const = 0;

  // Why listening on `port` failed ("" when it did not, or was never tried).
  virtual std::string PortError(int32_t port) const = 0;

  // A connection to `port` that arrives while no handle listens there (every slot taken) is
  // accepted, sent `line` (its bytes as given, line end included) and closed gracefully, and
  // the refusal is logged, paced. "" (the default) leaves such connections waiting in the
  // listen backlog until a handle listens on the port again. The text is the server's.
  virtual void SetRefusalLine(int32_t port, std::string line) = 0;

  // Where the backend logs what no driver call reports (a client refused, background closes
  // cut short, a descriptor limit it could not raise): one line per call, without the stamp.
  // Lines a client can provoke at will are paced. nullptr (the default): nothing is logged.
  using LogSink = void (*)(std::string_view line);
  virtual void SetLogSink(LogSink sink) = 0;

  // Connections to `tls_port` speak TLS with `context`. The backend accepts them whatever the
  // handles do and runs each handshake itself, bounded in time and in number; a session that
  // is established is handed to a handle listening on `port` as a plain connection is (state
  // 4 from then on), so the server never sees a handshake and its first bytes (the greeting)
  // leave only over an established session. While no handle listens on `port`, a session gets
  // `port`'s refusal line, over TLS. The TLS port is opened here; PortError(tls_port) says
  // why it could not be. A backend without TLS ignores the call.
  virtual void ListenTls(int32_t port, int32_t tls_port, std::shared_ptr<TlsContext> context) {
    static_cast<void>(port);
    static_cast<void>(tls_port);
    static_cast<void>(context);
  }

  // Connections the server has closed that are still delivering their last output in the
  // background; the shutdown waits (through Wait) for this to reach 0, within its own bound.
  virtual std::size_t ClosingCount() const { return 0; }

  // True when the connection on `handle` came through the TLS port.
  virtual bool IsTls(int16_t handle) const {
    static_cast<void>(handle);
    return false;
  }
};

}  // namespace mossgate
