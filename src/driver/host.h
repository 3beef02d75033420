// The host side of the backend: what the server's bring-up and main loop need of the network
// beside the driver operations (waiting for readiness, the wake-up descriptor, the work count,
// listen addresses, why a port failed, the line a full server refuses with, TLS set-up and the
// log sink). The driver operations of driver.h stay the only way anything above the driver
// reaches a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/address.h"

namespace mossgate {

class TlsContext;  // driver/tls.h

class HostBackend {
 public:
  virtual ~HostBackend() = default;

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

  // The loop calls this at the start of every pass, before the pass's first driver call.
  virtual void BeginPass() {}

  // True while the loop runs pass after pass without waiting: no Wait came between the start of
  // the pass before this one and this one's. A backend that cannot tell says false.
  virtual bool LoopSaturated() const { return false; }

  // A descriptor every Wait also watches for readability (the signal wake-up), -1 for none.
  virtual void SetWakeFd(int fd) = 0;

  // False when the last Wait found the wake-up descriptor quiet, so reading it would find
  // nothing; true after a Wait that saw it readable, was interrupted or failed, or before any.
  virtual bool WakeFdReadable() const = 0;

  // The address `port`'s listening socket binds, set before the port is first listened on:
  // nothing (the default) is every interface, IPv4 and IPv6; 0.0.0.0 every IPv4 interface, ::
  // every IPv6 one; any other address that address alone. A backend without sockets ignores it.
  virtual void SetListenAddress(int32_t port, std::optional<NetAddress> address) {
    static_cast<void>(port);
    static_cast<void>(address);
  }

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
};

// The host side of the backend SetBackend installed.
HostBackend& CurrentHost();

}  // namespace mossgate
