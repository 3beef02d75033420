// The readers of MOSSGATE.INI and OPERS.INI (through the item reader of item_reader.h) and the
// create-if-missing file access they share with MOTD.TXT.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mossgate {

// The server's three files, in the directory it runs in, and the modes they are created with
// (less the umask).
inline constexpr const char* CONFIG_FILE = "MOSSGATE.INI";
inline constexpr const char* MOTD_FILE = "MOTD.TXT";
inline constexpr const char* OPERS_FILE = "OPERS.INI";
inline constexpr unsigned PLAIN_FILE_MODE = 0644;
inline constexpr unsigned OPERS_MODE = 0600;  // it holds passwords: owner only

// Reads the bytes of MOSSGATE.INI into the configuration values, logging the line of each key
// read; unknown keys, empty keys and unusable values are handled as the file format says.
void ReadConfiguration(std::string_view ini);

// Reads the bytes of OPERS.INI into OperTable and OperCount (at most 16 entries).
void ReadOperators(std::string_view opers);

// The most of MOSSGATE.INI and OPERS.INI that is read: far more than any real configuration
// or 16 operator entries need, and a bound on what a file (or a link to a device that never
// ends) can make the start-up hold.
inline constexpr std::size_t INI_FILE_MAX = 65536;  // bytes

// What reading one of the server's files does when it is not there.
enum class FileAccess {
  kCreateMissing,   // the start-up: create it empty (with the mode given), then read it
  kMissingIsEmpty,  // --check: create nothing; a missing file reads as empty, and is noted
  kMustExist,       // a reload: create nothing; a missing file is an error
};

// Creates OPERS.INI when missing (readable by its owner only: it holds passwords), reads at
// most INI_FILE_MAX bytes of it with ReadOperators and closes it. False when the file could
// not be created or read, or is not a regular file; a log line says why, and OperTable is left
// as it was.
bool LoadOperators(FileAccess access = FileAccess::kCreateMissing);

// The outcome of ReadOrCreateFile.
struct FileRead {
  bool ok = false;       // false: `error` says why, `contents` is empty
  bool cut = false;      // the file holds more than the limit; `contents` is its first part
  bool missing = false;  // kMissingIsEmpty: the file is not there (`contents` is empty)
  std::string contents;  // the bytes read
  std::string error;     // "Cannot read NAME: reason", one console line
};

// Creates `name` in the current directory when missing (with `mode`; an existing file is left
// unchanged) and reads at most `limit` bytes of it. Only a regular file is read (a symbolic
// link is followed): a FIFO, a device, a directory or a socket is an error before one byte is
// read, and opening never waits for a FIFO's writer. `access` says what a missing file is.
FileRead ReadOrCreateFile(const char* name, unsigned mode, std::size_t limit,
                          FileAccess access = FileAccess::kCreateMissing);

// ReadOrCreateFile with the console told: the error line on failure (then false),
// "NAME is longer than LIMIT bytes; only the first LIMIT are used." when the file was cut, or
// "NAME does not exist; a start-up creates it empty." for a file --check found missing.
bool ReadStartupFile(const char* name, unsigned mode, std::size_t limit, std::string& contents,
                     FileAccess access = FileAccess::kCreateMissing);

}  // namespace mossgate
