// The compact row lists: every row comes back bit for bit, across sealed blocks and the open rest,
// and normalization over them gives what the window rule gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>
#include <utility>

#include "download/dataline_list.h"
#include "download/engine_fields.h"
#include "download/processing.h"
#include "processing_support.h"
#include "test_support.h"

namespace quor_inverter_driver {
namespace {

using quor_test::raw_row;

constexpr std::int64_t kBase = 1275350400;  // 2010-06-01 00:00 UTC
constexpr std::size_t kRows = 3 * DatalineList::kBlockRows + 77;

std::uint64_t bits(double d) {
  return std::bit_cast<std::uint64_t>(d);
}

// Doubles that have no short decimal form, or none at all; each must come back with its bits.
const double kOddReals[] = {
    -0.0,
    std::numeric_limits<double>::quiet_NaN(),
    std::bit_cast<double>(std::uint64_t{0x7ff0000000000123}),  // a NaN with a payload
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::denorm_min(),
    1e300,
    0.1 + 0.2,
    4503599627370497.0,  // above 2^52
    -123.456789,
    5.7038350576824621,
};

// Log-like rows: decimals of up to three places, times on a grid with a few seconds of jitter,
// 32-bit extremes, an event text now and then, and the odd reals in one column.
std::vector<DATALINE> sample_rows() {
  std::vector<DATALINE> rows;
  std::uint32_t seed = 7;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (std::size_t i = 0; i < kRows; ++i) {
    DATALINE r = raw_row(kBase + static_cast<std::int64_t>(i) * 300 + next() % 4,
                         static_cast<std::int32_t>(next() % 4000), (next() % 9000) / 1000.0,
                         2200 + (next() % 200) / 10.0);
    r.ident = 3;
    r.Zeit_orig = static_cast<std::int32_t>(100000 + i * 300);
    r.DC1_U = 300 + (next() % 1000) / 10.0;
    r.AC_F = 49.9 + (next() % 20) / 100.0;
    r.DC2_T = i < DatalineList::kBlockRows ? 0.0 : kOddReals[i % std::size(kOddReals)];
    r.total_E = i % 2 == 0 ? std::numeric_limits<std::int32_t>::min()
                           : std::numeric_limits<std::int32_t>::max();
    r.Err = static_cast<std::int32_t>(next());
    if (i % 97 == 0) r.Ereignis = "Netzausfall " + std::to_string(i % 3);
    if (i == 600) r.SerialNumber = "replaced";
    r.DayYield = i % 5 == 0 ? 0.0 : i * 0.001;
    rows.push_back(r);
  }
  return rows;
}

void expect_same(const DATALINE& got, const DATALINE& want, std::size_t i) {
  SCOPED_TRACE(i);
  EXPECT_EQ(bits(got.DC2_T), bits(want.DC2_T));
  DATALINE a = got;
  DATALINE b = want;
  a.DC2_T = b.DC2_T = 0.0;  // NaN never compares equal
  EXPECT_EQ(a, b);
}

TEST(DatalineList, GivesBackEveryRowBitForBit) {
  const std::vector<DATALINE> rows = sample_rows();
  DatalineList list;
  for (const DATALINE& r : rows) list.push_back(r);
  ASSERT_EQ(list.size(), rows.size());
  DatalineCursor cursor(list);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    expect_same(list[i], rows[i], i);
    expect_same(cursor.row(i), rows[i], i);
    EXPECT_EQ(list.zeit(i), rows[i].Zeit);
    EXPECT_EQ(list.day_yield(i), rows[i].DayYield);
  }
  // Backwards through the blocks.
  for (std::size_t i = rows.size(); i-- > 0;) expect_same(cursor.row(i), rows[i], i);
}

// Every field of the record's table has a place of its own: a value written into one field comes
// back there and nowhere else, from the sealed blocks and from the open rows.
TEST(DatalineList, KeepsEveryFieldOfTheTableApart) {
  for (const auto& f : EngineFields<DATALINE>::kAll) {
    SCOPED_TRACE(f.name);
    std::vector<DATALINE> rows(DatalineList::kBlockRows + 5);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto v = static_cast<std::int32_t>(i * 7 + 1);
      switch (f.kind) {
        case FieldKind::kTime:
          rows[i].*f.time = v;
          break;
        case FieldKind::kWhole:
          rows[i].*f.whole = v;
          break;
        case FieldKind::kText:
          rows[i].*f.text = "text " + std::to_string(i % 3);
          break;
        case FieldKind::kReal:
          rows[i].*f.real = v / 10.0;
          break;
      }
    }
    const DatalineList list(rows);
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(list[i], rows[i]) << "row " << i;
  }
}

