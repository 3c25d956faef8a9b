// Compiled with the SHA and SSE4.1 instruction sets enabled (CMakeLists.txt) on x86-64; the
// block function is only handed out after the CPU reported those extensions. This file includes
// nothing but the intrinsics headers, so no shared inline code is emitted with those instructions.
#include "lib/base/sha256_x86.h"

#if defined(__x86_64__) && defined(__SHA__) && defined(__SSE4_1__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vayl::detail {

#if defined(__x86_64__) && defined(__SHA__) && defined(__SSE4_1__)

namespace {

// The state lives in two registers as the instructions want it: (A, B, E, F) and (C, D, G, H).
// Each group of four rounds takes four message words; from the fifth group on, a group's words
// are computed from the four groups before it (sha256msg1 adds sigma0 of W[t-15] to W[t-16], the
// shifted pair adds W[t-7], sha256msg2 adds sigma1 of W[t-2]).
struct Lane {
  __m128i abef;
  __m128i cdgh;
  __m128i w[4];

  void load(const uint32_t* state) {
    const __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    abef = _mm_alignr_epi8(tmp, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);
  }
  void store(uint32_t* state) const {
    const __m128i tmp = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i c = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(tmp, c, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(c, tmp, 8));
  }
  // Four rounds of group g (0..15) of the block at `data`.
  inline void group(int g, const uint8_t* data, __m128i swap) {
    __m128i words;
    if (g < 4) {
      words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), swap);
    } else {
      __m128i t = _mm_sha256msg1_epu32(w[g & 3], w[(g - 3) & 3]);
      t = _mm_add_epi32(t, _mm_alignr_epi8(w[(g - 1) & 3], w[(g - 2) & 3], 4));
      words = _mm_sha256msg2_epu32(t, w[(g - 1) & 3]);
    }
    w[g & 3] = words;
    __m128i msg = _mm_add_epi32(words, _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256Round + 4 * g)));
    // Two rounds leave the new (A, B, E, F) in the register that held (C, D, G, H), and the old
    // (A, B, E, F) is the new (C, D, G, H); two more rounds put both back in place.
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
    msg = _mm_shuffle_epi32(msg, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
  }
};

inline __m128i byte_swap_mask() { return _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL); }

void blocks(uint32_t* state, const uint8_t* data, size_t count) {
  const __m128i swap = byte_swap_mask();
  Lane lane;
  lane.load(state);
  for (; count > 0; --count, data += 64) {
    const __m128i abef_before = lane.abef;
    const __m128i cdgh_before = lane.cdgh;
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) lane.group(g, data, swap);
    lane.abef = _mm_add_epi32(lane.abef, abef_before);
    lane.cdgh = _mm_add_epi32(lane.cdgh, cdgh_before);
  }
  lane.store(state);
}

// The rounds of one message wait on each other; two messages side by side keep the unit busy.
void block2(uint32_t* state_a, const uint8_t* a, uint32_t* state_b, const uint8_t* b) {
  const __m128i swap = byte_swap_mask();
  Lane la, lb;
  la.load(state_a);
  lb.load(state_b);
  const __m128i a_abef = la.abef, a_cdgh = la.cdgh, b_abef = lb.abef, b_cdgh = lb.cdgh;
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    la.group(g, a, swap);
    lb.group(g, b, swap);
  }
  la.abef = _mm_add_epi32(la.abef, a_abef);
  la.cdgh = _mm_add_epi32(la.cdgh, a_cdgh);
  lb.abef = _mm_add_epi32(lb.abef, b_abef);
  lb.cdgh = _mm_add_epi32(lb.cdgh, b_cdgh);
  la.store(state_a);
  lb.store(state_b);
}

bool cpu_has_sha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  if ((c & bit_SSSE3) == 0 || (c & bit_SSE4_1) == 0) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_SHA) != 0;
}

}  // namespace

Sha256BlockFn sha256_blocks_shani() { return cpu_has_sha() ? &blocks : nullptr; }
Sha256Block2Fn sha256_block2_shani() { return cpu_has_sha() ? &block2 : nullptr; }

#else

Sha256BlockFn sha256_blocks_shani() { return nullptr; }
Sha256Block2Fn sha256_block2_shani() { return nullptr; }

#endif

}  // namespace vayl::detail
