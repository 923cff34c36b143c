// The accelerated kernels against their portable twins, bit for bit, on seeded random inputs and
// the values where a conversion or a comparison could go another way.

#include "download/simd_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace quor_inverter_driver::kernels {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values where single precision, the 32-bit range or the sign bit decide.
const std::vector<double> kEdgeReals = {
    0.0,          -0.0,          kNaN,         -kNaN,         kInf,         -kInf,
    2147483648.0, -2147483648.0, 2147483647.0, -2147483647.0, 2147483520.0, -2147483520.0,
    2147483583.0, 4.9e-324,      -4.9e-324,    2.2e-308,      1.0e-40,      0.5,
    -0.5,         1.5,           2.5,          0.1,           229.97,       1e300,
    -1e300,       16777217.0,    0.9999999,    -0.9999999,    3.4028235e38, 3.5e38,
};
// 16777217 is 2^24 + 1, the first whole number single precision cannot hold. Between 2^30 and 2^31
// singles lie 128 apart: 2147483520 is held exactly, -2147483583 goes to -2147483520, and the
// largest 32-bit value goes up to 2^31, which no longer fits 32 bits.
const std::vector<std::int32_t> kEdgeWholes = {
    0,
    1,
    -1,
    16777217,
    -16777217,
    std::numeric_limits<std::int32_t>::max(),
    std::numeric_limits<std::int32_t>::min(),
    2147483520,
    -2147483583,
};
// Powers of the scaled decimals (scale 0 to 6).
const std::vector<double> kPowers = {1.0, 10.0, 100.0, 1e3, 1e4, 1e5, 1e6};
// Lengths: empty, shorter than a vector, odd tails, a block, a long line of fields.
const std::vector<std::size_t> kLengths = {0, 1, 2, 3, 5, 7, 31, 33, 256, 4094};

// Compares memory instead of using ==, because == finds a NaN unequal to itself and takes 0.0 and
// -0.0 for the same. T must be a plain number type without padding bytes.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  // The sizes are compared first, so memcmp never reads past the shorter vector; the empty case is
  // settled before it because data() may then be null.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// GoogleTest builds a new fixture for each test, so each one starts from the same seed and its
// inputs do not depend on which tests ran before. Within a test the draws share one sequence: an
// added or removed draw changes all the inputs after it.
class KernelTest : public ::testing::Test {
 protected:
  std::mt19937_64 rng{20261225};

  // Any double bit pattern, now and then an edge value or a decimal of a few digits.
  double any_real() {
    // Half of the draws reach the default branch, a whole number from -1000000 to 1000000 over a
    // power of ten: 229970 / 1000 gives 229.97. A quarter are raw bit patterns, which can be NaN,
    // infinite or denormal.
    switch (rng() % 4) {
      case 0:
        return kEdgeReals[rng() % kEdgeReals.size()];
      case 1:
        return std::bit_cast<double>(rng());
      default:
        return static_cast<double>(static_cast<std::int32_t>(rng() % 2000001) - 1000000) /
               kPowers[rng() % kPowers.size()];
    }
  }
  std::int32_t any_whole() {
    if (rng() % 4 == 0) return kEdgeWholes[rng() % kEdgeWholes.size()];
    // The cast keeps the low 32 bits of the draw, so the whole range, negative numbers included,
    // can occur.
    return static_cast<std::int32_t>(rng());
  }
  // Window weights lie in [0, 1]; the edges and a few beyond them test the clamping.
  double any_weight() {
    // One draw in eight is a raw bit pattern, so a weight can also be negative, huge or NaN; five
    // in eight lie in [0, 1).
    switch (rng() % 8) {
      case 0:
        return 0.0;
      case 1:
        return 1.0;
      case 2:
        return std::bit_cast<double>(rng());
      default:
        return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    }
  }
  // `values` must not be 0, since it is the divisor of the remainder. Positions come in any order
  // and may repeat, so a kernel cannot pass by reading its input straight through.
  std::vector<std::uint32_t> positions(std::size_t n, std::size_t values) {
    std::vector<std::uint32_t> at(n);
    for (auto& p : at) p = static_cast<std::uint32_t>(rng() % values);
    return at;
  }
  std::vector<double> weights(std::size_t n) {
    std::vector<double> w(n);
    for (auto& x : w) x = any_weight();
    return w;
  }
  std::vector<std::int32_t> wholes(std::size_t n) {
    std::vector<std::int32_t> v(n);
    for (auto& x : v) x = any_whole();
    return v;
  }
  std::vector<double> reals(std::size_t n) {
    std::vector<double> v(n);
    for (auto& x : v) x = any_real();
    return v;
  }
};

