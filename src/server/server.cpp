// BringUp, RunPass, Shutdown, RunServer and CheckFiles: the order of one pass (keyboard,
// status handle, slots 1 to 16), the idle wait, when a reload runs and the last words to every
// client at the end live here; what a slot's visit does is conn/'s.
#include "server/server.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "commands/oper_check.h"
#include "conn/input.h"
#include "conn/lifecycle.h"
#include "conn/receiver_hold.h"
#include "driver/driver.h"
#include "driver/host.h"
#include "driver/tls.h"
#include "output/output.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/log.h"
#include "platform/service_notify.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "server/config.h"
#include "server/reload.h"
#include "server/startup.h"
#include "state/state.h"
#include "status/status_page.h"
#include "util/ascii.h"

namespace mossgate {

static_assert(StatesNumber(SERVER_FULL_LINE, CLIENT_MAX), "the refusal names the slot count");
static_assert(StatesNumber(ONLINE_LOG_LINE, CLIENT_MAX), "the online line names the slot count");

namespace {

// The last line every client gets, after what was queued for it, when the server stops; also
// what a client arriving while that output drains is told.
inline constexpr std::string_view SHUTDOWN_LINE = "ERROR :Closing Link: Server shutting down";

// The certificate and key new TLS handshakes use; a reload swaps what it holds.
std::shared_ptr<TlsContext> g_tls_context;

// Why the loop ended, for the shutdown's log line.
std::string g_stop_cause;

bool OutputPending() {
  for (int slot = 1; slot <= CLIENT_MAX; ++slot) {
    if (!OutputQueue(slot).empty()) return true;
  }
  return false;
}

// Lines a visit left for its budget go on at the next pass, with nothing to wait for.
bool LinesPending() {
  for (int slot = 1; slot <= CLIENT_MAX; ++slot) {
    if (LinesReady(slot)) return true;
  }
  return false;
}

// The TLS port beside the plain one: its clients take the same 16 slots. False (after one line
// saying why) when TLS is asked for and cannot be served.
bool BringUpTls() {
  if (state.tls_port == 0) return true;
  g_tls_context = LoadTlsFiles(LogPriority::kError, "");
  if (g_tls_context == nullptr) return false;
  CurrentHost().SetListenAddress(state.tls_port, ParseAddress(state.irc_address));
  CurrentHost().ListenTls(state.server_port, state.tls_port, g_tls_context);
  const std::string port_error = CurrentHost().PortError(state.tls_port);
  if (!port_error.empty()) {
    LogLine("Cannot listen on TLS port " + PlainNumber(state.tls_port) + ": " + port_error,
            LogPriority::kError);
    return false;
  }
  LogLine("TLS on port " + PlainNumber(state.tls_port));
  return true;
}

}  // namespace

bool BringUp() {
  ConsoleWriteLine("");
  LogLine("Initializing TCPDRV...");
  // Everything the backend logs is a refusal or a limit.
  CurrentHost().SetLogSink(&LogWarning);
  DriverInit(state.driver_vector);
  LogLine("Resetting all sockets for listening...");
  // A client arriving while all 16 slots are taken is told so and closed; a refused connection
  // would make its client take the server for down.
  CurrentHost().SetListenAddress(state.server_port, ParseAddress(state.irc_address));
  CurrentHost().SetListenAddress(state.web_port, ParseAddress(state.web_address));
  CurrentHost().SetRefusalLine(state.server_port, std::string(SERVER_FULL_LINE) + "\r\n");
  if (!BringUpTls()) return false;
  DriverClose(0);
  state.web_handle = DriverListen(state.web_port);
  for (int slot = 1; slot <= CLIENT_MAX; ++slot) {
    DriverClose(static_cast<int16_t>(slot));
    const int16_t handle = DriverListen(state.server_port);
    SlotState(slot) = SLOT_FREE;
    ConsoleWrite(BlankNumber(handle) + " ");
  }
  // Nothing would ever connect, and every slot would run its disconnect path on every pass:
  // a port that cannot be opened ends the program with the reason.
  const std::string port_error = CurrentHost().PortError(state.server_port);
  if (!port_error.empty()) {
    ConsoleWriteLine("");
    LogLine("Cannot listen on port " + PlainNumber(state.server_port) + ": " + port_error,
            LogPriority::kError);
    Shutdown();
    return false;
  }
  LogLine("Reading OPERS.INI...");
  if (!LoadOperators()) {
    Shutdown();
    return false;
  }
  ResetOperChecks();
  ConsoleWriteLine("");
  LogLine(std::string(ONLINE_LOG_LINE));
  // The address clients reach: the one it listens on, when MOSSGATE.INI names one.
  const std::optional<NetAddress> bound = ParseAddress(state.irc_address);
  const NetAddress shown = bound ? *bound : LocalAddress();
  const std::string host = shown.IsIpv6() ? "[" + AddressText(shown) + "]" : AddressText(shown);
  LogLine("Configured for port " + host + ":" + PlainNumber(state.server_port));
  if (state.web_port != 0) {
    const std::string web_error = CurrentHost().PortError(state.web_port);
    if (!web_error.empty()) {
      LogLine("Cannot listen on HTTP port " + PlainNumber(state.web_port) + ": " + web_error +
                  "; running without the status page",
              LogPriority::kWarning);
    }
  }
  const LocalTime now = ClockNow();
  state.start_date = DateText(now);
  state.start_time = TimeText(now);
  state.start_unix_time = UnixTimeOf(now);
  state.activity_marker = "-";
  NotifyServiceManager("READY=1");
  return true;
}

bool RunPass() {
  CurrentHost().BeginPass();
  const Key key = KeyboardPoll();
  if (key == Key::kEscape || key == Key::kHangup) {
    g_stop_cause = key == Key::kEscape ? "Esc on the console" : "the terminal was closed";
    return false;
  }
  if (ShutdownRequested()) {
    g_stop_cause = ShutdownSignalName();
    return false;
  }
  if (TakeReloadRequest()) {
    // A terminal that is closed sends SIGHUP too: that one still stops the server.
    if (TerminalHungUp()) {
      g_stop_cause = "the terminal was closed";
      return false;
    }
    LogLine(g_tls_context != nullptr ? "SIGHUP: reloading MOTD.TXT, OPERS.INI and the TLS files"
                                     : "SIGHUP: reloading MOTD.TXT and OPERS.INI");
    ReloadFiles(g_tls_context.get());
  }
  for (std::string_view name = TakeFirstIgnoredSignal(); !name.empty();
       name = TakeFirstIgnoredSignal()) {
    LogLine("Ignoring " + std::string(name) + ": it does not stop the server");
  }
  ServeStatusHandle();
  for (int slot = 1; slot <= CLIENT_MAX; ++slot) {
    state.current_slot = static_cast<int16_t>(slot);
    const char marker = state.activity_marker.empty() ? '-' : state.activity_marker[0];
    ConsoleMarker(marker);
    state.activity_marker.assign(1, NextMarker(marker));
    const uint8_t handle_state = DriverStatus(static_cast<int16_t>(slot));
    if (handle_state == STATE_CLOSED || handle_state == STATE_PEER_CLOSED ||
        handle_state == STATE_RESET) {
      DisconnectSlot(slot);
      CancelOperCheck(slot);  // the next client of the slot never gets this one's answer
    } else if (handle_state == STATE_ESTABLISHED) {
      ServeOperCheck(slot);  // a finished OPER check answers before the lines that waited for it
      VisitConnectedSlot(slot);
    }
  }
  return true;
}

int IdleWaitLimit() {
  // A console with output kept is offered it again at the marker's pace.
  if (ConsoleIsTerminal() || ConsoleBacklogged()) return MARKER_WAIT_MS;
  // Without the signal pipe a signal arriving just before the wait would be slept through.
  if (SignalFd() < 0) return MARKER_WAIT_MS;
  if (state.ping_interval > 0 && state.ping_timeout > 0) return TIMER_WAIT_MS;
  return -1;
}

void Shutdown() {
  HostBackend& backend = CurrentHost();
  std::string refusal(SHUTDOWN_LINE);
  refusal += "\r\n";
  backend.SetRefusalLine(state.server_port, refusal);
  for (int slot = 1; slot <= CLIENT_MAX; ++slot) {
    if (SlotState(slot) == SLOT_FREE) continue;
    // What the server had already accepted goes out first: the client loses no reply and can
    // tell a shutdown from a network fault.
    SendLine(slot, SHUTDOWN_LINE);
    FlushOutput(slot);
  }
  for (int16_t handle = 0; handle <= CLIENT_MAX; ++handle) DriverClose(handle);
  // The closed connections deliver in the background, and the process must not end before
  // they have; a client that does not read holds the stop for SHUTDOWN_DRAIN_LIMIT at most.
  const auto until = std::chrono::steady_clock::now() + SHUTDOWN_DRAIN_LIMIT;
  while (backend.ClosingCount() > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    backend.Wait(static_cast<int>(left.count()), -1);
    if (backend.WakeFdReadable()) DrainWakeUps();
  }
}

int RunServer(Backend& backend) {
  SignalsInit();
  switch (Startup()) {
    case StartupOutcome::kReady:
      break;
    case StartupOutcome::kDateRefused:
    case StartupOutcome::kFileError:
      ConsoleRestore();
      return 1;
  }
  SetBackend(&backend);
  backend.SetWakeFd(SignalFd());
  KeyboardInit();
  if (!BringUp()) {
    KeyboardRestore();
    ConsoleRestore();
    return 1;
  }
  g_stop_cause.clear();
  for (;;) {
    const uint64_t work_before = backend.WorkCount();
    if (!RunPass()) break;
    if (backend.WorkCount() == work_before && !OutputPending() && !LinesPending()) {
      backend.Wait(ReceiverWaitLimit(OperWaitLimit(IdleWaitLimit())), KeyboardFd());
      // The pipe is read only when the wait saw it readable: otherwise the read finds nothing
      // and costs one system call before the first send of every message.
      if (backend.WakeFdReadable()) DrainWakeUps();
    }
  }
  NotifyServiceManager("STOPPING=1");
  LogLine("Shutting down: " + g_stop_cause);
  Shutdown();
  StopOperChecks();
  g_tls_context.reset();
  KeyboardRestore();
  ConsoleRestore();
  return 0;
}

int CheckFiles() {
  bool good = Startup(FileAccess::kMissingIsEmpty) == StartupOutcome::kReady;
  if (good) {
    LogLine("Reading OPERS.INI...");
    good = LoadOperators(FileAccess::kMissingIsEmpty);
  }
  if (good && state.tls_port != 0) good = LoadTlsFiles(LogPriority::kError, "") != nullptr;
  if (good) {
    LogLine("Check passed: the server would come online with these files (ports not tried)");
  } else {
    LogLine("Check failed: the server would not come online with these files", LogPriority::kError);
  }
  ConsoleRestore();
  return good ? 0 : 1;
}

}  // namespace mossgate
