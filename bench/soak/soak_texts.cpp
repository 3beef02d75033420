// Prints the server's fixed IRC texts, its numeric errors and the bounds a client meets as one
// JSON object, for the soak model: it reads them here instead of keeping copies that drift.
// Built from the server's own headers, so a text or bound that changes there changes here, and
// one that is renamed or removed fails this build.
#include <cstdio>
#include <string>
#include <string_view>

#include "commands/modes.h"
#include "output/messages.h"
#include "server/startup.h"
#include "state/state.h"

namespace {

using namespace mossgate;

// One row of the "texts" object. The view owns nothing and need not end in a null byte, so it goes
// through Quoted, which walks it by length, and not straight to a "%s".
struct Text {
  const char* name;
  std::string_view text;
};

// A row of its own type because an error is a struct: its code, text and subject flag are written
// out together as a nested object.
struct Numeric {
  const char* name;
  NumericError error;
};

struct Limit {
  const char* name;
  // One wide unsigned type lets bounds of different integer types share a table and a single
  // "%llu". The braces in the row macro refuse narrowing, so a negative constant would fail to
  // compile.
  unsigned long long value;
};

// Spells the key and the value from one token, so the two cannot disagree: MOSSGATE_ROW(TOPIC_MAX)
// becomes { "TOPIC_MAX", TOPIC_MAX }. It fits all three row types because each holds the name
// first and the value second.
#define MOSSGATE_ROW(name) \
  { #name, name }

// The numerics of the replies and every fixed piece the handlers put between variable parts.
const Text kTexts[] = {
    MOSSGATE_ROW(RPL_WELCOME),
    MOSSGATE_ROW(RPL_YOURHOST),
    MOSSGATE_ROW(RPL_CREATED),
    MOSSGATE_ROW(RPL_MYINFO),
    MOSSGATE_ROW(RPL_ISUPPORT),
    MOSSGATE_ROW(RPL_WHOISUSER),
    MOSSGATE_ROW(RPL_WHOISSERVER),
    MOSSGATE_ROW(RPL_WHOISIDLE),
    MOSSGATE_ROW(RPL_ENDOFWHOIS),
    MOSSGATE_ROW(RPL_LISTSTART),
    MOSSGATE_ROW(RPL_LIST),
    MOSSGATE_ROW(RPL_LISTEND),
    MOSSGATE_ROW(RPL_CHANNELMODEIS),
    MOSSGATE_ROW(RPL_NOTOPIC),
    MOSSGATE_ROW(RPL_TOPIC),
    MOSSGATE_ROW(RPL_TOPICWHOTIME),
    MOSSGATE_ROW(RPL_NAMREPLY),
    MOSSGATE_ROW(RPL_ENDOFNAMES),
    MOSSGATE_ROW(RPL_BANLIST),
    MOSSGATE_ROW(RPL_ENDOFBANLIST),
    MOSSGATE_ROW(RPL_INFO),
    MOSSGATE_ROW(RPL_MOTD),
    MOSSGATE_ROW(RPL_ENDOFINFO),
    MOSSGATE_ROW(RPL_MOTDSTART),
    MOSSGATE_ROW(RPL_ENDOFMOTD),
    MOSSGATE_ROW(ERR_NOMOTD),
    MOSSGATE_ROW(TXT_AUTH),
    MOSSGATE_ROW(TXT_AUTH_WELCOME),
    MOSSGATE_ROW(TXT_AUTH_HANDLE),
    MOSSGATE_ROW(TXT_AUTH_OF_SLOTS),
    MOSSGATE_ROW(TXT_AUTH_LOOKUP),
    MOSSGATE_ROW(TXT_AUTH_NO_HOSTNAME),
    MOSSGATE_ROW(TXT_AUTH_NO_IDENT),
    MOSSGATE_ROW(TXT_AUTH_REGISTER),
    MOSSGATE_ROW(TXT_WELCOME),
    MOSSGATE_ROW(TXT_YOUR_HOST),
    MOSSGATE_ROW(TXT_RUNNING),
    MOSSGATE_ROW(TXT_OPERATING_SYSTEM),
    MOSSGATE_ROW(TXT_ONLINE_SINCE),
    MOSSGATE_ROW(TXT_ONLINE_AT),
    MOSSGATE_ROW(TXT_MYINFO_SERVER),
    MOSSGATE_ROW(TXT_ISUPPORT_MAXCHANNEL),
    MOSSGATE_ROW(TXT_ISUPPORT_NICKLEN),
    MOSSGATE_ROW(TXT_ISUPPORT_CHANNELLEN),
    MOSSGATE_ROW(TXT_ISUPPORT_TOPICLEN),
    MOSSGATE_ROW(TXT_ISUPPORT_MODES),
    MOSSGATE_ROW(TXT_ISUPPORT_CASEMAPPING),
    MOSSGATE_ROW(TXT_SUPPORTED),
    MOSSGATE_ROW(TXT_NAMES_PUBLIC),
    MOSSGATE_ROW(TXT_NAMES_SECRET),
    MOSSGATE_ROW(TXT_END_OF_NAMES),
    MOSSGATE_ROW(TXT_NO_TOPIC),
    MOSSGATE_ROW(TXT_NO_MOTD),
    MOSSGATE_ROW(TXT_MOTD_TITLE),
    MOSSGATE_ROW(TXT_MOTD_DASH),
    MOSSGATE_ROW(TXT_END_OF_MOTD),
    MOSSGATE_ROW(TXT_WHOIS_USER_HOST),
    MOSSGATE_ROW(TXT_WHOIS_IDLE),
    MOSSGATE_ROW(TXT_END_OF_WHOIS),
    MOSSGATE_ROW(TXT_LIST_START),
    MOSSGATE_ROW(TXT_END_OF_LIST),
    MOSSGATE_ROW(TXT_INFO_VERSION),
    MOSSGATE_ROW(TXT_INFO_UPTIME),
    MOSSGATE_ROW(TXT_INFO_DAYS),
    MOSSGATE_ROW(TXT_INFO_HOURS),
    MOSSGATE_ROW(TXT_INFO_MINUTES),
    MOSSGATE_ROW(TXT_INFO_SECONDS),
    MOSSGATE_ROW(TXT_END_OF_INFO),
    MOSSGATE_ROW(TXT_END_OF_BANS),
    MOSSGATE_ROW(TXT_BANS_FULL),
    MOSSGATE_ROW(TXT_BANS_FULL_END),
    MOSSGATE_ROW(QUIT_RESET),
    MOSSGATE_ROW(QUIT_PING_TIMEOUT),
    MOSSGATE_ROW(FLOOD_LINE),
    MOSSGATE_ROW(INPUT_MAX_QUIT),
};

const Numeric kNumerics[] = {
    MOSSGATE_ROW(ERR_NOSUCHNICK),       MOSSGATE_ROW(ERR_NOSUCHSERVER),
    MOSSGATE_ROW(ERR_NOSUCHCHANNEL),    MOSSGATE_ROW(ERR_CANNOTSENDTOCHAN),
    MOSSGATE_ROW(ERR_TOOMANYCHANNELS),  MOSSGATE_ROW(ERR_WASNOSUCHNICK),
    MOSSGATE_ROW(ERR_TOOMANYTARGETS),   MOSSGATE_ROW(ERR_NOORIGIN),
    MOSSGATE_ROW(ERR_NORECIPIENT),      MOSSGATE_ROW(ERR_NOTEXTTOSEND),
    MOSSGATE_ROW(ERR_NOTOPLEVEL),       MOSSGATE_ROW(ERR_UNKNOWNCOMMAND),
    MOSSGATE_ROW(ERR_NONICKNAMEGIVEN),  MOSSGATE_ROW(ERR_ERRONEUSNICKNAME),
    MOSSGATE_ROW(ERR_NICKNAMEINUSE),    MOSSGATE_ROW(ERR_USERNOTINCHANNEL),
    MOSSGATE_ROW(ERR_NOTREGISTERED),    MOSSGATE_ROW(ERR_NEEDMOREPARAMS),
    MOSSGATE_ROW(ERR_ALREADYREGISTRED), MOSSGATE_ROW(ERR_PASSWDMISMATCH),
    MOSSGATE_ROW(ERR_BANNEDFROMCHAN),   MOSSGATE_ROW(ERR_CHANOPRIVSNEEDED),
};

const Limit kBounds[] = {
    MOSSGATE_ROW(CLIENT_MAX),   MOSSGATE_ROW(CHANNEL_MAX),  MOSSGATE_ROW(BAN_MAX),
    MOSSGATE_ROW(TOPIC_MAX),    MOSSGATE_ROW(FLOOD_LIMIT),  MOSSGATE_ROW(NICK_MAX),
    MOSSGATE_ROW(USER_MAX),     MOSSGATE_ROW(REALNAME_MAX), MOSSGATE_ROW(CHANNEL_NAME_MAX),
    MOSSGATE_ROW(BAN_MASK_MAX), MOSSGATE_ROW(TARGET_MAX),   MOSSGATE_ROW(MODE_LETTERS_MAX),
};

#undef MOSSGATE_ROW

// `text` as a JSON string: quotes, backslashes and control bytes escaped; other bytes are
// written as the code points U+0080..U+00FF, so every byte comes back as itself.
std::string Quoted(std::string_view text) {
  // The surrounding quotes are part of the result, so callers print it with a bare %s.
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, byte 0xe9 would be -23 and print as ffffffe9 instead of 00e9.
    const auto byte = static_cast<unsigned char>(c);
    // Both characters lie in the printable range, so without this branch they would be copied
    // unescaped and break the string.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Writes one member of the outer object, with its rows in table order. N is deduced from the
// array, so added rows need no count elsewhere. The callback prints only the value; key, comma and
// newline are handled here.
template <typename Row, std::size_t N, typename Write>
void Object(const char* key, const Row (&rows)[N], Write write, bool last = false) {
  std::printf("  %s: {\n", Quoted(key).c_str());
  for (std::size_t i = 0; i < N; ++i) {
    std::printf("    %s: ", Quoted(rows[i].name).c_str());
    write(rows[i]);
    // JSON allows no comma after the final entry: with 12 rows, i = 11 gives 12 < 12, which is
    // false.
    std::printf("%s\n", i + 1 < N ? "," : "");
  }
  std::printf("  }%s\n", last ? "" : ",");
}

}  // namespace

int main() {
  // Must run before the two charset lines at the end, which read what it sets in the shared state.
  SetConstants();  // the nick and channel character sets
  std::printf("{\n");
  // The temporary string from Quoted lives until the printf call ends, so its c_str() stays valid
  // there.
  Object("texts", kTexts, [](const Text& t) { std::printf("%s", Quoted(t.text).c_str()); });
  Object("numerics", kNumerics, [](const Numeric& n) {
    std::printf("{\"code\": %d, \"text\": %s, \"names_subject\": %s}", n.error.code,
                Quoted(n.error.text).c_str(), n.error.names_subject ? "true" : "false");
  });
  Object("bounds", kBounds, [](const Limit& b) { std::printf("%llu", b.value); });
  // These two are single strings, not tables, so they are written by hand. They follow "bounds",
  // which is why no Object call passes last, and the second one ends the object without a comma.
  std::printf("  \"nick_charset\": %s,\n", Quoted(state.nick_charset).c_str());
  std::printf("  \"channel_charset\": %s\n", Quoted(state.channel_charset).c_str());
  std::printf("}\n");
  return 0;
}
