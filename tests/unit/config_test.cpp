// MOSSGATE.INI and OPERS.INI as the server reads them: which keys are recognised, how each
// reads its value, the log line of each key, what is ignored (and said to be), and how operator
// entries are cut; then the create-if-missing access to the files themselves.
#include "server/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "server/startup.h"
#include "state/state.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace mossgate {
namespace {

using namespace std::string_literals;

// The blank at the end belongs to the stamp: Messages() cuts strlen(STAMP) bytes, so what is left
// begins with the first character of the message itself.
inline constexpr const char* STAMP = "[01-02-2003 04:05:06] ";  // the fixed clock's stamp

// Must stay in step with STAMP. The stamp puts the month first, so month 1 and day 2 of 2003 come
// out as "01-02-2003"; a change to one of these fields without the same change to STAMP fails
// every check of a log line.
LocalTime FixedClock() {
  LocalTime t;
  t.year = 2003;
  t.month = 1;
  t.day = 2;
  t.hour = 4;
  t.minute = 5;
  t.second = 6;
  return t;
}

// Resets the state to what the start-up has set before MOSSGATE.INI is read, and captures the
// console: Messages() gives the log lines without their stamp (which is checked).
class ConfigTest : public ::testing::Test {
 protected:
  // The order matters: the state is emptied first, then the constants and the defaults are laid
  // over it. A key missing from the file leaves its default alone, so the defaults must stand
  // before a file is read. The fixed clock makes the stamp of a log line predictable.
  void SetUp() override {
    ResetState();
    SetConstants();
    SetConfigurationDefaults();
    SetClockSource(FixedClock);
  }

  // The state and the clock source are global and outlive the fixture object, so both are put back
  // here; otherwise the next test would start with this one's settings or with the year 2003.
  void TearDown() override {
    SetClockSource(nullptr);
    ResetState();
  }

  // Looks for the stamp at position 0 only, as rfind with 0 can match nowhere else. A line without
  // the stamp fails the test but is still returned, and the size check keeps substr from throwing
  // on a line shorter than the stamp.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const std::string& line : console_.Lines()) {
      EXPECT_EQ(line.rfind(STAMP, 0), 0u) << "unstamped console line: " << line;
      out.push_back(line.size() >= std::strlen(STAMP) ? line.substr(std::strlen(STAMP)) : line);
    }
    return out;
  }

  testing::ConsoleCapture console_;
};

// The configuration after reading a file; every field not named keeps its default.
struct Settings {
  // The defaults are written out here and not taken from the server's code, so a changed default
  // fails the cases that leave it alone. The cases set fields by designated initializers, which
  // C++ accepts only in declaration order; moving a field here means reordering the cases too.
  int32_t port = 6667;
  int32_t vector = 97;
  std::string domain = "set-domain-in.MOSSGATE.INI";
  std::string network = "MOSSGATE-based-server";
  int32_t web_port = 0;
  int32_t ping_interval = 0;
  int32_t ping_timeout = 0;
  std::string irc_address = "";
  std::string web_address = "";
  // Empty unless a case fills it, so a case that names no log lines also asserts that reading its
  // file logs nothing, as with an unknown key or a valid port.
  std::vector<std::string> log = {};
};

// The text is a std::string and not a char pointer so that a case can hold a NUL: the literals
// ending in "s" keep the bytes after it, where a plain literal would end at the NUL.
struct ConfigCase {
  const char* name;
  std::string ini;
  Settings expect;
};

