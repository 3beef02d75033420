// fuzz_server: the whole server core over the scripted driver, driven by the input. The first
// byte chooses the set-up (/NOFLOOD, an empty or a seven-line MOTD, the opt-in ping time-out,
// a status page port); every following event is one byte whose low four bits say what happens
// and whose high four bits name one of 16 virtual clients: connect from one of four peers, send
// raw bytes, send a line built from IRC words and tokens, close, reset, move the clock, run
// passes, and a few shortcuts (register, a long line, a browser on the status port). A run is
// bounded to EVENT_MAX events and PASS_MAX passes; then every client closes and the loop runs
// until every slot is free again.
//
// After each pass the state tables are checked (server_invariants.h), and so is what each
// client and browser received and what the console printed. A violation prints one line on
// stderr and aborts, so libFuzzer keeps the input.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/oper_check.h"
#include "driver/driver.h"
#include "driver/scripted_backend.h"
#include "fuzz_clock.h"
#include "platform/console.h"
#include "server/server.h"
#include "server/startup.h"
#include "server_invariants.h"
#include "state/state.h"
#include "support/temp_dir.h"

namespace mossgate::fuzz {
namespace {

inline constexpr std::size_t INPUT_MAX = 8192;    // bytes of one input that are decoded
inline constexpr int EVENT_MAX = 200;             // events decoded from one input
inline constexpr int PASS_MAX = 64;               // main-loop passes the events may ask for
inline constexpr int FINAL_PASS_MAX = 48;         // passes that let every closed client go
inline constexpr int VIRTUAL_CLIENTS = 16;        // client indexes an event byte can name
inline constexpr int32_t WEB_PORT = 8080;         // status page port when the set-up asks for one
inline constexpr std::size_t RAW_TOKEN_MAX = 40;  // bytes of a token taken from the input
inline constexpr std::string_view DOMAIN = "srv";
inline constexpr int32_t PING_INTERVAL = 90;  // seconds of silence before the server's PING
inline constexpr int32_t PING_TIMEOUT =
    60;  // seconds after that PING before the drop  // short, so lines stay short

// Set-up bits of the first byte.
inline constexpr uint8_t SETUP_NOFLOOD = 1;
inline constexpr uint8_t SETUP_EMPTY_MOTD = 2;
inline constexpr uint8_t SETUP_PING_TIMEOUT = 4;
inline constexpr uint8_t SETUP_WEB_PORT = 8;

// Event kinds, the low four bits of an event byte.
enum Event : uint8_t {
  kConnect = 0,
  kSendRaw = 1,
  kSendLine = 2,  // 2, 3 and 4: lines are what the server is mostly about
  kClose = 5,
  kReset = 6,
  kClock = 7,
  kPass = 8,  // 8 and 9
  kRegister = 10,
  kLongLine = 11,
  kBrowse = 12,
  kSendLineToAll = 13,
  kPassAndLine = 14,  // 14 and 15: one pass, then one line
};

// Seven lines: the MOTD flushes the queue after every fifth.
inline constexpr std::string_view MOTD =
    "Welcome to the fuzzing server.\r\nline two\r\nline three\r\nline four\r\nline five\r\n"
    "line six\r\n\r\n";

// The addresses clients connect from; 0.0.0.0 is what a driver without a peer address gives.
constexpr Ipv4Bytes kPeers[] = {{10, 0, 0, 1}, {10, 0, 0, 2}, {192, 168, 1, 7}, {0, 0, 0, 0}};

// Every command the server knows, some in other letter cases, two it does not, and none.
constexpr std::string_view kCommandWords[] = {
    "NICK",  "USER",  "JOIN", "PART",    "PRIVMSG", "NOTICE", "MODE", "KICK", "TOPIC",
    "NAMES", "WHOIS", "LIST", "INFO",    "MOTD",    "OPER",   "QUIT", "PING", "PONG",
    "nick",  "join",  "Mode", "privmsg", "kick",    "WHO",    "AWAY", "",
};

// Nicks, channels (and lists of them), mode letters, ban masks, trailing texts, the operator
// rows' names and passwords, and a few whole parameter lists.
// clang-format off
constexpr std::string_view kTokens[] = {
    "ann", "Bob", "ANN", "carl", "dee", "c|d", "x^y", "_", "-",
    "#chat", "#Chat", "#a", "#b", "#c", "#chat,#a", "#a,#b,#c", "#chat,#chat", "#", "#!x", "&x",
    "#d,#e,#f,#g,#h,#i,#j,#k", "#l,#m,#n,#o,#p,#q,#r",
    "0", "*", "+o", "-o", "+v", "-v", "+b", "-b", "+n", "-n", "+t", "-t", "+m", "-m", "+i",
    "+ov", "-ov", "+bb", "o", "b",
    "*!*@*", "ann!*@*", "*!*@10.0.0.1", "*!u*@*",
    ":hello", ":", "::", ":a b c", "hello", ":Real Name", " ",
    "alice", "secret", "bob", "hunter2", "Alice", "wrong", "uann",
    "#chat ann", "ann Bob", "#chat +o ann", "#chat :new topic",
};
// clang-format on

// The nicks of the register shortcut; some use the nick charset's punctuation.
constexpr std::string_view kNicks[] = {"ann", "Bob", "carl", "dee", "ed|", "f^g", "G_h", "i-j"};

// Every line end a client may send, two at once, and none (the line goes on in the next send).
constexpr std::string_view kLineEnds[] = {"\r\n", "\n", "\r", "\n\r", "\r\n\r\n", ""};

// The bytes of one input, read front to back; reads past the end give 0 and "".
class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }
  std::string_view Bytes(std::size_t n) {
    const std::size_t left = size_ - (at_ < size_ ? at_ : size_);
    if (n > left) n = left;
    const std::string_view out(reinterpret_cast<const char*>(data_) + at_, n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

template <typename T, std::size_t N>
const T& Pick(const T (&table)[N], uint8_t byte) {
  return table[byte % N];
}

// Writes `text` to stderr byte for byte: client bytes may hold NUL.
void Trace(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

[[noreturn]] void Fail(const std::string& what) {
  Trace("fuzz_server: " + what + "\n");
  std::abort();
}

std::string g_console;
// Where the bring-up finds (and creates) OPERS.INI: the tests' temporary directory.
mossgate::testing::TempDir* g_run_dir = nullptr;
bool g_trace = false;  // MOSSGATE_FUZZ_TRACE set: the session is told on stderr

void RemoveRunDir() {
  delete g_run_dir;
  g_run_dir = nullptr;
}

// The bring-up reads (and creates) OPERS.INI in the current directory: it runs in a directory
// of the target's own under $TMPDIR, made once and removed at exit (a crashed run leaves it
// behind), and the current directory, where libFuzzer writes its artifacts and finds the
// corpus, is restored at once.
bool BringUpInRunDir() {
  const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0 || chdir(g_run_dir->path().c_str()) != 0) Fail("cannot enter the run directory");
  const bool up = BringUp();
  if (fchdir(here) != 0) Fail("cannot go back to the working directory");
  close(here);
  return up;
}

// Each console line after the bring-up is a LogLine: "[mm-dd-yyyy hh:mm:ss] " and a message.
void CheckConsole() {
  if (g_trace) Trace(g_console);
  std::string_view rest = g_console;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) Fail("console output without a line end");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const bool stamped = line.size() >= 22 && line[0] == '[' && line[3] == '-' && line[6] == '-' &&
                         line[11] == ' ' && line[14] == ':' && line[17] == ':' && line[20] == ']' &&
                         line[21] == ' ';
    if (!stamped) Fail("console line without its date stamp: " + std::string(line));
  }
  g_console.clear();
}

// Markup on the status page comes from the page's own template only: every "<" opens one of
// its tags and is closed by ">" before the next "<"; client texts are escaped.
void CheckStatusPage(std::string_view page) {
  static constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\n";
  if (page.substr(0, kHead.size()) != kHead) Fail("status page without its status line");
  static constexpr std::string_view kTags[] = {"html", "title", "body", "center", "table",
                                               "tr",   "td",    "font", "p",      "br",
                                               "i",    "b",     "hr",   "a"};
  bool in_tag = false;
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (page[i] == '>') {
      if (!in_tag) Fail("status page with a > outside a tag");
      in_tag = false;
    } else if (page[i] == '<') {
      if (in_tag) Fail("status page with a < inside a tag");
      in_tag = true;
      std::size_t from = i + 1;
      if (from < page.size() && page[from] == '/') ++from;
      std::size_t to = from;
      while (to < page.size() && page[to] != ' ' && page[to] != '>') ++to;
      const std::string_view name = page.substr(from, to - from);
      bool known = false;
      for (std::string_view tag : kTags) known = known || tag == name;
      if (!known) Fail("status page with a tag of a client's making: " + std::string(name));
    }
  }
  if (in_tag) Fail("status page ends inside a tag");
}

