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
