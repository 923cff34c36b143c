#ifndef QUOR_DOWNLOAD_COLUMN_CODEC_H_
#define QUOR_DOWNLOAD_COLUMN_CODEC_H_

// A lossless codec for one column of numbers (64-bit or 32-bit whole numbers, or doubles) that
// knows nothing of what the numbers mean.
//
// Whole numbers use frame-of-reference coding: every value is stored as its offset from a
// reference (the column's smallest value), in the fewest bytes that hold all offsets (0, 1, 2, 4
// or 8; 0 when all values are equal). With a delta, value i is first reduced by delta * i, so a
// column on a regular grid (time stamps, say) keeps only its deviations from the line.
//
// Doubles are stored as scaled decimals: a whole number m per value with value == m / 10^scale,
// for one scale of 0 to kMaxScale per column, which is then coded as above. A column for which
// no scale gives back every value keeps the values' bit patterns as 64-bit whole numbers.
//
// Invariants: decoding gives back every value exactly, for doubles every bit pattern (-0.0, NaN
// payloads, infinities and denormals included: a scale is taken only when m / 10^scale equals
// the value bit for bit). The arithmetic on offsets wraps modulo 2^64, so every 64-bit column
// round-trips, whatever its spread.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quor_inverter_driver::column_codec {

inline constexpr int kMaxScale = 6;
// 10^scale, exact as doubles.
inline constexpr double kPowersOfTen[kMaxScale + 1] = {1.0, 10.0, 100.0, 1e3, 1e4, 1e5, 1e6};
// The scale of a double column kept as bit patterns.
inline constexpr std::int8_t kBitPatterns = -1;
// What a scale search gives when no scale fits the column.
inline constexpr std::int8_t kNoScale = -2;

// How a column is stored.
struct Encoding {
  std::uint8_t width = 0;    // bytes per value; 0: value i is reference + delta * i
  std::int8_t scale = 0;     // double columns: the decimal scale, or kBitPatterns
  std::uint32_t offset = 0;  // where the column's bytes begin in the caller's buffer
  std::int64_t reference = 0;
  std::int64_t delta = 0;
};

// Whole numbers: reference and width (and with `with_delta`, a delta, when it narrows the
// column).
Encoding plan(const std::int64_t* v, std::size_t n, bool with_delta);
Encoding plan(const std::int32_t* v, std::size_t n);
// The encoding of a column of n zeros.
Encoding zeros();

// Scaled decimals. The first scale at which every value is a whole number m with
// |m| < 2^31 - 1, the numbers into out; kNoScale when none is. `hint`, a scale that fitted a
// similar column before, is tried first; kBitPatterns as the hint tries 0 only.
std::int8_t scale_to_int32(const double* v, std::size_t n, std::int8_t hint, std::int32_t* out);
// The same in 64 bits; where no scale fits, the bit patterns into out and kBitPatterns.
std::int8_t scale_to_int64(const double* v, std::size_t n, std::int8_t hint, std::int64_t* out);
// The scale the searches above give for a column of +0.0, without looking at it.
std::int8_t scale_of_zeros(std::int8_t hint);

// Writes the n values as `e` says into out[0, e.width * n).
void encode(const std::int64_t* v, std::size_t n, const Encoding& e, std::uint8_t* out);
void encode(const std::int32_t* v, std::size_t n, const Encoding& e, std::uint8_t* out);

// The double whole / 10^scale, or the bit pattern `whole` for kBitPatterns.
double real_of(std::int64_t whole, std::int8_t scale);
// Whether every value of the column is the same (reference), and that value; for double
// columns as its bit pattern.
inline bool is_constant(const Encoding& e) {
  return e.width == 0 && e.delta == 0;
}
std::int64_t constant_bits(const Encoding& e, bool reals);

namespace detail {

inline std::int64_t wrapping(std::uint64_t v) {
  return static_cast<std::int64_t>(v);
}
template <class T>
std::uint64_t load(const std::uint8_t* p, std::size_t i) {
  T v;
  std::memcpy(&v, p + i * sizeof(T), sizeof(T));
  return v;
}
inline std::int64_t whole_at(const Encoding& e, std::uint64_t offset, std::size_t i) {
  return wrapping(static_cast<std::uint64_t>(e.reference) + offset +
                  static_cast<std::uint64_t>(e.delta) * static_cast<std::uint64_t>(i));
}
template <class T, class Use>
void for_each_offset(const Encoding& e, const std::uint8_t* p, std::size_t from, std::size_t to,
                     Use&& use) {
  const auto reference = static_cast<std::uint64_t>(e.reference);
  if (e.delta == 0) {
    for (std::size_t i = from; i < to; ++i) use(i, wrapping(reference + load<T>(p, i)));
  } else {
    for (std::size_t i = from; i < to; ++i) use(i, whole_at(e, load<T>(p, i), i));
  }
}

}  // namespace detail

// The whole number i of a column whose bytes begin at p.
std::int64_t whole(const Encoding& e, const std::uint8_t* p, std::size_t i);

// Calls use(i, whole number) for the values [from, to) of a column whose bytes begin at p, the
// width chosen once for the loop.
template <class Use>
void for_each_whole(const Encoding& e, const std::uint8_t* p, std::size_t from, std::size_t to,
                    Use&& use) {
  switch (e.width) {
    case 0:
      for (std::size_t i = from; i < to; ++i) use(i, detail::whole_at(e, 0, i));
      break;
    case 1:
      detail::for_each_offset<std::uint8_t>(e, p, from, to, use);
      break;
    case 2:
      detail::for_each_offset<std::uint16_t>(e, p, from, to, use);
      break;
    case 4:
      detail::for_each_offset<std::uint32_t>(e, p, from, to, use);
      break;
    default:
      detail::for_each_offset<std::uint64_t>(e, p, from, to, use);
      break;
  }
}

// The doubles [from, to) of a column whose bytes begin at p into out[0, to - from).
void decode_reals(const Encoding& e, const std::uint8_t* p, std::size_t from, std::size_t to,
                  double* out);

}  // namespace quor_inverter_driver::column_codec

#endif  // QUOR_DOWNLOAD_COLUMN_CODEC_H_
