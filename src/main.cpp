// The mossgate executable: its arguments (an unknown one is refused before any file is
// touched), the conveniences that print and exit (--help, --version, --hash-password), --dir,
// then --check or the server on the socket backend.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/socket_backend.h"
#include "server/command_line.h"
#include "server/hash_password.h"
#include "server/server.h"
#include "server/startup.h"
#include "state/state.h"

namespace {

inline constexpr int EXIT_USAGE = 2;  // the command line was refused

}  // namespace

int main(int argc, char** argv) {
  using mossgate::CommandLine;
  const CommandLine command = mossgate::ParseCommandLine(argc, argv);
  switch (command.action) {
    case CommandLine::Action::kRefuse:
      std::fprintf(stderr, "%s\n", command.error.c_str());
      return EXIT_USAGE;
    case CommandLine::Action::kHelp:
      std::fputs(mossgate::HELP_TEXT, stdout);
      return 0;
    case CommandLine::Action::kVersion:
      std::printf("MOSSGATE %.*s\n", static_cast<int>(mossgate::VERSION_TEXT.size()),
                  mossgate::VERSION_TEXT.data());
      return 0;
    case CommandLine::Action::kHashPassword:
      return mossgate::HashPasswordCommand();
    case CommandLine::Action::kServe:
    case CommandLine::Action::kCheck:
      break;
  }
  if (!command.directory.empty() && chdir(command.directory.c_str()) != 0) {
    std::fprintf(stderr, "mossgate: cannot run in %s: %s\n", command.directory.c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (command.action == CommandLine::Action::kCheck) return mossgate::CheckFiles();
  mossgate::state.command_line = command.kept;
  mossgate::SocketBackend backend;
  return mossgate::RunServer(backend);
}
