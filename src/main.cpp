// The mossgate executable: the hosted conveniences (--help, --version) that print and exit
// without touching any file, then the server on the socket backend in the current directory.
#include <cstdio>
#include <string_view>

#include "driver/socket_backend.h"
#include "server/hash_password.h"
#include "server/server.h"
#include "server/startup.h"
#include "state/state.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "Usage: mossgate [/NOFLOOD]\n"
          "Runs the MOSSGATE IRC server in the current directory, where it reads (and creates\n"
          "when missing) MOSSGATE.INI, MOTD.TXT and OPERS.INI.\n\n"
          "  /NOFLOOD          turn the 2048-byte flood limit off (any letter case)\n"
          "  --hash-password   read a password without echo and print its hash for OPERS.INI\n"
          "  --help            show this text and exit\n"
          "  --version         show the version and exit\n\n"
          "Esc on the console, Ctrl-C, SIGTERM or SIGHUP stops the server.\n");
      return 0;
    }
    if (arg == "--hash-password") return mossgate::HashPasswordCommand();
    if (arg == "--version") {
      std::printf("MOSSGATE %.*s\n", static_cast<int>(mossgate::VERSION_TEXT.size()),
                  mossgate::VERSION_TEXT.data());
      return 0;
    }
  }
  mossgate::state.command_line = mossgate::CommandLineText(argc, argv);
  mossgate::SocketBackend backend;
  return mossgate::RunServer(backend);
}