// The driver's rules for the calls of one pass: a receive takes at most one 1024-byte piece,
// and a send is one chunk of 1 to 1024 bytes followed at once by a poll. Returns whether a
// slot's handle was closed, which only QuitClient does, on every departure.
bool CheckDriverCalls(const std::vector<ScriptedBackend::Call>& calls) {
  using Op = ScriptedBackend::Op;
  bool departed = false;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ScriptedBackend::Call& call = calls[i];
    if (call.op == Op::kReceive && call.value > static_cast<int64_t>(DRIVER_CHUNK)) {
      Fail("a receive of more than 1024 bytes");
    }
    if (call.op == Op::kSend) {
      if (call.value < 1 || call.value > static_cast<int64_t>(DRIVER_CHUNK)) {
        Fail("a send chunk of " + std::to_string(call.value) + " bytes");
      }
      if (i + 1 == calls.size() || calls[i + 1].op != Op::kPoll) {
        Fail("a send chunk not followed by a poll");
      }
    }
    if (call.op == Op::kClose && call.handle >= 1 && call.handle <= CLIENT_MAX) departed = true;
  }
  return departed;
}

class Session {
 public:
  explicit Session(uint8_t setup) {
    ResetState();
    SetConstants();
    SetConfigurationDefaults();
    state.server_domain = std::string(DOMAIN);
    state.command_line = (setup & SETUP_NOFLOOD) != 0 ? "/NOFLOOD" : "";
    state.motd_text = (setup & SETUP_EMPTY_MOTD) != 0 ? "" : std::string(MOTD);
    state.web_port = (setup & SETUP_WEB_PORT) != 0 ? WEB_PORT : 0;
    if ((setup & SETUP_PING_TIMEOUT) != 0) {
      state.ping_interval = PING_INTERVAL;
      state.ping_timeout = PING_TIMEOUT;
    }
    ResetFuzzClock();
    backend_ = std::make_unique<ScriptedBackend>();
    backend_->record_status_calls = false;
    SetBackend(backend_.get());
    g_console.clear();
    if (!BringUpInRunDir()) Fail("the bring-up failed");
    g_console.clear();
    // Two operators: a plain one, and one whose "a" makes the server op it everywhere.
    state.oper_table[1] = OperRow{"alice", "secret", "o"};
    state.oper_table[2] = OperRow{"bob", "hunter2", "a"};
    for (int row = 3; row <= OPER_MAX; ++row) state.oper_table[static_cast<std::size_t>(row)] = {};
    state.oper_count = 2;
  }
  ~Session() { SetBackend(nullptr); }

