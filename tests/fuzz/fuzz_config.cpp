// fuzz_config: arbitrary bytes as MOSSGATE.INI or OPERS.INI. The first byte picks the reader
// (even: ReadConfiguration, odd: ReadOperators) and the rest is the file. The console goes into
// a string and the clock stands still, so nothing reaches the terminal and every run is
// repeatable. After the read the tables must still be what the rest of the server relies on:
// OperCount 0..16 with every loaded row named and every row above it empty, ports that are TCP
// ports, texts that cannot break a protocol line, and each reader touching only its own
// values. Each file is read twice from a fresh state and must give the same tables and the
// same log both times.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_clock.h"
#include "platform/console.h"
#include "server/config.h"
#include "server/startup.h"
#include "state/state.h"

namespace mossgate::fuzz {
namespace {

inline constexpr std::size_t INPUT_MAX = 16384;  // bytes of a file worth reading; more adds nothing
inline constexpr int32_t PORT_MAX = 65535;       // the largest TCP port

std::string g_console;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_config: %s\n", what);
  std::abort();
}

// What one read leaves behind and a second read of the same bytes must reproduce.
struct Outcome {
  ServerState tables;
  std::string console;
};

Outcome ReadOnce(bool operators, std::string_view file) {
  ResetState();
  SetConstants();
  SetConfigurationDefaults();
  ResetFuzzClock();
  g_console.clear();
  if (operators) {
    ReadOperators(file);
  } else {
    ReadConfiguration(file);
  }
  return Outcome{state, g_console};
}

bool SameOperRow(const OperRow& a, const OperRow& b) {
  return a.name == b.name && a.password == b.password && a.umodes == b.umodes;
}

bool SameConfiguration(const ServerState& a, const ServerState& b) {
  return a.server_port == b.server_port && a.driver_vector == b.driver_vector &&
         a.server_domain == b.server_domain && a.network_name == b.network_name &&
         a.web_port == b.web_port && a.ping_interval == b.ping_interval &&
         a.ping_timeout == b.ping_timeout && a.motd_text == b.motd_text;
}

bool SameOperators(const ServerState& a, const ServerState& b) {
  if (a.oper_count != b.oper_count) return false;
  for (std::size_t row = 0; row <= OPER_MAX; ++row) {
    if (!SameOperRow(a.oper_table[row], b.oper_table[row])) return false;
  }
  return true;
}

void CheckOperators(const ServerState& s) {
  if (s.oper_count < 0 || s.oper_count > OPER_MAX) Fail("OperCount outside 0..16");
  const OperRow empty;
  if (!SameOperRow(s.oper_table[0], empty)) Fail("row 0 of OperTable was written");
  for (int row = 1; row <= OPER_MAX; ++row) {
    const OperRow& r = s.oper_table[static_cast<std::size_t>(row)];
    if (row <= s.oper_count) {
      // An empty first item is skipped, so it never starts an entry.
      if (r.name.empty()) Fail("a loaded operator row has an empty name");
    } else if (!SameOperRow(r, empty)) {
      Fail("an operator row above OperCount is not empty");
    }
  }
}

void CheckConfiguration(const ServerState& s) {
  if (s.server_port < 0 || s.server_port > PORT_MAX) Fail("ServerPort outside 0..65535");
  if (s.web_port < 0 || s.web_port > PORT_MAX) Fail("WebPort outside 0..65535");
  // The domain opens every server line and the network name stands in 004 and 005: a CR or a
  // LF in either would end a line in the middle. The rest of a line stops before either.
  if (s.server_domain.find_first_of("\r\n") != std::string::npos) {
    Fail("ServerDomain holds a CR or a LF");
  }
  if (s.network_name.find_first_of("\r\n") != std::string::npos) {
    Fail("NetworkName holds a CR or a LF");
  }
}

// Every console line of a reader is a LogLine: "[" mm-dd-yyyy " " hh:mm:ss "] " message.
void CheckConsole(const std::string& console) {
  if (console.empty()) return;
  static constexpr std::string_view kStamp = "[06-15-2008 12:00:00] ";
  if (console.compare(0, kStamp.size(), kStamp) != 0) Fail("console output without a stamp");
  if (console.back() != '\n') Fail("console output without a line end");
}

}  // namespace
}  // namespace mossgate::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mossgate::SetConsoleSink([](std::string_view text) { mossgate::fuzz::g_console.append(text); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace mossgate;
  using namespace mossgate::fuzz;
  if (size == 0 || size > INPUT_MAX) return 0;
  const bool operators = (data[0] & 1) != 0;
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);

  ResetState();
  SetConstants();
  SetConfigurationDefaults();
  const ServerState defaults = state;

  const Outcome first = ReadOnce(operators, file);
  CheckOperators(first.tables);
  CheckConfiguration(first.tables);
  CheckConsole(first.console);
  if (operators) {
    if (!SameConfiguration(first.tables, defaults)) Fail("ReadOperators changed the configuration");
  } else if (!SameOperators(first.tables, defaults)) {
    Fail("ReadConfiguration changed OperTable");
  }

  const Outcome second = ReadOnce(operators, file);
  if (!SameConfiguration(first.tables, second.tables) ||
      !SameOperators(first.tables, second.tables) || first.console != second.console) {
    Fail("reading the same file twice gave different results");
  }
  return 0;
}