TEST_F(KernelTest, RoundedContributionsAgreeForWholesAndReals) {
  for (const std::size_t n : kLengths) {
    // One value more than n, so that positions() has something to point at even when n is 0. The
    // `this->` is needed because the new variable already hides the method of the same name in its
    // own initializer.
    const auto wholes = this->wholes(n + 1);
    const auto reals = this->reals(n + 1);
    const auto at = positions(n, n + 1);
    const auto w = weights(n);
    std::vector<std::int32_t> a(n);
    std::vector<std::int32_t> b(n);
    portable::rounded_contributions(wholes.data(), at.data(), w.data(), n, a.data());
    accelerated::rounded_contributions(wholes.data(), at.data(), w.data(), n, b.data());
    EXPECT_TRUE(same_bits(a, b)) << "whole numbers, n = " << n;
    portable::rounded_contributions(reals.data(), at.data(), w.data(), n, a.data());
    accelerated::rounded_contributions(reals.data(), at.data(), w.data(), n, b.data());
    EXPECT_TRUE(same_bits(a, b)) << "reals, n = " << n;
  }
}

TEST_F(KernelTest, WeightedTermsAgree) {
  for (const std::size_t n : kLengths) {
    const auto reals = this->reals(n + 1);
    const auto at = positions(n, n + 1);
    const auto w = weights(n);
    std::vector<double> a(n);
    std::vector<double> b(n);
    portable::weighted_terms(reals.data(), at.data(), w.data(), n, a.data());
    accelerated::weighted_terms(reals.data(), at.data(), w.data(), n, b.data());
    // The terms are doubles and may be NaN or -0.0, which only the comparison of bits can judge.
    EXPECT_TRUE(same_bits(a, b)) << "n = " << n;
  }
}

TEST_F(KernelTest, PairSumsAgree) {
  for (const std::size_t n : kLengths) {
    const auto wholes = this->wholes(n + 1);
    const auto reals = this->reals(n + 1);
    // The two position lists are drawn independently, so a pair may name the same value twice.
    const auto first = positions(n, n + 1);
    const auto second = positions(n, n + 1);
    const auto w1 = weights(n);
    const auto w2 = weights(n);
    // 64 bits, because two contributions clamped to the 32-bit range can add up to 4294967294.
    std::vector<std::int64_t> a(n);
    std::vector<std::int64_t> b(n);
    // The pair kernels hand each sum to a callback with its index instead of filling an array. The
    // returned lambda refers to the caller's vector, so it stays usable after `into` returns but
    // not beyond the life of that vector.
    auto into = [](std::vector<std::int64_t>& out) {
      return [&out](std::size_t q, std::int64_t sum) { out[q] = sum; };
    };
    portable::rounded_pair_sums(wholes.data(), first.data(), second.data(), w1.data(), w2.data(), n,
                                into(a));
    accelerated::rounded_pair_sums(wholes.data(), first.data(), second.data(), w1.data(), w2.data(),
                                   n, into(b));
    EXPECT_TRUE(same_bits(a, b)) << "whole numbers, n = " << n;
    portable::rounded_pair_sums(reals.data(), first.data(), second.data(), w1.data(), w2.data(), n,
                                into(a));
    accelerated::rounded_pair_sums(reals.data(), first.data(), second.data(), w1.data(), w2.data(),
                                   n, into(b));
    EXPECT_TRUE(same_bits(a, b)) << "reals, n = " << n;
    std::vector<double> ta(n);
    std::vector<double> tb(n);
    portable::pair_term_sums(reals.data(), first.data(), second.data(), w1.data(), w2.data(), n,
                             [&](std::size_t q, double sum) { ta[q] = sum; });
    accelerated::pair_term_sums(reals.data(), first.data(), second.data(), w1.data(), w2.data(), n,
                                [&](std::size_t q, double sum) { tb[q] = sum; });
    EXPECT_TRUE(same_bits(ta, tb)) << "terms, n = " << n;
  }
}

// The rule itself, where the portable code could be wrong in the same way as the accelerated.
TEST_F(KernelTest, RoundedContributionFollowsTheRule) {
  struct Case {
    double value;
    double weight;
    std::int32_t expected;
  };
  // 2.5 and 0.1 tell rounding up from rounding to nearest even, which would give 2 and 0; -2.5
  // going to -2 tells it from rounding away from zero.
  const Case cases[] = {
      {2.5, 1.0, 3},
      {-2.5, 1.0, -2},
      {3.0, 0.5, 2},  // up, not to nearest
      {0.1, 1.0, 1},
      {-0.0, 1.0, 0},
      {1e-40, 1.0, 1},                                       // denormal single: above 0
      {kNaN, 1.0, 0},                                        // NaN counts 0
      {3e9, 1.0, std::numeric_limits<std::int32_t>::max()},  // clamped
      {-3e9, 1.0, std::numeric_limits<std::int32_t>::min()},
      {16777217.0, 1.0, 16777216},  // single precision first
  };
  for (const Case& c : cases) {
    const std::uint32_t at = 0;
    std::int32_t a = 0;
    portable::rounded_contributions(&c.value, &at, &c.weight, 1, &a);
    EXPECT_EQ(a, c.expected) << c.value << " * " << c.weight;
    // Four lanes, so that the vector path runs.
    const double values[4] = {c.value, c.value, c.value, c.value};
    // Each lane reads its own copy of the value, and each result is checked, so an error in a
    // single lane shows.
    const std::uint32_t ats[4] = {0, 1, 2, 3};
    const double ws[4] = {c.weight, c.weight, c.weight, c.weight};
    std::int32_t lanes[4] = {};
    accelerated::rounded_contributions(values, ats, ws, 4, lanes);
    for (const std::int32_t lane : lanes)
      EXPECT_EQ(lane, c.expected) << c.value << " * " << c.weight;
  }
}

