// SendNames, SendTopic and SendMotd.
#include "commands/replies.h"

#include <string>
#include <string_view>

#include "driver/driver.h"
#include "output/output.h"
#include "state/channel_table.h"
#include "state/clients.h"
#include "state/state.h"
#include "util/ascii.h"

namespace mossgate {
namespace {

inline constexpr int NAMES_PER_LINE = 10;   // names in one 353 line
inline constexpr int MOTD_FLUSH_EVERY = 5;  // 372 lines between two flushes of the queue

std::string Server() { return ":" + state.server_domain; }

const std::string& Nick(int slot) { return state.client_info[static_cast<std::size_t>(slot)].nick; }

}  // namespace

bool IsSecret(int channel) {
  return state.channel_info[static_cast<std::size_t>(channel)].modes.find('s') != std::string::npos;
}

bool SeesSecretChannel(int slot, int channel) {
  return IsMember(channel, slot) || IsPrivileged(slot);
}

void SendNames(int slot, int channel) {
  const ChannelFields& c = state.channel_info[static_cast<std::size_t>(channel)];
  // A secret channel shows its members only to those who may see it, and is marked "@" for
  // them; an outsider gets the end of the list alone, as for a channel without members.
  const bool secret = IsSecret(channel);
  const std::size_t shown = secret && !SeesSecretChannel(slot, channel) ? 0 : c.members.size();
  const std::string header =
      Server() + " 353 " + Nick(slot) + (secret ? " @ " : " = ") + c.name + " :";
  std::string line = header;
  int count = 0;
  for (std::size_t i = 0; i < shown; ++i) {
    const int member = static_cast<unsigned char>(c.members[i]);
    const std::string& modes =
        state.member_modes[static_cast<std::size_t>(member)][static_cast<std::size_t>(channel)];
    std::string mark;
    if (modes.find('o') != std::string::npos) mark = "@";
    if (modes.find('v') != std::string::npos) mark = "+";
    line += mark + Nick(member) + " ";
    ++count;
    if (count == NAMES_PER_LINE || i + 1 == shown) {
      SendLine(slot, TrimTrailingBlanks(line));
      line = header;
      count = 0;
    }
  }
  SendLine(slot, Server() + " 366 " + Nick(slot) + " " + c.name + " :End of /NAMES list");
}

void SendTopic(int slot, int channel) {
  const std::size_t ch = static_cast<std::size_t>(channel);
  const ChannelFields& c = state.channel_info[ch];
  if (!c.topic.empty()) {
    SendLine(slot, Server() + " 332 " + Nick(slot) + " " + c.name + " :" + c.topic);
    SendLine(slot, Server() + " 333 " + Nick(slot) + " " + c.name + " " + state.topic_setter[ch] +
                       " " + PlainNumber(state.topic_time[ch]));
  } else {
    SendLine(slot, Server() + " 331 " + Nick(slot) + " " + c.name + " :No topic is set");
  }
}

void SendMotd(int slot) {
  if (state.motd_text.empty()) {
    SendLine(slot, Server() + " 422 " + Nick(slot) + " :MOTD File is missing");
  } else {
    SendLine(slot, Server() + " 375 " + Nick(slot) + " :- " + state.server_domain +
                       " Message of the Day");
    // CR LF, LF and CR each end a line, so a file saved on any system gives the same lines. A
    // lone CR or LF left inside a 372 line would reach the client as a line end of its own, and
    // the text after it as a server line the client acts on (a MOTD line "PING :x").
    std::string_view rest = state.motd_text;
    int counter = 0;
    while (!rest.empty()) {
      const std::size_t end = rest.find_first_of("\r\n");
      std::string_view line = rest.substr(0, end);
      std::size_t next = end == std::string_view::npos ? rest.size() : end + 1;
      if (next < rest.size() && rest[end] == '\r' && rest[next] == '\n') ++next;
      rest = rest.substr(next);
      std::string text = Server() + " 372 " + Nick(slot) + " :- ";
      text.append(line);
      SendLine(slot, text);
      if (++counter == MOTD_FLUSH_EVERY) {
        FlushOutput(slot);
        counter = 0;
      }
    }
    if (!state.output_queue[static_cast<std::size_t>(slot)].empty()) FlushOutput(slot);
  }
  SendLine(slot, Server() + " 376 " + Nick(slot) + " :End of /MOTD command.");
}

}  // namespace mossgate
