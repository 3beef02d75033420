// OperPasswordMatches as a table of stored fields and given passwords (plain text, crypt(3)
// hashes made here with libcrypt, malformed hash fields), MatchOperRows over whole tables (which
// rows match, and that every name costs the same crypt(3) runs), and HashPasswordCommand fed
// through a pipe on stdin.
#include "commands/oper_password.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/hash_password.h"

#if defined(MOSSGATE_HAVE_CRYPT)
#include <crypt.h>
#endif

namespace mossgate {
namespace {

#if defined(MOSSGATE_HAVE_CRYPT)
constexpr bool kHaveCrypt = true;

std::string Hash(const char* password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  const char* hashed = crypt_r(password, setting, data.get());
  return hashed == nullptr ? "" : hashed;
}

std::string FreshYescrypt(const char* password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE] = {};
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof(salt)) == nullptr) return "";
  return Hash(password, salt);
}
#else
constexpr bool kHaveCrypt = false;
std::string Hash(const char*, const char*) { return "$6$nocrypt$"; }
std::string FreshYescrypt(const char*) { return "$y$nocrypt$"; }
#endif

std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02x", byte);
      out += hex;
    }
  }
  return out;
}

TEST(OperPasswordTest, PlainFieldsCompareByteForByte) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view stored;
    std::string_view given;
    bool matches;
  };
  const Case cases[] = {
      {"secret", "secret", true},
      {"secret", "Secret", false},
      {"secret", "secre", false},
      {"secret", "secrets", false},
      {"secret", "", false},
      {"", "", true},  // an empty field (two commas in OPERS.INI) takes an empty password
      {"", "x", false},
      {"two words", "two words", true},
      {":pw", "pw", false},
      {"a\0b"sv, "a\0b"sv, true},
      {"a\0b"sv, "a"sv, false},
      {"a\0b"sv, "a\0c"sv, false},
      {"\xff\x80", "\xff\x80", true},
      {"\xff\x80", "\xff\x81", false},
      // Only the listed crypt(3) methods count as hashes: an MD5-crypt field is plain text.
      {"$1$abc$def", "$1$abc$def", true},
      {"$1$abc$def", "abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OperPasswordMatches(c.stored, c.given), c.matches)
        << "stored '" << Printable(c.stored) << "', given '" << Printable(c.given) << "'";
  }
}

