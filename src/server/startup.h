// The program's entry steps before the network comes up: the constants, the console and
// banner, the date check, MOSSGATE.INI and MOTD.TXT. Runs once.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/config.h"

namespace mossgate {

// The version the banner, --version, the welcome burst, INFO and the status page name.
inline constexpr std::string_view VERSION_TEXT = "v1.0 alpha [build 83008]";
inline constexpr int32_t DEFAULT_PORT = 6667;  // the IRC port without a "port" key

// Sets ServerVersion, NickCharset and ChannelCharset.
void SetConstants();

// Sets the configuration defaults: DEFAULT_PORT, DEFAULT_VECTOR, the placeholder domain, the
// network name "MOSSGATE-based-server", web port 0, ping interval and time-out 0, no MOTD.
void SetConfigurationDefaults();

// True when the system year is 2037 or earlier. Otherwise prints the date message (with its
// two colour changes on a terminal) and returns false: the program must end without touching
// any file or the driver.
bool DateCheck();

enum class StartupOutcome {
  kReady,        // configuration and MOTD read; go on with the bring-up
  kDateRefused,  // the date check failed; end with a non-zero status
  // A file could not be created or read, is not a regular file, or MOSSGATE.INI asks for what
  // cannot run (the same port for IRC and the status page); one log line said why.
  kFileError,
};

// The whole start-up, in order: SetConstants, the console, the banner, DateCheck, the
// configuration defaults and MOSSGATE.INI (with the log lines of the keys met; a web port equal
// to the IRC port is refused), then MOTD.TXT; each file is created empty when missing (with
// FileAccess::kMissingIsEmpty, for --check, nothing is created).
StartupOutcome Startup(FileAccess access = FileAccess::kCreateMissing);

}  // namespace mossgate
