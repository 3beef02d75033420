// OperPasswordMatches and HashPasswordCommand. OPERS.INI keeps its format: a password field is
// either plain text, compared byte for byte, or a crypt(3) hash made by `mossgate
// --hash-password`, checked with crypt_r. Which of the two a field is depends on its first
// bytes only, so a hash field is never compared as text, and a copy of the password handed
// to libcrypt is wiped once the check is done. MatchOperRows pads every check to the same
// number of crypt(3) runs; it touches nothing but its arguments, so it may run on any thread.
#include "commands/oper_password.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "util/ascii.h"

#if defined(MOSSGATE_HAVE_CRYPT)
#include <crypt.h>
#endif

namespace mossgate {
namespace {

// The prefixes of the crypt(3) methods a field may use: yescrypt, gost-yescrypt, scrypt,
// bcrypt, SHA-512 and SHA-256 crypt.
constexpr std::string_view kHashPrefixes[] = {"$y$", "$gy$", "$7$", "$2b$", "$6$", "$5$"};

inline constexpr std::size_t PASSWORD_READ_MAX = 4096;  // bytes read before giving up on a line

#if defined(MOSSGATE_HAVE_CRYPT)
constexpr bool kHaveCrypt = true;
#else
constexpr bool kHaveCrypt = false;
#endif

bool LooksLikeHash(std::string_view stored) {
  for (std::string_view prefix : kHashPrefixes) {
    if (stored.starts_with(prefix)) return true;
  }
  return false;
}

// Runs over the whole stored text whatever the bytes, so the time depends on the two lengths
// alone and never on how many leading bytes of a guess were right.
bool ConstantTimeEquals(std::string_view stored, std::string_view given) {
  unsigned int diff = stored.size() == given.size() ? 0u : 1u;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const unsigned int g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
    diff |= g ^ static_cast<unsigned char>(stored[i]);
  }
  return diff == 0;
}

#if defined(MOSSGATE_HAVE_CRYPT)

// A crypt_data zeroed before use (crypt_r requires it) and wiped afterwards: its input field
// holds the password.
struct WipedCryptData {
  std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  WipedCryptData() = default;
  WipedCryptData(const WipedCryptData&) = delete;
  WipedCryptData& operator=(const WipedCryptData&) = delete;
  ~WipedCryptData() { explicit_bzero(data.get(), sizeof(crypt_data)); }
};

// crypt_r of `phrase` with `setting` (a stored hash or a fresh salt); "" when libcrypt refused
// either. Both are copied into the crypt_data with their terminating NUL, so neither may hold
// a NUL byte of its own.
std::string Crypt(std::string_view phrase, std::string_view setting) {
  WipedCryptData work;
  crypt_data& d = *work.data;
  if (phrase.find('\0') != std::string_view::npos || setting.find('\0') != std::string_view::npos ||
      phrase.size() >= sizeof(d.input) || setting.size() >= sizeof(d.setting)) {
    return "";
  }
  phrase.copy(d.input, phrase.size());
  setting.copy(d.setting, setting.size());
  if (crypt_r(d.input, d.setting, &d) == nullptr) return "";
  const std::string_view out(d.output, strnlen(d.output, sizeof(d.output)));
  // libcrypt reports a malformed setting with a failure token starting with "*".
  if (out.empty() || out[0] == '*') return "";
  return std::string(out);
}

#endif

bool HashMatches(std::string_view stored, std::string_view given) {
#if defined(MOSSGATE_HAVE_CRYPT)
  const std::string hashed = Crypt(given, stored);
  if (hashed.empty()) return false;
  return ConstantTimeEquals(stored, hashed);
#else
  (void)stored;
  (void)given;
  return false;
#endif
}

// The crypt(3) runs every check of `table` makes: the most different hash fields one name has
// (names compared ignoring case), at least one; none without libcrypt.
int CryptsPerCheck(const OperRows& table) {
#if defined(MOSSGATE_HAVE_CRYPT)
  int most = 1;
  for (int row = 1; row <= OPER_MAX; ++row) {
    const OperRow& first = table[static_cast<std::size_t>(row)];
    if (!LooksLikeHash(first.password)) continue;
    int fields = 0;
    for (int other = 1; other <= OPER_MAX; ++other) {
      const OperRow& r = table[static_cast<std::size_t>(other)];
      if (!LooksLikeHash(r.password) || !EqualsIgnoreCase(r.name, first.name)) continue;
      // Counted at its first row of this name only.
      bool seen = false;
      for (int before = 1; before < other && !seen; ++before) {
        const OperRow& b = table[static_cast<std::size_t>(before)];
        seen = EqualsIgnoreCase(b.name, r.name) && b.password == r.password;
      }
      if (!seen) ++fields;
    }
    if (fields > most) most = fields;
  }
  return most;
#else
  (void)table;
  return 0;
#endif
}

std::string_view DummySetting(const OperRows& table) {
  for (int row = 1; row <= OPER_MAX; ++row) {
    const OperRow& r = table[static_cast<std::size_t>(row)];
    if (LooksLikeHash(r.password)) return r.password;
  }
  return OPER_DUMMY_SETTING;
}

bool Stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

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

// The terminal's settings while echo is off, put back by the signal handler too, so a Ctrl-C
// at the prompt does not leave the shell without echo.
termios saved_terminal{};
volatile sig_atomic_t terminal_changed = 0;

void RestoreTerminalAndRaise(int signo) {
  if (terminal_changed != 0) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  signal(signo, SIG_DFL);
  raise(signo);
}

inline constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

bool ReadPasswordFromTerminal(std::string& password) {
  if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return false;
  struct sigaction restore {};
  restore.sa_handler = RestoreTerminalAndRaise;
  sigemptyset(&restore.sa_mask);
  struct sigaction old_actions[std::size(kPromptSignals)] = {};
  for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
    sigaction(kPromptSignals[i], &restore, &old_actions[i]);
  }
  termios quiet = saved_terminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;
  std::fputs("Password: ", stderr);
  std::fflush(stderr);
  bool ok = false;
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) {
    terminal_changed = 1;
    ok = ReadLine(password);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    terminal_changed = 0;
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

bool OperPasswordMatches(std::string_view stored, std::string_view given) {
  if (LooksLikeHash(stored)) return HashMatches(stored, given);
  return ConstantTimeEquals(stored, given);
}

OperMatch MatchOperRows(const OperRows& table, std::string_view name, std::string_view given,
                        const std::atomic<bool>* stop) {
  OperMatch out;
  const int crypts = CryptsPerCheck(table);
  for (int row = 1; row <= OPER_MAX; ++row) {
    const OperRow& r = table[static_cast<std::size_t>(row)];
    if (!EqualsIgnoreCase(r.name, name)) continue;
    bool matches = false;
    if (!LooksLikeHash(r.password)) {
      matches = ConstantTimeEquals(r.password, given);
    } else {
      // A field this name already had gives the same answer without another run, as
      // CryptsPerCheck counted it.
      int same = 0;
      for (int before = 1; before < row && same == 0; ++before) {
        const OperRow& b = table[static_cast<std::size_t>(before)];
        if (EqualsIgnoreCase(b.name, name) && b.password == r.password) same = before;
      }
      if (same != 0) {
        matches = (out.rows & (uint32_t{1} << same)) != 0;
      } else {
        if (Stopped(stop)) return out;
        matches = HashMatches(r.password, given);
        if (kHaveCrypt) ++out.crypts;
      }
    }
    if (matches) out.rows |= uint32_t{1} << row;
  }
  // The runs this name did not need, so that its check takes as long as any other's.
  const std::string_view dummy = DummySetting(table);
  while (out.crypts < crypts && !Stopped(stop)) {
    [[maybe_unused]] const bool ignored = HashMatches(dummy, given);
    ++out.crypts;
  }
  return out;
}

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
  char salt[CRYPT_GENSALT_OUTPUT_SIZE] = {};
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof(salt)) == nullptr) {
    Complain("libcrypt could not make a yescrypt salt");
    return 1;
  }
  const std::string hashed = Crypt(password, std::string_view(salt, strnlen(salt, sizeof(salt))));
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
