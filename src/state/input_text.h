// InputText: the bytes a slot has received and not handled yet, its InputBuffer.
//
// New bytes are appended at the end and lines are handled from the front. Handling lines only
// moves the start: the handled front is dropped when the last complete line is handled, and
// what moves then is the unfinished tail, a few bytes. A visit that stops with lines left (the
// loop's fair share, a receiver's hold) moves nothing, where cutting the front off at every such
// stop moved all the lines still waiting, visit after visit. Everything outside the lines' own
// loop sees only the unhandled bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace mossgate {

class InputText {
 public:
  std::string_view Unhandled() const { return std::string_view(bytes_).substr(start_); }
  operator std::string_view() const { return Unhandled(); }  // NOLINT: read as its bytes
  std::size_t size() const { return bytes_.size() - start_; }
  bool empty() const { return size() == 0; }
  std::size_t find(char byte, std::size_t from = 0) const { return Unhandled().find(byte, from); }

  // The unhandled bytes, for the line loop, which upper-cases command words where they stand.
  char* data() { return bytes_.data() + start_; }

  // The string new bytes are appended to: the handled front goes first.
  std::string& Appendable() {
    DropHandled();
    return bytes_;
  }

  // Marks the first `count` unhandled bytes as handled. `lines_left` says whether a complete
  // line is still among the rest; when none is, the handled front is dropped at once.
  void MarkHandled(std::size_t count, bool lines_left) {
    start_ += count;
    if (!lines_left) DropHandled();
  }

  void Assign(std::string_view text) {
    bytes_.assign(text);
    start_ = 0;
  }

  // Empties the text and gives its memory back.
  void Release() {
    std::string().swap(bytes_);
    start_ = 0;
  }

  void swap(InputText& other) noexcept {
    bytes_.swap(other.bytes_);
    std::swap(start_, other.start_);
  }

 private:
  void DropHandled() {
    if (start_ == 0) return;
    bytes_.erase(0, start_);
    start_ = 0;
  }

  std::string bytes_;
  std::size_t start_ = 0;  // bytes at the front of bytes_ that lines already handled
};

inline bool operator==(const InputText& text, std::string_view bytes) {
  return text.Unhandled() == bytes;
}

}  // namespace mossgate
