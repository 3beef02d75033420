// The production backend: the resident TCP/IP driver stood in for by non-blocking TCP sockets
// (IPv4 and IPv6) and poll(), portable to Linux, the BSDs and macOS. It owns every descriptor the
// server uses on the network: one shared listening socket per port, the accepted connections
// behind handles 0..HANDLE_MAX, and the connections the server has closed (or refused) that
// are still being flushed and shut down in the background. The handle numbering rule is
// HandlePool's; what the states mean to the server is driver.h's and backend.h's. Invariants:
// a port's listening socket stays open from the first successful listen until the backend is
// destroyed, so no other process can take the port while the server runs, and a client that
// arrives while no handle listens waits in the backlog or, on a port with a refusal line, is
// told why and closed; at most BACKGROUND_CLOSE_MAX connections close in the background; and
// the bytes on the wire of a connection are exactly those handed to Send, in order, or the
// connection ends in a reset. With a TLS port, the same holds for the bytes inside the TLS
// session; a TLS connection reaches a handle only once its handshake is done, and at most
// TLS_HANDSHAKE_MAX handshakes run at once (TLS_HANDSHAKE_SOURCE_MAX unfinished ones from one
// source), each for at most TLS_HANDSHAKE_LIMIT.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/backend.h"
#include "driver/handle_pool.h"
#include "driver/tls.h"

namespace mossgate {

// A client that stops reading is cut off once this much output is kept for it, as any IRC
// server drops a full send queue.
inline constexpr std::size_t PENDING_OUTPUT_MAX = 1 << 20;  // bytes per connection (1 MiB)
// The chunks one DriverSend hands over are gathered and written together once the loop moves
// on to another handle, in one system call instead of one per 1024-byte chunk; past this many
// gathered bytes they are written at once.
inline constexpr std::size_t SEND_BATCH_MAX = 256 * 1024;  // bytes gathered before a write
inline constexpr std::chrono::milliseconds PORT_RETRY_INTERVAL{5000};  // ms a failed port rests
inline constexpr std::chrono::milliseconds CLOSE_TIME_LIMIT{10000};    // ms a closed one may drain
// Each connection closing in the background keeps its descriptor until the peer has read the
// last byte and closed, or CLOSE_TIME_LIMIT has passed. Clients that connect and vanish faster
// than that (or a full server refusing a hammering client) would otherwise hold every
// descriptor the process may have and shut new clients out; past the bound the oldest closing
// connection is closed at once, whatever it had not delivered yet.
inline constexpr std::size_t BACKGROUND_CLOSE_MAX = 128;  // connections
// Connections that wait on a port while no handle takes them: browsers queued behind the page
// being served, or a burst of clients arriving at once. The system may cap it lower.
inline constexpr int LISTEN_BACKLOG = 128;  // connections per port
// Log lines a client can provoke at will (a refusal, a background close cut short): the first
// is logged at once, later ones are counted and reported together at most once per interval.
inline constexpr std::chrono::milliseconds NOTICE_INTERVAL{10000};  // ms between two lines

// Unfinished TLS handshakes from one source: an IPv4 address, or an IPv6 /64 (what one
// subscriber is given whole, so counting single IPv6 addresses would bound nothing). Past it
// the source's own oldest is closed, so one address's flood of silent connections costs it
// its own handshakes and cannot crowd the others out of the TLS_HANDSHAKE_MAX. Eight leaves a
// few real clients behind one NAT room to connect at once (a handshake takes a round trip or
// two), while the 64 are shared by at least eight sources before the global bound trips.
inline constexpr std::size_t TLS_HANDSHAKE_SOURCE_MAX = 8;  // handshakes per source

class SocketBackend : public Backend {
 public:
  // `port_retry`: how long a port that could not be opened is left alone. `close_limit`: how
  // long a connection closed by the server may take to deliver its pending output and see the
  // peer close before its descriptor is closed regardless. `notice_interval`: how often a
  // paced log line may come. Tests shorten them.
  explicit SocketBackend(std::chrono::milliseconds port_retry = PORT_RETRY_INTERVAL,
                         std::chrono::milliseconds close_limit = CLOSE_TIME_LIMIT,
                         std::chrono::milliseconds notice_interval = NOTICE_INTERVAL);
  ~SocketBackend() override;  // closes every descriptor at once, pending output dropped

