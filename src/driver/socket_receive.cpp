// SocketBackend's receive: one large read per block of a connection's input (plain or through
// its TLS session) into the connection's own block, handed out in views of the driver's
// pieces; the peer's close and a failed read.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "driver/socket_backend.h"
#include "driver/socket_io.h"

namespace mossgate {
namespace {

// One read takes this much of a connection's input at once; the driver hands it out in its
// 1024-byte pieces, so a busy client costs one system call per block instead of per piece.
inline constexpr std::size_t READ_BLOCK = 64 * 1024;  // bytes

// A connection's first block: what a registration or an idle client sends fits, so 16 idle
// clients keep a few pages of input between them, not a page of each one's READ_BLOCK apart.
// A read that fills it shows a busy client, whose next read takes a READ_BLOCK.
inline constexpr std::size_t FIRST_BLOCK = 1024;  // bytes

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
        (row.in_at < row.in_size || (row.tls && row.tls->HasPending()))) {
      set.Now();
    }
    row.receive_asked = false;
  }
}

void SocketBackend::ConnectionReady(int16_t handle, short revents) {
  HandleRow& row = handles_[static_cast<std::size_t>(handle)];
  if ((revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && !row.out.empty()) Flush(row);
  if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
    row.read_hint = true;
  } else {
    MarkQuiet(handle, row);
  }
  // A TLS read that stopped for want of a writable socket goes on once it is.
  if (row.tls && (revents & POLLOUT) != 0) row.read_hint = true;
}

std::string_view SocketBackend::ReceiveView(int16_t handle, std::size_t max) {
  FlushGathered();
  if (handle < 0 || handle > HANDLE_MAX || max == 0) return {};
  HandleRow& row = handles_[static_cast<std::size_t>(handle)];
  if (row.kind != Kind::kConnection || row.fd < 0) return {};
  row.receive_asked = true;
  if (row.in_at == row.in_size) {
    if (row.peer_closed) return {};
    if (!row.read_hint) {
      if (pass_now_ >= quiet_check_at_) CheckQuiet(Clock::now());
      if (!row.read_hint) return {};
    }
    // Every byte of the block was handed out, so a larger one can take its place. Allocated
    // without being filled: only what a read writes is ever touched.
    if (row.in_size == row.in_capacity && row.in_capacity < READ_BLOCK) {
      row.in_capacity = row.in_capacity == 0 ? FIRST_BLOCK : READ_BLOCK;
      row.in = std::make_unique_for_overwrite<char[]>(row.in_capacity);
    }
    row.in_size = 0;
    row.in_at = 0;
    if (row.tls) {
      const TlsIo io = row.tls->Read(row.in.get(), row.in_capacity);
      if (io.result == TlsResult::kClosed) {
        row.peer_closed = true;
        ++work_;
        return {};
      }
      if (io.result == TlsResult::kWantRead || io.result == TlsResult::kWantWrite) {
        MarkQuiet(handle, row);
        return {};
      }
      if (io.result == TlsResult::kFailed) {
        Fail(row, false);
        return {};
      }
      row.read_hint = true;  // the session or the socket may hold more
      row.in_size = io.bytes;
    }
  }
  if (row.in_at == row.in_size) {
    const ssize_t n = recv(row.fd, row.in.get(), row.in_capacity, 0);
    if (n == 0) {
      row.peer_closed = true;  // every byte before the FIN has been read: state 7 from now on
      ++work_;
      return {};
    }
    if (n < 0) {
      const int err = errno;
      if (WouldBlock(err)) {
        MarkQuiet(handle, row);
      } else {
        Fail(row, false);
      }
      return {};
    }
    row.read_hint = true;  // there may be more behind this block
    row.in_size = static_cast<std::size_t>(n);
    row.in_at = 0;
  }
  const std::size_t n = std::min(max, row.in_size - row.in_at);
  const std::string_view piece(row.in.get() + row.in_at, n);
  row.in_at += n;
  ++work_;
  return piece;
}

std::size_t SocketBackend::Receive(int16_t handle, char* buffer, std::size_t capacity) {
  const std::string_view piece = ReceiveView(handle, capacity);
  if (!piece.empty()) std::memcpy(buffer, piece.data(), piece.size());
  return piece.size();
}

}  // namespace mossgate
