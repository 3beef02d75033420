// The NAMES split and marks checked on the tables directly: with 16 slots JOIN can make at most
// 16 members, so the 23-member case is built by writing a member list of the bytes 1..16 and
// then 1..7 again, a list no command can make, used only to see the lines cut at 10 names.
#include <gtest/gtest.h>

#include <string>

#include "commands/channel_info.h"
#include "commands/user_queries.h"
#include "state/state.h"
#include "support/fixture.h"

namespace mossgate::testing {
namespace {

class NamesTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    for (int slot = 1; slot <= CLIENT_MAX; ++slot) {
      state.client_info[static_cast<std::size_t>(slot)].nick = "n" + std::to_string(slot);
    }
    state.channel_info[3].name = "#big";
    state.channel_info[3].modes = "n";
  }

  void SetMembers(int first, int last, const std::string& tail = "") {
    std::string members;
    for (int slot = first; slot <= last; ++slot) members += static_cast<char>(slot);
    state.channel_info[3].members = members + tail;
  }

  std::string NamesFor(int slot) {
    state.output_queue[static_cast<std::size_t>(slot)].clear();
    SendNames(slot, 3);
    return state.output_queue[static_cast<std::size_t>(slot)];
  }
};

TEST_F(NamesTest, LinesHoldAtMostTenNames) {
  SetMembers(1, 16, std::string({1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(NamesFor(2),
            ":srv 353 n2 = #big :n1 n2 n3 n4 n5 n6 n7 n8 n9 n10\r\n"
            ":srv 353 n2 = #big :n11 n12 n13 n14 n15 n16 n1 n2 n3 n4\r\n"
            ":srv 353 n2 = #big :n5 n6 n7\r\n"
            ":srv 366 n2 #big :End of /NAMES list\r\n");

  SetMembers(1, 16);
  EXPECT_EQ(NamesFor(1),
            ":srv 353 n1 = #big :n1 n2 n3 n4 n5 n6 n7 n8 n9 n10\r\n"
            ":srv 353 n1 = #big :n11 n12 n13 n14 n15 n16\r\n"
            ":srv 366 n1 #big :End of /NAMES list\r\n");

  // Exactly ten names: one line, and no empty 353 after it.
  SetMembers(7, 16);
  EXPECT_EQ(NamesFor(1),
            ":srv 353 n1 = #big :n7 n8 n9 n10 n11 n12 n13 n14 n15 n16\r\n"
            ":srv 366 n1 #big :End of /NAMES list\r\n");

  // No members (a channel emptied by departures): only the 366.
  SetMembers(1, 0);
  EXPECT_EQ(NamesFor(1), ":srv 366 n1 #big :End of /NAMES list\r\n");
}

TEST_F(NamesTest, VoiceMarkWinsOverOperator) {
  SetMembers(1, 5);
  state.member_modes[1][3] = "o";
  state.member_modes[2][3] = "v";
  state.member_modes[3][3] = "ov";
  state.member_modes[4][3] = "vo";
  state.member_modes[5][3] = "o";
  state.member_modes[5][4] = "v";  // another channel's letters do not count
  EXPECT_EQ(NamesFor(9),
            ":srv 353 n9 = #big :@n1 +n2 +n3 +n4 @n5\r\n"
            ":srv 366 n9 #big :End of /NAMES list\r\n");
}

}  // namespace
}  // namespace mossgate::testing
