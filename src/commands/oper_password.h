// The check of an OPER password against the password field of an OperTable row, and the
// hashing that `--hash-password` (server/hash_password) makes a field worth storing with. A field
// that starts like a crypt(3) hash ("$y$", "$gy$", "$7$", "$2b$", "$6$" or "$5$") is checked with
// libcrypt and never as plain text; any other field is compared byte for byte. Both comparisons
// take the same time whatever bytes differ, so answers do not tell how much of a guess was right,
// and a whole OPER check (MatchOperRows) makes the same crypt(3) runs, of the same methods and
// costs, whatever name it is given, so its time does not tell a known name from an unknown one
// nor a hashed password from a plain one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "state/state.h"

namespace mossgate {

// What one OPER check found.
struct OperMatch {
  uint32_t rows = 0;  // bit r set: row r of the table matched
  int crypts = 0;     // crypt(3) runs made, the thrown-away ones included
  // The setting of each run, in order: a password field of the table (or OPER_DUMMY_SETTING),
  // valid as long as the table is. A table has at most OPER_MAX different fields, and no check
  // runs more than one of each.
  std::array<std::string_view, OPER_MAX> settings{};
};

// The setting a check hashes against when the table has no hash field of its own: yescrypt at
// the cost `--hash-password` and mkpasswd use ("j9T"), so a table of plain-text passwords costs
// what a hashed one does. Its salt is fixed: nothing is ever compared with what it gives.
inline constexpr std::string_view OPER_DUMMY_SETTING = "$y$j9T$MossgateDummySalt.OP$";

using OperRows = std::array<OperRow, OPER_MAX + 1>;  // OperTable: rows 1..OPER_MAX, row 0 unused

// The rows of `table` whose name equals `name` ignoring ASCII letter case and whose password
// field `given` matches (OperPasswordMatches). Every call on one table makes the same crypt(3)
// runs, whatever `name` and `given` are: for each method and cost that the table's hash fields
// use, as many runs as the most different fields of that cost one name has. So a check costs
// at least what the costliest field costs, for a known name, an unknown one and one with a
// plain-text password alike. What the name's own rows do not use is spent on dummy runs with
// the first field of each cost, or, in a table without a hash field, one run of a yescrypt
// setting of the cost `--hash-password` uses. Without libcrypt no call makes any. Once `stop`
// is set no further crypt(3) run starts and the result means nothing: shutdown waits for one
// run at most.
OperMatch MatchOperRows(const OperRows& table, std::string_view name, std::string_view given,
                        const std::atomic<bool>* stop = nullptr);

// True when `given` is the password of the row whose password field is `stored`. A hash
// field never matches in a build without libcrypt, nor when it is malformed, nor when
// `given` holds a NUL byte (crypt(3) would stop reading there).
bool OperPasswordMatches(std::string_view stored, std::string_view given);

// A fresh yescrypt setting (method, cost and random salt) for `--hash-password`; "" when
// libcrypt cannot make one, or in a build without it.
std::string NewPasswordSetting();

// crypt(3) of `password` with `setting`; "" when libcrypt refuses either (a NUL byte, a
// password longer than it accepts), or in a build without it.
std::string HashPassword(std::string_view password, std::string_view setting);

}  // namespace mossgate
