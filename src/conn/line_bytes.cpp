// LineBytesByAvx2 and the processor check it needs.
#include "conn/line_bytes.h"

#if defined(MOSSGATE_LINE_BYTES_AVX2)
#include <immintrin.h>

#include <bit>
#include <cstdint>

namespace mossgate {
namespace {

// 0xFF for each of the 32 bytes at `p` that is at most 0x0D.
__attribute__((target("avx2"))) inline __m256i Candidates(const char* p) {
  const __m256i top = _mm256_set1_epi8(0x0D);
  const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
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

__attribute__((target("avx2"))) const char* LineBytesByAvx2::Next(const char* p) const {
  while (end_ - p >= 128) {
    const __m256i any = _mm256_or_si256(_mm256_or_si256(Candidates(p), Candidates(p + 32)),
                                        _mm256_or_si256(Candidates(p + 64), Candidates(p + 96)));
    if (!_mm256_testz_si256(any, any)) break;  // the blocks of 64 below find which
    p += 128;
  }
  while (end_ - p >= 64) {
    const __m256i low = Candidates(p);
    const __m256i high = Candidates(p + 32);
    if (!_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high))) {
      const uint64_t mask = Mask(low) | uint64_t{Mask(high)} << 32;
      if (const char* hit = FirstLineByte(p, mask)) return hit;
    }
    p += 64;
  }
  if (end_ - p >= 32) {
    if (const char* hit = FirstLineByte(p, Mask(Candidates(p)))) return hit;
    p += 32;
  }
  if (p == end_) return end_;
  if (end_ - begin_ >= 32) {
    const char* const last = end_ - 32;
    const char* hit = FirstLineByte(p, Mask(Candidates(last)) >> (p - last));
    return hit == nullptr ? end_ : hit;
  }
  for (; p < end_; ++p) {
    if (IsLineByte(*p)) return p;
  }
  return end_;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace mossgate
#endif
