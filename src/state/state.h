// The server's whole state: the fixed tables of 16 rows, the configuration values and the
// run-time scalars. Plain data, indexed 1..16 as the server counts (row 0 is unused), read and
// written in place by the procedures of every subsystem. The invariants that tie the tables
// together (a free slot is fully cleared, a channel is in use exactly when it has a name, a
// slot's byte stands at most once in a member list) are kept by the procedures that own each
// change: ClearSlot, NewChannel/ClearChannel, the member-list operations and SendLine.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>

#include "state/input_text.h"

namespace mossgate {

inline constexpr int CLIENT_MAX = 16;             // client slots; a slot is also its driver handle
inline constexpr int CHANNEL_MAX = 16;            // channel slots
inline constexpr int BAN_MAX = 16;                // ban entries per channel
inline constexpr int OPER_MAX = 16;               // rows of OperTable
inline constexpr std::size_t TOPIC_MAX = 450;     // bytes kept of a new topic
inline constexpr std::size_t FLOOD_LIMIT = 2048;  // bytes of an unfinished line a visit accepts
inline constexpr std::size_t STRING_MAX = 32767;  // the largest text the server holds (bytes)

// What one client can make the server store or build. Each name or mask a client gives is cut
// to its bound as it is stored, as other servers do; every reply that repeats it is then small.
inline constexpr std::size_t NICK_MAX = 32;          // bytes of a nick (announced as NICKLEN)
inline constexpr std::size_t USER_MAX = 16;          // bytes of a user name
inline constexpr std::size_t REALNAME_MAX = 128;     // bytes of a real name
inline constexpr std::size_t CHANNEL_NAME_MAX = 50;  // bytes of a channel name (CHANNELLEN)
inline constexpr std::size_t BAN_MASK_MAX = 128;     // bytes of a ban mask
// Items of one comma list (JOIN, PART, NAMES, WHOIS) a line may name. With 16 clients and 16
// channels no list needs more; past it one line of "#a,#a,..." would build megabytes of
// replies inside one visit.
inline constexpr int TARGET_MAX = 16;

// The bounds a client can trip, each logged once per connection (LogBoundTripped).
enum class Bound : uint8_t {
  kNick,
  kUser,
  kRealname,
  kChannelName,
  kBanMask,
  kTargets,
  kModeLetters,
  kInput,
  kOutput,
  kUnread,
};

inline constexpr int16_t SLOT_FREE = -1;       // SlotState: waiting for a client
inline constexpr int16_t SLOT_GREETED = 0;     // SlotState: connected, not registered
inline constexpr int16_t SLOT_REGISTERED = 1;  // SlotState: registered

// One row of client_info: who the client in a slot is.
struct ClientFields {
  std::string nick;      // "" until a NICK is accepted
  std::string user;      // USER's first word, name characters, "." and "~" only
  std::string host;      // dotted IPv4 address of the peer
  std::string realname;  // USER's trailing text
  std::string umodes;    // user-mode letters given by OPER; "a" or "o" make a client privileged
};

// One row of channel_info: a channel's name, topic, modes and members.
struct ChannelFields {
  std::string name;     // "" while the channel slot is free
  std::string topic;    // "" when no topic is set; at most TOPIC_MAX bytes
  std::string modes;    // channel-mode letters, "n" at creation
  std::string members;  // one byte per member, its slot number (1..16), in order of joining
};

// One row of OperTable, as read from OPERS.INI.
struct OperRow {
  std::string name;      // compared ignoring ASCII letter case
  std::string password;  // compared exactly (or as a crypt(3) hash)
  std::string umodes;    // the user modes OPER gives
};

// One slot's OPER check as the main loop sees it (commands/oper_check): the check asked and not
// yet answered, the pace of the connection's last check, and the name tried, for the log line
// of a failure. The worker thread never touches it.
struct OperCheckRow {
  bool pending = false;    // asked, not yet answered
  bool paced = false;      // a check started less than the pace ago, as last seen
  bool waiting = false;    // an OPER line waits for the pace
  int64_t started_ms = 0;  // the server's clock in ms when the last check started
  uint64_t ticket = 0;     // of the pending check: its result counts only under this ticket
  std::string name;        // as sent, cut short, for the failure log line
  // An OPER that came within the pace: checked once the pace has run out (the password is
  // wiped once handed over).
  std::string waiting_name;
  std::string waiting_password;
};

struct ServerState {
  // Per-slot tables, indexed by slot.
  std::array<int16_t, CLIENT_MAX + 1> slot_state{};
  std::array<ClientFields, CLIENT_MAX + 1> client_info{};
  std::array<std::string, CLIENT_MAX + 1> output_queue{};
  std::array<InputText, CLIENT_MAX + 1> input_buffer{};
  std::array<int64_t, CLIENT_MAX + 1> signon_time{};    // UNIX time of the greeting
  std::array<int64_t, CLIENT_MAX + 1> last_activity{};  // UNIX time of the last non-PONG line
  // Seconds of silence counted by the opt-in ping time-out: the time of the last line of any
  // kind, and when the server's own PING went out (0 = none outstanding).
  std::array<int64_t, CLIENT_MAX + 1> last_received{};
  std::array<int64_t, CLIENT_MAX + 1> ping_sent{};
  // The bounds this slot's client has tripped and the console was told of (bit = Bound).
  std::array<uint32_t, CLIENT_MAX + 1> bounds_logged{};
  // The hold of a sender on the receivers of its lines (conn/receiver_hold): what the driver
  // kept unsent for the slot at the end of its last visit, since when it has been over the
  // bound without taking anything (0 = it is not), and the receivers whose unsent output holds
  // the slot's own further lines (bit = slot).
  std::array<std::size_t, CLIENT_MAX + 1> kept_output{};
  std::array<int64_t, CLIENT_MAX + 1> stalled_since{};
  std::array<uint32_t, CLIENT_MAX + 1> held_for{};
  std::array<OperCheckRow, CLIENT_MAX + 1> oper_checks{};
  // The slot's further lines wait in InputBuffer until this is cleared again: set and cleared
  // by whatever a line started that the next lines must wait for (an OPER check).
  std::array<bool, CLIENT_MAX + 1> input_held{};
  // The slot's OutputQueue waited at its last visit (the loop was saturated and it was small):
  // it goes out at the next one, whatever its size.
  std::array<bool, CLIENT_MAX + 1> queue_held{};

