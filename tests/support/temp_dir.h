// The one temporary directory of the tests: a fresh directory under $TMPDIR (or /tmp), removed
// with all it holds on destruction; and CurrentTempDir, the same made the current directory for
// as long as it lives, for code that opens its files by name in the current directory (the
// start-up, the configuration reader, the whole scenario server).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace mossgate::testing {

// Every byte of the file at `path`; empty when it cannot be opened.
std::string ReadWholeFile(const std::string& path);

class TempDir {
 public:
  TempDir();
  virtual ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // False when the directory could not be made.
  bool ok() const { return !path_.empty(); }
  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const;

  // Writes `bytes` to the file `name` in the directory (created 0644 less the umask, or
  // truncated). False on any failure.
  bool Write(std::string_view name, std::string_view bytes) const;
  // The same, and the file is then given exactly `mode`.
  bool Write(std::string_view name, std::string_view bytes, mode_t mode) const;
  bool Exists(std::string_view name) const;
  // The permission bits of the file (st_mode & 07777), -1 when it does not exist.
  int Mode(std::string_view name) const;
  // The file's bytes; empty when it does not exist.
  std::string Read(std::string_view name) const;
  // Names of the entries in the directory, sorted.
  std::vector<std::string> List() const;

  // The file-creation mask, read without changing it.
  static mode_t Umask();

 private:
  std::string path_;
};

class CurrentTempDir : public TempDir {
 public:
  CurrentTempDir();
  ~CurrentTempDir() override;

  // False when the directory could not be made or made current.
  bool ok() const { return entered_; }

 private:
  std::string old_;
  bool entered_ = false;
};

}  // namespace mossgate::testing
