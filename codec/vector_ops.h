// The few vector operations the image kernels are written in, one definition per instruction
// set: ScalarOps (one lane; the ends of rows, and targets without vectors), Sse2Ops (four float
// lanes) and Avx2Ops (eight). A kernel is written once as a template over them and instantiated
// in the translation unit of each target, whose kernels are compiled for that target; Avx2Ops
// exists only there. No operation fuses a multiply and an add: every lane rounds as the scalar code does.
//
// Everything here has internal linkage, so that code compiled for a wider target is never
// picked by the linker for a narrower one. Kernels over these are functions: g++ does not give
// the implicit members of a class (a constructor made from member initialisers) the target of
// the pragma they are compiled under.
#pragma once

#include <cstdint>

// Avx2Ops is defined in the translation unit made for AVX2 (image_kernels_avx2.cpp), which
// includes this after its target pragma with WUP_FOR_AVX2 defined (the pragmas set no macro).
#if defined(__AVX2__) || defined(WUP_FOR_AVX2)
#define WUP_VECTOR_AVX2 1
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#define WUP_VECTOR_INLINE inline __attribute__((always_inline))

namespace wup {
namespace {

// Each set of operations has: F, a vector of kLanes floats; I, one of kLanes 32-bit integers;
// and on them
//   set(x), load(p)/store(p, v), loadQuarter(p, k)   floats in and out; see loadQuarter
//   add, sub, mul, min(a, b) (a < b ? a : b, b where either is NaN, as MINPS)
//   truncateWhere(v, mask): v truncated to an integer in lanes where mask holds, 0 elsewhere
//   atLeast(a, b): the mask of a >= b (false for NaN)
//   storeBytes(out, q): the byte lanes (each 0..255) of quarters q[0..3], 4 * kLanes bytes in
//   order; storePixels(out, r, g, b): the same of three channels, interleaved R, G, B.
//   zero(); bytesToFloats(p): kLanes bytes from p as floats
//   evenOdd(p, even, odd): the even and odd samples of 2 * kLanes floats from p, in a lane order
//   that inOrder(v) puts back in place (once, after the arithmetic on them)
//   pairsLow(a), pairsHigh(a): each sample of the low / high half of every four lanes twice
//   (a0 a0 a1 a1 | a2 a2 a3 a3); storePairs(out, low, high) stores the 2 * kLanes results
//   formed from them in the order of the samples they duplicate.
// and for the byte kernels B, a vector of kBytes = 4 * kLanes unsigned bytes, and W, one of
// kBytes / 2 unsigned 16-bit words:
//   loadBytes/storeBytes(p, b), loadWords/storeWords(p, w), setBytes(x), setWords(x)
//   minBytes, maxBytes, subBytes (modulo 256), equalBytes (mask of equal lanes)
//   select(mask, a, b): a where the mask is set, else b
//   widen(p, b, h): half h (0 low, 1 high) of b, loaded from p, as words in order (from the
//   register or again from memory, whichever the target does faster); addWords;
//   mulHigh(a, b): (a * b) >> 16
//   narrow(a, b): the words of a, then of b, as bytes (saturated), in order
// loadQuarter(p, k) is quarter k of the 4 * kLanes floats from p, in the lane order that
// storeBytes and storePixels put back in place.

struct ScalarOps {
  static constexpr int kLanes = 1;
  using F = float;
  using I = int32_t;
  static F set(float x) { return x; }
  static F zero() { return 0.0f; }
  static F load(const float* p) { return *p; }
  static void store(float* p, F v) { *p = v; }
  static F bytesToFloats(const uint8_t* p) { return float(*p); }
  static void evenOdd(const float* p, F& even, F& odd) {
    even = p[0];
    odd = p[1];
  }
  static F inOrder(F v) { return v; }
  static F loadQuarter(const float* p, int k) { return p[k]; }
  static F add(F a, F b) { return a + b; }
  static F sub(F a, F b) { return a - b; }
  static F mul(F a, F b) { return a * b; }
  static F min(F a, F b) { return a < b ? a : b; }
  static bool atLeast(F a, F b) { return a >= b; }
  // A lane outside the mask is not converted: it may be NaN or out of range.
  static I truncateWhere(F v, bool mask) { return mask ? int32_t(v) : 0; }
  static void storeBytes(uint8_t* out, const I* q) {
    for (int k = 0; k < 4; ++k) out[k] = uint8_t(q[k]);
  }
  static void storePixels(uint8_t* out, const I* r, const I* g, const I* b) {
    for (int k = 0; k < 4; ++k) {
      out[3 * k] = uint8_t(r[k]);
      out[3 * k + 1] = uint8_t(g[k]);
      out[3 * k + 2] = uint8_t(b[k]);
    }
  }
};

#if defined(__SSE2__)
struct Sse2Ops {
  static constexpr int kLanes = 4;
  using F = __m128;
  using I = __m128i;
  WUP_VECTOR_INLINE static F set(float x) { return _mm_set1_ps(x); }
  WUP_VECTOR_INLINE static F zero() { return _mm_setzero_ps(); }
  WUP_VECTOR_INLINE static F load(const float* p) { return _mm_loadu_ps(p); }
  WUP_VECTOR_INLINE static void store(float* p, F v) { _mm_storeu_ps(p, v); }
  WUP_VECTOR_INLINE static F bytesToFloats(const uint8_t* p) {
    int32_t four;
    __builtin_memcpy(&four, p, sizeof four);
    const __m128i zero = _mm_setzero_si128();
    const __m128i words = _mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero);
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero));
  }
  WUP_VECTOR_INLINE static void evenOdd(const float* p, F& even, F& odd) {
    const F a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  }
  WUP_VECTOR_INLINE static F inOrder(F v) { return v; }
  WUP_VECTOR_INLINE static F loadQuarter(const float* p, int k) { return _mm_loadu_ps(p + 4 * k); }
  WUP_VECTOR_INLINE static F add(F a, F b) { return _mm_add_ps(a, b); }
  WUP_VECTOR_INLINE static F sub(F a, F b) { return _mm_sub_ps(a, b); }
  WUP_VECTOR_INLINE static F mul(F a, F b) { return _mm_mul_ps(a, b); }
  WUP_VECTOR_INLINE static F min(F a, F b) { return _mm_min_ps(a, b); }
  WUP_VECTOR_INLINE static F atLeast(F a, F b) { return _mm_cmpge_ps(a, b); }
  WUP_VECTOR_INLINE static F pairsLow(F a) { return _mm_unpacklo_ps(a, a); }
  WUP_VECTOR_INLINE static F pairsHigh(F a) { return _mm_unpackhi_ps(a, a); }
  WUP_VECTOR_INLINE static void storePairs(float* out, F low, F high) {
    _mm_storeu_ps(out, low);
    _mm_storeu_ps(out + 4, high);
  }

  static constexpr int kBytes = 16;
  using B = __m128i;
  using W = __m128i;
  WUP_VECTOR_INLINE static B loadBytes(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
  }
  WUP_VECTOR_INLINE static void storeBytes(void* p, B b) {
    _mm_storeu_si128(static_cast<__m128i*>(p), b);
  }
  WUP_VECTOR_INLINE static W loadWords(const uint16_t* p) { return loadBytes(p); }
  WUP_VECTOR_INLINE static void storeWords(uint16_t* p, W w) { storeBytes(p, w); }
  WUP_VECTOR_INLINE static B setBytes(uint8_t x) { return _mm_set1_epi8(char(x)); }
  WUP_VECTOR_INLINE static W setWords(uint16_t x) { return _mm_set1_epi16(short(x)); }
  WUP_VECTOR_INLINE static B minBytes(B a, B b) { return _mm_min_epu8(a, b); }
  WUP_VECTOR_INLINE static B maxBytes(B a, B b) { return _mm_max_epu8(a, b); }
  WUP_VECTOR_INLINE static B subBytes(B a, B b) { return _mm_sub_epi8(a, b); }
  WUP_VECTOR_INLINE static B equalBytes(B a, B b) { return _mm_cmpeq_epi8(a, b); }
  WUP_VECTOR_INLINE static B select(B mask, B a, B b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
  }
  WUP_VECTOR_INLINE static W widen(const uint8_t*, B b, int h) {
    return h == 0 ? _mm_unpacklo_epi8(b, _mm_setzero_si128())
                  : _mm_unpackhi_epi8(b, _mm_setzero_si128());
  }
  WUP_VECTOR_INLINE static W addWords(W a, W b) { return _mm_add_epi16(a, b); }
  WUP_VECTOR_INLINE static W mulHigh(W a, W b) { return _mm_mulhi_epu16(a, b); }
  WUP_VECTOR_INLINE static B narrow(W a, W b) { return _mm_packus_epi16(a, b); }
  WUP_VECTOR_INLINE static I truncateWhere(F v, F mask) {
    return _mm_and_si128(_mm_cvttps_epi32(v), _mm_castps_si128(mask));
  }
  WUP_VECTOR_INLINE static __m128i packed(const I* q) {
    return _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
  }
  WUP_VECTOR_INLINE static void storeBytes(uint8_t* out, const I* q) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed(q));
  }
  // Four words R | G << 8 | B << 16 as twelve bytes R, G, B, ... (the top four bytes 0): in each
  // 64-bit half the second word moves down by one byte, then the upper half by two bytes.
  WUP_VECTOR_INLINE static __m128i pixelBytes(__m128i words) {
    const __m128i keep = _mm_set_epi32(0, -1, 0, -1);
    const __m128i moved = _mm_set_epi32(0x0000FFFF, int32_t(0xFF000000u), 0x0000FFFF,
                                        int32_t(0xFF000000u));
    const __m128i q =
        _mm_or_si128(_mm_and_si128(words, keep), _mm_and_si128(_mm_srli_epi64(words, 8), moved));
    const __m128i upper = _mm_set_epi32(-1, -1, 0, 0);
    return _mm_or_si128(_mm_move_epi64(q), _mm_srli_si128(_mm_and_si128(q, upper), 2));
  }
  WUP_VECTOR_INLINE static void storePixels(uint8_t* out, const I* r, const I* g, const I* b) {
    __m128i p[4];  // twelve bytes of four pixels each
    for (int k = 0; k < 4; ++k) {
      p[k] = pixelBytes(
          _mm_or_si128(r[k], _mm_or_si128(_mm_slli_epi32(g[k], 8), _mm_slli_epi32(b[k], 16))));
    }
    __m128i* px = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(px, _mm_or_si128(p[0], _mm_slli_si128(p[1], 12)));
    _mm_storeu_si128(px + 1, _mm_or_si128(_mm_srli_si128(p[1], 4), _mm_slli_si128(p[2], 8)));
    _mm_storeu_si128(px + 2, _mm_or_si128(_mm_srli_si128(p[2], 8), _mm_slli_si128(p[3], 4)));
  }
};
#endif