  // `handshake_limit`: how long a TLS handshake may take (tests shorten it).
  void SetHandshakeLimit(std::chrono::milliseconds limit) { handshake_limit_ = limit; }

  SocketBackend(const SocketBackend&) = delete;
  SocketBackend& operator=(const SocketBackend&) = delete;

  // Always succeeds; `local_address` is the first non-loopback IPv4 address of an interface
  // that is up, else 127.0.0.1. The vector is not used. Raises the soft RLIMIT_NOFILE to the
  // hard limit (where the system caps it lower, to that cap); a failure is logged, not fatal.
  bool Init(int32_t vector, NetAddress& local_address) override;

  // Port 0 opens nothing; a port outside 1..65535 or one that cannot be opened is remembered
  // as failed. Either way the handle reports state 0. -1 when all handles are in use.
  int16_t Listen(int32_t port) override;
  void Close(int16_t handle) override;
  uint8_t Status(int16_t handle, NetAddress* peer) override;
  std::size_t Receive(int16_t handle, char* buffer, std::size_t capacity) override;
  // A view into the connection's own block of received bytes, which only its next read (or
  // its Close) overwrites.
  std::string_view ReceiveView(int16_t handle, std::size_t max) override;
  void Send(int16_t handle, const char* data, std::size_t length) override;
  void Poll() override;
  // Inside the bracket, chunks that follow each other in the caller's memory are written from
  // there when the bracket ends (or the batch is large); only what the socket does not take is
  // copied. Poll does nothing inside it: the service runs at the next call on another handle.
  void BeginSend(int16_t handle) override;
  void EndSend(int16_t handle) override;
  // Inside the bracket, where Poll does nothing, the chunks go in steps of SEND_BATCH_MAX: the
  // batch is written at the same points as chunk by chunk, without a call per chunk.
  void SendChunks(int16_t handle, const char* data, std::size_t size, std::size_t chunk) override;
  uint64_t WorkCount() const override { return work_; }
  void Wait(int timeout_ms, int extra_fd) override;
  // Also where the quiet sockets of the last Wait start to be asked again (see Wait).
  void BeginPass() override;
  bool LoopSaturated() const override { return saturated_; }
  void SetWakeFd(int fd) override { wake_fd_ = fd; }
  bool WakeFdReadable() const override { return wake_readable_; }

  // "not configured" for port 0; the system's error text of the last failed attempt to open
  // the port while it stays failed (e.g. "Address already in use"); "" once it opened or when
  // it was never tried.
  std::string PortError(int32_t port) const override;
  void SetRefusalLine(int32_t port, std::string line) override;
  // Every interface is one IPv6 socket that also takes IPv4 clients (IPV6_V6ONLY off), or,
  // where the system has no such socket, an IPv4 and an IPv6 one; without IPv6, IPv4 alone.
  void SetListenAddress(int32_t port, std::optional<NetAddress> address) override;
  void SetLogSink(LogSink sink) override { log_ = sink; }
  void ListenTls(int32_t port, int32_t tls_port, std::shared_ptr<TlsContext> context) override;
  bool IsTls(int16_t handle) const override;

  // Writes what was gathered first, so the count is what the socket has really refused.
  std::size_t PendingBytes(int16_t handle) override;

  // Connections closed by the server (or refused) whose descriptor is still open. For tests
  // and diagnostics.
  std::size_t ClosingCount() const override { return closing_.size(); }
  // TLS connections accepted whose handshake is running or done but not yet handed to a handle.
  std::size_t HandshakeCount() const { return handshakes_.size(); }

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

  struct PortRow;

