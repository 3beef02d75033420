// The real binary on a pseudo-terminal of its own: the cleared screen and colours, the marker
// turning in the top-right cell, keys (arrow and function keys ignored, Esc ends the server),
// and the terminal mode put back whether the server ends by Esc or SIGTERM; a SIGHUP that
// reloads while a closed terminal ends the server with status 0; a terminal
// nobody reads that never stops the server; under faketime, the colour changes of the date
// message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <fstream>
#include <set>
#include <string>

#include "e2e/e2e_util.h"
#include "e2e/tcp_client.h"

namespace mossgate::e2e {
namespace {

inline constexpr std::chrono::milliseconds EXIT_TIMEOUT{10000};
inline constexpr std::string_view LIGHT_GREY = "\x1b[0;37;40m";        // colour 7 on black
inline constexpr std::string_view BRIGHT_WHITE = "\x1b[0;97;40m";      // colour 15 on black
inline constexpr std::string_view RESET = "\x1b[0m";                   // the terminal's own colours
inline constexpr std::string_view MARKER_OPEN = "\x1b\x37\x1b[1;80H";  // save, row 1 column 80
inline constexpr std::string_view MARKER_CLOSE = "\x1b\x38";           // restore

// The characters of the marker draws in `output`, in order.
std::string MarkerDraws(const std::string& output) {
  std::string drawn;
  for (std::size_t at = output.find(MARKER_OPEN); at != std::string::npos;
       at = output.find(MARKER_OPEN, at + 1)) {
    const std::size_t c = at + MARKER_OPEN.size();
    if (c + 1 + MARKER_CLOSE.size() > output.size()) break;  // a draw still arriving
    if (output.compare(c + 1, MARKER_CLOSE.size(), MARKER_CLOSE) != 0) continue;
    drawn += output[c];
  }
  return drawn;
}

std::size_t DistinctMarkers(const std::string& drawn) {
  return std::set<char>(drawn.begin(), drawn.end()).size();
}

// True when the terminal reads lines and echoes them, as a shell leaves it.
bool Cooked(int fd) {
  struct termios mode {};
  if (tcgetattr(fd, &mode) != 0) return false;
  return (mode.c_lflag & ICANON) != 0 && (mode.c_lflag & ECHO) != 0;
}

bool Raw(int fd) {
  struct termios mode {};
  if (tcgetattr(fd, &mode) != 0) return false;
  return (mode.c_lflag & ICANON) == 0 && (mode.c_lflag & ECHO) == 0;
}

// Starts the server on a terminal with a free port and waits until its loop turns the marker
// through all four characters.
void StartOnTerminal(TempDir& dir, ServerProcess& server) {
  ASSERT_FALSE(dir.path().empty());
  const int port = FreeTcpPort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(dir.Write("MOSSGATE.INI", "port," + std::to_string(port) + "\r\n"));
  ASSERT_TRUE(server.Start(MOSSGATE_BINARY, {.cwd = dir.path(), .terminal = true}))
      << server.error();
  ASSERT_TRUE(server.WaitForOutput("Loading MOTD.TXT...", START_TIMEOUT)) << server.ReadOutput();
  ASSERT_TRUE(WaitForCondition(
      [&] { return DistinctMarkers(MarkerDraws(server.ReadOutput())) == 4; }, START_TIMEOUT))
      << "the marker does not turn: drawn \"" << MarkerDraws(server.ReadOutput()) << "\"";
}

// The server's last words on the terminal put its colours back, after the last marker draw.
void ExpectResetAtTheEnd(const std::string& output) {
  const std::size_t reset = output.rfind(RESET);
  ASSERT_NE(reset, std::string::npos) << "the attributes are never reset";
  const std::size_t last_draw = output.rfind(MARKER_OPEN);
  EXPECT_TRUE(last_draw == std::string::npos || reset > last_draw) << "reset before the end";
}

TEST(TerminalE2eTest, ColoursMarkerAndKeys) {
  TempDir dir;
  ServerProcess server;
  StartOnTerminal(dir, server);
  if (HasFatalFailure()) return;

  const std::string start = server.ReadOutput();
  const std::size_t banner = start.find("MOSSGATE v1.0 alpha [build 83008]\r\n");
  ASSERT_NE(banner, std::string::npos) << start;
  const std::size_t clear = start.find("\x1b[2J");
  const std::size_t grey = start.find(LIGHT_GREY);
  EXPECT_TRUE(clear < banner) << "the screen is not cleared before the banner";
  EXPECT_TRUE(grey < clear) << "light grey on black is not set before the screen is cleared";
  EXPECT_EQ(start.find(BRIGHT_WHITE), std::string::npos) << "bright white outside the date message";

  const std::string drawn = MarkerDraws(start);
  for (std::size_t i = 1; i < drawn.size(); ++i) {
    EXPECT_NE(drawn[i], drawn[i - 1]) << "the marker was drawn twice without turning: " << drawn;
  }
  for (const char c : drawn) EXPECT_NE(std::string("-\\|/").find(c), std::string::npos) << c;

  EXPECT_TRUE(Raw(server.TerminalFd())) << "the terminal still buffers lines or echoes";

  // Arrow keys, a function key and a letter are taken and ignored: the loop goes on turning
  // the marker (two more draws mean at least one whole pass, with its keyboard look, after the
  // keys arrived).
  const std::size_t draws_before = MarkerDraws(server.ReadOutput()).size();
  ASSERT_TRUE(server.SendInput("\x1b[A\x1b[1;5D\x1bOPx"));
  EXPECT_TRUE(WaitForCondition(
      [&] {
        return MarkerDraws(server.ReadOutput()).size() >= draws_before + 2 || !server.Running();
      },
      START_TIMEOUT));
  EXPECT_TRUE(server.Running()) << "a key other than Esc ended the server";
  const std::string typed = server.ReadOutput();
  EXPECT_EQ(typed.find("[A"), std::string::npos) << "keys are echoed";

  ASSERT_TRUE(server.SendInput("\x1b"));
  EXPECT_EQ(server.WaitForExit(EXIT_TIMEOUT), 0) << "Esc does not end the server cleanly";
  ExpectResetAtTheEnd(server.ReadOutput());
  EXPECT_TRUE(Cooked(server.TerminalFd())) << "the terminal mode is not put back after Esc";
}

TEST(TerminalE2eTest, SigtermPutsTheTerminalBack) {
  TempDir dir;
  ServerProcess server;
  StartOnTerminal(dir, server);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Raw(server.TerminalFd()));
  ASSERT_TRUE(server.SendSignal(SIGTERM));
  EXPECT_EQ(server.WaitForExit(EXIT_TIMEOUT), 0);
  ExpectResetAtTheEnd(server.ReadOutput());
  EXPECT_TRUE(Cooked(server.TerminalFd())) << "the terminal mode is not put back after SIGTERM";
}

TEST(TerminalE2eTest, SighupReloadsAndAClosedTerminalStopsTheServerCleanly) {
  // SIGHUP stopped the server; now it reloads, and the closed terminal itself is what stops it.
  TempDir dir;
  ServerProcess server;
  StartOnTerminal(dir, server);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(server.SendSignal(SIGHUP));
  ASSERT_TRUE(server.WaitForOutput("] Reloaded OPERS.INI: 0 operators", EXIT_TIMEOUT))
      << server.ReadOutput();
  EXPECT_TRUE(server.Running()) << "SIGHUP on a live terminal stopped the server";
  EXPECT_TRUE(Raw(server.TerminalFd())) << "the reload gave the terminal back";
  ASSERT_TRUE(server.HangUp());
  EXPECT_EQ(server.WaitForExit(EXIT_TIMEOUT), 0) << server.ReadOutput();
}

// The flags of the server's stdout description, from /proc (Linux); -1 when unknown.
long StdoutFlags(pid_t pid) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/1");
  std::string key;
  while (info >> key) {
    if (key == "flags:") {
      std::string octal;
      info >> octal;
      return std::stol(octal, nullptr, 8);
    }
  }
  return -1;
}

