// The start-up in a scratch directory under a fixed clock: the banner, the refusal of a year
// after 2037 (before any file is touched), the order of its log lines, the files it creates,
// the MOTD kept byte for byte and cut at 32,767 bytes, MOSSGATE.INI cut at 64 KiB, a file it
// cannot or must not read, and a web port that is the IRC port.
#include "server/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "state/state.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace mossgate {
namespace {

using namespace std::string_literals;

// TestClock reads this at each call, so a test moves the date by assigning it, without installing
// another clock. SetUp puts 2037 back before each test.
int g_year = 2037;  // the year the test clock shows

// Gives the last second of 2037, the latest year that DateCheck accepts. A constant time also lets
// the tests compare whole log lines, stamp included.
LocalTime TestClock() {
  LocalTime t;
  t.year = g_year;
  t.month = 12;
  t.day = 31;
  t.hour = 23;
  t.minute = 59;
  t.second = 59;
  return t;
}

// These lines carry no log stamp and come before the date check, so they head the expected output
// even when the date is refused. The empty last entry is a printed blank line.
const std::vector<std::string> kBanner = {
    "MOSSGATE v1.0 alpha [build 83008]",
    "Written by the MOSSGATE developers <mossgate-dev@example.org>",
    "https://example.org/mossgate/",
    "",
};

const std::vector<std::string> kDateMessage = {
    "FATAL ERROR!!!",
    "Your system's date is set to a year after 2037. This is a common error on",
    "old systems such as an 8088 without a RTC card that cannot remember the date.",
    "This software was written in a programming language that uses signed 32-bit long",
    "values. When calculating UNIX time in this IRCd, a date set too high will",
    "cause an overflow during calculation.",
    "",
    "Please correct your system's date and time values. If the current date really",
    "is after the year 2037, WTF ARE YOU DOING ON AN 8088?!?!?! :-o",
    "",
    "Get in your hovercar and float your ass over to the nearest computer store",
    "for a new system immediately. Thank you.",
};

// Takes the first list by value, so appending to it leaves the shared kBanner untouched.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs each test against an empty directory, a captured console and freshly reset global state.
// The tests use bare names such as MOTD.TXT both in system calls and through dir_, so the scratch
// directory must be the current one while a test runs.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked first, because a fatal failure in SetUp keeps the test body from running and so from
    // creating files in some other directory.
    ASSERT_TRUE(dir_.ok());
    ResetState();
    g_year = 2037;
    SetClockSource(TestClock);
  }

  // The clock source and the state are global to the process, so both are reset here as well, or a
  // later test could start with this one's date and settings.
  void TearDown() override {
    SetClockSource(nullptr);
    ResetState();
  }

  // The console as lines; every line is complete (ends with a line end).
  std::vector<std::string> ConsoleLines() {
    // The raw text is checked because the split lines alone need not show a missing final line
    // end. EXPECT is used since an ASSERT cannot stand in a function that returns a value.
    const std::string& text = console_.text();
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "an unfinished console line";
    return console_.Lines();
  }

  // A log line as the test clock stamps it.
  static std::string Log(const std::string& message) { return "[12-31-2037 23:59:59] " + message; }

  testing::CurrentTempDir dir_;
  testing::ConsoleCapture console_;
};

TEST_F(StartupTest, DateCheckRefusesEveryYearAfter2037) {
  struct YearCase {
    int year;
    bool passes;
  };
  // The boundary pair is 2037, which passes, and 2038, which does not; the far years show that the
  // refusal holds well beyond it.
  for (const YearCase c :
       {YearCase{1970, true}, YearCase{2000, true}, YearCase{2037, true}, YearCase{2038, false},
        YearCase{2039, false}, YearCase{2100, false}, YearCase{9999, false}}) {
    g_year = c.year;
    // The capture accumulates, so without this a case would also be compared with the output of
    // the cases before it.
    console_.text().clear();
    EXPECT_EQ(DateCheck(), c.passes) << c.year;
    EXPECT_EQ(ConsoleLines(), c.passes ? std::vector<std::string>{} : kDateMessage) << c.year;
  }
}

