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

// Moves what was read into a larger buffer and wipes the smaller one before it is released.
void Grow(std::string& bytes, std::size_t size) {
  std::string larger(size, '\0');
  std::memcpy(larger.data(), bytes.data(), bytes.size());
  Discard(bytes, 0);
  bytes.swap(larger);
}

// What a buffer that turned out too small grows by at least: a file whose size fstat does not
// know (a /proc file says 0) is read in a few steps, not byte by byte.
inline constexpr std::size_t GROW_MIN = 4096;  // bytes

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
  // The buffer is sized by the file, not by the limit: every byte of it is written, and a
  // buffer as large as the limit (64 KiB for the INI files) would stay resident in the heap
  // after it is freed. One byte more than expected tells a file that grew since fstat, which is
  // read on; one byte past the limit tells a file that is exactly `limit` long from a longer one.
  const auto size = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
  bytes.assign(std::min(size, limit) + 1, '\0');
  std::size_t got_total = 0;
  while (true) {
    if (got_total == bytes.size()) {
      if (bytes.size() > limit) break;
      Grow(bytes, std::min(limit + 1, std::max(2 * bytes.size(), GROW_MIN)));
    }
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