TEST(TerminalE2eTest, ATerminalNobodyReadsNeverStopsTheServer) {
  // A terminal on hold (nobody reading it) froze the server at the next log line.
  TempDir dir;
  ServerProcess server;
  StartOnTerminal(dir, server);
  if (HasFatalFailure()) return;
  const std::string ini = dir.Read("MOSSGATE.INI");
  const int port = std::stoi(ini.substr(ini.find(',') + 1));

  // From here nothing reads the terminal (ReadOutput and Running would) until the clients are
  // through: two log lines for each, far more than the terminal holds.
  for (int i = 0; i < 1500; ++i) {
    TcpClient brief;
    ASSERT_TRUE(brief.Connect(port)) << "brief client " << i;
    ASSERT_TRUE(brief.ReadUntil("of 16.\r\n", std::chrono::seconds(10)))
        << "brief client " << i << " was not greeted";
    brief.Close();
  }
  TcpClient ann;
  ASSERT_TRUE(RegisterClient(ann, port, "ann"));
  ASSERT_TRUE(ann.Send("PING :alive\r\n"));
  EXPECT_TRUE(ann.ReadUntil(" :alive\r\n", std::chrono::seconds(10))) << ann.received();
  const long flags = StdoutFlags(server.pid());
  if (flags >= 0) {
    EXPECT_EQ(flags & O_NONBLOCK, 0) << "the shared terminal was made non-blocking";
  }

  EXPECT_TRUE(server.WaitForOutput(" log lines were dropped.\r\n", START_TIMEOUT))
      << "no line tells of the lines dropped";
  ASSERT_TRUE(server.SendSignal(SIGTERM));
  EXPECT_EQ(server.WaitForExit(EXIT_TIMEOUT), 0);
  ExpectResetAtTheEnd(server.ReadOutput());
  EXPECT_TRUE(Cooked(server.TerminalFd()));
}