  int passes() const { return passes_; }

  void Run(Input& in) {
    for (int events = 0; events < EVENT_MAX && passes_ < PASS_MAX && !in.Empty(); ++events) {
      const uint8_t byte = in.Byte();
      const int who = byte >> 4;
      const ClientId id = clients_[static_cast<std::size_t>(who)];  // none while never connected
      switch (byte & 0x0F) {
        case kConnect:
          Connect(who, Pick(kPeers, in.Byte()));
          break;
        case kSendRaw:
          Send(who, in.Bytes(in.Byte()));
          break;
        case kSendLine:
        case kSendLine + 1:
        case kSendLine + 2:
          Send(who, BuildLine(in));
          break;
        case kClose:
          if (id == ClientId{}) break;
          if (g_trace) Trace("--- client " + std::to_string(static_cast<int>(id)) + " closes\n");
          backend_->ClientClose(id);
          break;
        case kReset:
          if (id == ClientId{}) break;
          if (g_trace) Trace("--- client " + std::to_string(static_cast<int>(id)) + " resets\n");
          backend_->ClientReset(id);
          break;
        case kClock:
          AdvanceFuzzClock(in.Byte() * ((who & 1) != 0 ? 60 : 1), ((who >> 1) & 3) * 0.25);
          if (g_trace) {
            const LocalTime t = FuzzClockNow();
            Trace("--- clock " + DateText(t) + " " + TimeText(t) + " +" +
                  std::to_string(t.fraction) + "\n");
          }
          break;
        case kPass:
        case kPass + 1:
          for (int i = 0; i <= (who & 3) && passes_ < PASS_MAX; ++i) Pass();
          break;
        case kRegister:
          Register(who, in.Byte());
          break;
        case kLongLine:
          Send(who, LongLine(who, in.Byte(), in.Byte()));
          break;
        case kBrowse:
          Browse(Pick(kPeers, in.Byte()));
          break;
        case kSendLineToAll: {
          const std::string line = BuildLine(in);
          for (int c = 0; c < VIRTUAL_CLIENTS; ++c) {
            if (clients_[static_cast<std::size_t>(c)] != ClientId{})
              backend_->ClientSend(clients_[static_cast<std::size_t>(c)], line);
          }
          break;
        }
        case kPassAndLine:
        case kPassAndLine + 1:
          Pass();
          Send(who, BuildLine(in));
          break;
      }
    }
  }

