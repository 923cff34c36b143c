/*
 * Turns a column of numbers into small offsets from a common reference, and back. Doubles first
 * pass through a scale search that looks for a power of ten making whole numbers of them; plan
 * then picks reference, delta and width, and encode writes the offsets. The caller carries the
 * scale found into the Encoding, since plan leaves it at 0. Reading adds the reference back and,
 * for doubles, divides by the same power of ten. Nothing is kept between calls, so scale hints
 * come from the caller.
 */
#include "download/column_codec.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "download/simd_kernels.h"

namespace quor_inverter_driver::column_codec {
namespace {

constexpr const double* kPow10 = kPowersOfTen;
constexpr double kWholeLimit = 4503599627370496.0;  // 2^52: exact as a double, and m * 10 fits

bool scaled_whole(double v, int scale, std::int64_t& whole) {
  const double x = v * kPow10[scale];
  // Written as a negated inside test so that NaN, for which both comparisons are false, is turned
  // away too. It has to precede the cast, which is undefined for a double beyond the 64-bit range.
  if (!(x > -kWholeLimit && x < kWholeLimit)) return false;
  // Rounds to the nearest, as the product may miss the whole number slightly. At scale 2, 1.23
  // gives 123, and 123 / 100 is 1.23 again; 1.234 gives 123 too, but does not come back, so the
  // scale is refused.
  whole = static_cast<std::int64_t>(x < 0.0 ? x - 0.5 : x + 0.5);
  // Compares bits: -0.0 and NaN have no whole number.
  return std::bit_cast<std::uint64_t>(real_of(whole, static_cast<std::int8_t>(scale))) ==
         std::bit_cast<std::uint64_t>(v);
}

// The whole numbers of a real column at one scale; false when a value has none there.
bool scaled_int64(const double* v, std::size_t n, int scale, std::int64_t* out) {
  if (scale == 0) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!(v[i] > -kWholeLimit && v[i] < kWholeLimit)) return false;
      out[i] = static_cast<std::int64_t>(v[i]);
      // The cast drops the fraction, so 2.5 becomes 2 and fails here; -0.0 becomes 0, whose sign
      // bit differs, and fails as well.
      if (std::bit_cast<std::uint64_t>(static_cast<double>(out[i])) !=
          std::bit_cast<std::uint64_t>(v[i])) {
        return false;
      }
    }
    return true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!scaled_whole(v[i], scale, out[i])) return false;
  }
  return true;
}

// The same into 32 bits (|m| < 2^31 - 1).
bool scaled_int32(const double* v, std::size_t n, int scale, std::int32_t* out) {
  return kernels::chosen::scaled_wholes32(v, n, kPow10[scale], out);
}

// The first scale at which fits(scale) holds, trying `hint` first (similar columns keep their
// scale), then 0 (whole numbers are common), then the rest unless the hint says that a similar
// column fitted none; kNoScale when none does.
template <class Fits>
std::int8_t first_scale(std::int8_t hint, Fits&& fits) {
  // The predicates write their output while they test, so the search must stop at the first
  // success: the buffer then holds the numbers of the scale returned. After kNoScale it holds
  // leftovers of failed tries.
  if (hint > 0 && fits(hint)) return hint;
  if (fits(0)) return 0;
  if (hint != kBitPatterns) {
    for (int scale = 1; scale <= kMaxScale; ++scale) {
      if (scale != hint && fits(scale)) return static_cast<std::int8_t>(scale);
    }
  }
  return kNoScale;
}

// Unsigned, because product and difference may leave the 64-bit range; detail::whole_at adds the
// same amount back modulo 2^64.
std::int64_t minus_delta(const std::int64_t* v, std::size_t i, std::int64_t delta) {
  return detail::wrapping(static_cast<std::uint64_t>(v[i]) -
                          static_cast<std::uint64_t>(delta) * static_cast<std::uint64_t>(i));
}

