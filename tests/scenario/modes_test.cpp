// MODE driven through the dispatcher: the 324 query, the channel flags, the member letters
// with their shared argument, and the ban list with its 16 entries. Every MODE line goes to
// each member in member-list order, so the three members' outputs are checked together.
#include "commands/modes.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "state/channel_table.h"
#include "state/state.h"
#include "support/command_test.h"
#include "support/text.h"

namespace mossgate::testing {
namespace {

// ann creates #c and is its operator; bob and alice join it; dave is in no channel.
class ModeTest : public CommandTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ann = Register("ann");
    bob = Register("bob", {10, 0, 0, 2});
    alice = Register("alice", {10, 0, 0, 3});
    dave = Register("dave", {10, 0, 0, 4});
    Say(ann, "JOIN #c");
    Say(bob, "JOIN #c");
    Say(alice, "JOIN #c");
    TakeAll();
  }

  void TakeAll() {
    for (ClientId c : {ann, bob, alice, dave}) Take(c);
  }

  // The lines every member of #c received, checked for each of them.
  void ExpectMembersGot(const std::string& lines, const std::string& why) {
    for (ClientId c : {ann, bob, alice}) EXPECT_EQ(Take(c), lines) << why << ", client " << c;
    EXPECT_EQ(Take(dave), "") << why;
  }

  std::string& Modes(ClientId client) { return CommandTest::Modes(client, 1); }

  void MakePrivileged(ClientId client) {
    state.client_info[static_cast<std::size_t>(SlotOf(client))].umodes = "o";
  }

  std::string& Ban(int entry) { return state.ban_list[1][static_cast<std::size_t>(entry)]; }

  ClientId ann{}, bob{}, alice{}, dave{};
};

struct LineCase {
  const char* line;
  const char* reply;  // whole lines to the sender; "" when nothing is sent
};

TEST_F(ModeTest, QueriesAndTargetsThatChangeNothing) {
  const LineCase cases[] = {
      {"MODE", ":srv 461 ann MODE :Not enough parameters (MODE)\r\n"},
      {"MODE #c", ":srv 324 ann #c +n\r\n"},
      {"MODE #C!", ":srv 324 ann #c +n\r\n"},  // cleaned, then the stored name
      {"MODE #nosuch", ":srv 401 ann #nosuch :No such nick/channel (#nosuch)\r\n"},
      {"MODE #nosuch +m", ":srv 401 ann #nosuch :No such nick/channel (#nosuch)\r\n"},
      {"MODE bob", ""},
      {"MODE bob +i", ""},
      {"MODE ann +o", ""},
      {"MODE  #c +m", ""},                     // the target before the first blank is empty
      {"MODE :#c", ":srv 324 ann #c +n\r\n"},  // the colon marks the last parameter
      {"MODE #c +x", ""},
      {"MODE #c +n", ""},  // already set
      {"MODE #c -s", ""},  // not set
      {"MODE #c +o bob bob", ""},
  };
  // Make bob an operator first, so the last case is a re-grant.
  Say(ann, "MODE #c +o bob");
  TakeAll();
  for (const LineCase& tc : cases) {
    Say(ann, tc.line);
    EXPECT_EQ(Take(ann), tc.reply) << "line: '" << tc.line << "'";
    EXPECT_EQ(Take(bob), "") << tc.line;
  }
  EXPECT_EQ(state.channel_info[1].modes, "n");
  EXPECT_EQ(state.client_info[static_cast<std::size_t>(SlotOf(bob))].umodes, "");

  // A channel without modes answers with a bare "+". Anyone may ask, member or not.
  Say(ann, "MODE #c -n");
  TakeAll();
  Say(dave, "MODE #c");
  EXPECT_EQ(Take(dave), Lines({":srv 324 dave #c +"}));
}

