// OperPasswordMatches, MatchOperRows and the hashing behind `--hash-password`. OPERS.INI keeps its
// format: a password field is either plain text, compared byte for byte, or a crypt(3) hash made by
// `mossgate
// --hash-password`, checked with crypt_r. Which of the two a field is depends on its first
// bytes only, so a hash field is never compared as text, and a copy of the password handed
// to libcrypt is wiped once the check is done. MatchOperRows pads every check to the same
// number of crypt(3) runs; it touches nothing but its arguments, so it may run on any thread.
#include "commands/oper_password.h"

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

std::string NewPasswordSetting() {
#if defined(MOSSGATE_HAVE_CRYPT)
  char salt[CRYPT_GENSALT_OUTPUT_SIZE] = {};
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof(salt)) == nullptr) return "";
  return std::string(salt, strnlen(salt, sizeof(salt)));
#else
  return "";
#endif
}

std::string HashPassword(std::string_view password, std::string_view setting) {
#if defined(MOSSGATE_HAVE_CRYPT)
  return Crypt(password, setting);
#else
  (void)password;
  (void)setting;
  return "";
#endif
}

}  // namespace mossgate
