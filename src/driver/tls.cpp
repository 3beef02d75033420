// TlsContext and TlsStream over OpenSSL. The context is made from files read whole into
// memory (so a key is read exactly once, never from a terminal prompt, and its bytes are wiped
// after parsing); the library's configuration file is not loaded, so the server offers the
// same protocols and ciphers whether it is linked statically or not. Every call clears the
// thread's error queue first, since SSL_get_error reads it to tell "try again" from a failure.
#include "driver/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/file_reader.h"

namespace mossgate {
namespace {

// The reason of the oldest error OpenSSL queued (the queue is emptied), or `fallback`.
std::string LibraryError(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// Reads a regular file whole (at most TLS_FILE_MAX bytes). False with `error` the reason.
bool ReadPemFile(const std::string& name, std::string& bytes, unsigned& mode, std::string& error) {
  const RegularFile file = ReadRegularFile(name.c_str(), TLS_FILE_MAX, bytes);
  if (file.outcome != RegularFile::Outcome::kRead) {
    error = file.reason;
    return false;
  }
  if (file.cut) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    error = "longer than " + std::to_string(TLS_FILE_MAX) + " bytes";
    return false;
  }
  mode = file.mode;
  return true;
}

// A passphrase would have to come from a terminal the server may not have: refuse it.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Loads the leaf certificate and any chain certificates that follow it.
bool UseCertificates(SSL_CTX* ctx, const std::string& pem, std::string& error) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    error = LibraryError("out of memory");
    return false;
  }
  X509* leaf = PEM_read_bio_X509_AUX(bio, nullptr, NoPassphrase, nullptr);
  bool ok = leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
  if (leaf == nullptr) {
    ERR_clear_error();
    error = "no PEM certificate in it";
  } else if (!ok) {
    error = LibraryError("the certificate is not usable");
  }
  X509_free(leaf);
  while (ok) {
    X509* extra = PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr);
    if (extra == nullptr) {
      ERR_clear_error();  // the end of the file
      break;
    }
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      error = LibraryError("a chain certificate is not usable");
      ok = false;
    }
  }
  BIO_free(bio);
  return ok;
}

// The outcome of UsePrivateKey.
enum class KeyUse { kOk, kUnusable, kMismatch };

KeyUse UsePrivateKey(SSL_CTX* ctx, const std::string& pem, std::string& error) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    error = LibraryError("out of memory");
    return KeyUse::kUnusable;
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    ERR_clear_error();
    error = "no unencrypted PEM private key in it";
    return KeyUse::kUnusable;
  }
  if (X509_check_private_key(SSL_CTX_get0_certificate(ctx), key) != 1) {
    ERR_clear_error();
    EVP_PKEY_free(key);
    return KeyUse::kMismatch;
  }
  const bool ok = SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!ok) error = LibraryError("the key is not usable");
  return ok ? KeyUse::kOk : KeyUse::kUnusable;
}

}  // namespace

std::shared_ptr<TlsContext> TlsContext::Load(const std::string& cert_file,
                                             const std::string& key_file, std::string& error,
                                             std::string& warning) {
  warning.clear();
  std::string cert_pem;
  std::string key_pem;
  unsigned mode = 0;
  std::string reason;
  if (!ReadPemFile(cert_file, cert_pem, mode, reason)) {
    error = "Cannot read TLS certificate " + cert_file + ": " + reason;
    return nullptr;
  }
  if (!ReadPemFile(key_file, key_pem, mode, reason)) {
    error = "Cannot read TLS key " + key_file + ": " + reason;
    return nullptr;
  }
  if ((mode & (S_IRGRP | S_IROTH)) != 0) {
    warning = "TLS key " + key_file + " is readable by other users; chmod 600 it";
  }

  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  std::shared_ptr<TlsContext> context;
  if (ctx == nullptr) {
    error = "Cannot set up TLS: " + LibraryError("out of memory");
  } else if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    error = "Cannot set up TLS: " + LibraryError("TLS 1.2 is not available");
  } else if (!UseCertificates(ctx, cert_pem, reason)) {
    error = "Cannot use TLS certificate " + cert_file + ": " + reason;
  } else if (const KeyUse use = UsePrivateKey(ctx, key_pem, reason); use != KeyUse::kOk) {
    error = use == KeyUse::kMismatch
                ? "TLS key " + key_file + " does not match certificate " + cert_file
                : "Cannot use TLS key " + key_file + ": " + reason;
  } else {
    // No renegotiation (a client could make the server redo handshakes at will), no session
    // cache or tickets (nothing to keep per client between connections), and writes that may
    // end after any record and resume from a buffer that has moved.
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    context.reset(new TlsContext(ctx));
    ctx = nullptr;
  }
  if (ctx != nullptr) SSL_CTX_free(ctx);
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  return context;
}

