// Back-pressure over real sockets: a client that asks for far more than it reads costs the
// server a bounded amount of memory, is never cut off as long as it reads in the end, and does
// not hold up anyone else. The kernel's buffers and TCP flow control, which hold the client's
// further bytes while its lines wait, are what the scripted driver cannot show.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

#include "e2e/e2e_util.h"
#include "e2e/tcp_client.h"

namespace mossgate::e2e {
namespace {

using std::chrono::seconds;

// The process's peak resident set in kB (VmHWM), -1 where /proc does not tell.
long PeakResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

using BackPressureE2eTest = RunningServerTest;

// 32 KiB of LIST with sixteen 450-byte topics asks for 42 MB of replies. They used to be built
// in one visit (49 MB of server memory for one client), and the client was reset at the next
// flush whether it read or not.
TEST_F(BackPressureE2eTest, AListBurstIsAnsweredAsItsClientReads) {
  TcpClient owner, burst, quiet;
  ASSERT_TRUE(RegisterClient(owner, port_, "owner"));
  for (int i = 0; i < 16; ++i) {
    const std::string name = "#c" + std::to_string(i);
    ASSERT_TRUE(
        owner.Send("JOIN " + name + "\r\nTOPIC " + name + " :" + std::string(450, 't') + "\r\n"));
    ASSERT_TRUE(owner.ReadUntil(" TOPIC " + name + " :", seconds(10))) << name;
  }
  ASSERT_TRUE(RegisterClient(burst, port_, "burst"));
  ASSERT_TRUE(RegisterClient(quiet, port_, "quiet"));
  constexpr int kLists = 32 * 1024 / 6;
  std::string lists;
  for (int i = 0; i < kLists; ++i) lists += "LIST\r\n";
  ASSERT_TRUE(burst.Send(lists));
  // burst reads nothing yet; the server goes on serving the others.
  ASSERT_TRUE(quiet.Send("PING :here\r\n"));
  ASSERT_TRUE(quiet.ReadUntil("PONG irc.test :here\r\n", seconds(10))) << quiet.received();
  // Now burst reads; every reply arrives and the connection stays up.
  const std::string end_of_list = ":irc.test 323 burst :End of /LIST\r\n";
  std::size_t ends = 0;
  std::size_t bytes = 0;
  std::string tail;
  for (int i = 0; i < 100000 && ends < kLists; ++i) {
    if (!burst.ReadUntil("\n", seconds(10))) break;
    std::string chunk = tail + burst.Take();
    bytes += chunk.size() - tail.size();
    for (std::size_t at = chunk.find(end_of_list); at != std::string::npos;
         at = chunk.find(end_of_list, at + end_of_list.size())) {
      ++ends;
    }
    const std::size_t keep = end_of_list.size() - 1;
    tail = chunk.size() > keep ? chunk.substr(chunk.size() - keep) : chunk;
  }
  EXPECT_EQ(ends, static_cast<std::size_t>(kLists)) << bytes << " bytes read";
  EXPECT_FALSE(burst.peer_closed()) << "reset: " << burst.peer_reset();
  ASSERT_TRUE(burst.Send("PING :still\r\n"));
  EXPECT_TRUE(burst.ReadUntil("PONG irc.test :still\r\n", seconds(10)));
  const long peak = PeakResidentKb(server_.pid());
  if (peak >= 0) {
    EXPECT_LT(peak, 16 * 1024) << "kB: the replies were built as they were read, not at once";
  }
}

}  // namespace
}  // namespace mossgate::e2e
