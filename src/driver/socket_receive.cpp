// SocketBackend's receive: one large read per block of a connection's input (plain or through
// its TLS session), handed out in the driver's pieces; the peer's close and a failed read.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "driver/socket_backend.h"
#include "driver/socket_io.h"

namespace mossgate {
namespace {

// One read takes this much of a connection's input at once; the driver hands it out in its
// 1024-byte pieces, so a busy client costs one system call per block instead of per piece.
inline constexpr std::size_t READ_BLOCK = 64 * 1024;  // bytes

}  // namespace

// A connection is watched for input only when the server asked it for some since the last
// Wait, and for output while some is kept (or its TLS session needs to write).
void SocketBackend::WatchConnections(WaitSet& set) {
  for (int16_t h = 0; h <= HANDLE_MAX; ++h) {
    const HandleRow& row = handles_[static_cast<std::size_t>(h)];
    if (row.kind != Kind::kConnection || row.fd < 0) continue;
    // Not POLLIN once the peer's FIN was read: it would stay readable and the wait would spin;
    // nor while the server holds the connection's lines back and does not read it.
    short events = row.peer_closed || !row.receive_asked ? 0 : POLLIN;
    if (!row.out.empty() || (row.tls && row.tls->WantsWrite())) {
      events = static_cast<short>(events | POLLOUT);
    }
    if (events != 0) set.Watch(row.fd, events, Target::kConnection, h);
  }
  // Input already read from a socket but not handed out: the loop has work, do not sleep.
  for (HandleRow& row : handles_) {
    // The same for bytes a TLS session has decrypted: no socket readiness will announce them.
    if (row.kind == Kind::kConnection && row.receive_asked &&
        (row.in_at < row.in.size() || (row.tls && row.tls->HasPending()))) {
      set.Now();
    }
    row.receive_asked = false;
  }
}

void SocketBackend::ConnectionReady(int16_t handle, short revents) {
  HandleRow& row = handles_[static_cast<std::size_t>(handle)];
  if ((revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && !row.out.empty()) Flush(row);
  row.read_hint = (revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  // A TLS read that stopped for want of a writable socket goes on once it is.
  if (row.tls && (revents & POLLOUT) != 0) row.read_hint = true;
}

std::size_t SocketBackend::Receive(int16_t handle, char* buffer, std::size_t capacity) {
  FlushGathered();
  if (handle < 0 || handle > HANDLE_MAX || capacity == 0) return 0;
  HandleRow& row = handles_[static_cast<std::size_t>(handle)];
  if (row.kind != Kind::kConnection || row.fd < 0) return 0;
  row.receive_asked = true;
  if (row.in_at == row.in.size()) {
    if (row.peer_closed) return 0;
    if (!row.read_hint) {
      const Clock::time_point now = Clock::now();
      if (now >= quiet_check_at_) CheckQuiet(now);
      if (!row.read_hint) return 0;
    }
    if (read_block_.size() != READ_BLOCK) read_block_.resize(READ_BLOCK);
    if (row.tls) {
      const TlsIo io = row.tls->Read(read_block_.data(), read_block_.size());
      if (io.result == TlsResult::kClosed) {
        row.peer_closed = true;
        ++work_;
        return 0;
      }
      if (io.result == TlsResult::kWantRead || io.result == TlsResult::kWantWrite) {
        row.read_hint = false;
        return 0;
      }
      if (io.result == TlsResult::kFailed) {
        Fail(row, false);
        return 0;
      }
      row.read_hint = true;  // the session or the socket may hold more
      row.in.assign(read_block_.data(), io.bytes);
      row.in_at = 0;
    }
  }
  if (row.in_at == row.in.size()) {
    const ssize_t n = recv(row.fd, read_block_.data(), read_block_.size(), 0);
    if (n == 0) {
      row.peer_closed = true;  // every byte before the FIN has been read: state 7 from now on
      ++work_;
      return 0;
    }
    if (n < 0) {
      const int err = errno;
      if (WouldBlock(err)) {
        row.read_hint = false;
      } else {
        Fail(row, false);
      }
      return 0;
    }
    row.read_hint = true;  // there may be more behind this block
    row.in.assign(read_block_.data(), static_cast<std::size_t>(n));
    row.in_at = 0;
  }
  const std::size_t n = std::min(capacity, row.in.size() - row.in_at);
  std::memcpy(buffer, row.in.data() + row.in_at, n);
  row.in_at += n;
  if (row.in_at == row.in.size()) {
    row.in.clear();
    row.in_at = 0;
  }
  ++work_;
  return n;
}

}  // namespace mossgate