TEST(OperPasswordTest, HashFieldsAreCheckedWithLibcrypt) {
  using namespace std::string_view_literals;
  const std::string sha512 = Hash("hunter2", "$6$saltsalt$");
  const std::string sha256 = Hash("hunter2", "$5$saltsalt$");
  const std::string yescrypt = FreshYescrypt("hunter2");
  if (kHaveCrypt) {
    ASSERT_TRUE(sha512.starts_with("$6$saltsalt$")) << sha512;
    ASSERT_TRUE(sha256.starts_with("$5$saltsalt$")) << sha256;
    ASSERT_TRUE(yescrypt.starts_with("$y$")) << yescrypt;
  }
  struct Case {
    std::string stored;
    std::string_view given;
    bool matches;  // in a build with libcrypt; without it no hash field matches
  };
  const Case cases[] = {
      {sha512, "hunter2", true},
      {sha512, "hunter3", false},
      {sha512, "Hunter2", false},
      {sha512, "", false},
      {sha512, sha512, false},  // the field itself is not the password
      {sha256, "hunter2", true},
      {yescrypt, "hunter2", true},
      {yescrypt, "hunter2 ", false},
      {yescrypt, yescrypt, false},
      // crypt(3) would stop at the NUL and see "hunter2".
      {yescrypt, "hunter2\0tail"sv, false},
      {sha512.substr(0, sha512.size() - 1), "hunter2", false},
      {sha512 + "x", "hunter2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OperPasswordMatches(c.stored, c.given), c.matches && kHaveCrypt)
        << "stored '" << Printable(c.stored) << "', given '" << Printable(c.given) << "'";
  }
}

TEST(OperPasswordTest, MalformedHashFieldsNeverMatch) {
  using namespace std::string_view_literals;
  const std::string_view fields[] = {
      "$y$", "$gy$",       "$7$",       "$2b$",     "$6$",
      "$5$", "$y$garbage", "$2b$xx$yy", "$6$\0x"sv, "$5$rounds=abc$salt$hash",
  };
  for (std::string_view stored : fields) {
    for (std::string_view given : {std::string_view{}, stored, "garbage"sv, "x"sv}) {
      EXPECT_FALSE(OperPasswordMatches(stored, given))
          << "stored '" << Printable(stored) << "', given '" << Printable(given) << "'";
    }
  }
}

OperRows Table(std::initializer_list<std::pair<int, OperRow>> rows) {
  OperRows table{};
  for (const auto& [row, fields] : rows) table[static_cast<std::size_t>(row)] = fields;
  return table;
}

uint32_t Bits(std::initializer_list<int> rows) {
  uint32_t bits = 0;
  for (int row : rows) bits |= uint32_t{1} << row;
  return bits;
}

struct MatchCase {
  const char* name;
  std::string_view given;
  uint32_t rows;  // in a build with libcrypt; without it hashed rows never match
};

void ExpectMatches(const OperRows& table, std::initializer_list<MatchCase> cases, int crypts,
                   uint32_t hashed_rows) {
  for (const MatchCase& c : cases) {
    const OperMatch match = MatchOperRows(table, c.name, c.given);
    const uint32_t expected = kHaveCrypt ? c.rows : c.rows & ~hashed_rows;
    EXPECT_EQ(match.rows, expected)
        << "name '" << c.name << "', given '" << Printable(c.given) << "'";
    // The same work for every name: a known, an unknown and a plain-text one.
    EXPECT_EQ(match.crypts, kHaveCrypt ? crypts : 0)
        << "name '" << c.name << "', given '" << Printable(c.given) << "'";
  }
}

TEST(OperPasswordTest, MatchOperRowsCostsOneCryptRunForEveryName) {
  const std::string alice = FreshYescrypt("pw1");
  // Rows 3 to 16 are unfilled: "" in name and password, as OPERS.INI leaves them.
  const OperRows table = Table({{1, {"alice", alice, "o"}}, {2, {"bob", "pw2", "a"}}});
  const uint32_t unfilled = Bits({3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  ExpectMatches(table,
                {
                    {"alice", "pw1", Bits({1})},
                    {"ALICE", "pw1", Bits({1})},
                    {"alice", "pw2", 0},
                    {"alice", alice, 0},
                    {"bob", "pw2", Bits({2})},
                    {"Bob", "pw1", 0},
                    {"nobody", "pw1", 0},
                    {"nobody", "", 0},
                    {"", "", unfilled},
                    {"", "pw2", 0},
                },
                1, Bits({1}));
  // A table of plain-text passwords costs what a hashed one does.
  ExpectMatches(Table({{1, {"bob", "pw2", "a"}}}),
                {{"bob", "pw2", Bits({1})}, {"bob", "x", 0}, {"nobody", "x", 0}}, 1, 0);
}

TEST(OperPasswordTest, MatchOperRowsPadsToTheMostHashesOneNameHas) {
  const std::string first = FreshYescrypt("one");
  const std::string second = FreshYescrypt("two");
  // alice has two different hash fields (row 3 repeats row 1's, which costs nothing more).
  const OperRows table = Table({{1, {"alice", first, "o"}},
                                {2, {"alice", second, "a"}},
                                {3, {"ALICE", first, "x"}},
                                {4, {"bob", "plain", "o"}}});
  ExpectMatches(table,
                {
                    {"alice", "one", Bits({1, 3})},
                    {"alice", "two", Bits({2})},
                    {"alice", "three", 0},
                    {"bob", "plain", Bits({4})},
                    {"nobody", "one", 0},
                },
                2, Bits({1, 2, 3}));
}

// A check used to pad with the table's first hash field only: with bob "$6$", alice "$y$" and
// carol plain, alice's check took 27 ms and every other name's 2 ms. Now every name, known or
// not, hashed or plain, runs each method and cost of the table once, the costliest included.
TEST(OperPasswordTest, EveryNameRunsEveryMethodAndCostOfTheTable) {
  if (!kHaveCrypt) GTEST_SKIP() << "built without libcrypt: no check makes a crypt(3) run";
  const std::string bob = Hash("pw2", "$6$saltsaltsalt$");
  const std::string alice = FreshYescrypt("pw1");
  const std::string dave = Hash("pw4", "$5$rounds=2000$saltsalt$");
  const std::string eve = Hash("pw5", "$2b$04$abcdefghijklmnopqrstuu");
  const std::string alice_again = FreshYescrypt("pw6");  // the same cost as alice's: one class
  ASSERT_TRUE(bob.starts_with("$6$") && alice.starts_with("$y$") && dave.starts_with("$5$") &&
              eve.starts_with("$2b$"));
  const OperRows table = Table({{1, {"bob", bob, "o"}},
                                {2, {"alice", alice, "o"}},
                                {3, {"carol", "pw3", "o"}},
                                {4, {"dave", dave, "o"}},
                                {5, {"eve", eve, "o"}},
                                {6, {"frank", alice_again, "o"}}});
  struct Case {
    const char* name;
    std::vector<std::string> settings;  // sorted
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The first field of each cost stands for it, unless the name has its own of that cost.
  const Case cases[] = {
      {"bob", sorted({bob, alice, dave, eve})},    {"alice", sorted({bob, alice, dave, eve})},
      {"carol", sorted({bob, alice, dave, eve})},  {"dave", sorted({bob, alice, dave, eve})},
      {"eve", sorted({bob, alice, dave, eve})},    {"frank", sorted({bob, alice_again, dave, eve})},
      {"nobody", sorted({bob, alice, dave, eve})},
  };
  for (const Case& c : cases) {
    const OperMatch match = MatchOperRows(table, c.name, "wrong");
    EXPECT_EQ(match.rows, 0u) << c.name;
    std::vector<std::string> settings(match.settings.begin(),
                                      match.settings.begin() + match.crypts);
    EXPECT_EQ(sorted(settings), c.settings) << c.name;
  }
  EXPECT_EQ(MatchOperRows(table, "eve", "pw5").rows, Bits({5}));
  EXPECT_EQ(MatchOperRows(table, "carol", "pw3").rows, Bits({3}));
}

TEST(OperPasswordTest, MatchOperRowsStopsBeforeTheNextCryptRun) {
  const OperRows table = Table({{1, {"alice", FreshYescrypt("pw"), "o"}}});
  const std::atomic<bool> stop{true};
  for (const char* name : {"alice", "nobody"}) {
    const OperMatch match = MatchOperRows(table, name, "pw", &stop);
    EXPECT_EQ(match.crypts, 0) << name;
    EXPECT_EQ(match.rows, 0u) << name;
  }
}

TEST(OperPasswordTest, DummySettingIsOneLibcryptTakes) {
  if (!kHaveCrypt) GTEST_SKIP() << "built without libcrypt: no check makes a crypt(3) run";
  // A setting libcrypt refused would return at once, and an unknown name would answer faster.
  const std::string setting(OPER_DUMMY_SETTING);
  EXPECT_TRUE(Hash("pw", setting.c_str()).starts_with(setting)) << setting;
}

// Runs HashPasswordCommand with `input` on stdin (a pipe, so no terminal is involved) and
// gives back its exit status and what it printed on stdout; stderr is captured and dropped.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[512];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, got);
  return text;
}

CommandResult RunHashCommand(const std::string& input) {
  CommandResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  // The input is far below a pipe's capacity, so the write cannot block.
  const ssize_t written = write(fds[1], input.data(), input.size());
  close(fds[1]);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (written != static_cast<ssize_t>(input.size()) || out == nullptr || err == nullptr) {
    close(fds[0]);
    return result;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_in = dup(STDIN_FILENO);
  const int saved_out = dup(STDOUT_FILENO);
  const int saved_err = dup(STDERR_FILENO);
  dup2(fds[0], STDIN_FILENO);
  dup2(fileno(out), STDOUT_FILENO);
  dup2(fileno(err), STDERR_FILENO);
  result.status = HashPasswordCommand();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_in, STDIN_FILENO);
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_in);
  close(saved_out);
  close(saved_err);
  close(fds[0]);
  result.out = ReadAll(out);
  result.err = ReadAll(err);
  std::fclose(out);
  std::fclose(err);
  return result;
}

TEST(OperPasswordTest, HashCommandPrintsAYescryptHashOfTheLine) {
  if (!kHaveCrypt) {
    const CommandResult r = RunHashCommand("hunter2\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    GTEST_SKIP() << "built without libcrypt: the command refuses";
  }
  for (const char* input : {"hunter2\n", "hunter2\r\n", "hunter2", "hunter2\nsecond line\n"}) {
    const CommandResult r = RunHashCommand(input);
    EXPECT_EQ(r.status, 0) << Printable(input) << ": " << r.err;
    ASSERT_TRUE(r.out.starts_with("$y$") && r.out.ends_with("\n")) << Printable(r.out);
    const std::string hash = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(hash.find('\n'), std::string::npos) << "one line only";
    EXPECT_TRUE(OperPasswordMatches(hash, "hunter2")) << Printable(input) << " gave " << hash;
    EXPECT_FALSE(OperPasswordMatches(hash, "hunter3"));
  }
  // A fresh salt each time.
  EXPECT_NE(RunHashCommand("hunter2\n").out, RunHashCommand("hunter2\n").out);
}

TEST(OperPasswordTest, HashCommandRefusesWhatOperCouldNeverSend) {
  // An empty line, no input at all, a NUL byte, and blanks at either end (OPER trims them).
  for (const std::string& input :
       {std::string("\n"), std::string(""), std::string("a\0b\n", 4), std::string(" pw\n"),
        std::string("pw \n"), std::string(5000, 'x') + "\n"}) {
    const CommandResult r = RunHashCommand(input);
    EXPECT_EQ(r.status, 1) << Printable(input.substr(0, 20));
    EXPECT_EQ(r.out, "") << Printable(input.substr(0, 20));
    EXPECT_TRUE(r.err.starts_with("mossgate: ")) << Printable(r.err);
  }
}

}  // namespace
}  // namespace mossgate
