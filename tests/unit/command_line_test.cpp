// The arguments the program takes and the ones it refuses: /NOFLOOD in any case and anywhere,
// --check, --dir in both spellings, the print-and-exit options, and a one-line refusal naming
// the argument for anything else (the daemon options admins type from habit among them).
#include "server/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mossgate {
namespace {

using Action = CommandLine::Action;

CommandLine Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "mossgate");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineTest, KnownArgumentsAndRefusals) {
  struct Case {
    std::vector<const char*> args;
    Action action;
    std::string directory;
    std::string kept;
    std::string error;
  };
  const Case cases[] = {
      {{}, Action::kServe, "", "", ""},
      {{"/noflood"}, Action::kServe, "", "/NOFLOOD", ""},
      {{"/NoFlood", "--dir", "/srv/irc"}, Action::kServe, "/srv/irc", "/NOFLOOD", ""},
      {{"--dir=run", "--check"}, Action::kCheck, "run", "", ""},
      {{"--check", "/NOFLOOD"}, Action::kCheck, "", "/NOFLOOD", ""},
      {{"--help", "-x"}, Action::kHelp, "", "", ""},
      {{"-h"}, Action::kHelp, "", "", ""},
      {{"--version"}, Action::kVersion, "", "", ""},
      {{"--hash-password"}, Action::kHashPassword, "", "", ""},
      {{"-f"}, Action::kRefuse, "", "", "mossgate: unknown argument '-f'; see mossgate --help"},
      {{"/NOFLOOD", "--config", "/etc/x.ini"},
       Action::kRefuse,
       "",
       "/NOFLOOD",
       "mossgate: unknown argument '--config'; see mossgate --help"},
      {{"x/NOFLOOD"},
       Action::kRefuse,
       "",
       "",
       "mossgate: unknown argument 'x/NOFLOOD'; see mossgate --help"},
      {{"--dir"},
       Action::kRefuse,
       "",
       "",
       "mossgate: --dir needs a directory; see mossgate --help"},
      {{"--dir="},
       Action::kRefuse,
       "",
       "",
       "mossgate: --dir needs a directory; see mossgate --help"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const char* a : c.args) shown += std::string(" ") + a;
    const CommandLine got = Parse(c.args);
    EXPECT_EQ(got.action, c.action) << shown;
    EXPECT_EQ(got.directory, c.directory) << shown;
    EXPECT_EQ(got.kept, c.kept) << shown;
    EXPECT_EQ(got.error, c.error) << shown;
  }
}

}  // namespace
}  // namespace mossgate
