// The three replies more than one command sends: the NAMES list of a channel, its topic, and
// the message of the day; and who may see a secret channel, which LIST asks too. They only
// queue lines, except that SendMotd flushes the slot's queue after every fifth MOTD line and
// after the last one.
#pragma once

namespace mossgate {

// True when the channel's modes hold "s".
bool IsSecret(int channel);

// True when a secret channel is visible to the client: a member, or a privileged client (user
// mode "o" or "a"), which sees every channel.
bool SeesSecretChannel(int slot, int channel);

// 353 lines of at most 10 names each ("@" for "o", "+" for "v", "+" winning), then 366. The
// channel type is "=", or "@" for a secret channel; a client that may not see a secret
// channel gets the 366 alone.
void SendNames(int slot, int channel);

// 332 and 333 when a topic is set, else 331.
void SendTopic(int slot, int channel);

// 375, one 372 per CR LF separated line of MotdText, 376; or 422 and 376 without a MOTD.
void SendMotd(int slot);

}  // namespace mossgate
