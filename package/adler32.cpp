#include "package/adler32.h"

#include <zlib.h>

#include <algorithm>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define KVPAK_ADLER32_AVX2 1
#endif

namespace kvpak::detail {

namespace {

constexpr std::uint32_t base = 65521;  // the largest prime below 2^16
// The most bytes after which the two sums, started below `base`, still fit 32 bits (zlib's NMAX).
constexpr std::size_t run_most = 5552;

// zlib's own, for processors without AVX2 and for the last few bytes.
std::uint32_t by_zlib(std::uint32_t adler, const unsigned char* data, std::size_t n) {
  while (n > 0) {
    // zlib takes its length as an unsigned long, 32 bits on Windows.
    const std::size_t part = std::min<std::size_t>(n, 1u << 30);
    adler = static_cast<std::uint32_t>(::adler32(adler, data, static_cast<uInt>(part)));
    data += part;
    n -= part;
  }
  return adler;
}

#if KVPAK_ADLER32_AVX2

// The sum of the eight 32-bit lanes.
__attribute__((target("avx2"))) std::uint32_t sum_of(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

// Over runs of whole 32-byte chunks. For a run of L bytes from sums (a, b), zlib's definition
// gives a + the bytes' sum and b + L*a + the sum of (L - k) * byte k. With C chunks, chunk j's
// byte i has L - k = 32 * (C - 1 - j) + (32 - i): the first part is 32 times the sum, over the
// chunks, of the bytes in the chunks before each, and the second a weighted sum within a chunk,
// which one multiply-add gives.
__attribute__((target("avx2"))) std::uint32_t by_avx2(std::uint32_t adler, const unsigned char* data,
                                                      std::size_t n) {
  std::uint32_t a = adler & 0xFFFF, b = adler >> 16;
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (n >= 32) {
    const std::size_t chunks = std::min(n, run_most) / 32;
    n -= chunks * 32;
    __m256i sums = zero;    // of the bytes so far in this run
    __m256i before = zero;  // of `sums` at each chunk's start
    __m256i weighted = zero;
    for (std::size_t j = 0; j < chunks; ++j, data += 32) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
      before = _mm256_add_epi32(before, sums);
      sums = _mm256_add_epi32(sums, _mm256_sad_epu8(bytes, zero));
      weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
    }
    // Each part is at most the whole, which fits 32 bits by the run's length.
    b += static_cast<std::uint32_t>(chunks * 32) * a + 32 * sum_of(before) + sum_of(weighted);
    a += sum_of(sums);
    a %= base;
    b %= base;
  }
  return by_zlib(a | b << 16, data, n);
}

using adler32_fn = std::uint32_t (*)(std::uint32_t, const unsigned char*, std::size_t);

adler32_fn best() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? by_avx2 : by_zlib;
}

#endif

}  // namespace

std::uint32_t adler32(std::uint32_t adler, const unsigned char* data, std::size_t n) {
#if KVPAK_ADLER32_AVX2
  static const adler32_fn chosen = best();
  return chosen(adler, data, n);
#else
  return by_zlib(adler, data, n);
#endif
}

}  // namespace kvpak::detail
