// The program's arguments: which of its few jobs it does, the directory it runs in and the
// text the server keeps as its command line. Anything it does not know is refused before a
// file is touched, so a daemon option from habit (-f, --config) never starts a live server.
#pragma once

#include <string>

namespace mossgate {

struct CommandLine {
  enum class Action { kServe, kCheck, kHelp, kVersion, kHashPassword, kRefuse };
  Action action = Action::kServe;
  std::string directory;  // --dir: where to run ("" for the current directory)
  std::string kept;       // the /NOFLOOD switches, upper-cased, as the server keeps them
  std::string error;      // kRefuse: the one line for stderr
};

// Reads argv[1..argc-1]. /NOFLOOD in any letter case may stand anywhere; --help, --version and
// --hash-password win over anything after them, as they always did; an unknown argument, or
// --dir without its directory, is refused.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The --help text.
extern const char* const HELP_TEXT;

}  // namespace mossgate
