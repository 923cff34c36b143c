// The column codec on its own: every column comes back exactly, in the width and scale it should
// take.

#include "download/column_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace quor_inverter_driver::column_codec {
namespace {

constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();

template <class T>
std::vector<std::uint8_t> encoded(const std::vector<T>& v, const Encoding& e) {
  std::vector<std::uint8_t> bytes(e.width * v.size() + 1);  // + 1: never an empty buffer
  encode(v.data(), v.size(), e, bytes.data());
  return bytes;
}

// Every value back through for_each_whole and through whole(), at any starting place.
template <class T>
void expect_round_trip(const std::vector<T>& v, const Encoding& e) {
  const auto bytes = encoded(v, e);
  std::vector<std::int64_t> back(v.size());
  for_each_whole(e, bytes.data(), 0, v.size(), [&](std::size_t i, std::int64_t w) { back[i] = w; });
  for (std::size_t i = 0; i < v.size(); ++i) {
    ASSERT_EQ(back[i], std::int64_t{v[i]}) << "value " << i;
    ASSERT_EQ(whole(e, bytes.data(), i), std::int64_t{v[i]}) << "value " << i;
  }
}

// A real column the way a caller stores one: the 32-bit scaled decimals, else the 64-bit ones or
// the bit patterns. The column's encoding, having been checked to decode to the very same bits
// over whole and partial ranges.
Encoding expect_real_round_trip(const std::vector<double>& v, std::int8_t hint = 0) {
  Encoding e;
  std::vector<std::uint8_t> bytes;
  std::vector<std::int32_t> m32(v.size());
  std::vector<std::int64_t> m64(v.size());
  const std::int8_t scale = scale_to_int32(v.data(), v.size(), hint, m32.data());
  if (scale != kNoScale) {
    e = plan(m32.data(), m32.size());
    e.scale = scale;
    bytes = encoded(m32, e);
  } else {
    const std::int8_t wide = scale_to_int64(v.data(), v.size(), hint, m64.data());
    e = plan(m64.data(), m64.size(), false);
    e.scale = wide;
    bytes = encoded(m64, e);
  }
  const std::size_t n = v.size();
  const std::pair<std::size_t, std::size_t> ranges[] = {{0, n}, {n / 3, n - n / 4}};
  for (const auto& [from, to] : ranges) {
    std::vector<double> back(to - from);
    decode_reals(e, bytes.data(), from, to, back.data());
    for (std::size_t i = from; i < to; ++i) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(back[i - from]), std::bit_cast<std::uint64_t>(v[i]))
          << "value " << i << " = " << v[i];
    }
  }
  return e;
}

TEST(ColumnCodecTest, WholeNumbersTakeTheNarrowestWidth) {
  struct Case {
    std::vector<std::int64_t> v;
    std::uint8_t width;
  };
  const Case cases[] = {
      {{7, 7, 7, 7}, 0},
      {{-5, 250, 0}, 1},
      {{-5, 251, 0}, 2},  // a range of 256
      {{1000, 65535, 0}, 2},
      {{0, 65536}, 4},
      {{kMin32, kMax32}, 4},
      {{0, 4294967296}, 8},
      {{kMin64, kMax64, 0, -1}, 8},  // the whole range wraps
      {{kMax64}, 0},
  };
  for (const Case& c : cases) {
    const Encoding e = plan(c.v.data(), c.v.size(), false);
    EXPECT_EQ(e.width, c.width) << c.v.front() << " ... " << c.v.back();
    expect_round_trip(c.v, e);
  }
}

TEST(ColumnCodecTest, ThirtyTwoBitColumnsRoundTripInEveryWidth) {
  const std::vector<std::vector<std::int32_t>> columns = {
      {0, 0, 0},
      {-128, 127},
      {kMin32, kMin32 + 65535},
      {kMin32, kMax32, 0, -1, 1},
  };
  const std::uint8_t widths[] = {0, 1, 2, 4};
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const Encoding e = plan(columns[k].data(), columns[k].size());
    EXPECT_EQ(e.width, widths[k]);
    expect_round_trip(columns[k], e);
  }
}

