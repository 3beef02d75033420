// Back-pressure over real sockets: a client that asks for far more than it reads costs the
// server a bounded amount of memory, is never cut off as long as it reads in the end, and does
// not hold up anyone else. The kernel's buffers and TCP flow control, which hold the client's
// further bytes while its lines wait, are what the scripted driver cannot show.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/e2e_util.h"
#include "e2e/tcp_client.h"
#include "support/text.h"

namespace mossgate::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Count;

// The process's peak resident set in kB (VmHWM), -1 where /proc does not tell.
long PeakResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Reads until `last` arrives, the peer closes or a minute passes, `pause` between reads, and
// returns how many times `needle` stood in what was read.
std::size_t CountWhileReading(TcpClient& client, const std::string& needle, const std::string& last,
                              milliseconds pause) {
  std::size_t count = 0;
  std::string tail;
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (std::chrono::steady_clock::now() < deadline && !client.peer_closed()) {
    if (!client.ReadUntil("\n", seconds(10))) break;
    const std::string chunk = tail + client.Take();
    count += Count(chunk, needle);
    if (chunk.find(last) != std::string::npos) break;
    const std::size_t keep = std::max(needle.size(), last.size()) - 1;
    tail = chunk.size() > keep ? chunk.substr(chunk.size() - keep) : chunk;
    // Occurrences inside the kept tail are counted again with the next chunk.
    count -= Count(tail, needle);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return count;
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

// One sender writing 9 MB into a channel, far more than the kernel's buffers and the 1 MiB the
// server keeps for a connection, used to get every member that read slower than the sender
// wrote cut off. Now the sender is slowed: a member reading in paced steps and one reading at
// full speed both get every line, and the sender is still there at the end.
TEST_F(BackPressureE2eTest, ASustainedFloodReachesASlowReaderWhole) {
  TcpClient ann, bob, cat;
  ASSERT_TRUE(RegisterClient(ann, port_, "ann"));
  ASSERT_TRUE(RegisterClient(bob, port_, "bob"));
  ASSERT_TRUE(RegisterClient(cat, port_, "cat"));
  for (TcpClient* c : {&ann, &bob, &cat}) {
    ASSERT_TRUE(c->Send("JOIN #f\r\n"));
    ASSERT_TRUE(c->ReadUntil(" :End of /NAMES list", seconds(10)));
  }
  ASSERT_TRUE(cat.ReadUntil("JOIN #f\r\n", seconds(10)));  // bob and cat heard who joined
  ASSERT_TRUE(bob.ReadUntil("JOIN #f\r\n", seconds(10)));
  bob.Take();
  cat.Take();
  constexpr std::size_t kLines = 40000;
  std::string flood;
  for (std::size_t i = 0; i < kLines; ++i) flood += "PRIVMSG #f :" + std::string(188, 'x') + "\r\n";
  flood += "PRIVMSG #f :end\r\n";
  // The sender's write blocks while the server holds its lines: it runs beside the readers,
  // and its half-close at the end wakes it if it is still blocked.
  bool sent = false;
  std::thread sender([&] { sent = ann.Send(flood); });
  std::size_t cat_count = 0;
  std::thread fast([&] {
    cat_count = CountWhileReading(cat, " PRIVMSG #f :", " PRIVMSG #f :end\r\n", milliseconds(0));
  });
  // 64 KiB at most per read, 20 ms apart: about 3 MB/s, slower than the sender and the fast reader.
  const std::size_t bob_count =
      CountWhileReading(bob, " PRIVMSG #f :", " PRIVMSG #f :end\r\n", milliseconds(20));
  fast.join();
  EXPECT_EQ(bob_count, kLines + 1);
  EXPECT_EQ(cat_count, kLines + 1);
  EXPECT_FALSE(bob.peer_closed()) << "reset: " << bob.peer_reset();
  EXPECT_FALSE(cat.peer_closed()) << "reset: " << cat.peer_reset();
  const bool all_sent_before_end = bob_count == kLines + 1;
  if (!all_sent_before_end) ann.ShutdownWrite();
  sender.join();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(ann.Send("PING :still\r\n"));
  EXPECT_TRUE(ann.ReadUntil("PONG irc.test :still\r\n", seconds(10)));
}

}  // namespace
}  // namespace mossgate::e2e