  struct HandleRow {
    Kind kind = Kind::kFree;
    int32_t port = 0;  // kListening: the port listened on
    // kListening on a port: the port's row. Rows of ports_ stay where they are (none is ever
    // erased), and a pass asks every free slot's handle: a lookup per handle cost more than
    // the rest of its status.
    PortRow* port_row = nullptr;
    int fd = -1;  // kConnection: the socket, -1 once it is gone (state 8)
    NetAddress peer;
    PendingOutput out;
    // One large read of the connection's input, handed out in views of the driver's 1024-byte
    // pieces: `in` holds `in_capacity` bytes from its first read on (FIRST_BLOCK, READ_BLOCK
    // once a read filled that, until the handle is reused), of which [in_at, in_size) are not
    // handed out yet.
    std::unique_ptr<char[]> in;
    std::size_t in_capacity = 0;
    std::size_t in_size = 0;
    std::size_t in_at = 0;
    bool peer_closed = false;  // a read saw the peer's FIN after every byte
    // Whether a read may find something: set by a wait (or a quiet check) that saw the socket
    // readable, cleared by a read that found nothing or a wait that saw the socket quiet.
    // Without it the socket is quiet and not read: see CheckQuiet.
    bool read_hint = true;
    bool receive_asked = true;       // the server asked for input since the last Wait
    bool failed = false;             // reset, error, or cut off
    std::unique_ptr<TlsStream> tls;  // the session of a connection from the TLS port
    bool via_tls = false;            // it came through the TLS port (kept after a failure)
  };

  struct PortRow {
    int fd = -1;  // the shared listening socket, -1 until it opened (or while failed)
    // The IPv6 socket of an every-interface port on a system whose IPv6 sockets take no IPv4
    // clients (then `fd` is the IPv4 one); -1 elsewhere.
    int fd2 = -1;
    std::optional<NetAddress> address;  // what it binds; nothing: every interface
    int listeners = 0;                  // handles listening on the port without a connection yet
    std::string refusal;  // sent to a client arriving while no handle listens; "" lets it wait
    std::string error;    // why the last attempt to open it failed; "" when it did not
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
    short revents = 0;               // from the last Wait's poll
    std::unique_ptr<TlsStream> tls;  // a TLS session: close_notify goes before our FIN
    bool tls_shut = false;           // close_notify is sent
  };

  // A connection from the TLS port before a handle takes it: its handshake running, or done
  // and waiting for a listening handle.
  struct Handshake {
    int fd = -1;
    NetAddress peer;
    std::unique_ptr<TlsStream> tls;
    Clock::time_point deadline{};
    bool done = false;
    short revents = 0;  // from the last Wait's poll
  };

  // A log line a client can provoke at will: the first of a burst goes out at once, later ones
  // are counted and reported together once NOTICE_INTERVAL has passed.
  struct Notice {
    std::string_view count_before;  // the line of a count: these, the count, count_after
    std::string_view count_after;
    uint64_t untold = 0;              // events since the last line
    Clock::time_point quiet_until{};  // no line before this
  };

  enum class Target { kPort, kPortSecond, kConnection, kClosing, kHandshake, kExtra };
  struct PollOwner {
    Target target;
    int32_t key;  // the port, the handle or the index in closing_
  };

