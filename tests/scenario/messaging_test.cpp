// PRIVMSG and NOTICE: private messages, channel relay under "n" and "m", the cutting of the
// target and the text, and every refusal. Channel membership is set up in the tables
// directly, so these cases stand apart from JOIN.
#include <gtest/gtest.h>

#include <string>

#include "state/channel_table.h"
#include "state/state.h"
#include "support/command_test.h"

namespace mossgate::testing {
namespace {

using MessagingTest = CommandTest;

// Nicks are looked up without regard to case, but the relayed line carries the stored spelling:
// "Bob" arrives as "bob" and "ANN" as "ann". Take empties a client's output, so the last check
// sees only what came after bob's first line was taken.
TEST_F(MessagingTest, PrivateMessageReachesTheReceiverUnderItsStoredNick) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  Say(ann, "PRIVMSG Bob :hi there");
  EXPECT_EQ(Take(bob), ":ann!uann@10.0.0.1 PRIVMSG bob :hi there\r\n");
  EXPECT_EQ(Take(ann), "") << "no echo to the sender";
  Say(bob, "NOTICE ANN :psst");
  EXPECT_EQ(Take(ann), ":bob!ubob@10.0.0.2 NOTICE ann :psst\r\n");
  EXPECT_EQ(Take(bob), "");
}

TEST_F(MessagingTest, TargetAndTextAreCut) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  struct Case {
    const char* line;
    const char* relayed;  // what bob receives
  };
  // A blank after the target is enough for the text to count as given, even when nothing follows
  // it, so "PRIVMSG bob " relays an empty text. One leading colon is removed and a second one is
  // kept: "::x" arrives as the text ":x". A colon further on is dropped where it stands, so
  // "hi:there" becomes "hithere" and "a b :c d" becomes "a b c d".
  const Case cases[] = {
      {"PRIVMSG bob :", ":ann!uann@10.0.0.1 PRIVMSG bob :\r\n"},
      {"PRIVMSG bob ", ":ann!uann@10.0.0.1 PRIVMSG bob :\r\n"},
      {"PRIVMSG bob hi:there", ":ann!uann@10.0.0.1 PRIVMSG bob :hithere\r\n"},
      {"PRIVMSG bob ::x", ":ann!uann@10.0.0.1 PRIVMSG bob ::x\r\n"},
      {"PRIVMSG bob    :spaced", ":ann!uann@10.0.0.1 PRIVMSG bob :spaced\r\n"},
      {"PRIVMSG bob a b :c d", ":ann!uann@10.0.0.1 PRIVMSG bob :a b c d\r\n"},
      {"PRIVMSG bob :trailing  ", ":ann!uann@10.0.0.1 PRIVMSG bob :trailing  \r\n"},
      {"privmsg bob :lower", ":ann!uann@10.0.0.1 PRIVMSG bob :lower\r\n"},
      {"NOTICE bob :\x01PING 1\x01", ":ann!uann@10.0.0.1 NOTICE bob :\x01PING 1\x01\r\n"},
      {"PRIVMSG bob :\xc3\xa9t\xc3\xa9", ":ann!uann@10.0.0.1 PRIVMSG bob :\xc3\xa9t\xc3\xa9\r\n"},
  };
  for (const Case& c : cases) {
    Say(ann, c.line);
    EXPECT_EQ(Take(bob), c.relayed) << "line: '" << c.line << "'";
    // Besides ruling out an echo or a numeric, this empties ann's output, so that one row's
    // failure does not spill into the next.
    EXPECT_EQ(Take(ann), "") << "line: '" << c.line << "'";
  }
}

// The relayed line is written piece by piece, short pieces by fixed-size moves: every length
// of the sender's nick, up to its bound, and a channel name on either side of those moves
// arrive whole.
TEST_F(MessagingTest, EveryLengthOfTheLinesHeadIsRelayedWhole) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  // The names are 2, 8, 16 and 17 bytes long. Both clients are put in all four channels, since bob
  // has to be a member to hear the notices below.
  for (const char* channel : {"#c", "#abcdefg", "#abcdefghijklmno", "#abcdefghijklmnop"}) {
    PutInChannel(ann, channel);
    PutInChannel(bob, channel);
  }
  for (std::size_t n = 1; n <= NICK_MAX; ++n) {
    std::string nick(n, 'n');
    // The nick is "a" followed by n - 1 times "n", so it never collides with "bob". At n = 3 it is
    // "ann" again.
    nick[0] = 'a';
    Say(ann, "NICK " + nick);
    Take(ann);
    // Whatever the nick change sends is thrown away here, as the comparisons below expect the
    // relayed line alone.
    Take(bob);
    Say(ann, "PRIVMSG bob :" + std::string(n, 't'));
    EXPECT_EQ(Take(bob),
              ":" + nick + "!uann@10.0.0.1 PRIVMSG bob :" + std::string(n, 't') + "\r\n");
    // The element is a std::string, unlike in the loop above, because "NOTICE " + channel would
    // not compile with two C strings.
    for (const std::string channel : {"#c", "#abcdefg", "#abcdefghijklmno", "#abcdefghijklmnop"}) {
      Say(ann, "NOTICE " + channel + " :x");
      EXPECT_EQ(Take(bob), ":" + nick + "!uann@10.0.0.1 NOTICE " + channel + " :x\r\n");
    }
  }
}