TEST_F(ConfigTest, ReadConfiguration) {
  // Numbers and texts are cut differently. A number is one item: "port,70 00" gives 70, and "00"
  // is then taken for a key and ignored. A text runs to the end of its line, blanks, commas and
  // quotes included. Either may stand on the line after its key. An unknown key does not take its
  // value along: in "foo,port\r\n7001" the word after foo is read as the next key, so the port
  // becomes 7001. An empty number is refused with a log line, but a key that ends the file is
  // dropped silently.
  const std::vector<ConfigCase> cases = {
      {"empty file: defaults, no log line", "", {}},
      {"only blank lines and commas", "\r\n\r\n,,\r\n  \r\n", {}},

      // Keys.
      {"lower-case key", "port,7000\r\n", {.port = 7000}},
      {"capital key", "PORT,7000\r\n", {.port = 7000}},
      {"mixed-case key", "PiNgInTeRvAl,30\r\n", {.ping_interval = 30}},
      {"quoted key", "\"port\",7000\r\n", {.port = 7000}},
      {"blanks around the key", "  port  ,7000\r\n", {.port = 7000}},
      {"key = value is one unknown key", "port = 7000\r\n", {}},
      {"key and value on two lines", "port\r\n7000\r\n", {.port = 7000}},
      {"unknown key, then port on the same line", "foo, port, 7000\r\n", {.port = 7000}},
      {"the unknown key's value is read as a key", "foo,port\r\n7001\r\n", {.port = 7001}},
      {"empty keys are skipped", ",,\r\n\r\nport,7002", {.port = 7002}},
      {"a key with NUL is unknown", "p\0rt,7000\r\n"s, {}},
      {"a key with a byte >= 0x80 is unknown", "port\xc9,7000\r\n", {}},
      {"the last value wins", "port,7000\r\nport,7001\r\n", {.port = 7001}},

      // Number values.
      {"port 0", "port,0", {.port = 0}},
      {"port 32768", "port,32768", {.port = 32768}},
      {"port 65535", "port,65535", {.port = 65535}},
      {"port 65536 is ignored",
       "port,65536",
       {.log = {"Ignoring port: '65536' is not a number from 0 to 65535"}}},
      {"port 99999 is ignored, the earlier value kept",
       "port,7000\r\nport,99999\r\n",
       {.port = 7000, .log = {"Ignoring port: '99999' is not a number from 0 to 65535"}}},
      {"port -1 is ignored",
       "port,-1",
       {.log = {"Ignoring port: '-1' is not a number from 0 to 65535"}}},
      {"port without digits is ignored",
       "port,abc\r\n",
       {.log = {"Ignoring port: 'abc' is not a number from 0 to 65535"}}},
      {"port with an empty value is ignored",
       "port,\r\n",
       {.log = {"Ignoring port: '' is not a number from 0 to 65535"}}},
      {"port followed by a blank line is ignored",
       "port\r\n\r\n",
       {.log = {"Ignoring port: '' is not a number from 0 to 65535"}}},
      {"port 7000x reads 7000", "port,7000x\r\n", {.port = 7000}},
      {"port +7000 reads 7000", "port,+7000\r\n", {.port = 7000}},
      {"port with leading zeros", "port,0080\r\n", {.port = 80}},
      {"a number ends at a blank: the rest is a key", "port,70 00\r\n", {.port = 70}},
      {"port with a huge number is ignored",
       "port,99999999999999999999\r\n",
       {.log = {"Ignoring port: '99999999999999999999' is not a number from 0 to 65535"}}},
      {"tcpdrv 96", "tcpdrv,96\r\n", {.vector = 96, .log = {"Will use TCPDRV on vector 60h"}}},
      {"tcpdrv 0", "tcpdrv,0\r\n", {.vector = 0, .log = {"Will use TCPDRV on vector 0h"}}},
      {"tcpdrv 10", "tcpdrv,10\r\n", {.vector = 10, .log = {"Will use TCPDRV on vector Ah"}}},
      {"tcpdrv 255", "tcpdrv,255\r\n", {.vector = 255, .log = {"Will use TCPDRV on vector FFh"}}},
      {"tcpdrv 256 is ignored",
       "tcpdrv,256\r\n",
       {.log = {"Ignoring tcpdrv: '256' is not a number from 0 to 255"}}},
      {"tcpdrv twice logs twice",
       "tcpdrv,96\r\nTCPDRV,97\r\n",
       {.log = {"Will use TCPDRV on vector 60h", "Will use TCPDRV on vector 61h"}}},
      {"webport 80", "webport,80\r\n", {.web_port = 80, .log = {"HTTP port: 80"}}},
      {"webport 0", "webport,0\r\n", {.log = {"HTTP port: 0"}}},
      {"webport 65535", "webport,65535\r\n", {.web_port = 65535, .log = {"HTTP port: 65535"}}},
      {"webport -80 is ignored",
       "webport,-80\r\n",
       {.log = {"Ignoring webport: '-80' is not a number from 0 to 65535"}}},
      {"ping values up to 2147483647",
       "pinginterval,2147483647\r\npingtimeout,30\r\n",
       {.ping_interval = 2147483647, .ping_timeout = 30}},
      {"pinginterval 2147483648 is ignored",
       "pinginterval,2147483648\r\n",
       {.log = {"Ignoring pinginterval: '2147483648' is not a number from 0 to 2147483647"}}},
      {"pingtimeout -5 is ignored",
       "pingtimeout,-5\r\n",
       {.log = {"Ignoring pingtimeout: '-5' is not a number from 0 to 2147483647"}}},

      // Text values.
      {"domain after a comma keeps its leading blank",
       "domain, irc.example.org\r\n",
       {.domain = " irc.example.org", .log = {"Local domain:  irc.example.org"}}},
      {"domain on the next line takes the whole line",
       "domain\r\n  irc.example.org  \r\nport,7000\r\n",
       {.port = 7000,
        .domain = "  irc.example.org  ",
        .log = {"Local domain:   irc.example.org  "}}},
      {"network with commas and quotes, verbatim",
       "network,My \"Net\", with commas\r\n",
       {.network = "My \"Net\", with commas", .log = {"Network name: My \"Net\", with commas"}}},
      {"domain with an empty value",
       "domain,\r\nport,7000\r\n",
       {.port = 7000, .domain = "", .log = {"Local domain: "}}},
      {"domain with NUL and bytes >= 0x80 (the log shows the NUL)",
       "domain,h\xc3\xa9\0st\r\n"s,
       {.domain = "h\xc3\xa9\0st"s, .log = {"Local domain: h\xc3\xa9\\x00st"}}},
      {"the log lines come in file order",
       "network,N\r\ntcpdrv,96\r\ndomain,D\r\nwebport,80\r\n",
       {.vector = 96,
        .domain = "D",
        .network = "N",
        .web_port = 80,
        .log = {"Network name: N", "Will use TCPDRV on vector 60h", "Local domain: D",
                "HTTP port: 80"}}},

      // Addresses: the literal as written, blanks around it dropped; the start-up checks it.
      {"address and webaddress",
       "address, 127.0.0.1 \r\nWEBADDRESS\r\n::1\r\n",
       {.irc_address = "127.0.0.1",
        .web_address = "::1",
        .log = {"Listen address: 127.0.0.1", "HTTP address: ::1"}}},
      {"an address that is no literal is kept for the start-up to refuse",
       "webaddress,localhost\r\n",
       {.web_address = "localhost", .log = {"HTTP address: localhost"}}},
      {"an empty address is every interface",
       "address,\r\nport,7000\r\n",
       {.port = 7000, .log = {"Listen address: "}}},

      // A key at the very end of the file, with no value after it.
      {"port at the end", "port", {}},
      {"port and a comma at the end", "port,", {}},
      {"port and a line end at the end", "PORT\r\n", {}},
      {"tcpdrv at the end after a value", "port,7000\r\ntcpdrv", {.port = 7000}},
      {"domain at the end", "domain\r\n", {}},
      {"network at the end", "network,", {}},
  };
  for (const ConfigCase& c : cases) {
    // SetUp runs once for the whole test and not once per case, so its steps are repeated here.
    // Without them a port of 7000 from one case would still be there in the next one that expects
    // 6667.
    ResetState();
    SetConstants();
    SetConfigurationDefaults();
    // Emptied after the resets and just before the read, so that only the lines of this one file
    // are compared below.
    console_.text().clear();
    ReadConfiguration(c.ini);
    const Settings& e = c.expect;
    EXPECT_EQ(state.server_port, e.port) << c.name;
    EXPECT_EQ(state.driver_vector, e.vector) << c.name;
    EXPECT_EQ(state.server_domain, e.domain) << c.name;
    EXPECT_EQ(state.network_name, e.network) << c.name;
    EXPECT_EQ(state.web_port, e.web_port) << c.name;
    EXPECT_EQ(state.ping_interval, e.ping_interval) << c.name;
    EXPECT_EQ(state.ping_timeout, e.ping_timeout) << c.name;
    EXPECT_EQ(state.irc_address, e.irc_address) << c.name;
    EXPECT_EQ(state.web_address, e.web_address) << c.name;
    // The whole list is compared, so a line too many, a missing one and two in the wrong order all
    // fail.
    EXPECT_EQ(Messages(), e.log) << c.name;
  }
}