  // What one Wait watches, built by each concern in turn: its descriptors, each with the owner
  // that takes back its result, and its deadlines, which shorten the wait.
  struct WaitSet {
    std::vector<pollfd>& fds;
    std::vector<PollOwner>& owners;
    Clock::time_point now;
    std::chrono::milliseconds timeout;  // WAIT_FOREVER: no limit
    void Watch(int fd, short events, Target target, int32_t key);
    void Until(Clock::time_point deadline);                 // the wait ends by then at the latest
    void Now() { timeout = std::chrono::milliseconds{0}; }  // work is waiting: no sleep
  };
  // Each concern's part of a Wait: the descriptors and deadlines it adds, then, after the poll,
  // the results it takes back (ports and connections here; closings and handshakes keep their
  // revents for their Progress step).
  void WatchPorts(WaitSet& set) const;
  void WatchConnections(WaitSet& set);  // also clears every receive_asked
  void WatchNotices(WaitSet& set) const;
  void WatchClosings(WaitSet& set) const;
  void WatchHandshakes(WaitSet& set) const;
  void PortReady(const PollOwner& owner, short revents, Clock::time_point now);
  void ConnectionReady(int16_t handle, short revents);
  void TakeResult(const PollOwner& owner, short revents, Clock::time_point now);
  // The paced notices, for the loops that look at all of them.
  std::array<Notice*, 6> Notices() {
    return {&refused_,    &closed_early_, &tls_timeout_,
            &tls_failed_, &tls_evicted_,  &tls_source_evicted_};
  }
  std::array<const Notice*, 6> Notices() const {
    return {&refused_,    &closed_early_, &tls_timeout_,
            &tls_failed_, &tls_evicted_,  &tls_source_evicted_};
  }
  bool NoticesUntold() const;

  void OpenPort(int32_t port, PortRow& row, Clock::time_point now);
  void Unlisten(int32_t port);
  void UpdateRefusing();
  // A waiting client of the port, non-blocking, and its address; -1: nobody taken.
  int AcceptFd(const PortRow& port_row, NetAddress& peer, Clock::time_point now);
  int AcceptOn(int listen_fd, NetAddress& peer, Clock::time_point now);
  // Takes a waiting client of the port into the listening `row`, once AcceptDue says one may
  // be there (Status asks it first); the state the handle reports.
  uint8_t Accept(HandleRow& row, PortRow& port_row);
  void RefuseWaiting(Clock::time_point now);
  void BeginClose(Closing closing, Clock::time_point now);
  void CloseOldest();
  void Log(std::string_view line) const;
  // Logs `line` when the notice is due, else counts the event for its summary.
  void Note(Notice& notice, Clock::time_point now, std::string_view line);
  void ReportNotices(Clock::time_point now);
  void Flush(HandleRow& row);
  void Fail(HandleRow& row, bool reset);
  bool Progress(Closing& closing, Clock::time_point now);  // true once its socket is closed
  void ProgressClosings(Clock::time_point now, bool only_ready);
  // Whether the service has anything to look after.
  bool ServiceWanted() const {
    return output_waiting_ || !closing_.empty() || refusing_ || NoticesUntold() || tls_port_ != 0;
  }
  // The service of a pass, due by `now` (the pass's start, or a fresh reading).
  void MaybeService(Clock::time_point now);
  // While the loop is busy it does not wait, so the quiet sockets are asked again here: one
  // poll with no timeout over all of them, at most once per QUIET_RECHECK, sets the read hint
  // of those that became readable.
  void CheckQuiet(Clock::time_point now);
  // Writes the gathered chunks of the connection that has them. Every status, receive and
  // listen call asks first, and most find none: that answer is inlined, and WriteGathered runs
  // only when a connection has some.
  void FlushGathered() {
    if (gathered_ >= 0) WriteGathered();
  }
  void WriteGathered();
  // Writes what the connection's socket (or TLS session) takes of `size` bytes; -1 on an error
  // that ends the connection.
  static int64_t WriteOut(int fd, TlsStream* tls, const char* data, std::size_t size);
  void AcceptTls(Clock::time_point now);
  // Steps the handshakes (those the last poll found ready, or all), closes those past their
  // time, and refuses the established ones while no handle listens on a port that refuses.
  void ProgressHandshakes(Clock::time_point now, bool only_ready);
  void ServiceTls(Clock::time_point now);  // the busy loop's look at the TLS port and handshakes
  // Makes room for a handshake from `peer`: past its source's bound that source's oldest
  // unfinished one is closed; at the global bound the oldest unfinished one of the source
  // holding the most (or, with none unfinished, the oldest established one).
  void MakeHandshakeRoom(const NetAddress& peer, Clock::time_point now);
  bool TakeHandshake(HandleRow& row);  // true when a ready TLS connection went into `row`
  // Whether an accept() on the port is due in this pass: a connection may be waiting, or its
  // recheck time has come.
  bool AcceptDue(const PortRow& port_row) const {
    return port_row.accept_hint || pass_now_ >= port_row.accept_at;
  }

