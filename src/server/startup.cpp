// The start-up: the constant strings, the console and banner, the refusal of a year after
// 2037, then MOSSGATE.INI (refusing a web port that is the IRC port) and MOTD.TXT. It touches no
// file before the date check has passed, and leaves OPERS.INI and the network to the bring-up that
// follows it.
#include "server/startup.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "driver/driver.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/log.h"
#include "server/config.h"
#include "state/state.h"
#include "util/address.h"
#include "util/ascii.h"

namespace mossgate {
namespace {

inline constexpr int LAST_YEAR = 2037;  // the last year whose time stamps fit 32 signed bits

// The placeholder server name: a valid host name with no blank that tells the operator what
// to do, since it is the prefix of every server line until MOSSGATE.INI names the host.
inline constexpr const char* DEFAULT_DOMAIN = "set-domain-in.MOSSGATE.INI";
inline constexpr const char* DEFAULT_NETWORK = "MOSSGATE-based-server";

// The year of a date text mm-dd-yyyy as the check has always read it: its last four
// characters.
int64_t DateYear(std::string_view date) {
  const std::string_view year = date.size() > 4 ? date.substr(date.size() - 4) : date;
  int64_t value = 0;
  for (const char c : year) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

void SetConstants() {
  state.server_version = std::string(VERSION_TEXT);
  state.nick_charset = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_|^";
  state.channel_charset = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
}

void SetConfigurationDefaults() {
  state.server_port = DEFAULT_PORT;
  state.driver_vector = DEFAULT_VECTOR;
  state.server_domain = DEFAULT_DOMAIN;
  state.network_name = DEFAULT_NETWORK;
  state.web_port = 0;
  state.ping_interval = 0;
  state.ping_timeout = 0;
  state.motd_text.clear();
  state.tls_port = 0;
  state.tls_cert.clear();
  state.tls_key.clear();
  state.irc_address.clear();
  state.web_address.clear();
}

bool DateCheck() {
  if (DateYear(DateText(ClockNow())) <= LAST_YEAR) return true;

  ConsoleColour(COLOUR_BRIGHT_WHITE);
  ConsoleWriteLine("FATAL ERROR!!!");
  ConsoleColour(COLOUR_LIGHT_GREY);
  ConsoleWriteLine("Your system's date is set to a year after 2037. This is a common error on");
  ConsoleWriteLine("old systems such as an 8088 without a RTC card that cannot remember the date.");
  ConsoleWriteLine(
      "This software was written in a programming language that uses signed 32-bit long");
  ConsoleWriteLine("values. When calculating UNIX time in this IRCd, a date set too high will");
  ConsoleWriteLine("cause an overflow during calculation.");
  ConsoleWriteLine("");
  ConsoleWriteLine("Please correct your system's date and time values. If the current date really");
  ConsoleWrite("is after the year 2037, ");
  ConsoleColour(COLOUR_BRIGHT_WHITE);
  ConsoleWriteLine("WTF ARE YOU DOING ON AN 8088?!?!?! :-o");
  ConsoleColour(COLOUR_LIGHT_GREY);
  ConsoleWriteLine("");
  ConsoleWriteLine("Get in your hovercar and float your ass over to the nearest computer store");
  ConsoleWriteLine("for a new system immediately. Thank you.");
  return false;
}

StartupOutcome Startup(FileAccess access) {
  SetConstants();
  ConsoleInit();
  ConsoleWriteLine("MOSSGATE " + state.server_version);
  ConsoleWriteLine("Written by the MOSSGATE developers <mossgate-dev@example.org>");
  ConsoleWriteLine("https://example.org/mossgate/");
  ConsoleWriteLine("");

  if (!DateCheck()) return StartupOutcome::kDateRefused;

  LogLine("Reading configuration from MOSSGATE.INI...");
  SetConfigurationDefaults();
  std::string contents;
  if (!ReadStartupFile(CONFIG_FILE, PLAIN_FILE_MODE, INI_FILE_MAX, contents, access)) {
    return StartupOutcome::kFileError;
  }
  ReadConfiguration(contents);
  if (state.web_port != 0 && state.web_port == state.server_port) {
    // One listening socket per port: every IRC client would be handed the status page.
    LogLine("Cannot use MOSSGATE.INI: port and webport are both " + PlainNumber(state.server_port) +
                "; the status page needs a port of its own.",
            LogPriority::kError);
    return StartupOutcome::kFileError;
  }
  if (state.tls_port != 0 &&
      (state.tls_port == state.server_port || state.tls_port == state.web_port)) {
    LogLine("Cannot use MOSSGATE.INI: tlsport " + PlainNumber(state.tls_port) + " is also " +
                (state.tls_port == state.server_port ? "port" : "webport") +
                "; TLS needs a port of its own.",
            LogPriority::kError);
    return StartupOutcome::kFileError;
  }

  for (const auto& [key, text] :
       {std::pair{"address", &state.irc_address}, std::pair{"webaddress", &state.web_address}}) {
    if (text->empty() || ParseAddress(*text)) continue;
    LogLine(std::string("Cannot use MOSSGATE.INI: ") + key + " '" + *text +
            "' is not an IPv4 or IPv6 address.");
    return StartupOutcome::kFileError;
  }

  LogLine("Loading MOTD.TXT...");
  // The largest text the server holds; the MOTD reply cuts what it keeps into lines.
  if (!ReadStartupFile(MOTD_FILE, PLAIN_FILE_MODE, STRING_MAX, contents, access)) {
    return StartupOutcome::kFileError;
  }
  state.motd_text = std::move(contents);
  return StartupOutcome::kReady;
}

}  // namespace mossgate