// The same ten lines are joined with each of the three line ends, once with the last line ended
// and once without, which makes six runs that must agree. Between them the lines hold values
// beside their key, values on the next line and an empty line, the places where a wrongly split
// line end would shift keys and values.
TEST_F(ConfigTest, DosUnixAndMacFilesGiveTheSameSettings) {
  // A Unix MOSSGATE.INI lost webport, and domain swallowed the rest of the file.
  const std::vector<std::string> lines = {
      "port, 7000", "webport, 8080", "domain,irc.example.org", "network", "Example Net",
      "",           "tcpdrv, 96",    "pinginterval",           "120",     "pingtimeout, 60"};
  // Four lines for six settings: port and the two ping keys log nothing when their value is good.
  // The order is that of the file, and vector 96 is shown in hexadecimal as 60h.
  const std::vector<std::string> log = {"HTTP port: 8080", "Local domain: irc.example.org",
                                        "Network name: Example Net",
                                        "Will use TCPDRV on vector 60h"};
  // Each end is made a std::string so that its size can be used below: 2 for CR LF, 1 for the
  // others.
  for (const std::string end : {"\r\n", "\n", "\r"}) {
    std::string ini;
    for (const std::string& line : lines) ini += line + end;
    for (const bool last_line_ended : {true, false}) {
      ResetState();
      SetConstants();
      SetConfigurationDefaults();
      console_.text().clear();
      // Takes off exactly one line end, both bytes of it for CR LF. The file then stops right
      // after "pingtimeout, 60", and the value must still be read as 60.
      ReadConfiguration(last_line_ended ? ini : ini.substr(0, ini.size() - end.size()));
      const std::string name = (end == "\n"   ? "LF"
                                : end == "\r" ? "CR"
                                              : "CR LF") +
                               std::string(last_line_ended ? "" : ", last line unended");
      EXPECT_EQ(state.server_port, 7000) << name;
      EXPECT_EQ(state.web_port, 8080) << name;
      EXPECT_EQ(state.server_domain, "irc.example.org") << name;
      EXPECT_EQ(state.network_name, "Example Net") << name;
      EXPECT_EQ(state.driver_vector, 96) << name;
      EXPECT_EQ(state.ping_interval, 120) << name;
      EXPECT_EQ(state.ping_timeout, 60) << name;
      EXPECT_EQ(Messages(), log) << name;
    }
  }
}