TEST_F(ModeTest, FlagsAreSetAndRemovedOneLinePerLetter) {
  Say(ann, "MODE #c +mt");
  ExpectMembersGot(Lines({
                       ":ann!uann@10.0.0.1 MODE #c +m",
                       ":ann!uann@10.0.0.1 MODE #c +t",
                   }),
                   "+mt");
  EXPECT_EQ(state.channel_info[1].modes, "nmt");

  Say(ann, "MODE #C -t+s-n +ignored");
  ExpectMembersGot(Lines({
                       ":ann!uann@10.0.0.1 MODE #c -t",
                       ":ann!uann@10.0.0.1 MODE #c +s",
                       ":ann!uann@10.0.0.1 MODE #c -n",
                   }),
                   "-t+s-n");
  EXPECT_EQ(state.channel_info[1].modes, "ms");

  // "+m" is already there; "-t" is not: only "t" changes.
  Say(ann, "MODE #c +t");
  TakeAll();
  Say(ann, "MODE #c +m-t");
  ExpectMembersGot(Lines({":ann!uann@10.0.0.1 MODE #c -t"}), "+m-t with m set");
  Say(ann, "MODE #c -m+n");
  TakeAll();
  Say(ann, "MODE #c +m-t");
  ExpectMembersGot(Lines({":ann!uann@10.0.0.1 MODE #c +m"}), "+m-t with t unset");

  Say(ann, "MODE #c");
  EXPECT_EQ(Take(ann), Lines({":srv 324 ann #c +snm"}));
}

TEST_F(ModeTest, FlagsNeedTheChannelOperatorLetter) {
  Say(bob, "MODE #C +mt");
  EXPECT_EQ(Take(bob), Lines({
                           ":srv 482 bob #c :You're not channel operator (#c)",
                           ":srv 482 bob #c :You're not channel operator (#c)",
                       }));
  // A privileged client that is not the channel's operator is refused as well.
  MakePrivileged(bob);
  Say(bob, "MODE #c +m");
  EXPECT_EQ(Take(bob), Lines({":srv 482 bob #c :You're not channel operator (#c)"}));
  // A voiced member is no operator either; unknown letters draw nothing.
  Say(ann, "MODE #c +v alice");
  TakeAll();
  Say(alice, "MODE #c -n+xs");
  EXPECT_EQ(Take(alice), Lines({
                             ":srv 482 alice #c :You're not channel operator (#c)",
                             ":srv 482 alice #c :You're not channel operator (#c)",
                         }));
  EXPECT_EQ(state.channel_info[1].modes, "n");
  EXPECT_EQ(Take(ann), "");
}

TEST_F(ModeTest, MemberLettersShareOneArgument) {
  Say(ann, "MODE #c +o bob alice");
  ExpectMembersGot(Lines({
                       ":ann!uann@10.0.0.1 MODE #c +o bob",
                       ":ann!uann@10.0.0.1 MODE #c +o alice",
                   }),
                   "+o bob alice");
  EXPECT_EQ(Modes(bob), "o");
  EXPECT_EQ(Modes(alice), "o");

  // The "o" uses the whole argument up; the "v" finds it empty.
  Say(ann, "MODE #c -o+v  BOB   alice ");
  const std::string taken = Lines({
      ":ann!uann@10.0.0.1 MODE #c -o bob",
      ":ann!uann@10.0.0.1 MODE #c -o alice",
  });
  EXPECT_EQ(Take(ann), taken + Lines({":srv 461 ann MODE :Not enough parameters (MODE)"}));
  EXPECT_EQ(Take(bob), taken);
  EXPECT_EQ(Take(alice), taken);
  EXPECT_EQ(Modes(alice), "");
  Say(ann, "MODE #c +ov bob alice");
  const std::string made = Lines({
      ":ann!uann@10.0.0.1 MODE #c +o bob",
      ":ann!uann@10.0.0.1 MODE #c +o alice",
  });
  EXPECT_EQ(Take(ann), made + Lines({":srv 461 ann MODE :Not enough parameters (MODE)"}));
  EXPECT_EQ(Take(bob), made);
  EXPECT_EQ(Take(alice), made);
  EXPECT_EQ(Modes(bob), "o");

  // Letters are kept in the order given and removed singly.
  Say(ann, "MODE #c +v bob");
  Say(ann, "MODE #c -o bob");
  TakeAll();
  EXPECT_EQ(Modes(bob), "v");

  // Absent nicks and non-members are skipped without a line; a "b" after the "o" finds the
  // arguments used up and does nothing.
  Say(ann, "MODE #c +ob nobody dave alice");
  ExpectMembersGot("", "+ob with nobody to op");
  EXPECT_EQ(Modes(dave), "");
  for (int entry = 1; entry <= BAN_MAX; ++entry) EXPECT_EQ(Ban(entry), "") << entry;

  // Without an argument there is nobody to give the letter to.
  Say(ann, "MODE #c +o");
  EXPECT_EQ(Take(ann), Lines({":srv 461 ann MODE :Not enough parameters (MODE)"}));
  Say(ann, "MODE #c +v ");
  EXPECT_EQ(Take(ann), Lines({":srv 461 ann MODE :Not enough parameters (MODE)"}));
  // A colon before the arguments marks the last parameter.
  Say(ann, "MODE #c -v :bob alice");
  ExpectMembersGot(Lines({":ann!uann@10.0.0.1 MODE #c -v bob"}), "-v :bob alice");
}

