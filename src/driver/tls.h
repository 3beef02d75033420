// TLS for the socket backend: the server's certificate and key (TlsContext, read at start-up
// and again at a reload) and one non-blocking TLS session over a socket the backend owns
// (TlsStream). The backend decides when to call; nothing here waits, polls or closes a descriptor.
// OpenSSL's types stay behind this header, so nothing else of the server includes OpenSSL, and a
// server without a TLS port makes no OpenSSL call at all. Only TLS 1.2 and 1.3 are offered, with
// the library's default ciphers; renegotiation is refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace mossgate {

// A client that has not finished its handshake by then is closed: a stalled or half
// ClientHello must not hold a connection (or a descriptor) for long.
inline constexpr std::chrono::milliseconds TLS_HANDSHAKE_LIMIT{10000};  // ms per handshake
// Handshakes running at once; past it the oldest is closed, so a flood of clients that never
// finish costs a bounded number of descriptors and sessions, and cannot lock real ones out.
inline constexpr std::size_t TLS_HANDSHAKE_MAX = 64;  // connections
// The most of a certificate or key file that is read: far more than any real chain needs.
inline constexpr std::size_t TLS_FILE_MAX = 1 << 20;  // bytes

class TlsContext {
 public:
  // Reads the PEM certificate chain `cert_file` and the PEM private key `key_file` (names
  // relative to the working directory; only regular files) and checks that they match. The
  // key is read here only, and its bytes are wiped once parsed. nullptr on failure, with
  // `error` the one console line that says why. `warning` is a line to log when the key file
  // is readable by others ("" when it is not).
  static std::shared_ptr<TlsContext> Load(const std::string& cert_file, const std::string& key_file,
                                          std::string& error, std::string& warning);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Takes the certificate and key of `fresh` for every handshake that starts from now on.
  // Sessions made before keep the pair they began with (each holds its own reference), so a
  // renewed certificate drops nobody. Main loop only, like every use of get().
  void Replace(TlsContext& fresh);

  ssl_ctx_st* get() const { return ctx_; }

 private:
  explicit TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

// What a TLS call came to.
enum class TlsResult {
  kDone,       // the step is complete (bytes moved, handshake or close_notify done)
  kWantRead,   // try again once the socket is readable
  kWantWrite,  // try again once the socket is writable
  kClosed,     // the peer ended the session (close_notify, or its FIN)
  kFailed,     // a protocol or socket error: the connection is over
};

struct TlsIo {
  std::size_t bytes = 0;  // moved by this call
  TlsResult result = TlsResult::kDone;
};

class TlsStream {
 public:
  // A server-side session on the connected, non-blocking socket `fd`, which stays the
  // caller's (never closed here). ok() is false when the library could not make one.
  TlsStream(const TlsContext& context, int fd);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  bool ok() const { return ssl_ != nullptr; }

  // One step of the handshake: kDone once it is established.
  TlsResult Handshake();

  // Decrypted bytes into `buffer` (at most one record per call); kDone with bytes > 0, or why
  // there are none.
  TlsIo Read(char* buffer, std::size_t capacity);

  // Encrypts and writes what the socket takes of `size` bytes. Bytes not taken must be offered
  // again, in front of anything later (they may sit at another address by then).
  TlsIo Write(const char* data, std::size_t size);

  // Sends close_notify: kDone once it is written (the peer's is not waited for).
  TlsResult Shutdown();

  // True when the last call stopped for want of a writable socket.
  bool WantsWrite() const { return want_write_; }

  // Decrypted bytes the session holds that the socket's readiness will not announce.
  bool HasPending() const;

  // Why the last kFailed happened, for a log line ("" when nothing is known).
  const std::string& error() const { return error_; }

 private:
  TlsResult Outcome(int ret);

  ssl_st* ssl_ = nullptr;
  bool want_write_ = false;
  std::string error_;
};

}  // namespace mossgate