struct OperCase {
  const char* name;
  std::string file;
  std::vector<OperRow> rows;
};

TEST_F(ConfigTest, ReadOperators) {
  std::string twenty;
  std::vector<OperRow> first_sixteen;
  for (int i = 1; i <= 20; ++i) {
    const std::string n = std::to_string(i);
    twenty += "oper" + n + ",pass" + n + ",o\r\n";
    // Only the entries that fit the table are expected; the rest of the twenty must be left out
    // without disturbing those before them.
    if (i <= OPER_MAX) first_sixteen.push_back({"oper" + n, "pass" + n, "o"});
  }
  // The file is one run of items taken three at a time, and line ends separate items just as
  // commas do: "a,b,c,d,e,f" is two entries. Empty items are skipped only where a name is due, so
  // ",bob,pw2,a" starts at bob, while "admin,,o" has an empty password. Blanks around an item go,
  // those inside quotes stay. Items that the end of the file cuts off are empty: "admin,pw" is an
  // entry without umodes.
  const std::vector<OperCase> cases = {
      {"empty file", "", {}},
      {"one entry", "admin,secret,ao\r\n", {{"admin", "secret", "ao"}}},
      {"20 entries load the first 16", twenty, first_sixteen},
      {"blank lines between entries are skipped",
       "\r\n\r\nadmin,pw,o\r\n\r\n\r\n,bob,pw2,a\r\n\r\n",
       {{"admin", "pw", "o"}, {"bob", "pw2", "a"}}},
      {"an empty password", "admin,,o\r\n", {{"admin", "", "o"}}},
      {"a quoted password with a comma", "admin,\"p,w\",o\r\n", {{"admin", "p,w", "o"}}},
      {"a quoted password with blanks", "admin, \" p w \" ,o\r\n", {{"admin", " p w ", "o"}}},
      {"blanks around items are dropped", "  admin  ,  pw  ,  o  \r\n", {{"admin", "pw", "o"}}},
      {"the items of an entry may stand on lines of their own",
       "admin\r\npw\r\nao\r\nbob,x,o\r\n",
       {{"admin", "pw", "ao"}, {"bob", "x", "o"}}},
      {"an entry cut off by the end of the file", "admin,pw", {{"admin", "pw", ""}}},
      {"a name alone at the end", "admin", {{"admin", "", ""}}},
      {"names compared later keep their case", "Admin,PW,O\r\n", {{"Admin", "PW", "O"}}},
      {"bytes >= 0x80 and NUL are kept",
       "\xc3\xa9t\xc3\xa9,p\0w,o\r\n"s,
       {{"\xc3\xa9t\xc3\xa9", "p\0w"s, "o"}}},
      {"Unix lines", "admin,pw,o\n\nbob\nx\na\n", {{"admin", "pw", "o"}, {"bob", "x", "a"}}},
      {"old Mac lines", "admin,pw,o\r\rbob\rx\ra\r", {{"admin", "pw", "o"}, {"bob", "x", "a"}}},
      {"a quoted password keeps its LF", "admin,\"p\nw\",o\n", {{"admin", "p\nw", "o"}}},
      {"more than three items on a line start the next entry",
       "a,b,c,d,e,f\r\n",
       {{"a", "b", "c"}, {"d", "e", "f"}}},
  };
  for (const OperCase& c : cases) {
    // Rows left over from an earlier read must not survive a shorter one.
    for (int row = 1; row <= OPER_MAX; ++row) state.oper_table[row] = {"old", "old", "old"};
    // Starts at the maximum so that a read which added to the old count, or left it alone for an
    // empty file, would be noticed.
    state.oper_count = OPER_MAX;
    ReadOperators(c.file);
    ASSERT_EQ(state.oper_count, static_cast<int16_t>(c.rows.size())) << c.name;
    for (int row = 1; row <= OPER_MAX; ++row) {
      // List index 0 is table row 1, hence the shift by one. Rows past the last entry must equal a
      // blank OperRow: after a file with two entries, row 3 and those that follow may no longer
      // hold "old".
      const OperRow want = row <= static_cast<int>(c.rows.size())
                               ? c.rows[static_cast<std::size_t>(row - 1)]
                               : OperRow{};
      EXPECT_EQ(state.oper_table[row].name, want.name) << c.name << ", row " << row;
      EXPECT_EQ(state.oper_table[row].password, want.password) << c.name << ", row " << row;
      EXPECT_EQ(state.oper_table[row].umodes, want.umodes) << c.name << ", row " << row;
    }
  }
  // The capture is not emptied between the cases, so this covers all of them, including the file
  // of twenty entries: the surplus ones are dropped without a word.
  EXPECT_TRUE(Messages().empty()) << "operators are read without log lines";
}

