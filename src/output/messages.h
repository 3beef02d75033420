// Every fixed text and numeric the server sends an IRC client, in one place, byte for byte as
// they reach the wire; the handlers only put the variable parts (nicks, names, numbers)
// between them, and the builders at the end start the lines the server speaks or relays. The
// HTTP status page is not an IRC reply and stays with its owner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mossgate {

// The numerics, as the three digits they are sent as.
inline constexpr std::string_view RPL_WELCOME = "001";
inline constexpr std::string_view RPL_YOURHOST = "002";
inline constexpr std::string_view RPL_CREATED = "003";
inline constexpr std::string_view RPL_MYINFO = "004";
inline constexpr std::string_view RPL_ISUPPORT = "005";
inline constexpr std::string_view RPL_WHOISUSER = "311";
inline constexpr std::string_view RPL_WHOISSERVER = "312";
inline constexpr std::string_view RPL_WHOISIDLE = "317";
inline constexpr std::string_view RPL_ENDOFWHOIS = "318";
inline constexpr std::string_view RPL_LISTSTART = "321";
inline constexpr std::string_view RPL_LIST = "322";
inline constexpr std::string_view RPL_LISTEND = "323";
inline constexpr std::string_view RPL_CHANNELMODEIS = "324";
inline constexpr std::string_view RPL_NOTOPIC = "331";
inline constexpr std::string_view RPL_TOPIC = "332";
inline constexpr std::string_view RPL_TOPICWHOTIME = "333";
inline constexpr std::string_view RPL_NAMREPLY = "353";
inline constexpr std::string_view RPL_ENDOFNAMES = "366";
inline constexpr std::string_view RPL_BANLIST = "367";
inline constexpr std::string_view RPL_ENDOFBANLIST = "368";
inline constexpr std::string_view RPL_INFO = "371";
inline constexpr std::string_view RPL_MOTD = "372";
inline constexpr std::string_view RPL_ENDOFINFO = "374";
inline constexpr std::string_view RPL_MOTDSTART = "375";
inline constexpr std::string_view RPL_ENDOFMOTD = "376";
inline constexpr std::string_view ERR_NOMOTD = "422";

// One numeric error: its code and its fixed text. An error about something the client named
// (a nick, a channel, a command) carries that subject as the parameter before the text, where
// clients read it; the few about nothing named say kAboutNothing.
struct NumericError {
  int code;
  std::string_view text;
  bool names_subject = true;
};
inline constexpr bool kAboutNothing = false;

// The numeric errors, one row each: the name the handlers use, the code and the fixed text.
// 402, 406, 407, 409, 411, 412 and 413 have texts though nothing sends them.
inline constexpr NumericError ERR_NOSUCHNICK{401, "No such nick/channel"};
inline constexpr NumericError ERR_NOSUCHSERVER{402, "No such server"};
inline constexpr NumericError ERR_NOSUCHCHANNEL{403, "No such channel"};
inline constexpr NumericError ERR_CANNOTSENDTOCHAN{404, "Cannot send to channel"};
inline constexpr NumericError ERR_TOOMANYCHANNELS{405, "Too many channels"};
inline constexpr NumericError ERR_WASNOSUCHNICK{406, "There was no such nickname"};
inline constexpr NumericError ERR_TOOMANYTARGETS{407, "Duplicate recipients. No message delivered"};
inline constexpr NumericError ERR_NOORIGIN{409, "No origin specified", kAboutNothing};
inline constexpr NumericError ERR_NORECIPIENT{411, "No recipient given", kAboutNothing};
inline constexpr NumericError ERR_NOTEXTTOSEND{412, "No text to send", kAboutNothing};
inline constexpr NumericError ERR_NOTOPLEVEL{413, "No toplevel domain specified"};
inline constexpr NumericError ERR_UNKNOWNCOMMAND{421, "Unknown command"};
inline constexpr NumericError ERR_NONICKNAMEGIVEN{431, "No nickname given", kAboutNothing};
inline constexpr NumericError ERR_ERRONEUSNICKNAME{432, "Erroneous nickname"};
inline constexpr NumericError ERR_NICKNAMEINUSE{433, "Nickname is already in use"};
inline constexpr NumericError ERR_USERNOTINCHANNEL{441, "They aren't on that channel"};
inline constexpr NumericError ERR_NOTREGISTERED{451, "You have not registered", kAboutNothing};
inline constexpr NumericError ERR_NEEDMOREPARAMS{461, "Not enough parameters"};
inline constexpr NumericError ERR_ALREADYREGISTRED{462, "You may not reregister", kAboutNothing};
inline constexpr NumericError ERR_PASSWDMISMATCH{464, "Password incorrect", kAboutNothing};
inline constexpr NumericError ERR_BANNEDFROMCHAN{474, "Cannot join channel (+b)"};
inline constexpr NumericError ERR_CHANOPRIVSNEEDED{482, "You're not channel operator"};