TEST_F(KernelTest, ScaledWholesAgreeAtEveryScale) {
  for (const double power : kPowers) {
    for (const std::size_t n : kLengths) {
      // Three columns: exact decimals of this scale (most pass), the same with one random value
      // at a random place (most fail), and edge values.
      for (int kind = 0; kind < 3; ++kind) {
        std::vector<double> v(n);
        for (auto& x : v) {
          // The quotient is the double nearest to the decimal, such as 22997 / 100 = 229.97. A
          // numerator of 0 gives 0.0 and not -0.0, which has no exact whole.
          x = static_cast<double>(static_cast<std::int32_t>(rng() % 2000001) - 1000000) / power;
        }
        // The test for n comes first because a remainder by 0 is undefined. The random value may
        // happen to fit the scale, so only agreement between the kernels is asserted, not a
        // refusal.
        if (kind == 1 && n > 0) v[rng() % n] = any_real();
        if (kind == 2) {
          for (auto& x : v) x = kEdgeReals[rng() % kEdgeReals.size()];
        }
        std::vector<std::int32_t> a(n);
        std::vector<std::int32_t> b(n);
        const bool pa = portable::scaled_wholes32(v.data(), n, power, a.data());
        const bool pb = accelerated::scaled_wholes32(v.data(), n, power, b.data());
        ASSERT_EQ(pa, pb) << "power " << power << ", n = " << n << ", column " << kind;
        // The outputs are compared only after a pass; what a kernel leaves in them when it refuses
        // a column is not part of the agreement.
        if (pa) {
          EXPECT_TRUE(same_bits(a, b)) << "power " << power << ", n = " << n;
          for (std::size_t i = 0; i < n; ++i) {
            // The whole divided by the power must restore the input to the last bit, as 22997 /
            // 100 restores 229.97; otherwise replacing reals by wholes would lose data.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(static_cast<double>(a[i]) / power),
                      std::bit_cast<std::uint64_t>(v[i]));
          }
        }
      }
    }
  }
}

TEST_F(KernelTest, ScaledWholeRefusesWhatHasNoExactWhole) {
  struct Case {
    double value;
    double power;
    bool has;
  };
  // 229.97 * 10 is 2299.7, and the nearest whole, 2300, divides back to 230. 4.9e-324 * 1e6 is
  // still next to nothing: its nearest whole is 0, which divides back to 0.0 and not to the input.
  const Case cases[] = {
      {229.97, 100.0, true},       {229.97, 10.0, false},  // too many decimals
      {-0.0, 1.0, false},          {0.0, 1.0, true},       // the sign bit counts
      {kNaN, 1.0, false},          {kInf, 1.0, false},
      {2147483646.0, 1.0, true},   {2147483647.0, 1.0, false},  // |m| < 2^31 - 1
      {-2147483647.0, 1.0, false}, {4.9e-324, 1e6, false},      // denormal
  };
  for (const Case& c : cases) {
    std::int32_t m = 0;
    EXPECT_EQ(portable::scaled_wholes32(&c.value, 1, c.power, &m), c.has) << c.value;
    // Both elements hold the same value, so the single verdict for the column must equal the
    // verdict for that value.
    const double pair[2] = {c.value, c.value};
    std::int32_t ms[2] = {};
    EXPECT_EQ(accelerated::scaled_wholes32(pair, 2, c.power, ms), c.has) << c.value;
  }
}

TEST_F(KernelTest, BoundsAndDivisionAgree) {
  for (const std::size_t n : kLengths) {
    const auto v = wholes(n);
    // Index 0 takes the portable result and index 1 the accelerated one. For n = 0 the test asks
    // only that both report the same bounds, not which ones.
    std::int32_t lo[2] = {};
    std::int32_t hi[2] = {};
    portable::bounds32(v.data(), n, lo[0], hi[0]);
    accelerated::bounds32(v.data(), n, lo[1], hi[1]);
    EXPECT_EQ(lo[0], lo[1]) << "n = " << n;
    EXPECT_EQ(hi[0], hi[1]) << "n = " << n;
    for (const double power : kPowers) {
      std::vector<double> a(n);
      std::vector<double> b(n);
      portable::divided(v.data(), n, power, a.data());
      accelerated::divided(v.data(), n, power, b.data());
      // A kernel that multiplied by the reciprocal would fail here: 3 / 10 is 0.3, but 3 * 0.1
      // gives 0.30000000000000004.
      EXPECT_TRUE(same_bits(a, b)) << "n = " << n << ", power " << power;
    }
  }
}

}  // namespace
}  // namespace quor_inverter_driver::kernels
