// ParseCommandLine and the help text that lists what it accepts.
#include "server/command_line.h"

#include <string_view>

#include "util/ascii.h"

namespace mossgate {

// Nothing ties this text to ParseCommandLine, so a new option has to be added in both places. The
// parser also takes -h, which is not listed here.
const char* const HELP_TEXT =
    "Usage: mossgate [--dir DIR] [--check] [/NOFLOOD]\n"
    "Runs the MOSSGATE IRC server in the current directory (or DIR), where it reads (and\n"
    "creates when missing) MOSSGATE.INI, MOTD.TXT and OPERS.INI.\n\n"
    "  /NOFLOOD          turn the 2048-byte flood limit off (any letter case)\n"
    "  --dir DIR         run in DIR instead of the current directory\n"
    "  --check           read the files as a start-up would, print what it would log and\n"
    "                    exit: 0 when the server would come online, 1 otherwise; no file is\n"
    "                    created and no port opened\n"
    "  --hash-password   read a password without echo and print its hash for OPERS.INI\n"
    "  --help            show this text and exit\n"
    "  --version         show the version and exit\n\n"
    "Esc on the console, Ctrl-C or SIGTERM stops the server; so does closing its terminal.\n"
    "SIGHUP re-reads MOTD.TXT, OPERS.INI and the TLS certificate and key; a change to\n"
    "MOSSGATE.INI needs a restart.\n";

// One pass from left to right, where the first argument that settles the outcome returns at once:
// "--bogus --help" is refused, "--help --bogus" shows the help. With no arguments the default
// kServe stands.
CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine out;
  // Held back until the loop ends, so that a later argument can still decide: "--check --help"
  // gives kHelp.
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out.action = CommandLine::Action::kHelp;
      return out;
    }
    if (arg == "--version") {
      out.action = CommandLine::Action::kVersion;
      return out;
    }
    if (arg == "--hash-password") {
      out.action = CommandLine::Action::kHashPassword;
      return out;
    }
    if (arg == "--check") {
      check = true;
      continue;
    }
    if (arg == "--dir" || arg.starts_with("--dir=")) {
      std::string_view value;
      if (arg == "--dir") {
        // Takes the next argument whatever it looks like: "--dir --check" names a directory
        // "--check" and asks for no check. As the last argument, --dir leaves the value empty.
        if (i + 1 < argc) value = argv[++i];
      } else {
        // Skips the six characters of "--dir=", so "--dir=/srv" gives "/srv".
        value = arg.substr(6);
      }
      if (value.empty()) {
        out.action = CommandLine::Action::kRefuse;
        out.error = "mossgate: --dir needs a directory; see mossgate --help";
        return out;
      }
      // A repeated --dir replaces the earlier one.
      out.directory = std::string(value);
      continue;
    }
    if (UpperCase(arg) == "/NOFLOOD") {
      // Repeats are kept, parted by one blank: "/noflood /NoFlood" becomes "/NOFLOOD /NOFLOOD".
      if (!out.kept.empty()) out.kept += ' ';
      out.kept += "/NOFLOOD";
      continue;
    }
    // An empty argument ends up here too.
    out.action = CommandLine::Action::kRefuse;
    out.error = "mossgate: unknown argument '";
    out.error.append(arg);
    out.error += "'; see mossgate --help";
    return out;
  }
  if (check) out.action = CommandLine::Action::kCheck;
  return out;
}

}  // namespace mossgate