TEST_F(StartupTest, A2038DateEndsStartupBeforeAnyFileIsTouched) {
  g_year = 2038;
  EXPECT_EQ(Startup(), StartupOutcome::kDateRefused);
  EXPECT_EQ(ConsoleLines(), Join(kBanner, kDateMessage));
  EXPECT_EQ(dir_.List().size(), 0u) << "no file may be created when the date is refused";
}

TEST_F(StartupTest, AFirstStartCreatesTheFilesAndRunsOnTheDefaults) {
  state.server_port = 1;  // whatever the state held, the defaults replace it
  state.server_domain = "stale";
  ASSERT_EQ(Startup(), StartupOutcome::kReady);
  EXPECT_EQ(ConsoleLines(), Join(kBanner, {Log("Reading configuration from MOSSGATE.INI..."),
                                           Log("Loading MOTD.TXT...")}));
  // The process umask takes bits away from a new file's mode: 0644 stays 0644 under umask 022 but
  // becomes 0600 under 077. A literal 0644 would make the test depend on who runs it.
  const int plain_mode = 0644 & ~static_cast<int>(testing::TempDir::Umask());
  EXPECT_EQ(dir_.Mode("MOSSGATE.INI"), plain_mode);
  EXPECT_EQ(dir_.Mode("MOTD.TXT"), plain_mode);
  // Mode gives -1 for a file that does not exist.
  EXPECT_EQ(dir_.Mode("OPERS.INI"), -1) << "OPERS.INI belongs to the bring-up";

  EXPECT_EQ(state.server_version, "v1.0 alpha [build 83008]");
  EXPECT_EQ(state.nick_charset,
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_|^");
  EXPECT_EQ(state.channel_charset,
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_");
  EXPECT_EQ(state.server_port, 6667);
  // This is 61h. Running on the defaults logs neither the vector nor the domain; the next test,
  // which sets both, expects a line for each.
  EXPECT_EQ(state.driver_vector, 97);
  EXPECT_EQ(state.server_domain, "set-domain-in.MOSSGATE.INI");
  EXPECT_EQ(state.network_name, "MOSSGATE-based-server");
  EXPECT_EQ(state.web_port, 0);
  EXPECT_EQ(state.ping_interval, 0);
  EXPECT_EQ(state.ping_timeout, 0);
  EXPECT_EQ(state.motd_text, "");
}

TEST_F(StartupTest, ExistingFilesAreReadAndLeftUnchanged) {
  const std::string ini = "port,7000\r\ntcpdrv,96\r\ndomain,irc.example.org\r\n";
  // The s suffix keeps the length of the literal. Built from a plain C string, the text would end
  // at the NUL after 9 bytes and the binary part would go untested.
  const std::string motd = "Welcome\r\n\0binary \xff\xfe\r\nlast line without end"s;
  // 0640 and 0600 differ from the mode of a newly created file, so a start that replaced either
  // file with a new one would be noticed.
  ASSERT_TRUE(dir_.Write("MOSSGATE.INI", ini, 0640));
  ASSERT_TRUE(dir_.Write("MOTD.TXT", motd, 0600));
  ASSERT_EQ(Startup(), StartupOutcome::kReady);
  EXPECT_EQ(ConsoleLines(),
            Join(kBanner, {Log("Reading configuration from MOSSGATE.INI..."),
                           Log("Will use TCPDRV on vector 60h"),
                           Log("Local domain: irc.example.org"), Log("Loading MOTD.TXT...")}));
  EXPECT_EQ(state.server_port, 7000);
  EXPECT_TRUE(state.motd_text == motd) << "the MOTD is kept byte for byte";
  EXPECT_EQ(dir_.Mode("MOSSGATE.INI"), 0640);
  EXPECT_EQ(dir_.Mode("MOTD.TXT"), 0600);
}

TEST_F(StartupTest, TheMotdKeepsAtMost32767Bytes) {
  struct MotdCase {
    std::size_t size;
    bool cut;
  };
  // The limit is inclusive: 32767 bytes pass without a notice, and 32768 is the first size that is
  // cut.
  for (const MotdCase c : {MotdCase{32766, false}, MotdCase{32767, false}, MotdCase{32768, true},
                           MotdCase{100000, true}}) {
    std::string motd;
    // The repeating alphabet makes a shifted or wrongly cut text differ from the expected one. At
    // the limit, the last byte kept is index 32766, a 'g', and the first one dropped is an 'h'.
    for (std::size_t i = 0; i < c.size; ++i) motd += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(dir_.Write("MOTD.TXT", motd, 0644));
    console_.text().clear();
    ResetState();
    ASSERT_EQ(Startup(), StartupOutcome::kReady) << c.size;
    std::vector<std::string> expected = Join(
        kBanner, {Log("Reading configuration from MOSSGATE.INI..."), Log("Loading MOTD.TXT...")});
    if (c.cut) {
      expected.push_back(
          Log("MOTD.TXT is longer than 32767 bytes; only the first 32767 are used."));
    }
    EXPECT_EQ(ConsoleLines(), expected) << c.size;
    // For a shorter text substr returns the whole string, so one expectation serves both the cut
    // and the uncut cases.
    EXPECT_TRUE(state.motd_text == motd.substr(0, 32767))
        << c.size << " bytes kept " << state.motd_text.size();
  }
}

TEST_F(StartupTest, AMotdCutAtTheBoundKeepsNoHalfCharacter) {
  // Every client receives the MOTD: a cut inside a UTF-8 character would send them all an
  // invalid byte at its end.
  const std::string e = "\xc3\xa9";  // é, two bytes
  // The two bytes of é land at indexes 32766 and 32767, so a plain cut at 32767 bytes would keep
  // only the first. The whole character has to go, which leaves 32766 bytes.
  const std::string before(32766, 'a');
  ASSERT_TRUE(dir_.Write("MOTD.TXT", before + e + "tail\n", 0644));
  ASSERT_EQ(Startup(), StartupOutcome::kReady);
  EXPECT_TRUE(state.motd_text == before) << state.motd_text.size() << " bytes kept";
}

TEST_F(StartupTest, AFileThatCannotBeReadEndsStartupWithOneLine) {
  // A directory under the file's name fails for root too, whereas root could still read a file
  // whose permission bits forbid it.
  ASSERT_EQ(mkdir("MOSSGATE.INI", 0755), 0) << std::strerror(errno);
  EXPECT_EQ(Startup(), StartupOutcome::kFileError);
  EXPECT_EQ(ConsoleLines(),
            Join(kBanner, {Log("Reading configuration from MOSSGATE.INI..."),
                           Log("Cannot read MOSSGATE.INI: not a regular file (a directory)")}));
  EXPECT_EQ(dir_.Mode("MOTD.TXT"), -1) << "nothing after the failing file is touched";
}

TEST_F(StartupTest, AnUnreadableMotdEndsStartupWithOneLine) {
  // The configuration step succeeds here, so its log line comes before the failure.
  ASSERT_EQ(mkdir("MOTD.TXT", 0755), 0) << std::strerror(errno);
  EXPECT_EQ(Startup(), StartupOutcome::kFileError);
  EXPECT_EQ(
      ConsoleLines(),
      Join(kBanner, {Log("Reading configuration from MOSSGATE.INI..."), Log("Loading MOTD.TXT..."),
                     Log("Cannot read MOTD.TXT: not a regular file (a directory)")}));
}

TEST_F(StartupTest, AMotdLinkedToADeviceEndsStartupWithOneLine) {
  // MOTD.TXT linked to /dev/zero was read until the memory ran out.
  ASSERT_EQ(symlink("/dev/zero", "MOTD.TXT"), 0) << std::strerror(errno);
  // The message names the type of the link's target, not the link. The type has to be checked
  // before reading, since /dev/zero never reaches an end.
  EXPECT_EQ(Startup(), StartupOutcome::kFileError);
  EXPECT_EQ(
      ConsoleLines(),
      Join(kBanner, {Log("Reading configuration from MOSSGATE.INI..."), Log("Loading MOTD.TXT..."),
                     Log("Cannot read MOTD.TXT: not a regular file (a character device)")}));
}

TEST_F(StartupTest, AMossgateIniPast64KiBIsCutWithOneLine) {
  // The key after the cut is never seen; everything before it is.
  std::string ini = "port,7000\r\n" + std::string(65536, ' ') + "\r\ndomain,late\r\n";
  // The port line takes 11 bytes, so the cut falls among the spaces after 65525 of them. The
  // domain key would start at offset 65549, beyond the limit, and the default domain stays.
  ASSERT_TRUE(dir_.Write("MOSSGATE.INI", ini, 0644));
  ASSERT_EQ(Startup(), StartupOutcome::kReady);
  EXPECT_EQ(
      ConsoleLines(),
      Join(kBanner, {Log("Reading configuration from MOSSGATE.INI..."),
                     Log("MOSSGATE.INI is longer than 65536 bytes; only the first 65536 are used."),
                     Log("Loading MOTD.TXT...")}));
  EXPECT_EQ(state.server_port, 7000);
  EXPECT_EQ(state.server_domain, "set-domain-in.MOSSGATE.INI");
}

TEST_F(StartupTest, AWebPortThatIsTheIrcPortIsRefused) {
  // With webport equal to port every IRC client was handed the status page.
  struct PortCase {
    const char* ini;
    bool refused;
  };
  // The second case sets only webport and collides with the default port 6667, so the comparison
  // must use the final values and not just the keys present. Two zeros are equal too, yet are
  // accepted.
  for (const PortCase c :
       {PortCase{"port,7000\r\nwebport,7000\r\n", true}, PortCase{"webport,6667\r\n", true},
        PortCase{"port,0\r\nwebport,0\r\n", false},
        PortCase{"port,7000\r\nwebport,7001\r\n", false}}) {
    ResetState();
    console_.text().clear();
    ASSERT_TRUE(dir_.Write("MOSSGATE.INI", c.ini, 0644));
    // An accepted case leaves a MOTD.TXT behind, which would spoil the existence check of a later
    // refused case. ENOENT is fine: the first case, or one after a refusal, has nothing to remove.
    ASSERT_TRUE(unlink("MOTD.TXT") == 0 || errno == ENOENT) << std::strerror(errno);
    EXPECT_EQ(Startup(), c.refused ? StartupOutcome::kFileError : StartupOutcome::kReady) << c.ini;
    const std::vector<std::string> lines = ConsoleLines();
    // The state holds the configured port even after a refusal, so the expected message can be
    // built from it: 7000 in the first case, 6667 in the second.
    const std::string port = std::to_string(state.server_port);
    EXPECT_EQ(lines.back(), c.refused ? Log("Cannot use MOSSGATE.INI: port and webport are both " +
                                            port + "; the status page needs a port of its own.")
                                      : Log("Loading MOTD.TXT..."))
        << c.ini;
    // The refusal comes before the MOTD step, so the file exists exactly when the configuration
    // was accepted.
    EXPECT_EQ(dir_.Mode("MOTD.TXT") >= 0, !c.refused) << c.ini;
  }
}

TEST_F(StartupTest, AnAddressThatIsNoLiteralIsRefused) {
  struct AddressCase {
    const char* ini;
    const char* refusal;  // nullptr: accepted
  };
  // A host name and an address with a port attached are both refused, each under the key that held
  // it. IPv4, IPv6 and an empty address value are accepted.
  for (const AddressCase c : {
           AddressCase{"address,irc.example.org\r\n",
                       "address 'irc.example.org' is not an IPv4 or IPv6 address."},
           AddressCase{"webaddress,127.0.0.1:8080\r\n",
                       "webaddress '127.0.0.1:8080' is not an IPv4 or IPv6 address."},
           AddressCase{"address,192.168.1.20\r\nwebaddress,::1\r\n", nullptr},
           AddressCase{"address,\r\nwebaddress,0.0.0.0\r\n", nullptr},
       }) {
    ResetState();
    console_.text().clear();
    ASSERT_TRUE(dir_.Write("MOSSGATE.INI", c.ini, 0644));
    ASSERT_TRUE(unlink("MOTD.TXT") == 0 || errno == ENOENT) << std::strerror(errno);
    EXPECT_EQ(Startup(), c.refusal ? StartupOutcome::kFileError : StartupOutcome::kReady) << c.ini;
    // Only the last line is compared, which is enough to tell the refusal from the move on to the
    // MOTD.
    EXPECT_EQ(ConsoleLines().back(),
              Log(c.refusal ? std::string("Cannot use MOSSGATE.INI: ") + c.refusal
                            : std::string("Loading MOTD.TXT...")))
        << c.ini;
    EXPECT_EQ(dir_.Mode("MOTD.TXT") >= 0, c.refusal == nullptr) << c.ini;
  }
}

}  // namespace
}  // namespace mossgate
