#ifndef QUOR_DOWNLOAD_SIMD_KERNELS_H_
#define QUOR_DOWNLOAD_SIMD_KERNELS_H_

// The small loops that the row lists and the normalization spend their time in, each twice:
// `portable`, plain C++ and the reference, always compiled; `accelerated`, with SSE2 intrinsics
// where the target has them (x86-64 always does), else the portable one again. The library calls
// `chosen`: the accelerated kernels, or the portable ones when built with QUOR_PORTABLE. Both give
// the same results bit for bit (kernel_test compares them); every intrinsic of the library is in
// this header.
//
// The arithmetic follows the averaging's rule to the bit: a value goes through single precision,
// its product with a double weight is rounded to single precision again, and a rounded
// contribution is that rounded up to a whole number, clamped to 32 bits. Conversions round to
// nearest, as the default floating-point environment has it.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QUOR_KERNELS_SSE2 1
#else
#define QUOR_KERNELS_SSE2 0
#endif

namespace quor_inverter_driver::kernels {

namespace portable {

// The round trips through single precision go through a volatile, so that no optimizer keeps
// the wider value: g++ 12 at -O3 vectorized such loops and lost the rounding there.
inline float single(double v) {
  volatile float f = static_cast<float>(v);
  return f;
}
inline float single(std::int32_t v) {
  volatile float f = static_cast<float>(v);
  return f;
}

// Rounding up to a whole number, clamped to 32 bits: a huge or non-finite value in a log line
// must not make the conversion undefined. NaN counts 0. Truncation and one comparison instead
// of ceil: the baseline x86-64 has no single rounding instruction.
inline std::int32_t round_up(float f) {
  if (!(f > -2147483648.0f && f < 2147483648.0f)) {
    if (std::isnan(f)) return 0;
    return f > 0.0f ? std::numeric_limits<std::int32_t>::max()
                    : std::numeric_limits<std::int32_t>::min();
  }
  const auto truncated = static_cast<std::int32_t>(f);  // exact: |f| < 2^31
  return static_cast<float>(truncated) < f ? truncated + 1 : truncated;
}

// The rounded contribution of value v with weight w: the averaging's rule.
template <class T>
inline std::int32_t rounded_contribution(T v, double w) {
  return round_up(single(w * static_cast<double>(single(v))));
}
// The unrounded contribution (the currents).
inline double weighted_term(double v, double w) {
  return w * static_cast<double>(single(v));
}

// out[p] = rounded_contribution(values[at[p]], weight[p]) for p < n.
template <class T>
inline void rounded_contributions(const T* values, const std::uint32_t* at, const double* weight,
                                  std::size_t n, std::int32_t* out) {
  for (std::size_t p = 0; p < n; ++p) out[p] = rounded_contribution(values[at[p]], weight[p]);
}

// With two sources a row (the common case), the sums of rows q < n without a walk: store(q,
// sum) with the rounded contribution of the first source plus that of the second.
template <class T, class Store>
inline void rounded_pair_sums(const T* values, const std::uint32_t* first,
                              const std::uint32_t* second, const double* first_weight,
                              const double* second_weight, std::size_t n, Store&& store) {
  for (std::size_t q = 0; q < n; ++q) {
    store(q, std::int64_t{rounded_contribution(values[first[q]], first_weight[q])} +
                 rounded_contribution(values[second[q]], second_weight[q]));
  }
}

// The same unrounded, added in window order from 0.
template <class Store>
inline void pair_term_sums(const double* values, const std::uint32_t* first,
                           const std::uint32_t* second, const double* first_weight,
                           const double* second_weight, std::size_t n, Store&& store) {
  for (std::size_t q = 0; q < n; ++q) {
    store(q, 0.0 + weighted_term(values[first[q]], first_weight[q]) +
                 weighted_term(values[second[q]], second_weight[q]));
  }
}

// out[p] = weighted_term(values[at[p]], weight[p]) for p < n.
inline void weighted_terms(const double* values, const std::uint32_t* at, const double* weight,
                           std::size_t n, double* out) {
  for (std::size_t p = 0; p < n; ++p) out[p] = weighted_term(values[at[p]], weight[p]);
}

// The whole number m (|m| < 2^31 - 1) with m / power == v to the bit, rounded to nearest even
// from v * power; false when v has none (-0.0, NaN, too many decimals, too large).
inline bool scaled_whole32(double v, double power, std::int32_t& m) {
  const double x = v * power;
  if (!(x < 2147483647.0 && x > -2147483647.0)) return false;
  m = static_cast<std::int32_t>(std::nearbyint(x));
  const double back = static_cast<double>(m) / power;
  return std::bit_cast<std::uint64_t>(back) == std::bit_cast<std::uint64_t>(v);
}

// scaled_whole32 of every value into out; false when one has none (out is then undefined).
inline bool scaled_wholes32(const double* v, std::size_t n, double power, std::int32_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!scaled_whole32(v[i], power, out[i])) return false;
  }
  return true;
}

