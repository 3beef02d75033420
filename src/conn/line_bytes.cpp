// LineBytesByAvx2 and the processor check it needs.
#include "conn/line_bytes.h"

#if defined(MOSSGATE_LINE_BYTES_AVX2)
#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace mossgate {
namespace {

__attribute__((target("avx2"))) inline __m256i Load(const char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline void Store(char* out, __m256i block) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), block);
}

// 0xFF for each byte of `block` that is at most 0x0D.
__attribute__((target("avx2"))) inline __m256i Candidates(__m256i block) {
  const __m256i top = _mm256_set1_epi8(0x0D);
  return _mm256_cmpeq_epi8(_mm256_max_epu8(block, top), top);
}

__attribute__((target("avx2"))) inline uint32_t Mask(__m256i candidates) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(candidates));
}

// The first candidate of `mask` (bit i: the byte at p + i) that is a line byte, or nullptr.
inline const char* FirstLineByte(const char* p, uint64_t mask) {
  for (; mask != 0; mask &= mask - 1) {
    const char* const at = p + std::countr_zero(mask);
    if (IsLineByte(*at)) return at;
  }
  return nullptr;
}

}  // namespace

__attribute__((target("avx2"))) const char* LineBytesByAvx2::CopyText(const char* p,
                                                                      char*& out) const {
  // Local copies: stores of chars through `out` could change `out` and `end_` as far as the
  // compiler knows, so it would load both again at every block.
  char* to = out;
  const char* const end = end_;
  const char* hit = nullptr;
  while (end - p >= 128) {
    const __m256i a = Load(p);
    const __m256i b = Load(p + 32);
    const __m256i c = Load(p + 64);
    const __m256i d = Load(p + 96);
    Store(to, a);
    Store(to + 32, b);
    Store(to + 64, c);
    Store(to + 96, d);
    const __m256i ca = Candidates(a);
    const __m256i cb = Candidates(b);
    const __m256i cc = Candidates(c);
    const __m256i cd = Candidates(d);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(ca, cb), _mm256_or_si256(cc, cd));
    if (!_mm256_testz_si256(any, any)) {
      hit = FirstLineByte(p, Mask(ca) | uint64_t{Mask(cb)} << 32);
      if (hit == nullptr) hit = FirstLineByte(p + 64, Mask(cc) | uint64_t{Mask(cd)} << 32);
      if (hit != nullptr) break;
    }
    p += 128;
    to += 128;
  }
  while (hit == nullptr && end - p >= 64) {
    const __m256i low = Load(p);
    const __m256i high = Load(p + 32);
    Store(to, low);
    Store(to + 32, high);
    hit = FirstLineByte(p, Mask(Candidates(low)) | uint64_t{Mask(Candidates(high))} << 32);
    if (hit == nullptr) {
      p += 64;
      to += 64;
    }
  }
  if (hit == nullptr && end - p >= 32) {
    const __m256i block = Load(p);
    Store(to, block);
    hit = FirstLineByte(p, Mask(Candidates(block)));
    if (hit == nullptr) {
      p += 32;
      to += 32;
    }
  }
  if (hit == nullptr && p < end) {
    if (end - begin_ >= 32) {
      const char* const last = end - 32;
      hit = FirstLineByte(p, Mask(Candidates(Load(last))) >> (p - last));
    } else {
      for (hit = p; hit < end && !IsLineByte(*hit);) ++hit;
    }
    if (hit == nullptr) hit = end;
    std::memcpy(to, p, static_cast<std::size_t>(hit - p));
  }
  if (hit == nullptr) hit = end;  // p == end
  out = to + (hit - p);
  return hit;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace mossgate
#endif
