// OperPasswordMatches as a table of stored fields and given passwords (plain text, crypt(3)
// hashes made here with libcrypt, malformed hash fields), and HashPasswordCommand fed through
// a pipe on stdin.
#include "irc/oper_password.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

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
