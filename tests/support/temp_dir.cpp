// TempDir over POSIX: mkdtemp to make it, nftw to remove it.
#include "support/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace mossgate::testing {
namespace {

// Gives a test a directory of its own: the constructor makes it and keeps its name in path_, on
// which the file operations build, and the destructor walks the tree to remove it. An empty path_
// marks a directory that could not be made. CurrentTempDir also enters the directory; its
// destructor runs before the base's, so the old directory is current again before the removal.
// RemoveEntry returns 0 because any other value would end nftw's walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  static_cast<void>(remove(path));  // keep going: remove what can be removed
  return 0;
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return out;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && base[0] != '\0') ? base : "/tmp";
  pattern += "/mossgate-test-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in NUL.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TempDir::~TempDir() {
  // FTW_DEPTH visits a directory after its contents, when it can be removed; FTW_PHYS does not
  // follow symbolic links, so their targets stay.
  if (!path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::File(std::string_view name) const {
  std::string out = path_;
  out += '/';
  out.append(name);
  return out;
}

bool TempDir::Write(std::string_view name, std::string_view bytes) const {
  const std::string file = File(name);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    // write may take fewer bytes than asked; the next round goes on from `done`.
    done += static_cast<std::size_t>(wrote);
  }
  return close(fd) == 0;
}

bool TempDir::Write(std::string_view name, std::string_view bytes, mode_t mode) const {
  return Write(name, bytes) && chmod(File(name).c_str(), mode) == 0;
}

bool TempDir::Exists(std::string_view name) const { return Mode(name) >= 0; }

int TempDir::Mode(std::string_view name) const {
  struct stat info {};
  if (stat(File(name).c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

std::string TempDir::Read(std::string_view name) const { return ReadWholeFile(File(name)); }

std::vector<std::string> TempDir::List() const {
  std::vector<std::string> names;
  DIR* dir = opendir(path_.c_str());
  if (dir == nullptr) return names;
  while (const struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

mode_t TempDir::Umask() {
  // The mask can only be read by setting one, so the second call puts the old one back.
  const mode_t mask = umask(022);
  umask(mask);
  return mask;
}

CurrentTempDir::CurrentTempDir() {
  // Qualified, because this class's own ok() is still false here.
  if (!TempDir::ok()) return;
  std::error_code error;
  old_ = std::filesystem::current_path(error).string();
  if (error) return;
  std::filesystem::current_path(path(), error);
  entered_ = !error;
}

CurrentTempDir::~CurrentTempDir() {
  if (!entered_) return;
  std::error_code ignored;
  std::filesystem::current_path(old_, ignored);
}

}  // namespace mossgate::testing
