// MOSSGATE.INI and OPERS.INI: which keys exist, how each reads its value and what it logs, how
// operator entries are cut, and the create-if-missing file access that MOTD.TXT shares (the
// reading itself is platform/file_reader's: only regular files, never more than is used). Values
// land in the configuration fields and OperTable of the server state; the defaults are set
// beforehand by the start-up.
#include "server/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_reader.h"
#include "platform/log.h"
#include "server/item_reader.h"
#include "state/state.h"
#include "util/ascii.h"
#include "util/text.h"

namespace mossgate {
namespace {

inline constexpr int64_t PORT_MAX = 65535;             // ports are TCP ports
inline constexpr int64_t VECTOR_MAX = 255;             // an interrupt vector
inline constexpr int64_t LONG_MAX_VALUE = 2147483647;  // the signed 32-bit ping values

// The value of a number item when it lies in [0, max]. Otherwise one log line names the key
// and the item, and the caller keeps the value it had.
std::optional<int64_t> NumberInRange(std::string_view key, std::string_view text, int64_t max) {
  const std::optional<int64_t> value = NumberValue(text);
  if (value && *value >= 0 && *value <= max) return value;
  std::string message = "Ignoring ";
  message.append(key);
  message += ": '";
  message.append(text);
  message += "' is not a number from 0 to " + PlainNumber(max);
  LogLine(message, LogPriority::kWarning);
  return std::nullopt;
}

// Closes the descriptor that created an empty file. Its close can lose no data (nothing was
// written), and Linux releases the descriptor even when close reports an error, so a failure
// is deliberately not acted upon.
void CloseAfterUse(int fd) {
  const int result = close(fd);
  static_cast<void>(result);
}

std::string UpperHex(int64_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (value == 0) return "0";
  std::string out;
  for (; value > 0; value /= 16) out.insert(out.begin(), kDigits[value % 16]);
  return out;
}

// The keys whose value is the rest of the line without its surrounding blanks, with the field
// each sets and the start of its log line.
struct TrimmedKey {
  std::string_view key;
  std::string ServerState::*field;
  std::string_view label;
};
constexpr TrimmedKey kTrimmedKeys[] = {
    {"tlscert", &ServerState::tls_cert, "TLS certificate: "},
    {"tlskey", &ServerState::tls_key, "TLS key: "},
    {"address", &ServerState::irc_address, "Listen address: "},
    {"webaddress", &ServerState::web_address, "HTTP address: "},
};

const TrimmedKey* FindTrimmedKey(std::string_view key) {
  for (const TrimmedKey& k : kTrimmedKeys) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

}  // namespace

void ReadConfiguration(std::string_view ini) {
  ItemReader reader(ini);
  while (!reader.AtEnd()) {
    const std::string key = LowerCase(reader.ReadText());
    if (key.empty()) continue;
    const bool known = key == "port" || key == "tcpdrv" || key == "domain" || key == "network" ||
                       key == "webport" || key == "pinginterval" || key == "pingtimeout" ||
                       key == "tlsport" || key == "tlscert" || key == "tlskey" ||
                       key == "address" || key == "webaddress";
    if (!known) continue;  // nothing is read for it: the next item is a key again
    // A known key with nothing at all after it has no value; leave its setting alone.
    if (reader.AtEnd()) break;

    // A file name or an address literal (checked by the start-up): blanks around it (after the
    // comma of "tlscert, server.pem") are not part of it, and an empty address is every
    // interface.
    if (const TrimmedKey* trimmed = FindTrimmedKey(key)) {
      std::string& field = state.*trimmed->field;
      field = std::string(TrimBlanks(reader.ReadRestOfLine()));
      LogLine(std::string(trimmed->label) + field);
      continue;
    }

    if (key == "domain" || key == "network") {
      const std::string value = reader.ReadRestOfLine();
      if (key == "domain") {
        state.server_domain = value;
        LogLine("Local domain: " + value);
      } else {
        state.network_name = value;
        LogLine("Network name: " + value);
      }
      continue;
    }

    const std::string text = reader.ReadNumberText();
    if (key == "port") {
      if (const auto value = NumberInRange(key, text, PORT_MAX)) {
        state.server_port = static_cast<int32_t>(*value);
      }
    } else if (key == "tcpdrv") {
      if (const auto value = NumberInRange(key, text, VECTOR_MAX)) {
        state.driver_vector = static_cast<int32_t>(*value);
        LogLine("Will use TCPDRV on vector " + UpperHex(*value) + "h");
      }
    } else if (key == "webport") {
      if (const auto value = NumberInRange(key, text, PORT_MAX)) {
        state.web_port = static_cast<int32_t>(*value);
        LogLine("HTTP port:" + BlankNumber(*value));
      }
    } else if (key == "tlsport") {
      if (const auto value = NumberInRange(key, text, PORT_MAX)) {
        state.tls_port = static_cast<int32_t>(*value);
        LogLine("TLS port:" + BlankNumber(*value));
      }
    } else if (key == "pinginterval") {
      if (const auto value = NumberInRange(key, text, LONG_MAX_VALUE)) {
        state.ping_interval = static_cast<int32_t>(*value);
      }
    } else if (const auto value = NumberInRange(key, text, LONG_MAX_VALUE)) {
      state.ping_timeout = static_cast<int32_t>(*value);
    }
  }
}

void ReadOperators(std::string_view opers) {
  for (OperRow& row : state.oper_table) row = OperRow{};
  state.oper_count = 0;

  ItemReader reader(opers);
  while (state.oper_count < OPER_MAX && !reader.AtEnd()) {
    std::string name = reader.ReadText();
    if (name.empty()) continue;  // blank lines between entries
    OperRow& row = Oper(state.oper_count + 1);
    row.name = std::move(name);
    row.password = reader.ReadText();
    row.umodes = reader.ReadText();
    ++state.oper_count;
  }
}

bool LoadOperators(FileAccess access) {
  std::string contents;
  if (!ReadStartupFile(OPERS_FILE, OPERS_MODE, INI_FILE_MAX, contents, access)) return false;
  ReadOperators(contents);
  return true;
}

FileRead ReadOrCreateFile(const char* name, unsigned mode, std::size_t limit, FileAccess access) {
  FileRead out;

  // Created exclusively, so the mode is the one given (less the umask) and an existing file,
  // whatever its mode, contents or kind, is never touched (O_EXCL opens no FIFO and follows no
  // link).
  int create_error = 0;
  if (access == FileAccess::kCreateMissing) {
    const int created =
        open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    create_error = created < 0 ? errno : 0;
    if (created >= 0) CloseAfterUse(created);
  }

  // Read whatever the creation said: a file that exists in a directory we may not write to (a
  // read-only medium, /etc under the service) is still read.
  const RegularFile file = ReadRegularFile(name, limit, out.contents);
  switch (file.outcome) {
    case RegularFile::Outcome::kRead:
      out.ok = true;
      out.cut = file.cut;
      // The files are text, and the MOTD goes to every client: a cut never keeps half a
      // character.
      if (out.cut) out.contents.resize(WithoutCutCharacter(out.contents).size());
      return out;
    case RegularFile::Outcome::kMissing:
      if (access == FileAccess::kMissingIsEmpty) {
        out.ok = true;
        out.missing = true;
        return out;
      }
      if (create_error != 0 && create_error != EEXIST) {
        out.error = std::string("Cannot create ") + name + ": " + std::strerror(create_error);
        return out;
      }
      [[fallthrough]];
    case RegularFile::Outcome::kOpenFailed:
      out.error = std::string("Cannot open ") + name + ": " + file.reason;
      return out;
    case RegularFile::Outcome::kNotRegular:
    case RegularFile::Outcome::kReadFailed:
      out.error = std::string("Cannot read ") + name + ": " + file.reason;
      return out;
  }
  return out;
}

bool ReadStartupFile(const char* name, unsigned mode, std::size_t limit, std::string& contents,
                     FileAccess access) {
  FileRead file = ReadOrCreateFile(name, mode, limit, access);
  if (!file.ok) {
    // At start-up the error ends it; at a reload the old contents stay in use.
    LogLine(file.error,
            access == FileAccess::kMustExist ? LogPriority::kWarning : LogPriority::kError);
    contents.clear();
    return false;
  }
  if (file.missing) LogLine(std::string(name) + " does not exist; a start-up creates it empty.");
  if (file.cut) {
    const std::string bytes = PlainNumber(static_cast<int64_t>(limit));
    LogLine(std::string(name) + " is longer than " + bytes + " bytes; only the first " + bytes +
                " are used.",
            LogPriority::kWarning);
  }
  contents = std::move(file.contents);
  return true;
}

}  // namespace mossgate
