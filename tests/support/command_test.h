// The fixture of the command scenarios: ServerTest plus the verbs they share. PutInChannel sets
// up membership in the channel tables directly, so a case that is not about JOIN does not
// depend on it; Say sends one line and runs the passes that deliver its replies; Depart lets a
// peer close and runs the disconnect path; Lines writes expected output as whole lines and
// CreatorJoin the lines of a channel's first JOIN; ShareChannel puts several clients in one.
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

// What the creator of a new channel is sent by its JOIN: the echo, the NAMES reply listing it
// without "@", no topic, then its "o". The client registered as Register(nick) does (user
// "u" + nick) from `host`.
inline std::string CreatorJoin(const std::string& nick, const std::string& channel,
                               const std::string& host = "10.0.0.1") {
  return Lines({
      ":" + nick + "!u" + nick + "@" + host + " JOIN " + channel,
      ":srv 353 " + nick + " = " + channel + " :" + nick,
      ":srv 366 " + nick + " " + channel + " :End of /NAMES list",
      ":srv 331 " + nick + " " + channel + " :No topic is set",
      ":srv MODE " + channel + " +o " + nick,
  });
}

class CommandTest : public ServerTest {
 protected:
  // Makes the client's slot a member of `name` (created with modes "n" when it is new) with
  // the member modes `modes`; returns the channel number.
  int PutInChannel(ClientId client, const std::string& name, const std::string& modes = "") {
    const int slot = SlotOf(client);
    int channel = FindChannel(name);
    if (channel == 0) channel = NewChannel(name);
    AddMember(channel, slot);
    MemberModes(slot, channel) = modes;
    return channel;
  }

  // Puts every client of `clients` in `name`, in order, without member modes; returns the
  // channel number.
  int ShareChannel(const std::string& name, std::initializer_list<ClientId> clients) {
    int channel = 0;
    for (const ClientId client : clients) channel = PutInChannel(client, name);
    return channel;
  }

  // Sends one line from `client`; one pass handles it, the next flushes every reply.
  void Say(ClientId client, const std::string& line) {
    Send(client, line + "\r\n");
    Pass(2);
  }

  // The member modes of the client's slot in `channel`.
  std::string& Modes(ClientId client, int channel) { return MemberModes(SlotOf(client), channel); }

  // A departure: the peer closes and the disconnect path runs.
  void Depart(ClientId client) {
    backend.ClientClose(client);
    Pass(2);
  }
};

}  // namespace mossgate::testing
