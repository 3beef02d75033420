// The program's entry steps before the network comes up: the constants, the console and
// banner, the date check, MOSSGATE.INI and MOTD.TXT. Runs once.
#pragma once

namespace mossgate {

// Sets ServerVersion, NickCharset and ChannelCharset.
void SetConstants();

// Sets the configuration defaults: port 6667, vector 97, the placeholder domain, the network
// name "MOSSGATE-based-server", web port 0, ping interval and time-out 0, no MOTD.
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

// Start-up steps 1 to 7: constants, console, banner, DateCheck, MOSSGATE.INI (with the log
// lines of the keys met) and MOTD.TXT, each created empty when missing.
StartupOutcome Startup();

}  // namespace mossgate
