// The channel table: name cleaning, the cut (cleaning first, then the first CHANNEL_NAME_MAX
// bytes, and a lookup that cuts alike), slot taking and clearing, and the member lists.
#include "state/channel_table.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/console.h"
#include "server/startup.h"
#include "state/state.h"

namespace mossgate {
namespace {

class ChannelTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetState();
    SetConstants();
    // The slot overloads log their first cut; the log is the scenario tests' concern.
    SetConsoleSink([](std::string_view) {});
  }
  void TearDown() override { SetConsoleSink(nullptr); }
};

// "#" and then n bytes of `fill`.
std::string Name(std::size_t n, char fill = 'a') { return "#" + std::string(n, fill); }

TEST_F(ChannelTableTest, CleaningThenCut) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {Name(CHANNEL_NAME_MAX - 1), Name(CHANNEL_NAME_MAX - 1)},  // exactly the bound
      {Name(CHANNEL_NAME_MAX), Name(CHANNEL_NAME_MAX - 1)},
      {Name(30000), Name(CHANNEL_NAME_MAX - 1)},
      // Dropped bytes do not count: 49 letters among 60 dropped bytes are all kept.
      {"#" + std::string(60, '!') + std::string(CHANNEL_NAME_MAX - 1, 'b'),
       Name(CHANNEL_NAME_MAX - 1, 'b')},
      {Name(CHANNEL_NAME_MAX - 2) + "\xff" + "xy", Name(CHANNEL_NAME_MAX - 2) + "x"},
      {"#", "#"},
      {"a" + Name(60), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeChannel(c.in), c.out) << "'" << c.in << "'";
    EXPECT_EQ(SanitizeChannel(1, c.in), c.out) << "'" << c.in << "'";
  }
}

TEST_F(ChannelTableTest, LookupComparesTheFirstBytesOnly) {
  const std::string stored = Name(CHANNEL_NAME_MAX - 1);
  ASSERT_EQ(NewChannel(Name(3, 'x')), 1);
  ASSERT_EQ(NewChannel(stored), 2);
  struct Case {
    std::string name;
    int found;
  };
  const Case cases[] = {
      {stored, 2},
      {stored + "b", 2},
      {stored + std::string(30000, 'c'), 2},
      {"#" + std::string(CHANNEL_NAME_MAX + 5, 'A'), 2},  // letter case ignored as before
      {Name(CHANNEL_NAME_MAX - 2), 0},                    // one byte short is another name
      {Name(CHANNEL_NAME_MAX - 2) + "!", 0},              // a lookup does not clean
      {Name(3, 'x') + std::string(100, 'y'), 0},          // short names are not prefixes
      {"#XxX", 1},
      {"#xxy", 0},  // the same length, one byte apart
      {"#xx", 0},
      {"", 0},  // the free channels' name finds none of them
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindChannel(c.name), c.found) << "'" << c.name << "'";
    EXPECT_EQ(FindChannel(1, c.name), c.found) << "'" << c.name << "'";
  }
}

TEST_F(ChannelTableTest, NameCleaning) {
  struct Case {
    std::string in;
    std::string channel;
    std::string nick;
  };
  const Case cases[] = {
      {"#My.Chan!", "#MyChan", "MyChan"},
      {"##a", "#a", "a"},
      {"#", "#", ""},
      {"chan", "", "chan"},
      {"", "", ""},
      {"[Bob]^", "", "Bob^"},
      {"!!!", "", ""},
      {"#a|b^c", "#abc", "a|b^c"},
      {std::string("#a\0b\xe9", 5), "#ab", "ab"},
      {"bob smith", "", "bobsmith"},
      {":bob", "", "bob"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeChannel(c.in), c.channel) << "'" << c.in << "'";
    EXPECT_EQ(SanitizeNick(c.in), c.nick) << "'" << c.in << "'";
  }
}

TEST_F(ChannelTableTest, TakesTheLowestFreeSlotAndClearsBans) {
  ASSERT_EQ(NewChannel("#a"), 1);
  ASSERT_EQ(NewChannel("#b"), 2);
  ASSERT_EQ(NewChannel("#c"), 3);
  state.ban_list[2][5] = "x!y@z";
  state.topic_setter[2] = "ann";
  ClearChannel(2);
  EXPECT_EQ(state.ban_list[2][5], "");
  EXPECT_EQ(state.topic_setter[2], "ann") << "the setter survives a clear";
  EXPECT_EQ(CountChannels(), 2);
  EXPECT_EQ(NewChannel("#d"), 2);
  EXPECT_EQ(state.channel_info[2].modes, "n");
  EXPECT_EQ(FindChannel("#D"), 2);
  EXPECT_EQ(FindChannel(""), 0);

  for (int slot : {5, 2, 9}) AddMember(1, slot);
  RemoveMember(1, 2);
  EXPECT_EQ(state.channel_info[1].members, std::string("\x05\x09"));
  RemoveMember(1, 2);
  EXPECT_EQ(state.channel_info[1].members, std::string("\x05\x09"));
}

}  // namespace
}  // namespace mossgate