TEST(ColumnCodecTest, RandomColumnsRoundTripWithAndWithoutDelta) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = 1 + rng() % 300;
    // A spread of 2^0 to 2^63 bytes around a random start, sometimes on a grid.
    const int bits = static_cast<int>(rng() % 64);
    const auto start = static_cast<std::int64_t>(rng());
    const std::int64_t step = round % 2 == 0 ? 0 : static_cast<std::int64_t>(rng() % 1000);
    std::vector<std::int64_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t jitter = bits == 0 ? 0 : rng() >> (64 - bits);
      v[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + jitter +
                                       static_cast<std::uint64_t>(step) * i);
    }
    expect_round_trip(v, plan(v.data(), n, false));
    expect_round_trip(v, plan(v.data(), n, true));
  }
}

TEST(ColumnCodecTest, ADeltaNarrowsAGrid) {
  std::vector<std::int64_t> grid(256);
  std::vector<std::int64_t> jittered(256);
  for (std::size_t i = 0; i < grid.size(); ++i) {
    grid[i] = 1794308400 + 300 * static_cast<std::int64_t>(i);
    jittered[i] = grid[i] + static_cast<std::int64_t>(i % 3);  // clock seconds off the grid
  }
  const Encoding exact = plan(grid.data(), grid.size(), true);
  EXPECT_EQ(exact.width, 0);
  EXPECT_EQ(exact.delta, 300);
  expect_round_trip(grid, exact);
  const Encoding near = plan(jittered.data(), jittered.size(), true);
  EXPECT_EQ(near.width, 1);
  expect_round_trip(jittered, near);
  EXPECT_EQ(plan(grid.data(), grid.size(), false).width, 4);
}

TEST(ColumnCodecTest, DecimalsTakeTheirScale) {
  for (int scale = 0; scale <= kMaxScale; ++scale) {
    std::vector<double> v;
    for (int i = -300; i < 300; i += 7) {
      v.push_back(static_cast<double>(i * 1013 + 1) / kPowersOfTen[scale]);
    }
    EXPECT_EQ(expect_real_round_trip(v).scale, scale);
    // The hint is tried first and changes nothing but the search.
    EXPECT_EQ(expect_real_round_trip(v, 3).scale, scale <= 3 ? 3 : scale);
  }
  // Beyond 32 bits, still a scale; beyond the last scale, the bit patterns.
  EXPECT_EQ(expect_real_round_trip({1e12 + 0.5, -3e11}).scale, 1);
  EXPECT_EQ(expect_real_round_trip({0.1234567, 1.0}).scale, kBitPatterns);
  EXPECT_EQ(scale_of_zeros(4), 4);
  EXPECT_EQ(scale_of_zeros(kBitPatterns), 0);
  EXPECT_EQ(expect_real_round_trip(std::vector<double>(10, 0.0), 4).scale, scale_of_zeros(4));
}

TEST(ColumnCodecTest, EveryDoubleBitPatternComesBack) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> edges = {
      -0.0,
      0.0,
      std::numeric_limits<double>::quiet_NaN(),
      std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}),  // signalling NaN payload
      std::bit_cast<double>(std::uint64_t{0xFFF8000000000123}),  // negative NaN payload
      inf,
      -inf,
      std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(),
      2147483648.0,
      -2147483648.0,
      2147483647.0,
      4503599627370496.0,
  };
  // Each edge alone among plain decimals, so that it decides the column's form.
  for (const double edge : edges) {
    std::vector<double> v = {229.9, 230.1, edge, 0.5};
    expect_real_round_trip(v);
    expect_real_round_trip({edge, edge});
  }
  expect_real_round_trip(edges);
  std::mt19937_64 rng(11);
  for (int round = 0; round < 50; ++round) {
    std::vector<double> v(1 + rng() % 256);
    for (double& x : v) x = std::bit_cast<double>(rng());
    EXPECT_EQ(expect_real_round_trip(v).scale, kBitPatterns);
  }
}

}  // namespace
}  // namespace quor_inverter_driver::column_codec