  std::chrono::milliseconds port_retry_;
  std::chrono::milliseconds close_limit_;
  std::chrono::milliseconds notice_interval_;
  HandlePool pool_;
  std::array<HandleRow, HANDLE_MAX + 1> handles_{};
  std::map<int32_t, PortRow> ports_;
  std::vector<Closing> closing_;
  bool output_waiting_ = false;  // some connection may hold pending output
  bool refusing_ = false;        // some port with a refusal line has no handle listening
  LogSink log_ = nullptr;
  // clients told the server is full
  Notice refused_{"SERVER FULL - Refused ", " more"};
  // background closes cut short: the bound, or out of descriptors
  Notice closed_early_{"CLOSE LIMIT - Closed ", " more at once"};
  Notice tls_timeout_{"TLS HANDSHAKE TIMEOUT - ", " more"};       // handshakes not finished in time
  Notice tls_failed_{"TLS HANDSHAKE FAILED - ", " more"};         // handshakes that failed
  Notice tls_evicted_{"TLS HANDSHAKE LIMIT - Closed ", " more"};  // closed for the bound
  // handshakes closed for their source's bound
  Notice tls_source_evicted_{"TLS SOURCE LIMIT - Closed ", " more"};
  int wake_fd_ = -1;           // watched by every Wait (the signal pipe)
  bool wake_readable_ = true;  // the last Wait saw wake_fd_ readable, or could not tell
  int16_t gathered_ = -1;      // the connection whose fresh chunks wait to be written
  int16_t lending_ = -1;       // the handle inside a BeginSend/EndSend bracket
  // The gathered chunks of the bracket, still in the caller's memory (row.out is then empty).
  const char* lent_ = nullptr;
  std::size_t lent_size_ = 0;
  Clock::time_point service_at_{};
  int16_t last_status_ = -1;  // the handle of the last Status call
  // The clock when the current pass began. The rechecks of quiet sockets and of listening
  // handles come due by it: a handle is visited once a pass, so a reading at every visit only
  // cost a clock read per slot and pass.
  Clock::time_point pass_now_{};
  bool waited_ = false;     // a Wait ran since the current pass started
  bool saturated_ = false;  // no Wait ran between the last pass's start and this one's
  uint64_t work_ = 0;
  // TLS: the port whose handles take TLS connections (0: no TLS), the TLS port, the context.
  int32_t tls_plain_port_ = 0;
  int32_t tls_port_ = 0;
  std::shared_ptr<TlsContext> tls_context_;
  std::chrono::milliseconds handshake_limit_ = TLS_HANDSHAKE_LIMIT;
  std::vector<Handshake> handshakes_;
  std::vector<pollfd> poll_fds_;
  std::vector<PollOwner> poll_owners_;
  Clock::time_point quiet_check_at_{};  // the next CheckQuiet may poll from then on
  // In the pass a Wait woke: quiet_check_at_ is held back until the next pass starts, and then
  // set to this.
  Clock::time_point quiet_after_wait_{};
  bool quiet_rests_ = false;
  // Bit h: handle h's read hint was cleared since CheckQuiet last found it readable or gone, so
  // the check asks only those instead of going through every handle.
  uint64_t quiet_candidates_ = 0;
  static_assert(HANDLE_MAX < 64, "one bit per handle");
  void MarkQuiet(int16_t handle, HandleRow& row) {
    row.read_hint = false;
    quiet_candidates_ |= uint64_t{1} << handle;
  }
  std::array<pollfd, HANDLE_MAX + 1> quiet_fds_{};       // CheckQuiet's poll set
  std::array<int16_t, HANDLE_MAX + 1> quiet_handles_{};  // the handle of each of quiet_fds_
};

}  // namespace mossgate
