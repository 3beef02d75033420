// The scenario fixture's verbs.
#include "support/fixture.h"

#include <unistd.h>

#include <cstdlib>

#include "driver/driver.h"
#include "platform/console.h"
#include "server/server.h"
#include "server/startup.h"
#include "state/state.h"

namespace mossgate::testing {

// Runs the server inside the test process over shared globals: this clock, the server state and
// the backend. SetUp installs the clock and the capture before Restart, which writes through
// console_. Restart resets the state, applies the test's configuration and brings the server up;
// after that a test sends bytes, runs passes and takes what the backend holds for a client.
LocalTime fake_now{2008, 6, 15, 12, 0, 0, 0.0};

int clock_readings = 0;

namespace {
LocalTime FakeClock() {
  ++clock_readings;
  return fake_now;
}
}  // namespace

void AdvanceClock(int seconds) {
  // Counted in seconds since midnight: 23:59:50 plus 20 gives 86410, so the day moves on by one
  // and the time becomes 00:00:10.
  int64_t total = fake_now.hour * 3600 + fake_now.minute * 60 + fake_now.second + seconds;
  while (total >= 86400) {
    total -= 86400;
    ++fake_now.day;  // scenarios stay well inside one month
  }
  fake_now.hour = static_cast<int>(total / 3600);
  fake_now.minute = static_cast<int>(total / 60 % 60);
  fake_now.second = static_cast<int>(total % 60);
}

void ServerTest::SetUp() {
  temp_dir_ = std::make_unique<CurrentTempDir>();
  ASSERT_TRUE(temp_dir_->ok());
  fake_now = LocalTime{2008, 6, 15, 12, 0, 0, 0.0};
  SetClockSource(FakeClock);
  console_ = std::make_unique<ConsoleCapture>();
  ASSERT_TRUE(Restart());
  backend.calls.clear();
}

void ServerTest::TearDown() {
  // googletest calls TearDown even after a fatal failure in SetUp, so console_ may still be null
  // here; reset() then does nothing.
  console_.reset();
  SetClockSource(nullptr);
  temp_dir_.reset();  // back to the old current directory, and the temporary one removed
}

bool ServerTest::Restart() {
  ResetState();
  SetConstants();
  SetConfigurationDefaults();
  state.server_domain = "srv";
  state.command_line = command_line;
  state.motd_text = motd_text;
  state.web_port = web_port;
  if (driver_vector >= 0) state.driver_vector = driver_vector;
  backend = ScriptedBackend();
  for (const auto& [port, reason] : failed_ports) backend.FailPort(port, reason);
  SetBackend(&backend);
  console_->text().clear();
  const bool up = BringUp();
  // The swap leaves the text of the previous bring-up in the capture, hence the second clear.
  bring_up_console_.swap(console_->text());
  console_->text().clear();
  return up;
}

ClientId ServerTest::Connect(Ipv4Bytes peer) { return backend.Connect(state.server_port, peer); }

void ServerTest::Send(ClientId client, const std::string& bytes) {
  backend.ClientSend(client, bytes);
}

void ServerTest::Pass(int n) {
  for (int i = 0; i < n; ++i) RunPass();
}

std::string ServerTest::Take(ClientId client) { return backend.TakeReceived(client); }

ClientId ServerTest::Register(const std::string& nick, Ipv4Bytes peer) {
  const ClientId client = Connect(peer);
  // EXPECT, since ASSERT needs a function returning void.
  EXPECT_NE(client, ClientId{});
  Send(client, "NICK " + nick + "\r\nUSER u" + nick + " 0 * :Real Name\r\n");
  Pass(2);
  Take(client);
  TakeLog();
  return client;
}

int ServerTest::SlotOf(ClientId client) const { return backend.HandleOf(client); }

std::vector<std::string> ServerTest::TakeLog() {
  std::vector<std::string> lines = console_->Messages();
  console_->text().clear();
  return lines;
}

std::string ServerTest::TakeConsole() {
  std::string out;
  out.swap(console_->text());
  return out;
}

}  // namespace mossgate::testing