// Runs each test in a fresh directory of its own, made current for the test's length.
class ConfigFileTest : public ConfigTest {
 protected:
  // gtest calls only the most derived SetUp, so the base one has to be called by hand, or the
  // state would lack its defaults and the log lines their fixed stamp. If the directory could not
  // be made, the failed ASSERT keeps the test body from running.
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_TRUE(dir_.ok());
  }
  int Mode(const char* name) const { return dir_.Mode(name); }
  // Returns void because gtest's ASSERT macros need that. A failure in here leaves only this
  // helper: the test is marked as failed, but its body goes on after the call.
  void WriteFile(const char* name, const std::string& bytes, mode_t mode) {
    ASSERT_TRUE(dir_.Write(name, bytes, mode)) << name << ": " << std::strerror(errno);
  }

  testing::CurrentTempDir dir_;
  // The system takes the umask's bits away from the mode of a new file, so tests of created files
  // compute the mode they expect from this value and pass under any umask.
  const mode_t mask_ = testing::TempDir::Umask();
};

TEST_F(ConfigFileTest, ReadOrCreateFileCreatesAnEmptyFileWithTheModeGiven) {
  for (const unsigned mode : {0600u, 0644u}) {
    // The mode is written in decimal, which gives FILE384 for 0600 and FILE420 for 0644. The names
    // differ, so the second round creates a file too and does not find the first one's.
    const std::string name = "FILE" + std::to_string(mode);
    const FileRead file = ReadOrCreateFile(name.c_str(), mode, 100);
    ASSERT_TRUE(file.ok) << file.error;
    EXPECT_EQ(file.contents, "");
    EXPECT_FALSE(file.cut);
    EXPECT_EQ(file.error, "");
    EXPECT_EQ(Mode(name.c_str()), static_cast<int>(mode & ~mask_)) << "mode " << mode;
  }
}

