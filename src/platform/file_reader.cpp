// ReadRegularFile over open, fstat and read. The kind of file is asked of the open descriptor,
// so what is checked is what is read: a link to /dev/zero would never end, and a FIFO would
// wait for a writer.
#include "platform/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mossgate {
namespace {

// Closes a descriptor that was only read from: its close can lose no data, and Linux releases
// the descriptor even when close reports an error, so a failure is deliberately not acted upon.
void CloseAfterReading(int fd) {
  const int result = close(fd);
  static_cast<void>(result);
}

const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

void Discard(std::string& bytes, std::size_t keep) {
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(keep), bytes.end(), '\0');
  bytes.resize(keep);
}

}  // namespace

RegularFile ReadRegularFile(const char* name, std::size_t limit, std::string& bytes) {
  RegularFile out;
  Discard(bytes, 0);
  int fd = -1;
  do {
    // O_NONBLOCK: a FIFO with no writer cannot hold the caller before the check refuses it.
    fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    out.outcome =
        error == ENOENT ? RegularFile::Outcome::kMissing : RegularFile::Outcome::kOpenFailed;
    out.reason = std::strerror(error);
    return out;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    out.outcome = RegularFile::Outcome::kReadFailed;
    out.reason = std::strerror(errno);
    CloseAfterReading(fd);
    return out;
  }
  if (!S_ISREG(info.st_mode)) {
    out.outcome = RegularFile::Outcome::kNotRegular;
    out.reason = std::string("not a regular file (") + FileKind(info.st_mode) + ")";
    CloseAfterReading(fd);
    return out;
  }
  // One byte past the limit tells a file that is exactly `limit` long from a longer one.
  bytes.assign(limit + 1, '\0');
  std::size_t got_total = 0;
  while (got_total < bytes.size()) {
    const ssize_t got = read(fd, bytes.data() + got_total, bytes.size() - got_total);
    if (got > 0) {
      got_total += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) break;
    const int error = errno;
    if (error == EINTR || error == EAGAIN) continue;
    out.outcome = RegularFile::Outcome::kReadFailed;
    out.reason = std::strerror(error);
    CloseAfterReading(fd);
    Discard(bytes, 0);
    return out;
  }
  CloseAfterReading(fd);
  out.outcome = RegularFile::Outcome::kRead;
  out.cut = got_total > limit;
  out.mode = static_cast<unsigned>(info.st_mode & 07777);
  Discard(bytes, out.cut ? limit : got_total);
  return out;
}

}  // namespace mossgate
