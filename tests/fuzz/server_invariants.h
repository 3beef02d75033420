// What the state tables promise between two passes of the main loop, checked on the live
// state by the server fuzz target. Each check is a promise the procedures that own the tables
// keep (ClearSlot, the registration check, the channel table, SendLine, the line cutter and
// its back-pressure), not a detail of how a command answers; a failure names the slot or
// channel it found broken.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "state/state.h"

namespace mossgate::fuzz {

// "" when every table is consistent; otherwise one line saying what is broken and where.
// Meant to run after a whole pass: within a pass a slot may be free with bytes just received,
// or listed in a channel it is leaving.
std::string CheckTables();

// The channels in use with no members, by number ("" for any other), taken before a pass.
using EmptyChannels = std::array<std::string, CHANNEL_MAX + 1>;
EmptyChannels TakeEmptyChannels();

// "" unless a channel is in use with no members after a pass although it was not so before it
// and no client departed (QuitClient) during it: only a departure leaves a channel empty,
// one emptied by PART or KICK is freed.
std::string CheckEmptiedChannels(const EmptyChannels& before, bool client_departed);

// "" when `stream`, everything one client received during a pass, is made of whole lines that
// each end with CR LF, hold no other CR or LF and open with ":" and a source (the server's
// domain `domain`, or a client prefix nick!user@host).
std::string CheckReceivedLines(std::string_view stream, std::string_view domain);

}  // namespace mossgate::fuzz