// A field read over a range of rows, across sealed blocks and into the open rows, and whether it
// is zero there; also when the rows come in a block of columns.
TEST(DatalineList, ReadsAFieldOverRangesOfRows) {
  const std::vector<DATALINE> rows = sample_rows();
  const DatalineList list(rows);
  DatalineColumns columns{};
  DatalineList from_columns;
  for (std::size_t from = 0; from < rows.size(); from += DatalineList::kBlockRows) {
    const std::size_t n = std::min(DatalineList::kBlockRows, rows.size() - from);
    const DatalineList block(std::vector<DATALINE>(rows.begin() + from, rows.begin() + from + n));
    columns.Zeit.fill(0);
    block.times(0, columns.Zeit.data());
    for (std::size_t i = 0; i < n; ++i) columns.DayYield[i] = block.day_yield(i);
    for (const auto field :
         {&DatalineValues::ident, &DatalineValues::Zeit_orig, &DatalineValues::AC1_P,
          &DatalineValues::total_E, &DatalineValues::Err, &DatalineValues::Ain3}) {
      block.column(field, 0, n, columns.of(field));
    }
    for (const auto field : {&DatalineValues::DC1_U, &DatalineValues::AC1_I, &DatalineValues::DC2_T,
                             &DatalineValues::AC_F}) {
      block.column(field, 0, n, columns.of(field));
    }
    columns.set_zero(&DatalineValues::event_text);  // every row loses its event text
    // Text indices belong to a list: the block's become those of the list appended to.
    std::uint32_t* serials = columns.of(&DatalineValues::serial_text);
    block.column(&DatalineValues::serial_text, 0, n, serials);
    for (std::size_t i = 0; i < n; ++i) serials[i] = from_columns.intern(block.text(serials[i]));
    from_columns.append(columns, n);
  }
  for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{0, 1},
                                 {250, 520},
                                 {0, rows.size()},
                                 {3 * DatalineList::kBlockRows - 3, rows.size()},
                                 {rows.size() - 2, rows.size()}}) {
    SCOPED_TRACE(from);
    std::vector<std::int32_t> ints(to - from);
    std::vector<double> reals(to - from);
    list.column(&DatalineValues::AC1_P, from, to, ints.data());
    list.column(&DatalineValues::DC2_T, from, to, reals.data());
    for (std::size_t i = from; i < to; ++i) {
      EXPECT_EQ(ints[i - from], rows[i].AC1_P);
      EXPECT_EQ(bits(reals[i - from]), bits(rows[i].DC2_T)) << i;
    }
    EXPECT_TRUE(list.zero_column(&DatalineValues::Ain3, from, to));
    EXPECT_FALSE(list.zero_column(&DatalineValues::AC1_P, from, to));
  }
  // DC2_T is +0.0 in the first block, odd reals (-0.0 among them) after it.
  EXPECT_TRUE(list.zero_column(&DatalineValues::DC2_T, 0, DatalineList::kBlockRows));
  EXPECT_FALSE(list.zero_column(&DatalineValues::DC2_T, 0, DatalineList::kBlockRows + 1));

  ASSERT_EQ(from_columns.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    DATALINE want = rows[i];
    want.Ereignis.clear();
    // Fields the columns above did not carry stay zero.
    const DATALINE got = from_columns[i];
    EXPECT_EQ(got.Zeit, want.Zeit);
    EXPECT_EQ(got.ident, want.ident);
    EXPECT_EQ(got.Zeit_orig, want.Zeit_orig);
    EXPECT_EQ(got.AC1_P, want.AC1_P);
    EXPECT_EQ(got.total_E, want.total_E);
    EXPECT_EQ(got.Err, want.Err);
    EXPECT_EQ(bits(got.DC1_U), bits(want.DC1_U));
    EXPECT_EQ(bits(got.AC1_I), bits(want.AC1_I));
    EXPECT_EQ(bits(got.DC2_T), bits(want.DC2_T)) << i;
    EXPECT_EQ(bits(got.AC_F), bits(want.AC_F));
    EXPECT_EQ(got.DayYield, want.DayYield);
    EXPECT_EQ(got.SerialNumber, want.SerialNumber);
    EXPECT_EQ(got.Ereignis, "");
  }
}

