// SocketBackend's sends: the chunks of one DriverSend gathered and written together, written
// from the caller's memory inside a BeginSend/EndSend bracket, the kept output of a socket that
// took only part and its bound, and the count of what is still kept.
#include <sys/socket.h>

#include <cassert>
#include <cerrno>

#include "driver/socket_backend.h"
#include "driver/socket_io.h"

namespace mossgate {
namespace {

inline constexpr std::size_t COMPACT_AT = 64 * 1024;  // bytes written before kept output moves down

#ifdef MSG_NOSIGNAL
inline constexpr int SEND_FLAGS = MSG_NOSIGNAL;  // a vanished peer must not raise SIGPIPE
#else
inline constexpr int SEND_FLAGS = 0;  // macOS: SIGPIPE is ignored by the server instead
#endif

// Writes what the socket takes of `size` bytes at `data`. The number of bytes written, or -1
// on an error that ends the connection.
int64_t WriteSome(int fd, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const std::size_t want = size - sent;
    const ssize_t n = send(fd, data + sent, want, SEND_FLAGS);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      return -1;
    }
    const std::size_t took = static_cast<std::size_t>(n);
    sent += took;
    if (took < want) break;  // the socket is full: no second try now
  }
  return static_cast<int64_t>(sent);
}

}  // namespace

void SocketBackend::PendingOutput::Consume(std::size_t n) {
  sent += n;
  assert(sent <= bytes.size());
  if (sent == bytes.size()) {
    Clear();
  } else if (sent >= COMPACT_AT && sent * 2 >= bytes.size()) {
    bytes.erase(0, sent);
    sent = 0;
  }
}

void SocketBackend::PendingOutput::Clear() {
  bytes.clear();
  sent = 0;
}

int64_t SocketBackend::WriteOut(int fd, TlsStream* tls, const char* data, std::size_t size) {
  if (tls == nullptr) return WriteSome(fd, data, size);
  const TlsIo io = tls->Write(data, size);
  if (io.result == TlsResult::kClosed || io.result == TlsResult::kFailed) return -1;
  return static_cast<int64_t>(io.bytes);
}

void SocketBackend::Flush(HandleRow& row) {
  const int64_t written =
      WriteOut(row.fd, row.tls.get(), row.out.bytes.data() + row.out.sent, row.out.size());
  if (written < 0) {
    Fail(row, false);
    return;
  }
  if (written > 0) {
    ++work_;
    row.out.Consume(static_cast<std::size_t>(written));
  }
}

void SocketBackend::Send(int16_t handle, const char* data, std::size_t length) {
  if (handle < 0 || handle > HANDLE_MAX || length == 0) return;
  if (gathered_ != handle) FlushGathered();
  HandleRow& row = handles_[static_cast<std::size_t>(handle)];
  if (row.kind != Kind::kConnection || row.fd < 0) return;
  ++work_;
  if (!row.out.empty() && gathered_ != handle) {
    // Earlier bytes still wait for the socket: these go behind them.
    row.out.bytes.append(data, length);
    if (row.out.size() > PENDING_OUTPUT_MAX) Fail(row, true);
    return;
  }
  // The rest of this DriverSend's chunks follow at once: gather them and write when the loop
  // turns to another handle (or the batch is large), so the wire sees the same bytes in fewer
  // writes. Inside a bracket they are gathered where they are, as long as each chunk follows
  // the last in the caller's memory.
  gathered_ = handle;
  if (handle == lending_ && row.out.empty() && (lent_size_ == 0 || lent_ + lent_size_ == data)) {
    if (lent_size_ == 0) lent_ = data;
    lent_size_ += length;
    if (lent_size_ >= SEND_BATCH_MAX) FlushGathered();
    return;
  }
  if (lent_size_ > 0) {  // not contiguous after all: keep what was lent, then go on copying
    row.out.bytes.assign(lent_, lent_size_);
    row.out.sent = 0;
    lent_size_ = 0;
  }
  if (row.out.empty()) {
    row.out.bytes.assign(data, length);
    row.out.sent = 0;
  } else {
    row.out.bytes.append(data, length);
  }
  if (row.out.size() > PENDING_OUTPUT_MAX) {
    Fail(row, true);
  } else if (row.out.size() >= SEND_BATCH_MAX) {
    FlushGathered();
  }
}

void SocketBackend::SendChunks(int16_t handle, const char* data, std::size_t size,
                               std::size_t chunk) {
  // A batch of whole chunks ends where the chunks one by one would have filled it. Outside a
  // bracket every Poll may write, so the chunks go one by one.
  if (handle != lending_ || chunk == 0 || SEND_BATCH_MAX % chunk != 0) {
    Backend::SendChunks(handle, data, size, chunk);
    return;
  }
  while (size > 0) {
    const std::size_t n = size < SEND_BATCH_MAX ? size : SEND_BATCH_MAX;
    Send(handle, data, n);
    data += n;
    size -= n;
  }
}

void SocketBackend::WriteGathered() {
  HandleRow& row = handles_[static_cast<std::size_t>(gathered_)];
  gathered_ = -1;
  const char* const lent = lent_;
  const std::size_t lent_size = lent_size_;
  lent_size_ = 0;
  if (row.kind != Kind::kConnection || row.fd < 0) return;
  if (lent_size > 0) {
    // Written from the caller's memory; only what the socket does not take is kept.
    const int64_t written = WriteOut(row.fd, row.tls.get(), lent, lent_size);
    if (written < 0) {
      Fail(row, false);
      return;
    }
    if (written > 0) ++work_;
    const auto taken = static_cast<std::size_t>(written);
    if (taken == lent_size) return;
    row.out.bytes.assign(lent + taken, lent_size - taken);
    row.out.sent = 0;
    output_waiting_ = true;
    return;
  }
  if (row.out.empty()) return;
  Flush(row);
  if (row.fd >= 0 && !row.out.empty()) output_waiting_ = true;
}

void SocketBackend::Poll() {
  if (lending_ < 0 && ServiceWanted()) MaybeService(Clock::now());
}

void SocketBackend::BeginSend(int16_t handle) {
  FlushGathered();
  lending_ = handle;
}

void SocketBackend::EndSend(int16_t handle) {
  assert(handle == lending_ && "EndSend closes the bracket BeginSend opened");
  static_cast<void>(handle);
  FlushGathered();
  lending_ = -1;
}

std::size_t SocketBackend::PendingBytes(int16_t handle) {
  FlushGathered();
  if (handle < 0 || handle > HANDLE_MAX) return 0;
  const HandleRow& row = handles_[static_cast<std::size_t>(handle)];
  return row.kind == Kind::kConnection ? row.out.size() : 0;
}

}  // namespace mossgate