  // Per-channel tables, indexed by channel.
  std::array<ChannelFields, CHANNEL_MAX + 1> channel_info{};
  std::array<std::string, CHANNEL_MAX + 1> topic_setter{};
  std::array<int64_t, CHANNEL_MAX + 1> topic_time{};

  // The member modes of each (slot, channel) and the ban entries of each (channel, entry).
  std::array<std::array<std::string, CHANNEL_MAX + 1>, CLIENT_MAX + 1> member_modes{};
  std::array<std::array<std::string, BAN_MAX + 1>, CHANNEL_MAX + 1> ban_list{};
  // Who set each ban (nick!user@host) and when (UNIX time), for the ban list reply.
  std::array<std::array<std::string, BAN_MAX + 1>, CHANNEL_MAX + 1> ban_setter{};
  std::array<std::array<int64_t, BAN_MAX + 1>, CHANNEL_MAX + 1> ban_time{};

  // OperTable, loaded from OPERS.INI.
  std::array<OperRow, OPER_MAX + 1> oper_table{};
  int16_t oper_count = 0;

  // Configuration values from MOSSGATE.INI (ports are TCP ports 0..65535).
  int32_t server_port = 0;
  int32_t driver_vector = 0;
  std::string server_domain;
  std::string network_name;
  int32_t web_port = 0;
  int32_t ping_interval = 0;
  int32_t ping_timeout = 0;
  std::string motd_text;
  // TLS: the port (0 = off) and the PEM files of the certificate chain and the private key.
  int32_t tls_port = 0;
  std::string tls_cert;
  std::string tls_key;
  // The addresses the IRC and TLS ports and the status page bind: IPv4 or IPv6 literals as
  // written, "" for every interface.
  std::string irc_address;
  std::string web_address;

  // Constant strings, set at start-up.
  std::string server_version;
  std::string nick_charset;
  std::string channel_charset;

  // The command line: the joined arguments, leading blanks dropped, letters upper-cased.
  std::string command_line;

  // Run-time scalars.
  int64_t start_unix_time = 0;
  std::string start_date;
  std::string start_time;
  int16_t web_handle = 0;
  int16_t current_slot = 0;
  std::string activity_marker;
  std::string status_page;
};

// The one instance the whole server works on.
extern ServerState state;

// Row accessors for the procedures that work on one row at a time, the one way to reach a
// row. The slot, channel or entry is the caller's own (checked before, where it came from
// outside); each accessor asserts it is in 1..N, so row 0 is never used.
template <std::size_t N, typename Row>
Row& RowOf(std::array<Row, N>& table, int index) {
  assert(index >= 1 && static_cast<std::size_t>(index) < N);
  return table[static_cast<std::size_t>(index)];
}

inline ClientFields& Client(int slot) { return RowOf(state.client_info, slot); }
inline ChannelFields& Channel(int channel) { return RowOf(state.channel_info, channel); }
inline std::string& MemberModes(int slot, int channel) {
  return RowOf(RowOf(state.member_modes, slot), channel);
}
inline std::string& OutputQueue(int slot) { return RowOf(state.output_queue, slot); }
inline InputText& InputBuffer(int slot) { return RowOf(state.input_buffer, slot); }
inline int16_t& SlotState(int slot) { return RowOf(state.slot_state, slot); }
inline int64_t& SignonTime(int slot) { return RowOf(state.signon_time, slot); }
inline int64_t& LastActivity(int slot) { return RowOf(state.last_activity, slot); }
inline int64_t& LastReceived(int slot) { return RowOf(state.last_received, slot); }
inline int64_t& PingSent(int slot) { return RowOf(state.ping_sent, slot); }
inline uint32_t& BoundsLogged(int slot) { return RowOf(state.bounds_logged, slot); }
inline std::size_t& KeptOutput(int slot) { return RowOf(state.kept_output, slot); }
inline int64_t& StalledSince(int slot) { return RowOf(state.stalled_since, slot); }
inline uint32_t& HeldFor(int slot) { return RowOf(state.held_for, slot); }
inline OperCheckRow& OperCheck(int slot) { return RowOf(state.oper_checks, slot); }
inline bool& InputHeld(int slot) { return RowOf(state.input_held, slot); }
inline bool& QueueHeld(int slot) { return RowOf(state.queue_held, slot); }
inline std::string& TopicSetter(int channel) { return RowOf(state.topic_setter, channel); }
inline int64_t& TopicTime(int channel) { return RowOf(state.topic_time, channel); }
inline std::string& BanEntry(int channel, int entry) {
  return RowOf(RowOf(state.ban_list, channel), entry);
}
inline std::string& BanSetter(int channel, int entry) {
  return RowOf(RowOf(state.ban_setter, channel), entry);
}
inline int64_t& BanTime(int channel, int entry) {
  return RowOf(RowOf(state.ban_time, channel), entry);
}
inline OperRow& Oper(int row) { return RowOf(state.oper_table, row); }

// Puts every table back to its program-start contents (all strings "", all numbers 0), as a
// test needs before each case. The configuration defaults are set by the start-up, not here.
void ResetState();

}  // namespace mossgate