// The smallest and largest value; INT32_MAX and INT32_MIN for none.
inline void bounds32(const std::int32_t* v, std::size_t n, std::int32_t& lo, std::int32_t& hi) {
  lo = std::numeric_limits<std::int32_t>::max();
  hi = std::numeric_limits<std::int32_t>::min();
  for (std::size_t i = 0; i < n; ++i) {
    lo = v[i] < lo ? v[i] : lo;
    hi = v[i] > hi ? v[i] : hi;
  }
}

// out[i] = w[i] / divisor.
inline void divided(const std::int32_t* w, std::size_t n, double divisor, double* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(w[i]) / divisor;
}

}  // namespace portable

namespace accelerated {

// Whether these are SSE2 kernels, not the portable ones again.
inline constexpr bool kSimd = QUOR_KERNELS_SSE2 != 0;

#if QUOR_KERNELS_SSE2
// Every step is the instruction the portable code compiles to, on packed lanes, and the
// intrinsics name the single-precision conversions, so no optimizer can leave them out.

// Rounds up four single-precision values; lanes out of the 32-bit range take the portable rule.
inline __m128i round_up4(__m128 c) {
  const __m128 in_range = _mm_and_ps(_mm_cmpgt_ps(c, _mm_set1_ps(-2147483648.0f)),
                                     _mm_cmplt_ps(c, _mm_set1_ps(2147483648.0f)));
  if (_mm_movemask_ps(in_range) != 0xF) {
    alignas(16) float lanes[4];
    alignas(16) std::int32_t out[4];
    _mm_store_ps(lanes, c);
    for (std::size_t j = 0; j < 4; ++j) out[j] = portable::round_up(lanes[j]);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(out));
  }
  const __m128i t = _mm_cvttps_epi32(c);
  return _mm_sub_epi32(t, _mm_castps_si128(_mm_cmplt_ps(_mm_cvtepi32_ps(t), c)));
}

// The values at four positions, in single precision.
inline __m128 singles4(const std::int32_t* v, const std::uint32_t* at) {
  return _mm_cvtepi32_ps(_mm_set_epi32(v[at[3]], v[at[2]], v[at[1]], v[at[0]]));
}
inline __m128 singles4(const double* v, const std::uint32_t* at) {
  const __m128 lo = _mm_cvtpd_ps(_mm_set_pd(v[at[1]], v[at[0]]));
  const __m128 hi = _mm_cvtpd_ps(_mm_set_pd(v[at[3]], v[at[2]]));
  return _mm_movelh_ps(lo, hi);
}

// The rounded contributions of the values at four positions: the rule, four lanes wide.
template <class T>
inline __m128i rounded_contributions4(const T* values, const std::uint32_t* at,
                                      const double* weight) {
  const __m128 v = singles4(values, at);
  const __m128d lo = _mm_mul_pd(_mm_cvtps_pd(v), _mm_loadu_pd(weight));
  const __m128d hi = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), _mm_loadu_pd(weight + 2));
  return round_up4(_mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
}

// The unrounded contributions of the values at two positions.
inline __m128d weighted_terms2(const double* values, const std::uint32_t* at,
                               const double* weight) {
  const __m128 x = _mm_cvtpd_ps(_mm_set_pd(values[at[1]], values[at[0]]));
  return _mm_mul_pd(_mm_cvtps_pd(x), _mm_loadu_pd(weight));
}

template <class T>
inline void rounded_contributions(const T* values, const std::uint32_t* at, const double* weight,
                                  std::size_t n, std::int32_t* out) {
  std::size_t p = 0;
  for (; p + 4 <= n; p += 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p),
                     rounded_contributions4(values, at + p, weight + p));
  }
  portable::rounded_contributions(values, at + p, weight + p, n - p, out + p);
}

template <class T, class Store>
inline void rounded_pair_sums(const T* values, const std::uint32_t* first,
                              const std::uint32_t* second, const double* first_weight,
                              const double* second_weight, std::size_t n, Store&& store) {
  std::size_t q = 0;
  for (; q + 4 <= n; q += 4) {
    const __m128i a = rounded_contributions4(values, first + q, first_weight + q);
    const __m128i b = rounded_contributions4(values, second + q, second_weight + q);
    const __m128i s = _mm_add_epi32(a, b);
    // Signed overflow: both operands' sign differs from the sum's; then the sums go in 64 bits.
    const __m128i overflow = _mm_and_si128(_mm_xor_si128(s, a), _mm_xor_si128(s, b));
    alignas(16) std::int32_t lanes[2][4];
    if (_mm_movemask_ps(_mm_castsi128_ps(overflow)) == 0) {
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), s);
      for (std::size_t k = 0; k < 4; ++k) store(q + k, std::int64_t{lanes[0][k]});
      continue;
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), a);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), b);
    for (std::size_t k = 0; k < 4; ++k) store(q + k, std::int64_t{lanes[0][k]} + lanes[1][k]);
  }
  portable::rounded_pair_sums(values, first + q, second + q, first_weight + q, second_weight + q,
                              n - q, [&](std::size_t k, std::int64_t sum) { store(q + k, sum); });
}