TEST_F(MessagingTest, RefusalsNameWhatWasWritten) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  // The channel must exist for the "#ch.at" row to mean anything: a lookup that cleaned the name
  // would find "#chat" and answer something other than 401.
  PutInChannel(bob, "#chat");
  struct Case {
    const char* line;
    const char* reply;
  };
  // Without a blank after the target there is no text, hence 461. A comma does not split the
  // target: "bob,ann" is one unknown name although both nicks exist. An empty target shows as "*"
  // in the numeric's parameter but as nothing between the parentheses.
  const Case cases[] = {
      {"PRIVMSG bob", ":srv 461 ann PRIVMSG :Not enough parameters (PRIVMSG)\r\n"},
      {"NOTICE bob", ":srv 461 ann NOTICE :Not enough parameters (NOTICE)\r\n"},
      {"PRIVMSG", ":srv 461 ann PRIVMSG :Not enough parameters (PRIVMSG)\r\n"},
      {"PRIVMSG a,b :hi", ":srv 401 ann a,b :No such nick/channel (a,b)\r\n"},
      {"PRIVMSG bob,ann :hi", ":srv 401 ann bob,ann :No such nick/channel (bob,ann)\r\n"},
      {"PRIVMSG ghost :hi", ":srv 401 ann ghost :No such nick/channel (ghost)\r\n"},
      {"NOTICE #nochannel :x", ":srv 401 ann #nochannel :No such nick/channel (#nochannel)\r\n"},
      // A "#" target is looked up as written, not cleaned down to "#chat".
      {"PRIVMSG #ch.at :x", ":srv 401 ann #ch.at :No such nick/channel (#ch.at)\r\n"},
      // Two spaces: the target before the first is empty.
      {"PRIVMSG  hi", ":srv 401 ann * :No such nick/channel ()\r\n"},
      {"PRIVMSG  :hi", ":srv 401 ann * :No such nick/channel ()\r\n"},
  };
  for (const Case& c : cases) {
    Say(ann, c.line);
    EXPECT_EQ(Take(ann), c.reply) << "line: '" << c.line << "'";
  }
  // Bob's output is not taken inside the loop, so this one check covers all the rows.
  EXPECT_EQ(Take(bob), "") << "no refused message reached anyone";
}

TEST_F(MessagingTest, ClientMayMessageItselfAndGetsItOnce) {
  const ClientId ann = Register("ann");
  PutInChannel(ann, "#chat");
  Say(ann, "PRIVMSG ANN :note to self");
  EXPECT_EQ(Take(ann), ":ann!uann@10.0.0.1 PRIVMSG ann :note to self\r\n");
}

TEST_F(MessagingTest, ChannelLineReachesEveryOtherMemberAndNoOutsider) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  const ClientId cat = Register("cat", {10, 0, 0, 3});
  const ClientId dan = Register("dan", {10, 0, 0, 4});
  // The sender is put in between the two receivers, so a relay that stopped at the sender instead
  // of skipping it would miss one of them.
  PutInChannel(cat, "#chat");
  PutInChannel(ann, "#chat", "o");
  PutInChannel(bob, "#chat");
  Say(ann, "PRIVMSG #Chat :hello all");
  const std::string relayed = ":ann!uann@10.0.0.1 PRIVMSG #chat :hello all\r\n";
  EXPECT_EQ(Take(bob), relayed);
  EXPECT_EQ(Take(cat), relayed);
  EXPECT_EQ(Take(ann), "") << "a member does not get its own channel line";
  EXPECT_EQ(Take(dan), "") << "not a member";
  Say(bob, "NOTICE #CHAT :quiet");
  EXPECT_EQ(Take(ann), ":bob!ubob@10.0.0.2 NOTICE #chat :quiet\r\n");
  EXPECT_EQ(Take(cat), ":bob!ubob@10.0.0.2 NOTICE #chat :quiet\r\n");
  EXPECT_EQ(Take(bob), "");
}

