// The bring-up's driver calls and console lines, the loop's handling of handle states, the
// keyboard and the shutdown.
#include <gtest/gtest.h>

#include "driver/driver.h"
#include "output/output.h"
#include "platform/keyboard.h"
#include "server/server.h"
#include "state/state.h"
#include "support/fixture.h"

namespace mossgate::testing {
namespace {

using Op = ScriptedBackend::Op;
using BringUpTest = ServerTest;

// Turns one recorded driver call into text, so whole call sequences can be compared as string
// lists and a failed match prints readably. The meaning of value follows the op: a port for
// listen, the reported state for status, a byte count for send.
std::string Describe(const ScriptedBackend::Call& c) {
  switch (c.op) {
    case Op::kInit:
      return "init " + std::to_string(c.value);
    case Op::kListen:
      return "listen " + std::to_string(c.value) + " -> " + std::to_string(c.handle);
    case Op::kClose:
      return "close " + std::to_string(c.handle);
    case Op::kStatus:
      return "status " + std::to_string(c.handle) + " = " + std::to_string(c.value);
    case Op::kReceive:
      return "receive " + std::to_string(c.handle) + " " + std::to_string(c.value);
    case Op::kSend:
      return "send " + std::to_string(c.handle) + " " + std::to_string(c.value);
    case Op::kPoll:
      return "poll";
  }
  return "?";
}

// Gives the recorded calls in order, as copies, so clearing backend.calls later does not change
// the result. Passing false leaves out the status reads.
std::vector<std::string> Calls(const ScriptedBackend& b, bool with_status = true) {
  std::vector<std::string> out;
  for (const auto& c : b.calls) {
    if (with_status || c.op != Op::kStatus) out.push_back(Describe(c));
  }
  return out;
}

TEST_F(BringUpTest, OpensTheWebHandleThenSixteenSlotsAndLogsInOrder) {
  web_port = 8080;
  driver_vector = 0;
  ASSERT_TRUE(Restart());
  // Each handle is closed before it is listened on. The list holds 3 + 16 * 2 = 35 entries, and
  // exact equality also proves that the bring-up makes no status or poll call.
  std::vector<std::string> expected = {"init 97", "close 0", "listen 8080 -> 0"};
  for (int slot = 1; slot <= 16; ++slot) {
    expected.push_back("close " + std::to_string(slot));
    expected.push_back("listen 6667 -> " + std::to_string(slot));
  }
  EXPECT_EQ(Calls(backend), expected);
  EXPECT_EQ(state.driver_vector, 97) << "a vector of 0 becomes 97 and the caller sees it";
  EXPECT_EQ(state.web_handle, 0);
  for (int slot = 1; slot <= 16; ++slot) EXPECT_EQ(state.slot_state[slot], -1) << slot;

  const std::string& console = BringUpConsole();
  const std::string stamp = "[06-15-2008 12:00:00] ";
  // Each slot number is printed with a blank on both sides, hence two blanks between numbers, and
  // the next stamp follows " 16 " on the same line. A web port that opens gets no line of its own.
  EXPECT_EQ(console, "\n" + stamp + "Initializing TCPDRV...\n" + stamp +
                         "Resetting all sockets for listening...\n"
                         " 1  2  3  4  5  6  7  8  9  10  11  12  13  14  15  16 " +
                         stamp + "Reading OPERS.INI...\n\n" + stamp +
                         "MOSSGATE is online and waiting for clients. (16 max)\n" + stamp +
                         "Configured for port 192.168.0.5:6667\n");
  EXPECT_EQ(state.start_date, "06-15-2008");
  EXPECT_EQ(state.start_time, "12:00:00");
  // 1213488000 is midnight UTC of the start date; twelve hours later gives 1213531200.
  EXPECT_EQ(state.start_unix_time, 1213488000 + 12 * 3600);
}

TEST_F(BringUpTest, UnopenableIrcPortEndsTheBringUpWithTheReason) {
  failed_ports = {{6667, "Address already in use"}};
  EXPECT_FALSE(Restart());
  // The slot list still runs to 16 and its line is ended before the reason. As the text must end
  // there, no OPERS.INI or "online" line can follow.
  EXPECT_TRUE(BringUpConsole().ends_with(
      " 16 \n[06-15-2008 12:00:00] Cannot listen on port 6667: Address already in use\n"))
      << BringUpConsole();
}

TEST_F(BringUpTest, UnopenableWebPortIsLoggedOnceAndTheServerRuns) {
  web_port = 8080;
  failed_ports = {{8080, "Permission denied"}};
  ASSERT_TRUE(Restart());
  EXPECT_TRUE(BringUpConsole().ends_with(
      "Cannot listen on HTTP port 8080: Permission denied; running without the status page\n"))
      << BringUpConsole();
  // The status handle is re-listened on every pass without a log line of its own.
  Pass(2);
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(BringUpTest, StatesTheLoopDoesNotActOnAreLeftAlone) {
  // The listening state is not restored between values, so a slot_state still at -1 shows that
  // none of them was stored in the slot.
  for (int forced : {2, 3, 5, 6, 9, 200}) {
    backend.ForceState(1, forced);
    backend.calls.clear();
    Pass();
    for (const auto& c : backend.calls) {
      // Status reads are exempt, because the loop has to read the state before it can ignore it.
      EXPECT_FALSE(c.handle == 1 && c.op != Op::kStatus)
          << "state " << forced << " led to " << Describe(c);
    }
    EXPECT_EQ(state.slot_state[1], -1);
  }
  backend.ForceState(1, -1);
}

TEST_F(BringUpTest, StuckClosedHandleRunsTheDisconnectPathEachPass) {
  backend.ForceState(2, 0);
  Pass(2);
  // The forced 0 outlasts the first pass, so the second finds the handle closed again. No client
  // ever held the slot, so nick, user and host are empty and only "!@" is left.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"DISCONNECT #2 - !@", "DISCONNECT #2 - !@"}));
  backend.ForceState(2, -1);
}

Key EscapeKey() { return Key::kEscape; }
Key OtherKey() { return Key::kOther; }

TEST_F(BringUpTest, EscEndsTheLoopAndShutdownTellsEachClientThenClosesHandlesZeroToSixteen) {
  // The shutdown used to drop what was queued and say nothing: a client could not tell it from
  // a network fault.
  const ClientId ann = Register("ann");
  const ClientId bob = Connect();
  Pass(2);
  // Discards bob's greeting, so that the last Take sees the shutdown bytes alone.
  Take(bob);
  SetKeySource(OtherKey);
  EXPECT_TRUE(RunPass()) << "a key other than Esc has no effect";
  SetKeySource(EscapeKey);
  backend.calls.clear();
  EXPECT_FALSE(RunPass());
  SetKeySource(nullptr);
  EXPECT_TRUE(backend.calls.empty()) << "Esc is read before the status handle is served";
  // The loop has already ended, so no later pass can flush this line; Shutdown has to send it.
  SendLine(SlotOf(ann), ":srv NOTICE ann :queued before the shutdown");
  Shutdown();
  const std::string last = "ERROR :Closing Link: Server shutting down\r\n";
  const std::string ann_bytes = ":srv NOTICE ann :queued before the shutdown\r\n" + last;
  // What was queued and the ERROR line leave in one send: 45 + 43 = 88 bytes for ann, 43 for bob.
  // Both are told before the first handle is closed.
  std::vector<std::string> expected = {
      "send " + std::to_string(SlotOf(ann)) + " " + std::to_string(ann_bytes.size()), "poll",
      "send " + std::to_string(SlotOf(bob)) + " " + std::to_string(last.size()), "poll"};
  for (int h = 0; h <= 16; ++h) expected.push_back("close " + std::to_string(h));
  EXPECT_EQ(Calls(backend), expected);
  EXPECT_EQ(Take(ann), ann_bytes);
  EXPECT_EQ(Take(bob), last) << "an unregistered client is told too";
}

TEST_F(BringUpTest, DriverSendChunksOf1024EachFollowedByOnePoll) {
  struct Case {
    std::size_t length;
    std::vector<std::string> calls;
  };
  // An empty text makes no call, not even a poll, and exactly 1024 bytes leave no empty send
  // behind. 3000 splits into 1024 + 1024 + 952.
  const Case cases[] = {
      {0, {}},
      {1, {"send 5 1", "poll"}},
      {1024, {"send 5 1024", "poll"}},
      {1025, {"send 5 1024", "poll", "send 5 1", "poll"}},
      {3000, {"send 5 1024", "poll", "send 5 1024", "poll", "send 5 952", "poll"}},
  };
  for (const Case& tc : cases) {
    backend.calls.clear();
    std::string text(tc.length, 'x');
    // 26 does not divide 1024, so the second chunk starts at 'k' (1024 % 26 = 10). Swapped or
    // repeated chunks would therefore change the joined text.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    DriverSend(5, text);
    EXPECT_EQ(Calls(backend), tc.calls) << tc.length << " bytes";
    std::string sent;
    for (const auto& c : backend.calls) {
      if (c.op == Op::kSend) sent += c.bytes;
    }
    EXPECT_EQ(sent, text) << tc.length << " bytes";
  }
}

// A burst of replies once pinned its whole buffer to the slot for the rest of the run.
TEST_F(BringUpTest, AFlushedQueueDoesNotKeepTheBufferOfABigBurst) {
  state.output_queue[4] = std::string(1 << 20, 'x');
  FlushOutput(4);
  EXPECT_EQ(state.output_queue[4], "");
  EXPECT_LE(state.output_queue[4].capacity(), QUEUE_KEEP_MAX);
  state.output_queue[4].reserve(1000);
  // Assigning these 7 bytes keeps the reserved capacity, so the check below measures what the
  // flush does to it.
  state.output_queue[4] = "small\r\n";
  FlushOutput(4);
  EXPECT_GE(state.output_queue[4].capacity(), 1000u) << "an ordinary queue keeps its buffer";
}

TEST_F(BringUpTest, DriverEdgeCases) {
  // The bring-up has already recorded calls, which would hide whether the flush makes one.
  backend.calls.clear();
  FlushOutput(3);
  EXPECT_TRUE(backend.calls.empty()) << "flushing an empty queue makes no driver call";
  EXPECT_EQ(PeerAddress(1), "0.0.0.0") << "a listening handle has no peer";
  EXPECT_EQ(DriverReceiveView(1), "");
  EXPECT_EQ(DriverStatus(40), 0) << "a handle never listened on is closed";
}

}  // namespace
}  // namespace mossgate::testing