#if defined(WUP_VECTOR_AVX2)
// Shuffle masks that interleave sixteen R, G and B bytes: chunk q (bytes 16q .. 16q + 15 of the
// 48) takes byte j from channel (16q + j) % 3 of pixel (16q + j) / 3. Both 128-bit halves alike.
struct InterleaveMasks {
  alignas(32) int8_t m[3][3][32];
  constexpr InterleaveMasks() : m{} {
    for (int q = 0; q < 3; ++q) {
      for (int ch = 0; ch < 3; ++ch) {
        for (int j = 0; j < 32; ++j) {
          const int at = 16 * q + j % 16;
          m[q][ch][j] = int8_t(at % 3 == ch ? at / 3 : -128);
        }
      }
    }
  }
};
constexpr InterleaveMasks kInterleave{};

struct Avx2Ops {
  static constexpr int kLanes = 8;
  using F = __m256;
  using I = __m256i;
  WUP_VECTOR_INLINE static F set(float x) { return _mm256_set1_ps(x); }
  WUP_VECTOR_INLINE static F zero() { return _mm256_setzero_ps(); }
  WUP_VECTOR_INLINE static F load(const float* p) { return _mm256_loadu_ps(p); }
  WUP_VECTOR_INLINE static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
  WUP_VECTOR_INLINE static F bytesToFloats(const uint8_t* p) {
    return _mm256_cvtepi32_ps(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  // In the lane order 0 1 4 5 2 3 6 7: shuffles within the 128-bit halves only, so that sums of
  // them need putting in order once, not every term (shuffles across the halves take several
  // operations on some processors).
  WUP_VECTOR_INLINE static void evenOdd(const float* p, F& even, F& odd) {
    const F a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
    even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    odd = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  }
  WUP_VECTOR_INLINE static F inOrder(F v) {
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
  }
  // Samples p[4k .. 4k + 3] and p[16 + 4k .. 16 + 4k + 3]: the packing instructions work on each
  // 128-bit half, so four quarters so loaded come out of them as bytes 0 .. 31 in order.
  WUP_VECTOR_INLINE static F loadQuarter(const float* p, int k) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 4 * k)),
                                _mm_loadu_ps(p + 16 + 4 * k), 1);
  }
  WUP_VECTOR_INLINE static F add(F a, F b) { return _mm256_add_ps(a, b); }
  WUP_VECTOR_INLINE static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  WUP_VECTOR_INLINE static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  WUP_VECTOR_INLINE static F min(F a, F b) { return _mm256_min_ps(a, b); }
  WUP_VECTOR_INLINE static F atLeast(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  // Within each 128-bit half: one cheap shuffle, where one across the halves costs several
  // times as much on some processors; storePairs puts the quarters in place.
  WUP_VECTOR_INLINE static F pairsLow(F a) { return _mm256_unpacklo_ps(a, a); }
  WUP_VECTOR_INLINE static F pairsHigh(F a) { return _mm256_unpackhi_ps(a, a); }
  WUP_VECTOR_INLINE static void storePairs(float* out, F low, F high) {
    _mm_storeu_ps(out, _mm256_castps256_ps128(low));
    _mm_storeu_ps(out + 4, _mm256_castps256_ps128(high));
    _mm_storeu_ps(out + 8, _mm256_extractf128_ps(low, 1));
    _mm_storeu_ps(out + 12, _mm256_extractf128_ps(high, 1));
  }

  static constexpr int kBytes = 32;
  using B = __m256i;
  using W = __m256i;
  WUP_VECTOR_INLINE static B loadBytes(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
  }
  WUP_VECTOR_INLINE static void storeBytes(void* p, B b) {
    _mm256_storeu_si256(static_cast<__m256i*>(p), b);
  }
  WUP_VECTOR_INLINE static W loadWords(const uint16_t* p) { return loadBytes(p); }
  WUP_VECTOR_INLINE static void storeWords(uint16_t* p, W w) { storeBytes(p, w); }
  WUP_VECTOR_INLINE static B setBytes(uint8_t x) { return _mm256_set1_epi8(char(x)); }
  WUP_VECTOR_INLINE static W setWords(uint16_t x) { return _mm256_set1_epi16(short(x)); }
  WUP_VECTOR_INLINE static B minBytes(B a, B b) { return _mm256_min_epu8(a, b); }
  WUP_VECTOR_INLINE static B maxBytes(B a, B b) { return _mm256_max_epu8(a, b); }
  WUP_VECTOR_INLINE static B subBytes(B a, B b) { return _mm256_sub_epi8(a, b); }
  WUP_VECTOR_INLINE static B equalBytes(B a, B b) { return _mm256_cmpeq_epi8(a, b); }
  WUP_VECTOR_INLINE static B select(B mask, B a, B b) { return _mm256_blendv_epi8(b, a, mask); }
  // A widening load, which costs less than taking the upper half out of the register.
  WUP_VECTOR_INLINE static W widen(const uint8_t* p, B, int h) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * h)));
  }
  WUP_VECTOR_INLINE static W addWords(W a, W b) { return _mm256_add_epi16(a, b); }
  WUP_VECTOR_INLINE static W mulHigh(W a, W b) { return _mm256_mulhi_epu16(a, b); }
  // The pack interleaves the 128-bit halves; the permute puts the 64-bit quarters back in order.
  WUP_VECTOR_INLINE static B narrow(W a, W b) {
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), _MM_SHUFFLE(3, 1, 2, 0));
  }
  WUP_VECTOR_INLINE static I truncateWhere(F v, F mask) {
    return _mm256_and_si256(_mm256_cvttps_epi32(v), _mm256_castps_si256(mask));
  }
  WUP_VECTOR_INLINE static __m256i packed(const I* q) {
    return _mm256_packus_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
  }
  WUP_VECTOR_INLINE static void storeBytes(uint8_t* out, const I* q) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed(q));
  }
  WUP_VECTOR_INLINE static __m256i mask(const int8_t* m) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
  }
  WUP_VECTOR_INLINE static void storePixels(uint8_t* out, const I* r, const I* g, const I* b) {
    // Pixels 0 .. 15 in the lower halves, 16 .. 31 in the upper ones.
    const __m256i rb = packed(r), gb = packed(g), bb = packed(b);
    __m256i chunk[3];  // chunks q and q + 3 of the 96 bytes
    for (int q = 0; q < 3; ++q) {
      chunk[q] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(rb, mask(kInterleave.m[q][0])),
                                                 _mm256_shuffle_epi8(gb, mask(kInterleave.m[q][1]))),
                                 _mm256_shuffle_epi8(bb, mask(kInterleave.m[q][2])));
    }
    // Stored a half at a time, not joined across the halves first (which costs several
    // operations per shuffle on some processors).
    __m128i* px = reinterpret_cast<__m128i*>(out);
    for (int q = 0; q < 3; ++q) {
      _mm_storeu_si128(px + q, _mm256_castsi256_si128(chunk[q]));
      _mm_storeu_si128(px + 3 + q, _mm256_extracti128_si256(chunk[q], 1));
    }
  }
};
#endif

}  // namespace
}  // namespace wup
