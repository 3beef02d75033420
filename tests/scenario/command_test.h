// The fixture of the command scenarios: ServerTest plus two verbs. PutInChannel sets up
// membership in the channel tables directly, so the messaging, query and nick/oper/quit cases
// do not depend on JOIN; Say sends one line and runs the passes that deliver its replies.
#pragma once

#include <string>

#include "chan/channel_table.h"
#include "core/state.h"
#include "scenario/fixture.h"

namespace mossgate::testing {

class CommandTest : public ServerTest {
 protected:
  // Makes the client's slot a member of `name` (created with modes "n" when it is new) with
  // the member modes `modes`; returns the channel number.
  int PutInChannel(int client, const std::string& name, const std::string& modes = "") {
    const int slot = SlotOf(client);
    int channel = FindChannel(name);
    if (channel == 0) channel = NewChannel(name);
    AddMember(channel, slot);
    state.member_modes[static_cast<std::size_t>(slot)][static_cast<std::size_t>(channel)] = modes;
    return channel;
  }

  ChannelFields& Channel(int channel) {
    return state.channel_info[static_cast<std::size_t>(channel)];
  }

  // Sends one line from `client`; one pass handles it, the next flushes every reply.
  void Say(int client, const std::string& line) {
    Send(client, line + "\r\n");
    Pass(2);
  }
};

}  // namespace mossgate::testing
