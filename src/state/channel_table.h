// The 16 channel slots: name cleaning, lookup, creation and clearing, the member lists (the fan-out
// of a line to them is the output layer's). A channel is in use exactly when its name is
// non-empty; a free channel has "" in every field and in all 16 ban entries. A member list
// holds one byte per member (its slot number 1..16), in order of joining, each slot at most
// once. No channel name is longer than CHANNEL_NAME_MAX bytes: the cleaning cuts a longer one,
// and the lookup compares only the first CHANNEL_NAME_MAX bytes of the name it is given, so
// two names that agree in those bytes name the same channel.
#pragma once

#include <string>
#include <string_view>

namespace mossgate {

// "#" followed by the bytes of text[1..] that are in ChannelCharset, cut to CHANNEL_NAME_MAX
// bytes; "" when text does not start with "#".
std::string SanitizeChannel(std::string_view text);
// The same for a name the client in `slot` sent: a cut is logged, once per connection.
std::string SanitizeChannel(int slot, std::string_view text);

// The bytes of text that are in NickCharset, in order; possibly "".
std::string SanitizeNick(std::string_view text);

// The channel in use whose name equals the first CHANNEL_NAME_MAX bytes of `name` ignoring
// ASCII case, 1..16; 0 for none (and for "").
int FindChannel(std::string_view name);
// The same for a name the client in `slot` sent: a cut is logged, once per connection.
int FindChannel(int slot, std::string_view name);

// Takes the lowest free channel slot for `name` (a cleaned name, so at most CHANNEL_NAME_MAX
// bytes) with modes "n"; 0 when all 16 are in use.
int NewChannel(std::string_view name);

// Frees the channel: name, topic, modes, members and its 16 bans become "". TopicSetter,
// TopicTime and the channel's MemberModes entries are left as they are.
void ClearChannel(int channel);

int CountChannels();

bool IsMember(int channel, int slot);
void AddMember(int channel, int slot);     // precondition: not yet a member
void RemoveMember(int channel, int slot);  // first occurrence; nothing when absent

}  // namespace mossgate