// The greeting of a new connection, five NOTICE AUTH lines; the first names the slot.
inline constexpr std::string_view TXT_AUTH = " NOTICE AUTH :";
inline constexpr std::string_view TXT_AUTH_WELCOME = "*** Welcome to the IRC server at ";
inline constexpr std::string_view TXT_AUTH_HANDLE = "! You are connected on handle";
inline constexpr std::string_view TXT_AUTH_OF_SLOTS = " of 16.";
inline constexpr std::string_view TXT_AUTH_LOOKUP = "*** Looking up your hostname...";
inline constexpr std::string_view TXT_AUTH_NO_HOSTNAME =
    "*** Couldn't resolve your hostname; using your IP address instead.";
inline constexpr std::string_view TXT_AUTH_NO_IDENT =
    "*** Not checking ident; username prefixed with ~";
inline constexpr std::string_view TXT_AUTH_REGISTER =
    "*** Please register a nickname and username to log in.";

// The welcome burst of a registered client (001..005).
inline constexpr std::string_view TXT_WELCOME = " :Welcome to the IRC server at ";
inline constexpr std::string_view TXT_YOUR_HOST = " :Your host is ";
inline constexpr std::string_view TXT_RUNNING = ", running MOSSGATE ";
inline constexpr std::string_view TXT_OPERATING_SYSTEM = " (Operating system: MS-DOS compatible)";
inline constexpr std::string_view TXT_ONLINE_SINCE = " :This server has been online since ";
inline constexpr std::string_view TXT_ONLINE_AT = " at ";
inline constexpr std::string_view TXT_MYINFO_SERVER = " MOSSGATE";
inline constexpr std::string_view TXT_ISUPPORT_MAXCHANNEL = " MAXCHANNEL=";
inline constexpr std::string_view TXT_ISUPPORT_NICKLEN = " NICKLEN=";
inline constexpr std::string_view TXT_ISUPPORT_CHANNELLEN = " CHANNELLEN=";
inline constexpr std::string_view TXT_ISUPPORT_TOPICLEN = " TOPICLEN=";
inline constexpr std::string_view TXT_ISUPPORT_MODES =
    " CHANTYPES=# PREFIX=(ov)@+ CHANMODES=b,,,mnst NETWORK=";
inline constexpr std::string_view TXT_ISUPPORT_CASEMAPPING = " CASEMAPPING=ascii";
inline constexpr std::string_view TXT_SUPPORTED = " :are supported by this server";

// NAMES, TOPIC and the message of the day.
inline constexpr std::string_view TXT_NAMES_PUBLIC = " = ";
inline constexpr std::string_view TXT_NAMES_SECRET = " @ ";
inline constexpr std::string_view TXT_END_OF_NAMES = " :End of /NAMES list";
inline constexpr std::string_view TXT_NO_TOPIC = " :No topic is set";
inline constexpr std::string_view TXT_NO_MOTD = " :MOTD File is missing";
inline constexpr std::string_view TXT_MOTD_TITLE = " Message of the Day";
inline constexpr std::string_view TXT_MOTD_DASH = " :- ";  // before the title and each line
inline constexpr std::string_view TXT_END_OF_MOTD = " :End of /MOTD command.";

