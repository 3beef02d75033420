// A minimal blocking-with-timeouts TCP client for end-to-end tests: connect to a loopback port,
// send bytes, read until a text arrives or the time runs out, half-close, reset. Every read is
// bounded in time; nothing here retries forever.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace mossgate::e2e {

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{10000};  // ms a connect may take

class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Connects to `host`:port (an IPv4 or IPv6 loopback literal) within CONNECT_TIMEOUT. False
  // with errno_value() set when refused, failed or timed out (ETIMEDOUT).
  bool Connect(int port, const char* host = "127.0.0.1");
  int errno_value() const { return errno_; }

  bool Send(std::string_view bytes);

  // Reads until everything received holds `needle` (true) or `timeout` passes or the peer
  // closes (false). What was read stays in received().
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds timeout);
  // Reads until the peer closes; true when it did within `timeout` with a clean end of stream
  // (not a reset).
  bool ReadToEnd(std::chrono::milliseconds timeout);
  const std::string& received() const { return received_; }
  // received() from `from` on, and forgets everything before the end.
  std::string Take();

  void ShutdownWrite();  // FIN after what was sent
  void Reset();          // RST: SO_LINGER 0, then close
  void Close();
  bool peer_closed() const { return peer_closed_; }
  bool peer_reset() const { return peer_reset_; }

 private:
  bool ReadSome(std::chrono::milliseconds timeout);

  int fd_ = -1;
  int errno_ = 0;
  std::string received_;
  bool peer_closed_ = false;
  bool peer_reset_ = false;
};

// Connects and registers with NICK/USER, reading until the end of the MOTD. False on failure.
bool RegisterClient(TcpClient& client, int port, const std::string& nick,
                    const char* host = "127.0.0.1");

}  // namespace mossgate::e2e
