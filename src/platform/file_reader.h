// The one way the server reads a file whole: only a regular file (a symbolic link to one is
// followed), never more of it than the caller's bound, opened without waiting (a FIFO with no
// writer cannot hold the caller). What the configuration files and the TLS certificate and key
// have in common; creating a missing file and the wording of each caller's lines are theirs.
#pragma once

#include <cstddef>
#include <string>

namespace mossgate {

struct RegularFile {
  enum class Outcome {
    kRead,        // `bytes` holds the file (its first `limit` bytes when `cut`)
    kMissing,     // there is no file of that name (ENOENT)
    kOpenFailed,  // it could not be opened: `reason`
    kNotRegular,  // a directory, FIFO, device or socket: `reason` names which
    kReadFailed,  // reading it failed: `reason`
  };
  Outcome outcome = Outcome::kMissing;
  bool cut = false;    // kRead: the file holds more than `limit` bytes
  unsigned mode = 0;   // kRead: the file's permission bits
  std::string reason;  // why it failed, as a console line ends ("Permission denied")
};

// Reads at most `limit` bytes of the regular file `name` into `bytes`. Bytes that are not
// handed out (past the limit, or on a failure) are overwritten before the call returns, so a
// key file leaves no copy in memory the caller did not get; what it keeps, it wipes itself.
RegularFile ReadRegularFile(const char* name, std::size_t limit, std::string& bytes);

}  // namespace mossgate
