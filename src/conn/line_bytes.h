// The copy the receive path normalises with: from a point in a received piece on, the text up to
// the first byte that ends a line or is dropped (CR, LF or NUL) is copied out, and that byte is
// named. A piece is mostly text, so this copy is what a received line costs most. Two forms give
// the same answers: LineBytesByMemchr keeps one memchr result per byte until it is passed and
// copies what lies before it, and LineBytesByAvx2, on x86-64 processors that have AVX2, copies
// 32 bytes at a time while it compares them against all three at once.
#pragma once

#include <cstddef>
#include <cstring>

namespace mossgate {

inline bool IsLineByte(char byte) { return byte == '\r' || byte == '\n' || byte == '\0'; }

// Three searches over the piece, one per byte; each result stays good until `p` passes it.
class LineBytesByMemchr {
 public:
  LineBytesByMemchr(const char* begin, const char* end)
      : end_(end),
        next_cr_(Find(begin, '\r')),
        next_lf_(Find(begin, '\n')),
        next_nul_(Find(begin, '\0')) {}

  // The first CR, LF or NUL in [p, end), or end, with the bytes before it copied to `out`,
  // which is moved past them; `p` never moves back between calls.
  const char* CopyText(const char* p, char*& out) {
    const char* const stop = Next(p);
    std::memcpy(out, p, static_cast<std::size_t>(stop - p));
    out += stop - p;
    return stop;
  }

 private:
  const char* Next(const char* p) {
    if (next_cr_ < p) next_cr_ = Find(p, '\r');
    if (next_lf_ < p) next_lf_ = Find(p, '\n');
    if (next_nul_ < p) next_nul_ = Find(p, '\0');
    const char* first = next_cr_ < next_lf_ ? next_cr_ : next_lf_;
    return next_nul_ < first ? next_nul_ : first;
  }

  const char* Find(const char* p, char byte) const {
    const void* hit = std::memchr(p, byte, static_cast<std::size_t>(end_ - p));
    return hit == nullptr ? end_ : static_cast<const char*>(hit);
  }

  const char* end_;
  const char* next_cr_;
  const char* next_lf_;
  const char* next_nul_;
};

#if defined(__x86_64__)
#define MOSSGATE_LINE_BYTES_AVX2 1
// One pass: each 32-byte block is stored to `out` as it is loaded, and every byte of it that is
// at most 0x0D is a candidate (one unsigned maximum and one compare for all three bytes); only
// candidates are looked at one by one. Text holds few of them (a tab, the control codes of
// colours and CTCP). A block is stored whole, so bytes past the ones copied are written too, but
// never more than the piece has left from `p`: room at `out` for the rest of the piece takes
// them. The last block of a piece overlaps the one before instead of being read byte by byte;
// nothing outside the piece is read. AVX2 is asked of the processor at run time (HasAvx2);
// without it the server copies with LineBytesByMemchr.
class LineBytesByAvx2 {
 public:
  LineBytesByAvx2(const char* begin, const char* end) : begin_(begin), end_(end) {}

  // The first CR, LF or NUL in [p, end), or end, with the bytes before it copied to `out`,
  // which is moved past them.
  const char* CopyText(const char* p, char*& out) const;

 private:
  const char* begin_;
  const char* end_;
};

// True when the processor runs AVX2 instructions (asked once).
bool HasAvx2();
#endif

}  // namespace mossgate