TEST(DatalineList, CopiesShrinksAndChangesDayYieldsInPlace) {
  const std::vector<DATALINE> rows = sample_rows();
  DatalineList list(rows);
  const DatalineList copy = list;
  EXPECT_EQ(copy.size(), list.size());
  for (std::size_t i = 0; i < rows.size(); ++i) expect_same(copy[i], rows[i], i);

  list.set_day_yield(5, 12.5);                // in a sealed block
  list.set_day_yield(rows.size() - 1, 7.25);  // among the open rows
  EXPECT_EQ(list[5].DayYield, 12.5);
  EXPECT_EQ(list.back().DayYield, 7.25);
  EXPECT_EQ(copy[5].DayYield, rows[5].DayYield);

  // Into the second block, then on again across the next seal.
  const std::size_t keep = DatalineList::kBlockRows + 10;
  list.resize(keep);
  ASSERT_EQ(list.size(), keep);
  for (std::size_t i = 0; i < keep; ++i) {
    DATALINE want = rows[i];
    if (i == 5) want.DayYield = 12.5;
    expect_same(list[i], want, i);
  }
  for (std::size_t i = keep; i < rows.size(); ++i) list.push_back(rows[i]);
  for (std::size_t i = keep; i < rows.size(); ++i) expect_same(list[i], rows[i], i);

  list.clear();
  EXPECT_TRUE(list.empty());
  list.resize(2);
  EXPECT_EQ(list[1], DATALINE());
}

// The rule of the window, taken literally: the rows after actTime - I and before actTime, then
// the first row at or after actTime (a zero row beyond 3610 s), as pointers into `raw`.
DATALINE by_the_rule(const std::vector<DATALINE>& raw, std::int64_t t, std::int32_t interval) {
  std::vector<const DATALINE*> window;
  DATALINE zero;
  for (const DATALINE& r : raw) {
    if (r.Zeit <= t - interval) continue;
    if (r.Zeit < t) {
      window.push_back(&r);
      continue;
    }
    if (r.Zeit - t > 3610) {
      zero.Zeit = t + interval;
      window.push_back(&zero);
    } else {
      window.push_back(&r);
    }
    break;
  }
  return interpolate_rows(t, window, interval);
}

// Windows of one and two days over 5-minute rows hold hundreds of rows, more than the blocks a
// cursor keeps decoded: the walk keeps them anyway.
TEST(DatalineList, NormalizationOfWindowsLongerThanABlock) {
  quor_test::ScopedTimeZone utc("UTC");
  std::vector<DATALINE> raw;
  for (std::int64_t t = kBase; t < kBase + 8 * 86400; t += 300) {
    if ((t / 3600) % 24 == 3) continue;  // an hour without rows every night
    raw.push_back(raw_row(t, static_cast<std::int32_t>(t % 1700), (t % 9000) / 1000.0, 230.4));
  }
  for (const std::int32_t interval : {600, 86400, 2 * 86400}) {
    SCOPED_TRACE(interval);
    DatalineList out;
    ASSERT_TRUE(normalize_rows(DatalineList(raw), interval, out));
    ASSERT_FALSE(out.empty());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const DATALINE row = out[i];
      EXPECT_EQ(row, by_the_rule(raw, row.Zeit, interval)) << row.Zeit;
    }
  }
}

constexpr std::int32_t DATALINE::*kAveragedInts[] = {
    &DATALINE::AC_P,    &DATALINE::DC1_P, &DATALINE::DC1_S, &DATALINE::DC2_P,   &DATALINE::DC2_S,
    &DATALINE::DC3_P,   &DATALINE::DC3_S, &DATALINE::AC1_P, &DATALINE::AC2_P,   &DATALINE::AC3_P,
    &DATALINE::FC_I,    &DATALINE::Ain1,  &DATALINE::Ain2,  &DATALINE::Ain3,    &DATALINE::Ain4,
    &DATALINE::AC_S,    &DATALINE::Err,   &DATALINE::ENS_S, &DATALINE::ENS_Err, &DATALINE::KB_S,
    &DATALINE::total_E, &DATALINE::Iso_R,
};
constexpr double DATALINE::*kAveragedReals[] = {
    &DATALINE::DC1_U, &DATALINE::DC1_I, &DATALINE::DC1_T, &DATALINE::DC2_U, &DATALINE::DC2_I,
    &DATALINE::DC2_T, &DATALINE::DC3_U, &DATALINE::DC3_I, &DATALINE::DC3_T, &DATALINE::AC1_U,
    &DATALINE::AC1_I, &DATALINE::AC1_T, &DATALINE::AC2_U, &DATALINE::AC2_I, &DATALINE::AC2_T,
    &DATALINE::AC3_U, &DATALINE::AC3_I, &DATALINE::AC3_T, &DATALINE::AC_F,
};