  // Every client goes; afterwards every slot must be free, every member list empty and every
  // client that a slot took must have been closed by the server.
  void Finish() {
    for (const ClientId id : ids_) backend_->ClientClose(id);
    for (int i = 0; i < FINAL_PASS_MAX && !AllGone(); ++i) {
      // Lines behind an OPER wait for the password worker and for the one-a-second pace: let
      // both run out, so that only a slot that would never be freed fails.
      if (!AwaitOperChecks(std::chrono::seconds(5))) Fail("an OPER check never finished");
      AdvanceFuzzClock(1, 0.0);
      Pass();
    }
    if (!AllGone()) Fail("slots still in use after every client closed");
    for (const ClientId id : ids_) {
      if (backend_->HandleOf(id) >= 0 && !backend_->ClosedByServer(id)) {
        Fail("a closed client was never closed by the server");
      }
    }
  }

 private:
  void Connect(int who, const Ipv4Bytes& peer) {
    const ClientId id = backend_->Connect(state.server_port, peer);
    if (id == ClientId{} || Refused(id)) return;  // all 16 slots are taken
    clients_[static_cast<std::size_t>(who)] = id;
    ids_.push_back(id);
    live_.push_back({id, false});
  }

  // A client turned away because all 16 slots were taken gets exactly the server-full line and
  // is closed without ever taking a handle; it is forgotten, so that its virtual client may
  // connect again.
  bool Refused(ClientId id) {
    if (backend_->HandleOf(id) >= 0 || !backend_->ClosedByServer(id)) return false;
    const std::string received = backend_->TakeReceived(id);
    if (received != "ERROR :Closing Link: Server is full (16 clients)\r\n") {
      Fail("a client turned away got: " + received.substr(0, 200));
    }
    std::erase(ids_, id);
    for (ClientId& client : clients_) {
      if (client == id) client = ClientId{};
    }
    return true;
  }

  void Send(int who, std::string_view bytes) {
    if (clients_[static_cast<std::size_t>(who)] == ClientId{}) Connect(who, kPeers[who % 4]);
    if (g_trace) {
      Trace("--- client " +
            std::to_string(static_cast<int>(clients_[static_cast<std::size_t>(who)])) +
            " sends: " + std::string(bytes) + "\n");
    }
    if (clients_[static_cast<std::size_t>(who)] != ClientId{})
      backend_->ClientSend(clients_[static_cast<std::size_t>(who)], bytes);
  }

  std::string BuildLine(Input& in) {
    std::string line(Pick(kCommandWords, in.Byte()));
    const uint8_t shape = in.Byte();
    const int tokens = shape & 3;
    for (int t = 0; t < tokens; ++t) {
      line += ' ';
      const uint8_t token = in.Byte();
      if (token == 0xFF) {
        line.append(in.Bytes(in.Byte() % RAW_TOKEN_MAX));
      } else {
        line.append(Pick(kTokens, token));
      }
    }
    line.append(Pick(kLineEnds, static_cast<uint8_t>(shape >> 2)));
    return line;
  }

  void Register(int who, uint8_t choice) {
    const std::string nick(Pick(kNicks, choice));
    const std::string nick_line = "NICK " + nick + "\r\n";
    const std::string user_line = "USER u" + nick + " 0 * :Real Name\r\n";
    Send(who, (choice & 8) != 0 ? user_line + nick_line : nick_line + user_line);
  }

  // A line of `units` times 16 filler bytes after a command that keeps it (TOPIC, PRIVMSG,
  // NICK), or, for kind 3, an unfinished line of 2000 to 2255 bytes around the flood limit.
  std::string LongLine(int who, uint8_t units, uint8_t filler) {
    char fill = static_cast<char>(filler);
    if (fill == '\r' || fill == '\n') fill = 'x';
    switch (who & 3) {
      case 0:
        return "TOPIC #chat :" + std::string(units * 16u, fill) + "\r\n";
      case 1:
        return "PRIVMSG #chat :" + std::string(units * 16u, fill) + "\r\n";
      case 2:
        return "NICK " + std::string(units * 16u, fill) + "\r\n";
      default:
        return std::string(2000u + units, fill);
    }
  }

