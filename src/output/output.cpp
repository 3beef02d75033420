// SendLine, ClientPrefix, SendNumericError with its table of texts, and the nick lookups.
#include "output/output.h"

#include <cassert>

#include "state/state.h"
#include "util/ascii.h"

namespace mossgate {
namespace {

struct NumericText {
  int code;
  std::string_view text;
};

// Every numeric error the server knows; 402, 406, 407, 409, 411, 412 and 413 have texts
// though nothing sends them.
constexpr NumericText kNumericErrorText[] = {
    {401, "No such nick/channel"},
    {402, "No such server"},
    {403, "No such channel"},
    {404, "Cannot send to channel"},
    {405, "Too many channels"},
    {406, "There was no such nickname"},
    {407, "Duplicate recipients. No message delivered"},
    {409, "No origin specified"},
    {411, "No recipient given"},
    {412, "No text to send"},
    {413, "No toplevel domain specified"},
    {421, "Unknown command"},
    {431, "No nickname given"},
    {432, "Erroneous nickname"},
    {433, "Nickname is already in use"},
    {441, "They aren't on that channel"},
    {451, "You have not registered"},
    {461, "Not enough parameters"},
    {462, "You may not reregister"},
    {464, "Password incorrect"},
    {474, "Cannot join channel (+b)"},
    {482, "You're not channel operator"},
};

std::size_t Row(int slot) {
  assert(slot >= 1 && slot <= CLIENT_MAX);
  return static_cast<std::size_t>(slot);
}

}  // namespace

void SendLine(int slot, std::string_view text) {
  std::string& queue = state.output_queue[Row(slot)];
  queue.append(text);
  queue.append("\r\n");
}

std::string ClientPrefix(int slot) {
  const ClientFields& c = state.client_info[Row(slot)];
  return c.nick + "!" + c.user + "@" + c.host;
}

std::string_view NumericErrorText(int code) {
  for (const NumericText& row : kNumericErrorText) {
    if (row.code == code) return row.text;
  }
  return {};
}

std::string_view ReplyNick(int slot) {
  // A reply without its target makes clients misread the line (WeeChat fails to parse a 451
  // with an empty one); "*" stands for the nick not given yet, as on other servers.
  const std::string& nick = state.client_info[Row(slot)].nick;
  return nick.empty() ? std::string_view("*") : std::string_view(nick);
}

void SendNumericError(int slot, int code, std::string_view param) {
  std::string line = ":" + state.server_domain + " " + PlainNumber(code) + " ";
  line.append(ReplyNick(slot));
  line.append(" :");
  line.append(NumericErrorText(code));
  line.append(" (");
  line.append(param);
  line.append(")");
  SendLine(slot, line);
}

int FindClientByNick(std::string_view nick) {
  if (nick.empty()) return 0;
  for (int slot = 1; slot <= CLIENT_MAX; ++slot) {
    if (EqualsIgnoreCase(state.client_info[Row(slot)].nick, nick)) return slot;
  }
  return 0;
}

bool NickInUse(std::string_view nick) { return FindClientByNick(nick) != 0; }

bool IsPrivileged(int slot) {
  const std::string& modes = state.client_info[Row(slot)].umodes;
  return modes.find('a') != std::string::npos || modes.find('o') != std::string::npos;
}

}  // namespace mossgate