TEST(TerminalE2eTest, TheDateMessageChangesColourTwice) {
  const std::string library = FindLibFaketime();
  if (library.empty()) GTEST_SKIP() << "faketime is not installed (Debian package faketime)";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ServerProcess server;
  ASSERT_TRUE(server.Start(MOSSGATE_FAKETIME_BINARY,
                           {.cwd = dir.path(),
                            .env = FaketimeEnvironment(library, "2038-06-15 12:00:00"),
                            .terminal = true}))
      << server.error();
  const int status = server.WaitForExit(EXIT_TIMEOUT);
  const std::string output = server.ReadOutput();
  EXPECT_TRUE(status > 0 && status < 128) << "exit status " << status << "\n" << output;

  const std::string first = std::string(BRIGHT_WHITE) + "FATAL ERROR!!!\r\n" +
                            std::string(LIGHT_GREY) + "Your system's date is set to a year";
  const std::string second = "is after the year 2037, " + std::string(BRIGHT_WHITE) +
                             "WTF ARE YOU DOING ON AN 8088?!?!?! :-o\r\n" +
                             std::string(LIGHT_GREY) + "\r\nGet in your hovercar";
  const std::size_t at_first = output.find(first);
  const std::size_t at_second = output.find(second);
  EXPECT_NE(at_first, std::string::npos) << output;
  EXPECT_NE(at_second, std::string::npos) << output;
  EXPECT_LT(at_first, at_second);
  ExpectResetAtTheEnd(output);
  EXPECT_TRUE(dir.List().empty()) << "a file was made";
}

}  // namespace
}  // namespace mossgate::e2e