// Every field, the reals by their bits; a NaN as a NaN (which one an operation on two of them
// gives is the order of its operands, which the compiler may swap).
void expect_bitwise(const DATALINE& got, const DATALINE& want) {
  DATALINE a = got;
  DATALINE b = want;
  for (const auto field : kAveragedReals) {
    if (std::isnan(a.*field) && std::isnan(b.*field)) {
      a.*field = b.*field = 0.0;
      continue;
    }
    EXPECT_EQ(bits(a.*field), bits(b.*field));
    a.*field = b.*field = 0.0;
  }
  EXPECT_EQ(a, b);
}

// Runs of rows in which each field keeps one kind of value: zeros (whole blocks of them), log
// decimals, 32-bit extremes and whole numbers a float cannot hold, and reals without a short
// form; steps of a minute to beyond the gap limit, repeated times, a second serial number. Or
// `regular`: a row every 5 minutes from 05:00 to 20:00, as most logs are.
std::vector<DATALINE> mixed_rows(bool regular) {
  std::uint32_t seed = 11;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  const std::int64_t steps[] = {60, 300, 300, 300, 300, 450, 600, 0, 5000};
  const std::int32_t extremes[] = {std::numeric_limits<std::int32_t>::max(),
                                   std::numeric_limits<std::int32_t>::min(), 16777217, -2000000000};
  std::vector<DATALINE> rows;
  std::int64_t t = regular ? kBase : kBase + 17;
  for (std::size_t i = 0; i < 3000; ++i) {
    t += regular ? 300 : steps[next() % std::size(steps)];
    if (regular && (t % 86400 < 5 * 3600 || t % 86400 >= 20 * 3600)) {
      --i;
      continue;
    }
    DATALINE r;
    r.Zeit = t;
    r.ident = 2;
    r.Zeit_orig = static_cast<std::int32_t>(i);
    r.SerialNumber = i < 1700 ? "SN1" : "SN2";
    if (i % 211 == 0) r.Ereignis = "Netzfehler";
    std::size_t field = 0;
    for (const auto f : kAveragedInts) {
      switch ((field++ * 7 + i / 300) % 5) {
        case 0:
        case 1:
          break;  // zero
        case 2:
          r.*f = static_cast<std::int32_t>(next() % 5000);
          break;
        case 3:
          r.*f = -static_cast<std::int32_t>(next() % 700);
          break;
        default:
          r.*f = extremes[next() % std::size(extremes)];
      }
    }
    for (const auto f : kAveragedReals) {
      switch ((field++ * 5 + i / 300) % 5) {
        case 0:
          break;  // zero
        case 1:
          r.*f = (next() % 9000) / 10.0;
          break;
        case 2:
          r.*f = (next() % 9000) / 1000.0 - 2.0;
          break;
        case 3:
          r.*f = 200.0 + (next() % 100) / 100.0;
          break;
        default:
          r.*f = kOddReals[next() % std::size(kOddReals)];
      }
    }
    rows.push_back(r);
  }
  return rows;
}

// Normalization goes a field at a time over blocks of grid rows; the averaging of single rows
// must give the same bits for every window, and the same rows.
TEST(DatalineList, NormalizationEqualsTheRowWiseAveragingBitForBit) {
  quor_test::ScopedTimeZone utc("UTC");
  for (const auto& [regular, interval] :
       {std::pair{false, 300}, std::pair{false, 600}, std::pair{false, 900}, std::pair{false, 3600},
        std::pair{true, 300}, std::pair{true, 600}}) {
    SCOPED_TRACE(interval);
    SCOPED_TRACE(regular);
    const std::vector<DATALINE> raw = mixed_rows(regular);
    DatalineList out;
    ASSERT_TRUE(normalize_rows(DatalineList(raw), interval, out));
    std::size_t i = 0;
    for (std::int64_t t = (raw.front().Zeit / interval - 1) * interval;
         t <= (raw.back().Zeit / interval - 1) * interval; t += interval) {
      const DATALINE want = by_the_rule(raw, t, interval);
      if (want.Zeit == 0) continue;  // an empty window
      ASSERT_LT(i, out.size());
      SCOPED_TRACE(t);
      expect_bitwise(out[i++], want);
    }
    EXPECT_EQ(i, out.size());
    EXPECT_GT(out.size(), 2 * DatalineList::kBlockRows);
  }
}

}  // namespace
}  // namespace quor_inverter_driver
