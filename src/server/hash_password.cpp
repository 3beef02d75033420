// The terminal tool `mossgate --hash-password`: reads one password without echo (or one line
// of a piped stdin) and prints the yescrypt hash an OPERS.INI password field may hold. It runs
// instead of the server and touches no file; the hashing is the OPER check's own.
#include "server/hash_password.h"

#include <signal.h>
#include <string.h>  // explicit_bzero
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "commands/oper_password.h"
#include "platform/terminal.h"
#include "util/ascii.h"

namespace mossgate {
namespace {

inline constexpr std::size_t PASSWORD_READ_MAX = 4096;  // bytes read before giving up on a line

void Complain(const char* text) {
  std::fputs("mossgate: ", stderr);
  std::fputs(text, stderr);
  std::fputs("\n", stderr);
}

#if defined(MOSSGATE_HAVE_CRYPT)

// One line from stdin without its line end; false at end of input before any byte, on a read
// error, or for a line longer than PASSWORD_READ_MAX. The room is reserved at once, so no
// copy of the password is left behind in memory the string let go of.
bool ReadLine(std::string& line) {
  line.clear();
  line.reserve(PASSWORD_READ_MAX + 1);
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return any;
    any = true;
    if (c == '\n') break;
    if (line.size() >= PASSWORD_READ_MAX) return false;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// While echo is off the signal handler puts the terminal back too, so a Ctrl-C at the prompt
// does not leave the shell without echo.
void RestoreTerminalAndRaise(int signo) {
  TerminalGiveBack();
  signal(signo, SIG_DFL);
  raise(signo);
}

inline constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

bool ReadPasswordFromTerminal(std::string& password) {
  struct sigaction restore {};
  restore.sa_handler = RestoreTerminalAndRaise;
  sigemptyset(&restore.sa_mask);
  struct sigaction old_actions[std::size(kPromptSignals)] = {};
  for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
    sigaction(kPromptSignals[i], &restore, &old_actions[i]);
  }
  std::fputs("Password: ", stderr);
  std::fflush(stderr);
  bool ok = false;
  if (TerminalTakeOver(TerminalUse::kPasswordLine)) {
    ok = ReadLine(password);
    TerminalGiveBack();
  }
  // The Enter that ended the line was not echoed.
  std::fputs("\n", stderr);
  for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
    sigaction(kPromptSignals[i], &old_actions[i], nullptr);
  }
  return ok;
}

#endif

}  // namespace

int HashPasswordCommand() {
#if defined(MOSSGATE_HAVE_CRYPT)
  std::string password;
  const bool read_ok =
      isatty(STDIN_FILENO) ? ReadPasswordFromTerminal(password) : ReadLine(password);
  // The string is wiped on every way out below.
  struct Wipe {
    std::string& text;
    ~Wipe() { explicit_bzero(text.data(), text.size()); }
  } wipe{password};
  if (!read_ok) {
    Complain("no password read");
    return 1;
  }
  if (password.empty()) {
    Complain("empty password, nothing hashed");
    return 1;
  }
  if (password.find('\0') != std::string::npos) {
    Complain("the password holds a NUL byte, which crypt(3) cannot hash");
    return 1;
  }
  // OPER drops the blanks around the password it is given, so this one could never match.
  if (TrimBlanks(password).size() != password.size()) {
    Complain("the password starts or ends with a blank, which OPER never passes on");
    return 1;
  }
  const std::string setting = NewPasswordSetting();
  if (setting.empty()) {
    Complain("libcrypt could not make a yescrypt salt");
    return 1;
  }
  const std::string hashed = HashPassword(password, setting);
  if (hashed.empty()) {
    Complain("libcrypt could not hash the password (longer than it accepts?)");
    return 1;
  }
  std::fwrite(hashed.data(), 1, hashed.size(), stdout);
  std::fputs("\n", stdout);
  if (std::fflush(stdout) != 0) {
    Complain("could not write the hash");
    return 1;
  }
  return 0;
#else
  Complain("built without libcrypt: passwords cannot be hashed");
  return 1;
#endif
}

}  // namespace mossgate