// The largest offset of the values (delta * i taken off first) from their smallest one, which
// goes to `reference`.
std::uint64_t range_of(const std::int64_t* v, std::size_t n, std::int64_t delta,
                       std::int64_t& reference) {
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
  if (delta == 0) {
    // Four running bounds: one would make every value wait for the comparison before it.
    std::int64_t l[4] = {lo, lo, lo, lo};
    std::int64_t h[4] = {hi, hi, hi, hi};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      for (std::size_t j = 0; j < 4; ++j) {
        l[j] = std::min(l[j], v[i + j]);
        h[j] = std::max(h[j], v[i + j]);
      }
    }
    for (; i < n; ++i) {
      l[0] = std::min(l[0], v[i]);
      h[0] = std::max(h[0], v[i]);
    }
    lo = std::min({l[0], l[1], l[2], l[3]});
    hi = std::max({h[0], h[1], h[2], h[3]});
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t r = minus_delta(v, i, delta);
      lo = std::min(lo, r);
      hi = std::max(hi, r);
    }
  }
  reference = lo;
  // The unsigned difference holds even the widest spread, 2^64 - 1, where a signed one would
  // overflow.
  return static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
}

std::uint8_t width_of(std::uint64_t range) {
  if (range == 0) return 0;
  if (range <= 0xFF) return 1;
  if (range <= 0xFFFF) return 2;
  if (range <= 0xFFFFFFFF) return 4;
  return 8;
}

// The delta tried is the mean step from the first value to the last, taken when it narrows the
// range: values on a regular grid then need no bytes at all.
void plan64(const std::int64_t* v, std::size_t n, bool with_delta, Encoding& c) {
  c.delta = 0;
  std::uint64_t range = range_of(v, n, 0, c.reference);
  if (with_delta && n > 1 && range != 0) {
    std::int64_t span = 0;
    if (!__builtin_sub_overflow(v[n - 1], v[0], &span)) {
      // For 1000, 1300, 1600, 1900 the delta is 900 / 3 = 300 and every value less 300 * i is
      // 1000, so the width is 0. With a gap, as in 0, 300, 600, 1200, the delta is 400 and leaves
      // 0, -100, -200, 0: a range of 200 in one byte instead of 1200 in two.
      const std::int64_t delta = span / static_cast<std::int64_t>(n - 1);
      std::int64_t reference = 0;
      const std::uint64_t narrowed = range_of(v, n, delta, reference);
      if (narrowed < range) {
        range = narrowed;
        c.delta = delta;
        c.reference = reference;
      }
    }
  }
  c.width = width_of(range);
}

void plan32(const std::int32_t* v, std::size_t n, Encoding& c) {
  std::int32_t lo = 0;
  std::int32_t hi = 0;
  kernels::chosen::bounds32(v, n, lo, hi);
  c.delta = 0;
  c.reference = lo;
  // Widened before subtracting, so the range is at most 2^32 - 1 and a 32-bit column takes four
  // bytes at most.
  c.width = width_of(static_cast<std::uint64_t>(std::int64_t{hi} - lo));
}

template <class T>
void put(std::uint8_t* p, std::size_t i, std::uint64_t v) {
  // Cutting to T loses nothing as long as the width was planned from these same values. The copy
  // goes through memcpy because a column may begin at any byte offset.
  const auto narrow = static_cast<T>(v);
  std::memcpy(p + i * sizeof(T), &narrow, sizeof(T));
}

template <class T, class V>
void write_offsets(const V* v, std::size_t n, const Encoding& c, std::uint8_t* p) {
  const auto reference = static_cast<std::uint64_t>(c.reference);
  // 32-bit columns are planned without a delta, so it is not looked at here. With reference -5 the
  // value 250 becomes offset 255, which still fits one byte.
  if constexpr (sizeof(V) < sizeof(std::int64_t)) {
    for (std::size_t i = 0; i < n; ++i) {
      put<T>(p, i, static_cast<std::uint64_t>(std::int64_t{v[i]}) - reference);
    }
  } else if (c.delta == 0) {
    for (std::size_t i = 0; i < n; ++i) {
      put<T>(p, i, static_cast<std::uint64_t>(v[i]) - reference);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      put<T>(p, i, static_cast<std::uint64_t>(minus_delta(v, i, c.delta)) - reference);
    }
  }
}

template <class V>
void write_offsets_of(const V* v, std::size_t n, const Encoding& c, std::uint8_t* p) {
  switch (c.width) {
    case 1:
      write_offsets<std::uint8_t>(v, n, c, p);
      break;
    case 2:
      write_offsets<std::uint16_t>(v, n, c, p);
      break;
    case 4:
      write_offsets<std::uint32_t>(v, n, c, p);
      break;
    case 8:
      write_offsets<std::uint64_t>(v, n, c, p);
      break;
    // Width 0 writes nothing: reference and delta alone give the values back.
    default:
      break;
  }
}

