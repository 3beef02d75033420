// InputText: the bytes a slot has received and not handled yet, its InputBuffer.
//
// New bytes are appended at the end and lines are handled from the front. Handling lines only
// moves the start: the handled front is dropped when the last complete line is handled, and
// what moves then is the unfinished tail, a few bytes. A visit that stops with lines left (the
// loop's fair share, a receiver's hold) moves nothing, where cutting the front off at every such
// stop moved all the lines still waiting, visit after visit. Everything outside the lines' own
// loop sees only the unhandled bytes.
//
// The receive path writes each piece in place (BeginAppend, EndAppend), copying and normalising
// it in one pass, and the line ends it writes are kept in order, so the line loop reads where
// each line ends instead of searching the text a second time. Bytes appended any other way
// (AppendUnseen, Assign) are searched, until no line end is left among the unhandled bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mossgate {

// Line ends kept per slot, about one visit's lines of ordinary messages; later ones are
// searched for. Only the time of the search depends on it.
inline constexpr std::size_t LINE_ENDS_KEPT = 256;

class InputText {
 public:
  std::string_view Unhandled() const {
    return std::string_view(bytes_.data() + start_, size_ - start_);
  }
  operator std::string_view() const { return Unhandled(); }  // NOLINT: read as its bytes
  std::size_t size() const { return size_ - start_; }
  bool empty() const { return size() == 0; }
  std::size_t find(char byte, std::size_t from = 0) const { return Unhandled().find(byte, from); }

  // The unhandled bytes, for the line loop, which upper-cases command words where they stand.
  char* data() { return bytes_.data() + start_; }

  // The offset, from the unhandled front, of the first line end (CR) at or after `from`, or
  // npos. Asked with `from` growing, as the line loop does, a kept end is found in a step.
  std::size_t NextLineEnd(std::size_t from) {
    const std::size_t at = start_ + from;
    while (next_end_ > 0 && ends_[next_end_ - 1] >= at) --next_end_;
    while (next_end_ < end_count_ && ends_[next_end_] < at) ++next_end_;
    if (next_end_ < end_count_) return ends_[next_end_] - start_;
    // No kept end from here on: only the bytes past what the ends account for can hold one.
    const std::size_t found =
        std::string_view(bytes_.data(), size_).find('\r', at > known_ ? at : known_);
    return found == std::string::npos ? found : found - start_;
  }

  // An append written in place: room for `max` more bytes at the returned address. Every CR
  // written there is told to KeepLineEnd, in order, and EndAppend gives the end of what was
  // written. The handled front goes first.
  char* BeginAppend(std::size_t max) {
    char* const at = Room(max);
    keeping_ = known_ == size_;
    if (keeping_ && ends_.empty()) ends_.resize(LINE_ENDS_KEPT);
    return at;
  }

  // A CR written at `cr` since BeginAppend. It is kept while there is room and every byte
  // before it is accounted for; from the first one that is not, the rest are searched for.
  void KeepLineEnd(const char* cr) {
    if (!keeping_) return;
    const auto at = static_cast<std::size_t>(cr - bytes_.data());
    if (end_count_ < LINE_ENDS_KEPT) {
      ends_[end_count_++] = static_cast<uint32_t>(at);
    } else {
      keeping_ = false;
      known_ = at;
    }
  }

  void EndAppend(const char* end) {
    size_ = static_cast<std::size_t>(end - bytes_.data());
    if (keeping_) known_ = size_;
  }

  // Appends bytes whose line ends are not kept: they are searched for.
  void AppendUnseen(std::string_view text) {
    text.copy(Room(text.size()), text.size());
    size_ += text.size();
  }

  // Marks the first `count` unhandled bytes as handled. `lines_left` says whether a complete
  // line is still among the rest; when none is, the handled front is dropped at once, and the
  // rest, holding no line end, is accounted for.
  void MarkHandled(std::size_t count, bool lines_left) {
    start_ += count;
    if (lines_left) return;
    DropHandled();
    ForgetEnds();
    known_ = size_;
  }

  void Assign(std::string_view text) {
    bytes_.assign(text);
    size_ = text.size();
    start_ = 0;
    ForgetEnds();
  }

  // Empties the text and gives its memory back.
  void Release() {
    std::string().swap(bytes_);
    std::vector<uint32_t>().swap(ends_);
    size_ = 0;
    start_ = 0;
    ForgetEnds();
  }

  // The bytes held for the text, handled front and room included.
  std::size_t capacity() const { return bytes_.capacity(); }

  void swap(InputText& other) noexcept {
    bytes_.swap(other.bytes_);
    ends_.swap(other.ends_);
    std::swap(size_, other.size_);
    std::swap(start_, other.start_);
    std::swap(end_count_, other.end_count_);
    std::swap(next_end_, other.next_end_);
    std::swap(known_, other.known_);
    std::swap(keeping_, other.keeping_);
  }

 private:
  // Where `max` more bytes can go, once the handled front is gone.
  char* Room(std::size_t max) {
    if (start_ != 0) DropHandled();
    if (size_ + max > bytes_.size()) {
      // The string is only the storage, filled once as it grows, so an append in place writes
      // each byte once.
      bytes_.resize(std::max(size_ + max, 2 * bytes_.size()));
    }
    return bytes_.data() + size_;
  }

  void DropHandled() {
    if (start_ == 0) return;
    std::char_traits<char>::move(bytes_.data(), bytes_.data() + start_, size_ - start_);
    size_ -= start_;
    std::size_t kept = 0;
    for (std::size_t i = next_end_; i < end_count_; ++i) {
      if (ends_[i] >= start_) ends_[kept++] = static_cast<uint32_t>(ends_[i] - start_);
    }
    end_count_ = kept;
    next_end_ = 0;
    known_ = known_ > start_ ? known_ - start_ : 0;
    start_ = 0;
  }

  void ForgetEnds() {
    end_count_ = 0;
    next_end_ = 0;
    known_ = 0;
  }

  // The storage: [0, size_) are the text, the rest is room for the next append.
  std::string bytes_;
  std::size_t size_ = 0;
  std::size_t start_ = 0;       // bytes at the front that lines already handled
  std::vector<uint32_t> ends_;  // room for LINE_ENDS_KEPT offsets in bytes_, once one is kept
  std::size_t end_count_ = 0;   // the kept line ends at the front of ends_, in order
  std::size_t next_end_ = 0;    // the first kept end NextLineEnd has not passed
  std::size_t known_ = 0;       // bytes_ up to here holds no line end but the kept ones
  bool keeping_ = false;        // the append under way keeps its line ends
};

inline bool operator==(const InputText& text, std::string_view bytes) {
  return text.Unhandled() == bytes;
}

}  // namespace mossgate
