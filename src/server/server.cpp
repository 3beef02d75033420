// BringUp, RunPass, Shutdown and RunServer: the order of one pass (keyboard, status handle,
// slots 1 to 16) and the idle wait live here; what a slot's visit does is conn/'s.
#include "server/server.h"

#include <memory>

#include "commands/oper_check.h"
#include "conn/input.h"
#include "conn/lifecycle.h"
#include "conn/receiver_hold.h"
#include "driver/driver.h"
#include "driver/tls.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "server/config.h"
#include "server/startup.h"
#include "state/state.h"
#include "status/status_page.h"
#include "util/ascii.h"

namespace mossgate {
namespace {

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

// The TLS port beside the plain one: its certificate and key are read here, once, and its
// clients take the same 16 slots. False (after one line saying why) when TLS is asked for and
// cannot be served.
bool BringUpTls() {
  if (state.tls_port == 0) return true;
  if (state.tls_cert.empty() || state.tls_key.empty()) {
    LogLine("Cannot serve TLS on port " + PlainNumber(state.tls_port) +
            ": tlscert and tlskey must name the certificate and key files");
    return false;
  }
  std::string error;
  std::string warning;
  std::shared_ptr<TlsContext> context =
      TlsContext::Load(state.tls_cert, state.tls_key, error, warning);
  if (!warning.empty()) LogLine(warning);
  if (context == nullptr) {
    LogLine(error);
    return false;
  }
  CurrentBackend().ListenTls(state.server_port, state.tls_port, std::move(context));
  const std::string port_error = CurrentBackend().PortError(state.tls_port);
  if (!port_error.empty()) {
    LogLine("Cannot listen on TLS port " + PlainNumber(state.tls_port) + ": " + port_error);
    return false;
  }
  LogLine("TLS on port " + PlainNumber(state.tls_port));
  return true;
}

}  // namespace

bool BringUp() {
  ConsoleWriteLine("");
  LogLine("Initializing TCPDRV...");
  CurrentBackend().SetLogSink(&LogLine);
  DriverInit(state.driver_vector);
  LogLine("Resetting all sockets for listening...");
  // A client arriving while all 16 slots are taken is told so and closed; a refused connection
  // would make its client take the server for down.
  CurrentBackend().SetRefusalLine(state.server_port,
                                  "ERROR :Closing Link: Server is full (16 clients)\r\n");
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
  const std::string port_error = CurrentBackend().PortError(state.server_port);
  if (!port_error.empty()) {
    ConsoleWriteLine("");
    LogLine("Cannot listen on port " + PlainNumber(state.server_port) + ": " + port_error);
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
  LogLine("MOSSGATE is online and waiting for clients. (16 max)");
  LogLine("Configured for port " + DottedAddress(LocalAddress()) + ":" +
          PlainNumber(state.server_port));
  if (state.web_port != 0) {
    const std::string web_error = CurrentBackend().PortError(state.web_port);
    if (!web_error.empty()) {
      LogLine("Cannot listen on HTTP port " + PlainNumber(state.web_port) + ": " + web_error +
              "; running without the status page");
    }
  }
  const LocalTime now = ClockNow();
  state.start_date = DateText(now);
  state.start_time = TimeText(now);
  state.start_unix_time = UnixTimeOf(now);
  state.activity_marker = "-";
  return true;
}

bool RunPass() {
  if (KeyboardPoll() == Key::kEscape || ShutdownRequested()) return false;
  ServeStatusHandle();
  for (int slot = 1; slot <= CLIENT_MAX; ++slot) {
    state.current_slot = static_cast<int16_t>(slot);
    const char marker = state.activity_marker.empty() ? '-' : state.activity_marker[0];
    ConsoleMarker(marker);
    state.activity_marker = std::string(1, NextMarker(marker));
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
  for (int16_t handle = 0; handle <= CLIENT_MAX; ++handle) DriverClose(handle);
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
  Shutdown();
  StopOperChecks();
  KeyboardRestore();
  ConsoleRestore();
  return 0;
}

std::string CommandLineText(int argc, char** argv) {
  std::string joined;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) joined += ' ';
    joined += argv[i];
  }
  return UpperCase(TrimLeadingBlanks(joined));
}

}  // namespace mossgate
