// The channel information commands: TOPIC (query and change), NAMES and LIST, and the NAMES
// and topic replies that JOIN sends too. Only TOPIC writes: the topic, TopicSetter and
// TopicTime of one channel.
#pragma once

#include <string_view>

#include "commands/command.h"

namespace mossgate {

// True when the channel's modes hold "s".
bool IsSecret(int channel);

// True when a secret channel is visible to the client: a member, or a privileged client (user
// mode "o" or "a"), which sees every channel.
bool SeesSecretChannel(int slot, int channel);

// 353 lines of at most 10 names each ("@" for "o", else "+" for "v"), then 366. The
// channel type is "=", or "@" for a secret channel; a client that may not see a secret
// channel gets the 366 alone.
void SendNames(int slot, int channel);

// 332 and 333 when a topic is set, else 331.
void SendTopic(int slot, int channel);

ClientStatus HandleTopic(int slot, std::string_view params);
ClientStatus HandleNames(int slot, std::string_view params);
ClientStatus HandleList(int slot, std::string_view params);

}  // namespace mossgate