// A mode string without a sign starts as "+", as clients send it ('MODE #c b' when joining).
TEST_F(ModeTest, ModeStringWithoutSignReadsAsPlus) {
  Say(ann, "MODE #c m");
  ExpectMembersGot(Lines({":ann!uann@10.0.0.1 MODE #c +m"}), "m");
  Say(ann, "MODE #c +b *!*@h");
  TakeAll();
  Say(dave, "MODE #c b");
  EXPECT_EQ(Take(dave), Lines({
                            ":srv 367 dave #c *!*@h ann!uann@10.0.0.1 " + std::string(kStartTime),
                            ":srv 368 dave #c :End of ban list.",
                        }));
  Say(ann, "MODE #c :+b");  // the colon marks the last parameter: no ban ":+b" is stored
  EXPECT_EQ(Count(Take(ann), " 367 ann #c "), 1u);
}

TEST_F(ModeTest, MemberLetterRefusals) {
  // Without the channel's "o": 482 with the target as written.
  Say(bob, "MODE #C +v alice");
  EXPECT_EQ(Take(bob), Lines({":srv 482 bob #C :You're not channel operator (#C)"}));
  // A name that only cleaning finds: 403 with the name as written.
  Say(ann, "MODE #c! +vo bob");
  EXPECT_EQ(Take(ann), Lines({
                           ":srv 403 ann #c! :No such channel (#c!)",
                           ":srv 403 ann #c! :No such channel (#c!)",
                       }));
  EXPECT_EQ(Modes(bob), "");
  // Refused letters leave the argument for the next one.
  Say(bob, "MODE #c +vm alice");
  EXPECT_EQ(Take(bob), Lines({
                           ":srv 482 bob #c :You're not channel operator (#c)",
                           ":srv 482 bob #c :You're not channel operator (#c)",
                       }));
  Say(ann, "MODE #c! +o-b bob");
  EXPECT_EQ(Take(ann), Lines({":srv 403 ann #c! :No such channel (#c!)"}));
  EXPECT_EQ(Take(bob), "") << "the mask \"bob!*@*\" matches no entry";
}

TEST_F(ModeTest, PrivilegedClientMayGrantMemberLettersAndBans) {
  MakePrivileged(dave);  // not even a member
  Say(dave, "MODE #c +v bob");
  ExpectMembersGot(Lines({":dave!udave@10.0.0.4 MODE #c +v bob"}), "+v by dave");
  EXPECT_EQ(Modes(bob), "v");
  Say(dave, "MODE #c +b *!*@10.0.0.9");
  ExpectMembersGot(Lines({":dave!udave@10.0.0.4 MODE #c +b *!*@10.0.0.9"}), "+b by dave");
  EXPECT_EQ(Ban(1), "*!*@10.0.0.9");
}

TEST_F(ModeTest, BanListAddRemoveAndList) {
  Say(dave, "MODE #c +b");
  EXPECT_EQ(Take(dave), Lines({":srv 368 dave #c :End of ban list."}));

  Say(ann, "MODE #C +b *!*@10.0.0.5");
  ExpectMembersGot(Lines({":ann!uann@10.0.0.1 MODE #c +b *!*@10.0.0.5"}), "+b");
  AdvanceClock(60);
  Say(ann, "MODE #c +b m@h");
  Say(ann, "MODE #c +b m@h");
  TakeAll();
  EXPECT_EQ(Ban(2), "*!m@h");
  EXPECT_EQ(Ban(3), "*!m@h") << "nothing checks for a duplicate";

  // Anyone may list, in entry order, with who set each ban and when.
  const std::string later = std::to_string(std::stoll(kStartTime) + 60);
  Say(bob, "MODE #c +b");
  EXPECT_EQ(Take(bob),
            Lines({
                ":srv 367 bob #c *!*@10.0.0.5 ann!uann@10.0.0.1 " + std::string(kStartTime),
                ":srv 367 bob #c *!m@h ann!uann@10.0.0.1 " + later,
                ":srv 367 bob #c *!m@h ann!uann@10.0.0.1 " + later,
                ":srv 368 bob #c :End of ban list.",
            }));

  // One removal takes the lowest equal entry, letters compared without case; the next
  // addition fills that gap.
  Say(ann, "MODE #c -b M@H");
  ExpectMembersGot(Lines({":ann!uann@10.0.0.1 MODE #c -b *!m@h"}), "-b");
  EXPECT_EQ(Ban(2), "");
  EXPECT_EQ(Ban(3), "*!m@h");
  Say(ann, "MODE #c -b x@h");
  EXPECT_EQ(Take(ann), "") << "no such entry";
  Say(ann, "MODE #c +b z@h");
  TakeAll();
  EXPECT_EQ(Ban(2), "*!z@h");

  // "-b" without a mask is no list request.
  Say(ann, "MODE #c -b");
  EXPECT_EQ(Take(ann), Lines({":srv 461 ann MODE :Not enough parameters (MODE)"}));
}

