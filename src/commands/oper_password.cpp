// OperPasswordMatches, MatchOperRows and the hashing behind `--hash-password`. OPERS.INI keeps its
// format: a password field is either plain text, compared byte for byte, or a crypt(3) hash made by
// `mossgate
// --hash-password`, checked with crypt_r. Which of the two a field is depends on its first
// bytes only, so a hash field is never compared as text, and a copy of the password handed
// to libcrypt is wiped once the check is done. MatchOperRows pads every check to the same
// crypt(3) runs, of the same methods and costs; it touches nothing but its arguments, so it
// may run on any thread.
#include "commands/oper_password.h"

#include <algorithm>
#include <array>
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

// The part of a hash field that fixes what a crypt(3) run with it costs: the method and its
// cost parameter, without the salt. "$y$j9T$", "$gy$j9T$" and "$2b$12$" name theirs in the
// second field; scrypt's "$7$" is followed by 11 characters of its parameters; SHA-crypt's
// "$6$" and "$5$" carry "rounds=N$" when they do not use the default.
std::string_view CostKey(std::string_view stored) {
  auto through_dollar = [stored](std::size_t from) {
    const std::size_t end = stored.find('$', from);
    return end == std::string_view::npos ? stored : stored.substr(0, end + 1);
  };
  if (stored.starts_with("$7$")) return stored.substr(0, std::min<std::size_t>(stored.size(), 14));
  if (stored.starts_with("$6$") || stored.starts_with("$5$")) {
    return stored.substr(3).starts_with("rounds=") ? through_dollar(3) : stored.substr(0, 3);
  }
  return through_dollar(stored.find('$', 1) + 1);
}

// True when row `row` is the first of `table` with its name (ignoring case) and password.
bool FirstOfItsField(const OperRows& table, int row) {
  const OperRow& r = table[static_cast<std::size_t>(row)];
  for (int before = 1; before < row; ++before) {
    const OperRow& b = table[static_cast<std::size_t>(before)];
    if (EqualsIgnoreCase(b.name, r.name) && b.password == r.password) return false;
  }
  return true;
}

// The hash fields of a table that cost the same (one CostKey), the field that stands for them
// in padding runs (the first), and the runs of that cost every check makes: the most different
// fields of the class that one name has.
struct CostClass {
  std::string_view key;
  std::string_view setting;
  int runs = 0;
};
struct CheckPlan {
  std::array<CostClass, OPER_MAX> classes{};
  int count = 0;

  int IndexOf(std::string_view key) const {
    for (int i = 0; i < count; ++i) {
      if (classes[static_cast<std::size_t>(i)].key == key) return i;
    }
    return -1;
  }
};

// What every check of `table` runs, whatever name it is given: every cost class of the table,
// each as often as one name needs it, so that an unknown name, a plain-text one and each
// hashed one make runs of the same methods at the same costs, the costliest included. A table
// without a hash field costs one yescrypt run of OPER_DUMMY_SETTING; without libcrypt nothing.
CheckPlan PlanChecks(const OperRows& table) {
  CheckPlan plan;
  if (!kHaveCrypt) return plan;
  for (int row = 1; row <= OPER_MAX; ++row) {
    const OperRow& r = table[static_cast<std::size_t>(row)];
    if (!LooksLikeHash(r.password) || !FirstOfItsField(table, row)) continue;
    const std::string_view key = CostKey(r.password);
    int index = plan.IndexOf(key);
    if (index < 0) {
      index = plan.count++;
      plan.classes[static_cast<std::size_t>(index)] = {key, r.password, 0};
    }
    int fields = 0;  // the different fields of this class that this row's name has
    for (int other = 1; other <= OPER_MAX; ++other) {
      const OperRow& o = table[static_cast<std::size_t>(other)];
      if (LooksLikeHash(o.password) && EqualsIgnoreCase(o.name, r.name) &&
          FirstOfItsField(table, other) && CostKey(o.password) == key) {
        ++fields;
      }
    }
    int& runs = plan.classes[static_cast<std::size_t>(index)].runs;
    if (fields > runs) runs = fields;
  }
  if (plan.count == 0)
    plan.classes[static_cast<std::size_t>(plan.count++)] = {CostKey(OPER_DUMMY_SETTING),
                                                            OPER_DUMMY_SETTING, 1};
  return plan;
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
  const CheckPlan plan = PlanChecks(table);
  std::array<int, OPER_MAX> made{};  // runs made of each class
  auto run = [&](std::string_view setting) {
    const bool matches = HashMatches(setting, given);
    if (kHaveCrypt) {
      out.settings[static_cast<std::size_t>(out.crypts)] = setting;
      ++out.crypts;
    }
    return matches;
  };
  for (int row = 1; row <= OPER_MAX; ++row) {
    const OperRow& r = table[static_cast<std::size_t>(row)];
    if (!EqualsIgnoreCase(r.name, name)) continue;
    bool matches = false;
    if (!LooksLikeHash(r.password)) {
      matches = ConstantTimeEquals(r.password, given);
    } else if (!FirstOfItsField(table, row)) {
      // A field this name already had gives the same answer without another run, as
      // PlanChecks counted it.
      for (int before = 1; before < row; ++before) {
        const OperRow& b = table[static_cast<std::size_t>(before)];
        if (EqualsIgnoreCase(b.name, name) && b.password == r.password) {
          matches = (out.rows & (uint32_t{1} << before)) != 0;
          break;
        }
      }
    } else {
      if (Stopped(stop)) return out;
      matches = run(r.password);
      const int index = plan.IndexOf(CostKey(r.password));
      if (index >= 0) ++made[static_cast<std::size_t>(index)];
    }
    if (matches) out.rows |= uint32_t{1} << row;
  }
  // The runs this name did not need, of each cost, so that its check costs what any other's
  // does.
  for (int i = 0; i < plan.count; ++i) {
    const CostClass& cost = plan.classes[static_cast<std::size_t>(i)];
    for (int& n = made[static_cast<std::size_t>(i)]; n < cost.runs; ++n) {
      if (Stopped(stop)) return out;
      [[maybe_unused]] const bool ignored = run(cost.setting);
    }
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