TlsContext::~TlsContext() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

void TlsContext::Replace(TlsContext& fresh) {
  if (&fresh == this) return;
  // SSL_new took a reference on the old context for each live session: freeing ours here
  // leaves theirs alive until the last of them ends.
  SSL_CTX_free(ctx_);
  ctx_ = fresh.ctx_;
  fresh.ctx_ = nullptr;
}

TlsStream::TlsStream(const TlsContext& context, int fd) {
  ERR_clear_error();
  ssl_ = SSL_new(context.get());
  if (ssl_ == nullptr) return;
  // The socket BIO made here does not close the descriptor: the backend does.
  if (SSL_set_fd(ssl_, fd) != 1) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

TlsResult TlsStream::Outcome(int ret) {
  const int err = SSL_get_error(ssl_, ret);
  want_write_ = err == SSL_ERROR_WANT_WRITE;
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return TlsResult::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsResult::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return TlsResult::kClosed;
    case SSL_ERROR_SYSCALL: {
      const int saved = errno;
      // A peer that closes its socket without close_notify has still ended the session: the
      // lines it sent before were read. With the system's errno set it was a socket error.
      if (ERR_peek_error() == 0 && saved == 0) return TlsResult::kClosed;
      if (saved == EAGAIN || saved == EWOULDBLOCK || saved == EINTR) return TlsResult::kWantRead;
      error_ = saved != 0 ? std::strerror(saved) : LibraryError("socket error");
      ERR_clear_error();
      return TlsResult::kFailed;
    }
    case SSL_ERROR_SSL: {
      const unsigned long code = ERR_peek_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return TlsResult::kClosed;
      }
      error_ = LibraryError("protocol error");
      return TlsResult::kFailed;
    }
    default:
      error_ = LibraryError("TLS error");
      return TlsResult::kFailed;
  }
}

TlsResult TlsStream::Handshake() {
  ERR_clear_error();
  errno = 0;
  const int ret = SSL_do_handshake(ssl_);
  if (ret == 1) {
    want_write_ = false;
    return TlsResult::kDone;
  }
  const TlsResult result = Outcome(ret);
  // A peer that leaves during its handshake has failed it.
  if (result == TlsResult::kClosed) {
    error_ = "closed during the handshake";
    return TlsResult::kFailed;
  }
  return result;
}

TlsIo TlsStream::Read(char* buffer, std::size_t capacity) {
  ERR_clear_error();
  errno = 0;
  const int want = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
  const int ret = SSL_read(ssl_, buffer, want);
  if (ret > 0) {
    want_write_ = false;
    return {static_cast<std::size_t>(ret), TlsResult::kDone};
  }
  return {0, Outcome(ret)};
}

TlsIo TlsStream::Write(const char* data, std::size_t size) {
  TlsIo io;
  while (io.bytes < size) {
    ERR_clear_error();
    errno = 0;
    const std::size_t left = size - io.bytes;
    const int want = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    const int ret = SSL_write(ssl_, data + io.bytes, want);
    if (ret <= 0) {
      io.result = Outcome(ret);
      return io;
    }
    io.bytes += static_cast<std::size_t>(ret);
  }
  want_write_ = false;
  io.result = TlsResult::kDone;
  return io;
}

TlsResult TlsStream::Shutdown() {
  ERR_clear_error();
  errno = 0;
  const int ret = SSL_shutdown(ssl_);
  if (ret >= 0) {  // 0: ours is sent, the peer's not yet read, which is all we wait for
    want_write_ = false;
    return TlsResult::kDone;
  }
  return Outcome(ret);
}

bool TlsStream::HasPending() const { return SSL_pending(ssl_) > 0; }

}  // namespace mossgate