// irssi's "/ban n1 n2" sends "+bb m1 m2", its "/unban *" "-b-b m1 m2": each "b" takes its own
// word, and a short mask is stored in the full nick!user@host form.
TEST_F(ModeTest, EachBanLetterTakesItsOwnMask) {
  Say(ann, "MODE #c +bb eve *!*@10.0.0.9");
  ExpectMembersGot(Lines({
                       ":ann!uann@10.0.0.1 MODE #c +b eve!*@*",
                       ":ann!uann@10.0.0.1 MODE #c +b *!*@10.0.0.9",
                   }),
                   "+bb");
  Say(ann, "MODE #c +b nick!user");
  TakeAll();
  EXPECT_EQ(Ban(1), "eve!*@*");
  EXPECT_EQ(Ban(2), "*!*@10.0.0.9");
  EXPECT_EQ(Ban(3), "nick!user@*");

  Say(ann, "MODE #c -b-b eve *!*@10.0.0.9");
  ExpectMembersGot(Lines({
                       ":ann!uann@10.0.0.1 MODE #c -b eve!*@*",
                       ":ann!uann@10.0.0.1 MODE #c -b *!*@10.0.0.9",
                   }),
                   "-b-b");
  EXPECT_EQ(Ban(1), "");
  EXPECT_EQ(Ban(2), "");
  // A colon before the masks marks the last parameter; a word left over is not used.
  Say(ann, "MODE #c :+b :a@b c@d");
  ExpectMembersGot(Lines({":ann!uann@10.0.0.1 MODE #c +b *!a@b"}), "+b :a@b");
  EXPECT_EQ(Ban(1), "*!a@b");
  EXPECT_EQ(Ban(2), "");
}

// A ban set with a short mask keeps out whom it names.
TEST_F(ModeTest, BanByNickKeepsThatNickOut) {
  Say(ann, "MODE #c +b dave");
  TakeAll();
  Say(dave, "JOIN #c");
  EXPECT_EQ(Take(dave), Lines({":srv 474 dave #c :Cannot join channel (+b) (#c)"}));
}

// Regression: a ban mask had no bound, so each of 16 entries could hold a line's worth of
// bytes and every 367 line repeated it.
TEST_F(ModeTest, LongBanMaskIsCutAndLoggedOnce) {
  const std::string cut = "*!*@" + std::string(BAN_MASK_MAX - 4, 'h');
  const std::string longer = cut + std::string(30000, 'x');
  Say(ann, "MODE #c +b " + longer);
  ExpectMembersGot(Lines({":ann!uann@10.0.0.1 MODE #c +b " + cut}), "+b");
  EXPECT_EQ(Ban(1), cut);
  // A mask of exactly the bound is kept whole; a removal compares the cut mask.
  Say(ann, "MODE #c +b " + cut);
  TakeAll();
  EXPECT_EQ(Ban(2), cut);
  Say(ann, "MODE #c -b " + cut + "yyy");
  ExpectMembersGot(Lines({":ann!uann@10.0.0.1 MODE #c -b " + cut}), "-b");
  EXPECT_EQ(Ban(1), "");
  EXPECT_EQ(Ban(2), cut);
  // A short mask is cut so that its full form fits.
  Say(ann, "MODE #c +b " + std::string(200, 'n'));
  TakeAll();
  EXPECT_EQ(Ban(1), std::string(BAN_MASK_MAX - 4, 'n') + "!*@*");
  EXPECT_EQ(TakeLog(),
            (std::vector<std::string>{"LIMIT #1 - ann!uann@10.0.0.1: ban mask cut to 128 bytes"}));
}

