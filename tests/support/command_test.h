// The fixture of the command scenarios: ServerTest plus the verbs they share. PutInChannel sets
// up membership in the channel tables directly, so a case that is not about JOIN does not
// depend on it; Say sends one line and runs the passes that deliver its replies; Depart lets a
// peer close and runs the disconnect path; Lines writes expected output as whole lines.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "state/channel_table.h"
#include "state/state.h"
#include "support/fixture.h"

namespace mossgate::testing {

// Whole lines, each with its CR LF.
inline std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (const std::string_view line : lines) {
    out.append(line);
    out += "\r\n";
  }
  return out;
}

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

  // The member modes of the client's slot in `channel`.
  std::string& Modes(int client, int channel) { return MemberModes(SlotOf(client), channel); }

  // A departure: the peer closes and the disconnect path runs.
  void Depart(int client) {
    backend.ClientClose(client);
    Pass(2);
  }
};

}  // namespace mossgate::testing
