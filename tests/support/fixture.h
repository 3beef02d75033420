// The scenario fixture: the whole server core over the scripted driver, driven pass by pass.
// Each test starts from a reset state, a fixed clock and a fresh scripted backend, in a
// temporary directory of its own (the bring-up reads OPERS.INI from the current directory).
// Its verbs read like the exchange: Connect, Send, Pass, Take.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "driver/scripted_backend.h"
#include "platform/clock.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"
#include "util/address.h"

namespace mossgate {
// A client shows in a failed assertion as its number.
inline std::ostream& operator<<(std::ostream& os, ClientId client) {
  return os << static_cast<int>(client);
}
}  // namespace mossgate

namespace mossgate::testing {

// The clock every scenario reads: 06-15-2008 12:00:00 unless a test moves it.
extern LocalTime fake_now;
// The UNIX time of that clock as the server writes it: 1213488000 for the date plus 43200.
inline constexpr const char* kStartTime = "1213531200";
void AdvanceClock(int seconds);
// How often the server has read that clock; a test may reset it.
extern int clock_readings;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Resets everything and brings the server up on a fresh scripted backend with the domain
  // "srv" and the configuration below. SetUp does it once.
  // Returns what the bring-up returned; the bring-up's driver calls stay in backend.calls and
  // what it printed in BringUpConsole().
  bool Restart();
  const std::string& BringUpConsole() const { return bring_up_console_; }

  // A client connecting to the IRC port from `peer`; ClientId{} when refused.
  ClientId Connect(Ipv4Bytes peer = {10, 0, 0, 1});
  void Send(ClientId client, const std::string& bytes);
  // Runs `n` passes of the main loop.
  void Pass(int n = 1);
  // Everything the server sent the client since the last Take.
  std::string Take(ClientId client);
  // Connects, registers with `nick` (user name "u" + nick, real name "Real Name"), runs the
  // passes that deliver the welcome and drops that output.
  ClientId Register(const std::string& nick, Ipv4Bytes peer = {10, 0, 0, 1});
  // The slot (handle) of a client: what the server's tables are indexed by.
  int SlotOf(ClientId client) const;
  // Console log lines printed since the last TakeLog, without their date stamp.
  std::vector<std::string> TakeLog();
  // Everything the console printed since the last TakeLog, verbatim.
  std::string TakeConsole();

  ScriptedBackend backend;

  // Configuration a test may set before calling Restart().
  std::string command_line;
  std::string motd_text;
  int32_t web_port = 0;
  int32_t driver_vector = -1;  // -1: the default
  std::vector<std::pair<int32_t, std::string>> failed_ports;

 private:
  std::unique_ptr<ConsoleCapture> console_;
  std::string bring_up_console_;
  std::unique_ptr<CurrentTempDir> temp_dir_;
};

}  // namespace mossgate::testing