// Regression: every letter of a MODE line was handled, so one 30 KB line of "o" letters on a
// name that cleaning changed answered 30,000 numerics each repeating the 30 KB of letters
// (a gigabyte of output), and "+bbb... +b" sent the ban list once per letter.
TEST_F(ModeTest, OnlyTheFirstModeLettersAreHandled) {
  const std::string sixteen_o(MODE_LETTERS_MAX, 'o');
  Say(ann, "MODE #c! +" + sixteen_o + std::string(30000, 'o') + " bob");
  std::string refusals;
  for (std::size_t i = 0; i < MODE_LETTERS_MAX; ++i) {
    refusals += Lines({":srv 403 ann #c! :No such channel (#c!)"});
  }
  EXPECT_EQ(Take(ann), refusals);
  EXPECT_EQ(
      TakeLog(),
      (std::vector<std::string>{"LIMIT #1 - ann!uann@10.0.0.1: MODE letters cut to 16 bytes"}));

  Say(ann, "MODE #c +b a@h");
  TakeAll();
  Say(bob, "MODE #c +" + std::string(MODE_LETTERS_MAX + 1, 'b'));
  std::string lists;
  for (std::size_t i = 0; i < MODE_LETTERS_MAX; ++i) {
    lists += Lines({":srv 367 bob #c *!a@h ann!uann@10.0.0.1 " + std::string(kStartTime),
                    ":srv 368 bob #c :End of ban list."});
  }
  EXPECT_EQ(Take(bob), lists);

  // The 16th byte is handled and the 17th is not; unknown letters and signs count alike.
  Say(ann, "MODE #c +" + std::string(MODE_LETTERS_MAX - 1, 'x') + "m");
  ExpectMembersGot(Lines({":ann!uann@10.0.0.1 MODE #c +m"}), "16 bytes");
  Say(ann, "MODE #c -" + std::string(MODE_LETTERS_MAX, 'x') + "m");
  EXPECT_EQ(Take(ann), "");
  EXPECT_EQ(state.channel_info[1].modes, "nm");
  // The console was told once, for ann's first line; bob's is logged for bob.
  EXPECT_EQ(
      TakeLog(),
      (std::vector<std::string>{"LIMIT #2 - bob!ubob@10.0.0.2: MODE letters cut to 16 bytes"}));
}

// Regression: a ban change by a non-operator was ignored in silence, so the user thought it took.
TEST_F(ModeTest, BanChangesWithoutRightsAreRefused) {
  Say(ann, "MODE #c +b a@b");
  TakeAll();
  const std::string refused = ":srv 482 bob #c :You're not channel operator (#c)\r\n";
  const std::string twice = refused + refused;
  const LineCase cases[] = {
      {"MODE #c +b *!*@10.0.0.5", refused.c_str()},
      {"MODE #c -b a@b", refused.c_str()},
      // The "v" is refused and leaves the argument to the "b", which is refused too.
      {"MODE #c +vb alice", twice.c_str()},
  };
  for (const LineCase& tc : cases) {
    Say(bob, tc.line);
    EXPECT_EQ(Take(bob), tc.reply) << "line: '" << tc.line << "'";
    EXPECT_EQ(Take(ann), "") << tc.line;
  }
  EXPECT_EQ(Ban(1), "*!a@b");
  EXPECT_EQ(Ban(2), "");
}

TEST_F(ModeTest, SeventeenthBanDrawsTheFullNotice) {
  for (int i = 1; i <= BAN_MAX; ++i) Say(ann, "MODE #c +b n" + std::to_string(i) + "@h");
  TakeAll();
  Say(ann, "MODE #c +b last@h");
  EXPECT_EQ(Take(ann), ":srv NOTICE ann :Unable to add ban to \x02#c\x02, banlist is full.\r\n");
  EXPECT_EQ(Take(bob), "");
  for (int i = 1; i <= BAN_MAX; ++i) EXPECT_EQ(Ban(i), "*!n" + std::to_string(i) + "@h");
  // A gap is filled again.
  Say(ann, "MODE #c -b n7@h");
  Say(ann, "MODE #c +b last@h");
  TakeAll();
  EXPECT_EQ(Ban(7), "*!last@h");
}

}  // namespace
}  // namespace mossgate::testing
