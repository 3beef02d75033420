// A fresh directory made the current one for as long as the object lives, for unit tests of
// code that opens files by name in the current directory; the old directory is put back and
// the scratch one removed with everything in it on destruction.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace mossgate {

class ScratchDir {
 public:
  ScratchDir() {
    std::error_code error;
    old_ = std::filesystem::current_path(error);
    if (error) return;
    char pattern[] = "/tmp/mossgate-unit-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    path_ = pattern;
    std::filesystem::current_path(path_, error);
    if (error) {
      std::filesystem::remove_all(path_, error);
      path_.clear();
    }
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // False when the directory could not be made current.
  bool ok() const { return !path_.empty(); }

  // The permission bits of a file in the directory, -1 when it does not exist.
  static int Mode(const char* name) {
    struct stat info {};
    if (stat(name, &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
  }

  // Writes `bytes` to `name` and gives it `mode`. False on any failure.
  static bool Write(const char* name, std::string_view bytes, mode_t mode) {
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return false;
    const bool written =
        write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    const bool closed = close(fd) == 0;
    return written && closed && chmod(name, mode) == 0;
  }

  // The names in the directory.
  std::size_t EntryCount() const {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(path_, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      ++count;
    }
    return count;
  }

  // The file-creation mask, read without changing it.
  static mode_t Umask() {
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
  }

 private:
  std::filesystem::path old_;
  std::string path_;
};

}  // namespace mossgate