// WHOIS, LIST and INFO.
inline constexpr std::string_view TXT_WHOIS_USER_HOST = " * :";
inline constexpr std::string_view TXT_WHOIS_IDLE = " :seconds idle, signon time";
inline constexpr std::string_view TXT_END_OF_WHOIS = " :End of /WHOIS list.";
inline constexpr std::string_view TXT_LIST_START = " Channel :Users  Name";
inline constexpr std::string_view TXT_END_OF_LIST = " :End of /LIST";
inline constexpr std::string_view TXT_INFO_VERSION = " :Server version MOSSGATE ";
inline constexpr std::string_view TXT_INFO_UPTIME = " :This server has a current uptime of";
inline constexpr std::string_view TXT_INFO_DAYS = " days,";
inline constexpr std::string_view TXT_INFO_HOURS = " hours,";
inline constexpr std::string_view TXT_INFO_MINUTES = " minutes, and";
inline constexpr std::string_view TXT_INFO_SECONDS = " seconds.";
inline constexpr std::string_view TXT_END_OF_INFO = " :End of /INFO list";

// MODE: the ban list and its refusal when full.
inline constexpr std::string_view TXT_END_OF_BANS = ":End of ban list.";
inline constexpr std::string_view TXT_BANS_FULL = " :Unable to add ban to \x02";
inline constexpr std::string_view TXT_BANS_FULL_END = "\x02, banlist is full.";

// Departures: the QUIT messages the server gives in the client's place, and the QUIT line
// a flood puts in place of the client's input.
inline constexpr std::string_view QUIT_RESET = "Connection reset by peer.";
inline constexpr std::string_view QUIT_PING_TIMEOUT = "Ping timeout";
inline constexpr std::string_view FLOOD_LINE =
    "QUIT :Automatic boot from server! 2048-byte flood limit tripped. Bye-bye!";
// What a client arriving while every slot is taken is told before it is closed, and the log
// line of a bring-up that went through.
inline constexpr std::string_view SERVER_FULL_LINE =
    "ERROR :Closing Link: Server is full (16 clients)";
inline constexpr std::string_view ONLINE_LOG_LINE =
    "MOSSGATE is online and waiting for clients. (16 max)";
inline constexpr std::string_view INPUT_MAX_QUIT =
    "Automatic boot from server! 1048576-byte input limit tripped. Bye-bye!";

// True when `text` holds the decimal digits of `number` with no other digit on either side:
// the compile-time check that a fixed text stating a bound states the bound's own value.
constexpr bool StatesNumber(std::string_view text, unsigned long long number) {
  char digits[24] = {};
  std::size_t length = 0;
  do {
    digits[length++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t at = 0; at + length <= text.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; i < length && same; ++i) same = text[at + i] == digits[length - 1 - i];
    if (!same) continue;
    if (at > 0 && is_digit(text[at - 1])) continue;
    if (at + length < text.size() && is_digit(text[at + length])) continue;
    return true;
  }
  return false;
}

// ":" + domain, the prefix of every line the server speaks itself.
std::string ServerPrefix();

// ":" + domain + " " + code + " " + nick: the start of every numeric reply to a registered
// client (whose nick is never empty).
std::string NumericLine(int slot, std::string_view code);

// ":" + nick!user@host + " " + command + " ": the start of a line that relays what the client
// in `slot` did (JOIN, PART, KICK, TOPIC, MODE, NICK, QUIT); the caller appends the rest.
std::string ClientLine(int slot, std::string_view command);

// ":" + domain + " MODE " + target + " " + change: a mode change the server makes itself, as
// the "+o nick" that makes a channel's first joiner its operator.
std::string ServerModeLine(std::string_view target, std::string_view change);

}  // namespace mossgate