TEST_F(ConfigFileTest, AMissingFileIsCreatedOnlyAtStartUp) {
  // --check must leave a directory as it found it, and a reload must not make a file the admin
  // removed come back empty.
  struct AccessCase {
    FileAccess access;
    bool ok;
    // Tells a file that was absent from one that is empty: with kMissingIsEmpty both succeed, and
    // only this flag differs.
    bool missing;
    bool created;
    std::string error;
  };
  const AccessCase cases[] = {
      {FileAccess::kCreateMissing, true, false, true, ""},
      {FileAccess::kMissingIsEmpty, true, true, false, ""},
      {FileAccess::kMustExist, false, false, false,
       "Cannot open MOTD.TXT: "s + std::strerror(ENOENT)},
  };
  for (const AccessCase& c : cases) {
    const FileRead file = ReadOrCreateFile("MOTD.TXT", 0644, 100, c.access);
    EXPECT_EQ(file.ok, c.ok) << static_cast<int>(c.access);
    EXPECT_EQ(file.missing, c.missing) << static_cast<int>(c.access);
    EXPECT_EQ(file.error, c.error) << static_cast<int>(c.access);
    EXPECT_EQ(dir_.Exists("MOTD.TXT"), c.created) << static_cast<int>(c.access);
    // Clears the way for the next case, which needs the file to be absent. Where the case created
    // nothing the call simply fails, so its result is not checked.
    unlink("MOTD.TXT");
  }
}

TEST_F(ConfigFileTest, ReadOrCreateFileLeavesAnExistingFileAsItIs) {
  // Larger than one read, with NUL and bytes >= 0x80 throughout.
  std::string bytes;
  // Runs through all 256 byte values again and again, so stopping at a NUL or converting a CR or
  // LF would change the result.
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i % 256);
  WriteFile("OPERS.INI", bytes, 0640);
  // The mode asked for, 0600, differs on purpose from the file's 0640, so a change of mode would
  // show. The limit lies above the 200000 bytes, so nothing is cut.
  const FileRead file = ReadOrCreateFile("OPERS.INI", 0600, 300000);
  ASSERT_TRUE(file.ok) << file.error;
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not 200000 raw bytes.
  EXPECT_TRUE(file.contents == bytes) << "read " << file.contents.size() << " of " << bytes.size();
  EXPECT_EQ(Mode("OPERS.INI"), 0640) << "the mode of an existing file is not changed";
  const FileRead again = ReadOrCreateFile("OPERS.INI", 0600, 300000);
  EXPECT_TRUE(again.contents == bytes) << "the file is not truncated";
}