TEST_F(MessagingTest, ChannelModesDecideWhoMaySpeak) {
  struct Case {
    const char* channel_modes;
    bool sender_is_member;
    const char* member_modes;  // the sender's letters, when a member
    const char* sender_umodes;
    int refusals;  // 404 lines; 0 means the line is relayed
  };
  // "n" refuses a sender who is not a member, "m" one who holds neither "v" nor "o" in the
  // channel, and each refusal sends its own line. An outsider under "nm" therefore gets two 404
  // lines, a plain member only the one for "m".
  const Case cases[] = {
      {"n", false, "", "", 1},  {"", false, "", "", 0},  // without "n" an outsider may send
      {"n", true, "", "", 0},   {"m", true, "", "", 1},
      {"m", true, "v", "", 0},  {"m", true, "o", "", 0},
      {"m", false, "", "", 1},  {"nm", false, "", "", 2},  // both tests apply
      {"nm", true, "", "", 1},  {"nm", true, "ov", "", 0},
      {"n", false, "", "o", 1},  // privileged user modes give no exemption
      {"m", true, "", "o", 1},
  };
  for (const Case& c : cases) {
    // A fresh start for each row lets the same nicks register again and leaves no modes or members
    // from the row before.
    Restart();
    const ClientId ann = Register("ann");
    const ClientId bob = Register("bob", {10, 0, 0, 2});
    // Bob keeps the channel in existence and acts as the listener, also in the rows where ann
    // stays outside.
    const int channel = PutInChannel(bob, "#chat", "o");
    Channel(channel).modes = c.channel_modes;
    if (c.sender_is_member) PutInChannel(ann, "#chat", c.member_modes);
    state.client_info[static_cast<std::size_t>(SlotOf(ann))].umodes = c.sender_umodes;
    const std::string where = std::string("modes '") + c.channel_modes + "', member " +
                              (c.sender_is_member ? "yes" : "no") + " with '" + c.member_modes +
                              "', umodes '" + c.sender_umodes + "'";
    Say(ann, "PRIVMSG #chat :x");
    std::string refusals;
    // With no refusals the string stays empty, so the same comparison also proves that a relayed
    // line draws no reply.
    for (int i = 0; i < c.refusals; ++i) {
      refusals += ":srv 404 ann #chat :Cannot send to channel (#chat)\r\n";
    }
    EXPECT_EQ(Take(ann), refusals) << where;
    EXPECT_EQ(Take(bob), c.refusals == 0 ? ":ann!uann@10.0.0.1 PRIVMSG #chat :x\r\n" : "") << where;
  }
}

TEST_F(MessagingTest, RefusalNamesTheTargetAsWritten) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  // Ann is outside a channel with "nm", so both tests refuse her. Refusals repeat her spelling
  // "#CHAT", whereas a relayed line would carry the stored "#chat".
  Channel(PutInChannel(bob, "#chat")).modes = "nm";
  Say(ann, "NOTICE #CHAT :x");
  EXPECT_EQ(Take(ann),
            ":srv 404 ann #CHAT :Cannot send to channel (#CHAT)\r\n"
            ":srv 404 ann #CHAT :Cannot send to channel (#CHAT)\r\n");
}

TEST_F(MessagingTest, BannedMemberMaySpeak) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  const int channel = PutInChannel(bob, "#chat");
  PutInChannel(ann, "#chat");
  // The mask matches every client, ann included. It is written straight into the first entry, as
  // entries count from 1.
  state.ban_list[static_cast<std::size_t>(channel)][1] = "*!*@*";
  Say(ann, "PRIVMSG #chat :still here");
  EXPECT_EQ(Take(bob), ":ann!uann@10.0.0.1 PRIVMSG #chat :still here\r\n");
}

TEST_F(MessagingTest, ChannelEmptiedByDepartureStillTakesMessages) {
  const ClientId ann = Register("ann");
  const ClientId bob = Register("bob", {10, 0, 0, 2});
  // The modes are cleared because "n" would refuse ann, who is no member, with a 404 and the
  // output would not be empty.
  Channel(PutInChannel(bob, "#chat")).modes = "";
  backend.ClientClose(bob);
  Pass(2);
  Say(ann, "PRIVMSG #chat :anyone?");
  EXPECT_EQ(Take(ann), "") << "the channel still exists, so no 401; nobody is left to hear";
}

}  // namespace
}  // namespace mossgate::testing