std::uint64_t stored(const std::uint8_t* p, std::uint8_t width, std::size_t i) {
  switch (width) {
    case 1:
      return p[i];
    case 2:
      return detail::load<std::uint16_t>(p, i);
    case 4:
      return detail::load<std::uint32_t>(p, i);
    case 8:
      return detail::load<std::uint64_t>(p, i);
    default:
      return 0;
  }
}

}  // namespace

Encoding plan(const std::int64_t* v, std::size_t n, bool with_delta) {
  Encoding e;
  plan64(v, n, with_delta, e);
  return e;
}

Encoding plan(const std::int32_t* v, std::size_t n) {
  Encoding e;
  plan32(v, n, e);
  return e;
}

Encoding zeros() {
  return Encoding{};
}

std::int8_t scale_to_int32(const double* v, std::size_t n, std::int8_t hint, std::int32_t* out) {
  return first_scale(hint, [&](int scale) { return scaled_int32(v, n, scale, out); });
}

std::int8_t scale_to_int64(const double* v, std::size_t n, std::int8_t hint, std::int64_t* out) {
  const std::int8_t found =
      first_scale(hint, [&](int scale) { return scaled_int64(v, n, scale, out); });
  if (found != kNoScale) return found;
  for (std::size_t i = 0; i < n; ++i) out[i] = std::bit_cast<std::int64_t>(v[i]);
  return kBitPatterns;
}

std::int8_t scale_of_zeros(std::int8_t hint) {
  // A hint of kBitPatterns turns into 0 here, so the search after a zero column goes through all
  // scales again.
  return hint > 0 ? hint : 0;
}

void encode(const std::int64_t* v, std::size_t n, const Encoding& e, std::uint8_t* out) {
  write_offsets_of(v, n, e, out);
}

void encode(const std::int32_t* v, std::size_t n, const Encoding& e, std::uint8_t* out) {
  write_offsets_of(v, n, e, out);
}

double real_of(std::int64_t whole, std::int8_t scale) {
  if (scale == kBitPatterns) return std::bit_cast<double>(whole);
  // Must stay the same division as in decode_reals, since scaled_whole accepted the scale on this
  // very result. Multiplying by 1 / 10^scale, which is not exact as a double, could give other
  // bits.
  return static_cast<double>(whole) / kPow10[scale];
}

std::int64_t constant_bits(const Encoding& e, bool reals) {
  return reals ? std::bit_cast<std::int64_t>(real_of(e.reference, e.scale)) : e.reference;
}

std::int64_t whole(const Encoding& e, const std::uint8_t* p, std::size_t i) {
  return detail::whole_at(e, stored(p, e.width, i), i);
}

void decode_reals(const Encoding& c, const std::uint8_t* p, std::size_t lo, std::size_t hi,
                  double* out) {
  if (c.scale == kBitPatterns) {
    for_each_whole(c, p, lo, hi,
                   [&](std::size_t i, std::int64_t w) { out[i - lo] = std::bit_cast<double>(w); });
    return;
  }
  if (c.scale == 0) {
    for_each_whole(c, p, lo, hi,
                   [&](std::size_t i, std::int64_t w) { out[i - lo] = static_cast<double>(w); });
    return;
  }
  const double divisor = kPow10[c.scale];
  // Decimals of a few digits (the usual case) fit 32 bits: the conversions and divisions go in
  // a kernel, a chunk at a time.
  constexpr std::int64_t kLow = std::numeric_limits<std::int32_t>::min();
  // Two bytes hold offsets up to 65535, so a reference of at most 2147418112 keeps every sum
  // within 2147483647, the largest 32-bit number.
  constexpr std::int64_t kHigh = std::numeric_limits<std::int32_t>::max() - 0xFFFF;
  if (c.delta == 0 && c.width <= 2 && c.reference >= kLow && c.reference <= kHigh) {
    constexpr std::size_t kChunk = 256;
    std::int32_t wholes[kChunk];
    for (std::size_t from = lo; from < hi; from += kChunk) {
      const std::size_t to = std::min(hi, from + kChunk);
      for_each_whole(c, p, from, to, [&](std::size_t i, std::int64_t w) {
        wholes[i - from] = static_cast<std::int32_t>(w);
      });
      kernels::chosen::divided(wholes, to - from, divisor, out + (from - lo));
    }
    return;
  }
  for_each_whole(c, p, lo, hi, [&](std::size_t i, std::int64_t w) {
    out[i - lo] = static_cast<double>(w) / divisor;
  });
}

}  // namespace quor_inverter_driver::column_codec