TEST_F(ConfigFileTest, ReadOrCreateFileReadsNoMoreThanTheLimit) {
  struct CutCase {
    std::size_t size;
    bool cut;
  };
  // The sizes surround the limit of 100. A file of exactly 100 bytes is not cut, one of 101 is:
  // the flag means that there was more to read, not that the limit was reached.
  for (const CutCase c : {CutCase{0, false}, CutCase{99, false}, CutCase{100, false},
                          CutCase{101, true}, CutCase{1000000, true}}) {
    std::string bytes;
    for (std::size_t i = 0; i < c.size; ++i) bytes += static_cast<char>('a' + i % 26);
    WriteFile("MOTD.TXT", bytes, 0644);
    const FileRead file = ReadOrCreateFile("MOTD.TXT", 0644, 100);
    ASSERT_TRUE(file.ok) << c.size << ": " << file.error;
    EXPECT_EQ(file.cut, c.cut) << c.size;
    // For a file shorter than 100 bytes substr gives the whole of it, so the one comparison serves
    // all five sizes.
    EXPECT_TRUE(file.contents == bytes.substr(0, 100))
        << c.size << " kept " << file.contents.size();
  }
}

// The file's size from fstat only sizes the first read: a file that holds more than it says (a
// /proc file says 0) is read whole all the same, and no further than the limit.
TEST_F(ConfigFileTest, AFileLongerThanItsStatedSizeIsReadWholeUpToTheLimit) {
  const FileRead whole = ReadOrCreateFile("/proc/self/status", 0644, INI_FILE_MAX);
  ASSERT_TRUE(whole.ok) << whole.error;
  EXPECT_FALSE(whole.cut);
  EXPECT_EQ(whole.contents.rfind("Name:\t", 0), 0u) << whole.contents.substr(0, 40);
  // The LF in front ties the match to the start of a line; without it the PPid and TracerPid lines
  // would match as well.
  EXPECT_NE(whole.contents.find("\nPid:\t"), std::string::npos) << whole.contents;
  // Ends the test here if nothing was read, because back() on an empty string is undefined.
  ASSERT_FALSE(whole.contents.empty());
  EXPECT_EQ(whole.contents.back(), '\n');
  const FileRead cut = ReadOrCreateFile("/proc/self/status", 0644, 100);
  ASSERT_TRUE(cut.ok) << cut.error;
  EXPECT_TRUE(cut.cut);
  // The two reads are separate, so this counts on the first 100 bytes of the status being the same
  // both times.
  EXPECT_EQ(cut.contents, whole.contents.substr(0, 100));
}

TEST_F(ConfigFileTest, ReadOrCreateFileReadsOnlyRegularFiles) {
  // A link to /dev/zero was read without end (out of memory in seconds), and a FIFO hung the
  // start-up with no message.
  ASSERT_EQ(mkfifo("fifo", 0644), 0) << std::strerror(errno);
  ASSERT_EQ(mkdir("dir", 0755), 0) << std::strerror(errno);
  // The counterpart to the refused kinds: a link to a regular file is read, so it is the target's
  // kind that decides and not the link.
  WriteFile("plain", "port,7000\r\n", 0644);
  struct KindCase {
    const char* link_to;  // what MOSSGATE.INI is a symbolic link to
    const char* error;    // "" when it is read
  };
  // /dev/null is refused like /dev/zero although reading it would end at once: the rule goes by
  // the kind of file, not by how much it yields. The messages name MOSSGATE.INI, the path asked
  // for, and not the target of the link.
  for (const KindCase c : {
           KindCase{"/dev/zero",
                    "Cannot read MOSSGATE.INI: not a regular file (a character device)"},
           KindCase{"/dev/null",
                    "Cannot read MOSSGATE.INI: not a regular file (a character device)"},
           KindCase{"fifo", "Cannot read MOSSGATE.INI: not a regular file (a FIFO)"},
           KindCase{"dir", "Cannot read MOSSGATE.INI: not a regular file (a directory)"},
           KindCase{"plain", ""},
       }) {
    ASSERT_EQ(symlink(c.link_to, "MOSSGATE.INI"), 0) << std::strerror(errno);
    const FileRead file = ReadOrCreateFile("MOSSGATE.INI", 0644, INI_FILE_MAX);
    EXPECT_EQ(file.ok, *c.error == '\0') << c.link_to;
    EXPECT_EQ(file.error, c.error) << c.link_to;
    EXPECT_EQ(file.contents, *c.error == '\0' ? "port,7000\r\n" : "") << c.link_to;
    // Removes the link and leaves its target. It has to succeed, as symlink fails on a name that
    // already exists.
    ASSERT_EQ(unlink("MOSSGATE.INI"), 0);
  }
  // Not only through a link.
  const FileRead fifo = ReadOrCreateFile("fifo", 0644, INI_FILE_MAX);
  EXPECT_EQ(fifo.error, "Cannot read fifo: not a regular file (a FIFO)");
  const FileRead dir = ReadOrCreateFile("dir", 0644, INI_FILE_MAX);
  EXPECT_EQ(dir.error, "Cannot read dir: not a regular file (a directory)");
  // Here the directory is missing, so the file cannot be made either, and the message says
  // "create" where kMustExist says "open".
  const FileRead missing = ReadOrCreateFile("missing-dir/MOSSGATE.INI", 0644, INI_FILE_MAX);
  EXPECT_EQ(missing.error, "Cannot create missing-dir/MOSSGATE.INI: "s + std::strerror(ENOENT));
}