  void Browse(const Ipv4Bytes& peer) {
    if (state.web_port == 0) return;
    const ClientId id = backend_->Connect(state.web_port, peer);
    if (id == ClientId{}) return;
    backend_->ClientSend(id, "GET / HTTP/1.0\r\n\r\n");
    browsers_.push_back(id);
  }

  bool AllGone() const {
    for (int slot = 1; slot <= CLIENT_MAX; ++slot) {
      if (state.slot_state[static_cast<std::size_t>(slot)] != SLOT_FREE) return false;
    }
    for (const ClientId id : ids_) {
      if (backend_->HandleOf(id) < 0) return false;  // still waiting to be taken by a slot
    }
    return true;
  }

  void Pass() {
    ++passes_;
    if (g_trace) Trace("=== pass " + std::to_string(passes_) + "\n");
    const EmptyChannels empty_before = TakeEmptyChannels();
    if (!RunPass()) Fail("the main loop asked for a shutdown");
    const bool departed = CheckDriverCalls(backend_->calls);
    backend_->calls.clear();
    std::string fault = CheckTables();
    if (fault.empty()) fault = CheckEmptiedChannels(empty_before, departed);
    if (!fault.empty()) Fail(fault + " (after pass " + std::to_string(passes_) + ")");
    CheckConsole();
    for (std::size_t i = 0; i < live_.size();) {
      LiveClient& client = live_[i];
      if (Refused(client.id)) {  // it waited while the last free slot was taken
        live_[i] = live_.back();
        live_.pop_back();
        continue;
      }
      const std::string received = backend_->TakeReceived(client.id);
      if (g_trace && !received.empty()) {
        Trace("--- client " + std::to_string(static_cast<int>(client.id)) + " received:\n" +
              received);
      }
      const std::string bad = CheckReceivedLines(received, DOMAIN);
      if (!bad.empty()) Fail(bad + ": " + received);
      if (!client.greeted && !received.empty()) {
        // Nothing can reach a client before the greeting its slot queued when it arrived.
        const std::string welcome = ":" + std::string(DOMAIN) +
                                    " NOTICE AUTH :*** Welcome to the IRC server at " +
                                    std::string(DOMAIN) + "! You are connected on handle " +
                                    std::to_string(backend_->HandleOf(client.id)) + " of 16.\r\n";
        if (received.compare(0, welcome.size(), welcome) != 0) {
          Fail("a client's first line is not its welcome: " + received.substr(0, 200));
        }
        client.greeted = true;
      }
      if (backend_->ClosedByServer(client.id)) {
        live_[i] = live_.back();  // nothing more can arrive for it
        live_.pop_back();
      } else {
        ++i;
      }
    }
    for (std::size_t i = 0; i < browsers_.size();) {
      const ClientId id = browsers_[i];
      if (backend_->ClosedByServer(id)) {
        CheckStatusPage(backend_->TakeReceived(id));
        browsers_[i] = browsers_.back();
        browsers_.pop_back();
      } else {
        ++i;
      }
    }
  }

  std::unique_ptr<ScriptedBackend> backend_;
  std::array<ClientId, VIRTUAL_CLIENTS> clients_{};  // client index -> scripted client, {} = none
  std::vector<ClientId> ids_;                        // every client connected, in order
  struct LiveClient {
    ClientId id;
    bool greeted;  // it has received its welcome
  };
  std::vector<LiveClient> live_;    // clients the server may still send to
  std::vector<ClientId> browsers_;  // status page visitors not yet served
  int passes_ = 0;
};

}  // namespace
}  // namespace mossgate::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace mossgate::fuzz;
  g_run_dir = new mossgate::testing::TempDir();
  if (!g_run_dir->ok()) Fail("cannot make a run directory");
  std::atexit(RemoveRunDir);
  g_trace = std::getenv("MOSSGATE_FUZZ_TRACE") != nullptr;
  mossgate::SetConsoleSink([](std::string_view text) { g_console.append(text); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace mossgate::fuzz;
  if (size == 0) return 0;
  Input in(data, size < INPUT_MAX ? size : INPUT_MAX);
  Session session(in.Byte());
  session.Run(in);
  session.Finish();
  return 0;
}