template <class Store>
inline void pair_term_sums(const double* values, const std::uint32_t* first,
                           const std::uint32_t* second, const double* first_weight,
                           const double* second_weight, std::size_t n, Store&& store) {
  std::size_t q = 0;
  for (; q + 2 <= n; q += 2) {
    const __m128d sum = _mm_add_pd(
        _mm_add_pd(_mm_setzero_pd(), weighted_terms2(values, first + q, first_weight + q)),
        weighted_terms2(values, second + q, second_weight + q));
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, sum);
    store(q, lanes[0]);
    store(q + 1, lanes[1]);
  }
  portable::pair_term_sums(values, first + q, second + q, first_weight + q, second_weight + q,
                           n - q, [&](std::size_t k, double sum) { store(q + k, sum); });
}

inline void weighted_terms(const double* values, const std::uint32_t* at, const double* weight,
                           std::size_t n, double* out) {
  std::size_t p = 0;
  for (; p + 2 <= n; p += 2) _mm_storeu_pd(out + p, weighted_terms2(values, at + p, weight + p));
  portable::weighted_terms(values, at + p, weight + p, n - p, out + p);
}

// Two values at a time; `i` stands after the pairs done. Unscaled, the multiplication and the
// division by 1 are left out: they change no value.
template <bool Scaled>
inline bool scaled_wholes32_in_pairs(const double* v, std::size_t n, double power,
                                     std::int32_t* out, std::size_t& i) {
  const __m128d p = _mm_set1_pd(power);
  const __m128d hi = _mm_set1_pd(2147483647.0);
  const __m128d lo = _mm_set1_pd(-2147483647.0);
  __m128i ok = _mm_set1_epi32(-1);
  for (; i + 2 <= n; i += 2) {
    const __m128d x = _mm_loadu_pd(v + i);
    const __m128d scaled = Scaled ? _mm_mul_pd(x, p) : x;
    const __m128d in = _mm_and_pd(_mm_cmplt_pd(scaled, hi), _mm_cmpgt_pd(scaled, lo));
    const __m128i m = _mm_cvtpd_epi32(scaled);
    const __m128d back = Scaled ? _mm_div_pd(_mm_cvtepi32_pd(m), p) : _mm_cvtepi32_pd(m);
    // Bits, not values: -0.0 must not pass for 0.
    __m128i same = _mm_cmpeq_epi32(_mm_castpd_si128(back), _mm_castpd_si128(x));
    same = _mm_and_si128(same, _mm_shuffle_epi32(same, _MM_SHUFFLE(2, 3, 0, 1)));
    ok = _mm_and_si128(ok, _mm_and_si128(same, _mm_castpd_si128(in)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), m);
    // A column of averages fails at its first value; no need to go on.
    if (i % 32 == 0 && _mm_movemask_epi8(ok) != 0xFFFF) return false;
  }
  return _mm_movemask_epi8(ok) == 0xFFFF;
}

inline bool scaled_wholes32(const double* v, std::size_t n, double power, std::int32_t* out) {
  std::size_t i = 0;
  const bool pairs = power == 1.0 ? scaled_wholes32_in_pairs<false>(v, n, power, out, i)
                                  : scaled_wholes32_in_pairs<true>(v, n, power, out, i);
  return pairs && portable::scaled_wholes32(v + i, n - i, power, out + i);
}

inline void bounds32(const std::int32_t* v, std::size_t n, std::int32_t& lo, std::int32_t& hi) {
  __m128i l = _mm_set1_epi32(std::numeric_limits<std::int32_t>::max());
  __m128i h = _mm_set1_epi32(std::numeric_limits<std::int32_t>::min());
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    const __m128i below = _mm_cmplt_epi32(x, l);
    l = _mm_or_si128(_mm_and_si128(below, x), _mm_andnot_si128(below, l));
    const __m128i above = _mm_cmpgt_epi32(x, h);
    h = _mm_or_si128(_mm_and_si128(above, x), _mm_andnot_si128(above, h));
  }
  alignas(16) std::int32_t ls[4];
  alignas(16) std::int32_t hs[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(ls), l);
  _mm_store_si128(reinterpret_cast<__m128i*>(hs), h);
  portable::bounds32(v + i, n - i, lo, hi);
  for (int j = 0; j < 4; ++j) {
    lo = ls[j] < lo ? ls[j] : lo;
    hi = hs[j] > hi ? hs[j] : hi;
  }
}

inline void divided(const std::int32_t* w, std::size_t n, double divisor, double* out) {
  const __m128d d = _mm_set1_pd(divisor);
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + i));
    _mm_storeu_pd(out + i, _mm_div_pd(_mm_cvtepi32_pd(x), d));
  }
  portable::divided(w + i, n - i, divisor, out + i);
}
#else
using portable::bounds32;
using portable::divided;
using portable::pair_term_sums;
using portable::rounded_contributions;
using portable::rounded_pair_sums;
using portable::scaled_wholes32;
using portable::weighted_terms;
#endif

}  // namespace accelerated

#if defined(QUOR_PORTABLE)
namespace chosen = portable;
#else
namespace chosen = accelerated;
#endif

}  // namespace quor_inverter_driver::kernels

#undef QUOR_KERNELS_SSE2

#endif  // QUOR_DOWNLOAD_SIMD_KERNELS_H_