TEST_F(ConfigFileTest, LoadOperatorsCreatesAnOwnerOnlyFile) {
  ASSERT_TRUE(LoadOperators());
  // The cast makes both sides int, since mode_t is unsigned and Mode() returns int.
  EXPECT_EQ(Mode("OPERS.INI"), 0600 & ~static_cast<int>(mask_));
  EXPECT_EQ(state.oper_count, 0);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(ConfigFileTest, LoadOperatorsReadsAnExistingFile) {
  // Besides two entries this holds an empty line between them and an empty password for bob,
  // neither of which may shift the items that follow. The mode 0644 is wider than the one a new
  // file gets, and loading must leave it so.
  WriteFile("OPERS.INI", "admin,secret,ao\r\n\r\nbob,,o\r\n", 0644);
  ASSERT_TRUE(LoadOperators());
  ASSERT_EQ(state.oper_count, 2);
  EXPECT_EQ(state.oper_table[1].name, "admin");
  EXPECT_EQ(state.oper_table[1].password, "secret");
  EXPECT_EQ(state.oper_table[1].umodes, "ao");
  EXPECT_EQ(state.oper_table[2].name, "bob");
  EXPECT_EQ(state.oper_table[2].password, "");
  EXPECT_EQ(state.oper_table[2].umodes, "o");
  EXPECT_EQ(Mode("OPERS.INI"), 0644);
}

TEST_F(ConfigFileTest, LoadOperatorsLogsAFileItCannotRead) {
  // An OPERS.INI FIFO hung the server after its ports were open.
  ASSERT_EQ(mkfifo("OPERS.INI", 0600), 0) << std::strerror(errno);
  // The reason from the failed read reaches the log unchanged, and the caller learns of the
  // failure from the result.
  EXPECT_FALSE(LoadOperators());
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"Cannot read OPERS.INI: not a regular file (a FIFO)"});
  EXPECT_EQ(state.oper_count, 0);
}

TEST_F(ConfigFileTest, LoadOperatorsReadsTheFirst64KiBOfALongerFile) {
  std::string file = "admin,pw,o\r\n";
  // The first entry takes 12 bytes and the blanks 65536, so the cut at 65536 falls among the
  // blanks and the second entry, which starts at byte 65550, lies wholly behind it. The blanks
  // left before the cut must not count as an entry.
  file += std::string(INI_FILE_MAX, ' ');
  file += "\r\nlate,pw,o\r\n";
  WriteFile("OPERS.INI", file, 0600);
  // A file that is too long is still a success: the entries before the cut are used and the log
  // gets one line about the rest.
  ASSERT_TRUE(LoadOperators());
  EXPECT_EQ(Messages(),
            std::vector<std::string>{
                "OPERS.INI is longer than 65536 bytes; only the first 65536 are used."});
  ASSERT_EQ(state.oper_count, 1) << "the entry past the cut is not read";
  EXPECT_EQ(state.oper_table[1].name, "admin");
}

}  // namespace
}  // namespace mossgate
