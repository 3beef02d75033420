// The production backend: the resident TCP/IP driver stood in for by non-blocking IPv4 TCP
// sockets and poll(), portable to Linux, the BSDs and macOS. It owns every descriptor the
// server uses on the network: one shared listening socket per port, the accepted connections
// behind handles 0..HANDLE_MAX, and the connections the server has closed but that are still
// being flushed and shut down in the background. The handle numbering rule is HandlePool's;
// what the states mean to the server is driver.h's and backend.h's. Invariant: a port's
// listening socket is open exactly while at least one handle listens on it without a
// connection yet, so with every slot taken a further client is refused at once; and the bytes
// on the wire of a connection are exactly those handed to Send, in order, or the connection
// ends in a reset.
#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver/backend.h"
#include "driver/handle_pool.h"

namespace mossgate {

// A client that stops reading is cut off once this much output is kept for it, as any IRC
// server drops a full send queue.
inline constexpr std::size_t PENDING_OUTPUT_MAX = 1 << 20;  // bytes per connection (1 MiB)
// The chunks one DriverSend hands over are gathered and written together once the loop moves
// on to another handle, in one system call instead of one per 1024-byte chunk; past this many
// gathered bytes they are written at once.
inline constexpr std::size_t SEND_BATCH_MAX = 64 * 1024;  // bytes gathered before a write
inline constexpr std::chrono::milliseconds PORT_RETRY_INTERVAL{5000};  // ms a failed port rests
inline constexpr std::chrono::milliseconds CLOSE_TIME_LIMIT{10000};    // ms a closed one may drain

class SocketBackend : public Backend {
 public:
  // `port_retry`: how long a port that could not be opened is left alone. `close_limit`: how
  // long a connection closed by the server may take to deliver its pending output and see the
  // peer close before its descriptor is closed regardless. Tests shorten them.
  explicit SocketBackend(std::chrono::milliseconds port_retry = PORT_RETRY_INTERVAL,
                         std::chrono::milliseconds close_limit = CLOSE_TIME_LIMIT);
  ~SocketBackend() override;  // closes every descriptor at once, pending output dropped

  SocketBackend(const SocketBackend&) = delete;
  SocketBackend& operator=(const SocketBackend&) = delete;

  // Always succeeds; `local_address` is the first non-loopback IPv4 address of an interface
  // that is up, else 127.0.0.1. The vector is not used.
  bool Init(int32_t vector, Ipv4Bytes& local_address) override;

  // Port 0 opens nothing; a port outside 1..65535 or one that cannot be opened is remembered
  // as failed. Either way the handle reports state 0. -1 when all handles are in use.
  int16_t Listen(int32_t port) override;
  void Close(int16_t handle) override;
  uint8_t Status(int16_t handle, Ipv4Bytes* peer) override;
  std::size_t Receive(int16_t handle, char* buffer, std::size_t capacity) override;
  void Send(int16_t handle, const char* data, std::size_t length) override;
  void Poll() override;
  uint64_t WorkCount() const override { return work_; }
  void Wait(int timeout_ms, int extra_fd) override;
  void SetWakeFd(int fd) override { wake_fd_ = fd; }

  // "not configured" for port 0; the system's error text of the last failed attempt to open
  // the port while it stays failed (e.g. "Address already in use"); "" once it opened or when
  // it was never tried.
  std::string PortError(int32_t port) const override;

  // Bytes handed to Send on `handle` that its socket has not taken yet (after writing what was
  // gathered); 0 for anything but a live connection. For tests and diagnostics: the server
  // never needs it.
  std::size_t PendingBytes(int16_t handle);

 private:
  using Clock = std::chrono::steady_clock;

  // Bytes handed over but not yet taken by the socket; the unsent part starts at `sent`.
  struct PendingOutput {
    std::string bytes;
    std::size_t sent = 0;
    std::size_t size() const { return bytes.size() - sent; }
    bool empty() const { return sent == bytes.size(); }
    void Consume(std::size_t n);
    void Clear();
  };

  enum class Kind { kFree, kListening, kConnection };

  struct HandleRow {
    Kind kind = Kind::kFree;
    int32_t port = 0;  // kListening: the port listened on
    int fd = -1;       // kConnection: the socket, -1 once it is gone (state 8)
    Ipv4Bytes peer{0, 0, 0, 0};
    PendingOutput out;
    // Received in one large read but not yet handed out in the driver's 1024-byte pieces.
    std::string in;
    std::size_t in_at = 0;     // the next byte of `in` to hand out
    bool peer_closed = false;  // a read saw the peer's FIN after every byte
    // Whether a read may find something: set by a wait that saw the socket readable, cleared by
    // a read that found nothing; without it no read is tried before `read_at`.
    bool read_hint = true;
    Clock::time_point read_at{};
    bool failed = false;  // reset, error, or cut off
    bool asked = true;    // Receive was called since the last Wait
  };

  struct PortRow {
    int fd = -1;        // the shared listening socket, -1 while closed or failed
    int listeners = 0;  // handles listening on the port without a connection yet
    std::string error;  // why the last attempt to open it failed; "" when it did not
    Clock::time_point retry_at{};
    bool accept_hint = false;       // a connection may be waiting: try accept() now
    Clock::time_point accept_at{};  // without the hint, no accept() before this time
  };

  // A connection the server closed, being flushed, shut down and drained.
  struct Closing {
    int fd = -1;
    PendingOutput out;
    bool shut_down = false;    // our FIN is sent
    bool peer_closed = false;  // the peer's FIN was read
    Clock::time_point deadline{};
    short revents = 0;  // from the last Wait's poll
  };

  enum class Target { kPort, kConnection, kClosing, kExtra };
  struct PollOwner {
    Target target;
    int32_t key;  // the port, the handle or the index in closing_
  };

  void OpenPort(int32_t port, PortRow& row, Clock::time_point now);
  void Unlisten(int32_t port);
  uint8_t Accept(HandleRow& row, PortRow& port_row);  // the state the handle reports
  void Flush(HandleRow& row);
  void Fail(HandleRow& row, bool reset);
  bool Progress(Closing& closing, Clock::time_point now);  // true once its socket is closed
  void ProgressClosings(Clock::time_point now, bool only_ready);
  void MaybeService();
  void FlushGathered();

  std::chrono::milliseconds port_retry_;
  std::chrono::milliseconds close_limit_;
  HandlePool pool_;
  std::array<HandleRow, HANDLE_MAX + 1> handles_{};
  std::map<int32_t, PortRow> ports_;
  std::vector<Closing> closing_;
  bool output_waiting_ = false;  // some connection may hold pending output
  int wake_fd_ = -1;             // watched by every Wait (the signal pipe)
  int16_t gathered_ = -1;        // the connection whose fresh chunks wait to be written
  Clock::time_point service_at_{};
  uint64_t work_ = 0;
  std::vector<char> read_block_;  // one large read, shared by every connection
  std::vector<pollfd> poll_fds_;
  std::vector<PollOwner> poll_owners_;
};

}  // namespace mossgate
