// The column tables of the four result kinds against the rows made from them, and the typed rows
// against the text tables, on records in memory and through driver_core.

#include "quor_inverter_driver/result_columns.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "connection/connection.h"
#include "error_list/error_list.h"
#include "online_fixture.h"
#include "quor_inverter_driver/driver_core.h"
#include "sim/log_file.h"
#include "sim/web_server.h"
#include "test_support.h"

namespace quor_inverter_driver {
namespace {

// A typed row's member by its name, written out here (the members are named after the keys), so
// that a column that fills the wrong member shows.
template <class Row>
struct Member {
  // Spelled like the column key, since it is looked up in the text tables and matched against the
  // column views.
  const char* key;
  // A plain function pointer is enough because the lambdas capture nothing. Returning double lets
  // integers, flags and floating-point members go through one comparison; a flag becomes 0 or 1.
  double (*get)(const Row&);
};
// Key and reader come from the same token, so the two cannot drift apart: QUOR_MEMBER(DetailRow,
// power) gives "power" and a reader of r.power.
#define QUOR_MEMBER(Row, name)                                      \
  Member<Row> {                                                     \
#name, [](const Row& r) { return static_cast<double>(r.name); } \
  }

// clang-format off
const Member<DetailRow> kDetailMembers[] = {
    QUOR_MEMBER(DetailRow, day_yield),   QUOR_MEMBER(DetailRow, power),
    QUOR_MEMBER(DetailRow, dc1_voltage), QUOR_MEMBER(DetailRow, dc1_current), QUOR_MEMBER(DetailRow, dc1_power),
    QUOR_MEMBER(DetailRow, dc2_voltage), QUOR_MEMBER(DetailRow, dc2_current), QUOR_MEMBER(DetailRow, dc2_power),
    QUOR_MEMBER(DetailRow, dc3_voltage), QUOR_MEMBER(DetailRow, dc3_current), QUOR_MEMBER(DetailRow, dc3_power),
    QUOR_MEMBER(DetailRow, ac1_voltage), QUOR_MEMBER(DetailRow, ac1_current), QUOR_MEMBER(DetailRow, ac1_power),
    QUOR_MEMBER(DetailRow, ac2_voltage), QUOR_MEMBER(DetailRow, ac2_current), QUOR_MEMBER(DetailRow, ac2_power),
    QUOR_MEMBER(DetailRow, ac3_voltage), QUOR_MEMBER(DetailRow, ac3_current), QUOR_MEMBER(DetailRow, ac3_power),
    QUOR_MEMBER(DetailRow, analog1),     QUOR_MEMBER(DetailRow, analog2),
    QUOR_MEMBER(DetailRow, analog3),     QUOR_MEMBER(DetailRow, analog4),
};
// Has status, error and error_code, which the download rows lack, and no analog inputs.
// expect_view compares the length of such a list with the number of columns it matched, so a new
// numeric member has to be added here too.
const Member<OnlineDetailRow> kOnlineMembers[] = {
    QUOR_MEMBER(OnlineDetailRow, status),      QUOR_MEMBER(OnlineDetailRow, error),
    QUOR_MEMBER(OnlineDetailRow, error_code),  QUOR_MEMBER(OnlineDetailRow, power),
    QUOR_MEMBER(OnlineDetailRow, day_yield),
    QUOR_MEMBER(OnlineDetailRow, dc1_voltage), QUOR_MEMBER(OnlineDetailRow, dc1_current), QUOR_MEMBER(OnlineDetailRow, dc1_power),
    QUOR_MEMBER(OnlineDetailRow, dc2_voltage), QUOR_MEMBER(OnlineDetailRow, dc2_current), QUOR_MEMBER(OnlineDetailRow, dc2_power),
    QUOR_MEMBER(OnlineDetailRow, dc3_voltage), QUOR_MEMBER(OnlineDetailRow, dc3_current), QUOR_MEMBER(OnlineDetailRow, dc3_power),
    QUOR_MEMBER(OnlineDetailRow, ac1_voltage), QUOR_MEMBER(OnlineDetailRow, ac1_current), QUOR_MEMBER(OnlineDetailRow, ac1_power),
    QUOR_MEMBER(OnlineDetailRow, ac2_voltage), QUOR_MEMBER(OnlineDetailRow, ac2_current), QUOR_MEMBER(OnlineDetailRow, ac2_power),
    QUOR_MEMBER(OnlineDetailRow, ac3_voltage), QUOR_MEMBER(OnlineDetailRow, ac3_current), QUOR_MEMBER(OnlineDetailRow, ac3_power),
};
// The time stamp and the serial number are missing from these lists on purpose: expect_time checks
// the one, and the other is no number.
const Member<SummaryRow> kSummaryMembers[] = {
    QUOR_MEMBER(SummaryRow, day_yield), QUOR_MEMBER(SummaryRow, power),
};
const Member<OnlineSummaryRow> kOnlineSummaryMembers[] = {
    QUOR_MEMBER(OnlineSummaryRow, day_yield), QUOR_MEMBER(OnlineSummaryRow, power),
    QUOR_MEMBER(OnlineSummaryRow, complete),
};
// clang-format on

// Half a unit in the sixth significant digit of v: what the text can be off by.
double text_precision(double v) {
  // Zero has no significant digit and no finite logarithm. With a tolerance of 0 its text has to
  // parse to exactly zero.
  if (v == 0.0) return 0.0;
  // For 12.3456789 the logarithm's floor is 1, so the result is 0.5 * 10^-4 = 0.00005. The
  // six-digit text 12.3457 is off by about 0.00002 and passes.
  return 0.5 * std::pow(10.0, std::floor(std::log10(std::abs(v))) - 5);
}

// The time stamp and its local time both give the "timestamp" text.
void expect_time(const std::string& text, std::int64_t t, const LocalTime& local) {
  EXPECT_EQ(text, quor_test::table_time(local));
  // The local fields are read as if they were UTC, so the distance to the real time stamp is the
  // zone's offset. For 1610000000 in Berlin the local time 07:13:20 gives 1610003600, which is
  // 3600 more.
  std::tm tm{};
  // A std::tm counts years from 1900 and months from 0.
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  EXPECT_EQ(static_cast<std::int64_t>(timegm(&tm)) - t, local.utc_offset) << text;
}

// Parsing the text table gives the typed row's numbers, within the texts' precision.
template <class Row>
void expect_same_values(const Table& table, const Row& row, std::span<const Member<Row>> members) {
  // Fatal, because at() on the next line would throw if the key were absent.
  ASSERT_TRUE(table.count("timestamp"));
  expect_time(table.at("timestamp"), row.timestamp, row.local);
  for (const Member<Row>& m : members) {
    const auto it = table.find(m.key);
    // Fatal too, since the iterator is dereferenced right after.
    ASSERT_NE(it, table.end()) << m.key;
    const std::string& text = it->second;
    double parsed = 0.0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The number has to fill the whole text: a unit behind it, a leading blank or an empty text
    // fails. from_chars does not depend on the locale, so a decimal comma fails as well.
    ASSERT_TRUE(res.ec == std::errc{} && res.ptr == text.data() + text.size()) << text;
    const double value = m.get(row);
    // The tolerance comes from the typed value, which holds the full precision, and not from the
    // rounded text.
    EXPECT_NEAR(value, parsed, text_precision(value)) << m.key << " = " << text;
  }
}

// Accepts any range of columns that have a key. For the two table types the overloads below win,
// since a non-template function is preferred when both match equally well; their elements are
// pairs without a key member.
template <class Columns>
std::set<std::string> keys_of(const Columns& columns) {
  std::set<std::string> keys;
  for (const auto& c : columns) keys.insert(c.key);
  return keys;
}

std::set<std::string> keys_of(const Table& row) {
  std::set<std::string> keys;
  for (const auto& [key, value] : row) keys.insert(key);
  return keys;
}

// Gives the described keys in the same form as the other two overloads, so that the three sources
// can be compared as sets.
std::set<std::string> keys_of(const DescriptionTable& table) {
  std::set<std::string> keys;
  for (const auto& [key, d] : table) keys.insert(key);
  return keys;
}

// Every column of a kind is in its rows, every key of the rows is a column of the kind, and a
// column is described exactly when its description table lists it, with the same description.
template <class Record, class Row>
void expect_columns_of(std::span<const Column<Record, Row>> columns, const Record& record,
                       Table (*table_of)(const Record&), const DescriptionTable& descriptions) {
  // Comparing sets finds a missing key and a surplus one alike.
  EXPECT_EQ(keys_of(table_of(record)), keys_of(columns));
  for (const auto& c : columns) {
    const auto it = descriptions.find(c.key);
    // Both sides must agree on whether the column is described. The check is fatal because the
    // lines below dereference the iterator when the column has a description.
    ASSERT_EQ(c.description.has_value(), it != descriptions.end()) << c.key;
    // Without a description the iterator is the end of the table and must not be dereferenced.
    if (!c.description) continue;
    EXPECT_EQ(it->second.m_cDataType, c.description->type) << c.key;
    EXPECT_EQ(it->second.m_nDataSize, c.description->size) << c.key;
    EXPECT_EQ(it->second.m_dDataPrecision, c.description->precision) << c.key;
    EXPECT_EQ(it->second.m_nPosition, c.description->position) << c.key;
  }
}

// Empty records are enough, because the keys of a row must not depend on its values. The online
// kinds are checked against the description tables of the download, which they share.
TEST(ResultColumns, EveryRowHasExactlyTheColumnsOfItsKind) {
  const driver_core core(false);
  const DescriptionTable summary = core.getSummaryDataDescription();
  const DescriptionTable detail = core.getDetailsDataDescription();
  expect_columns_of(summary_columns(), SUMMENDATEN{}, &summary_table, summary);
  expect_columns_of(detail_columns(), DATALINE{}, &detail_table, detail);
  expect_columns_of(online_detail_columns(), OnlineDaten{}, &online_detail_table, detail);
  expect_columns_of(online_summary_columns(), SUMMENDATEN{}, &online_summary_table, summary);

  // The download tables describe their rows' columns and nothing else, except the summary
  // columns that no row carries.
  EXPECT_EQ(keys_of(detail), keys_of(detail_columns()));
  std::set<std::string> summary_keys = keys_of(summary_columns());
  for (const DescribedOnly& d : summary_described_only()) {
    // A key that is only described must not be a column of the rows as well; in that case insert
    // reports that it was already there.
    EXPECT_TRUE(summary_keys.insert(d.key).second) << d.key;
  }
  EXPECT_EQ(keys_of(summary), summary_keys);
  // The online tables' own columns.
  std::set<std::string> undescribed;
  for (const auto& c : online_detail_columns()) {
    if (!c.description) undescribed.insert(c.key);
  }
  // The extra parentheses keep the macro from taking the commas in the braces as separators of its
  // arguments.
  EXPECT_EQ(undescribed, (std::set<std::string>{"status", "error", "error_code"}));
}

// Distinct values in every column, so that two swapped columns show; some need more than six
// digits or an exponent in their text.
DATALINE detail_record(std::int64_t t) {
  // Filled through lists of member pointers, so a new measured value needs an entry in the
  // matching list to get a value of its own.
  DATALINE r;
  r.Zeit = t;
  r.SerialNumber = "SN-\xFC";  // Windows-1252 u with diaeresis
  r.DayYield = 12.3456789;
  r.AC_P = 3001;
  double d = 1.0;
  for (double DATALINE::*m :
       {&DATALINE::DC1_U, &DATALINE::DC1_I, &DATALINE::DC2_U, &DATALINE::DC2_I, &DATALINE::DC3_U,
        &DATALINE::DC3_I, &DATALINE::AC1_U, &DATALINE::AC1_I, &DATALINE::AC2_U, &DATALINE::AC2_I,
        &DATALINE::AC3_U, &DATALINE::AC3_I}) {
    // Starts at -7.3 and 53.29; the factor's size keeps the values distinct and its sign makes
    // neighbours differ in sign.
    d *= -7.3;
    r.*m = d;  // up to 2.3e10 and alternating in sign
  }
  std::int32_t i = 0;
  for (std::int32_t DATALINE::*m :
       {&DATALINE::DC1_P, &DATALINE::DC2_P, &DATALINE::DC3_P, &DATALINE::AC1_P, &DATALINE::AC2_P,
        &DATALINE::AC3_P, &DATALINE::Ain1, &DATALINE::Ain2, &DATALINE::Ain3, &DATALINE::Ain4}) {
    // Runs from -3889 over -556 and 555 to 6110, so both signs occur and no two values are equal.
    r.*m = ++i * 1111 - 5000;
  }
  // Replaces the last value of the loop by the largest 32-bit number. The tolerance for it is 0.5
  // * 10^4 = 5000, so the six-digit text 2.14748e+09, which is 3647 off, would still pass.
  r.Ain4 = 2147483647;
  return r;
}

OnlineDaten online_record(std::int64_t t) {
  OnlineDaten o;
  o.Zeit = t;
  // Negative numbers in the status and the fault code show a sign lost on the way to either form.
  o.status = -1;
  o.stoerung = true;
  o.stoer_code = -17;
  o.serialnumber = "WR-1";
  o.power = 1e6;
  // Needs rounding in six digits: 0.166667 is off by 0.00000034, within the tolerance of
  // 0.0000005.
  o.day_yield = 0.16666666;
  double d = 3.0;
  for (double OnlineDaten::*m :
       {&OnlineDaten::spann_string_1, &OnlineDaten::strom_string_1, &OnlineDaten::leist_string_1,
        &OnlineDaten::spann_string_2, &OnlineDaten::strom_string_2, &OnlineDaten::leist_string_2,
        &OnlineDaten::spann_string_3, &OnlineDaten::strom_string_3, &OnlineDaten::leist_string_3,
        &OnlineDaten::spann_phase_1, &OnlineDaten::strom_phase_1, &OnlineDaten::leist_phase_1,
        &OnlineDaten::spann_phase_2, &OnlineDaten::strom_phase_2, &OnlineDaten::leist_phase_2,
        &OnlineDaten::spann_phase_3, &OnlineDaten::strom_phase_3, &OnlineDaten::leist_phase_3}) {
    // Grows at every step, 5.71 and then 10.859, so the eighteen values differ and swapped columns
    // show.
    d = d * 1.9 + 0.01;
    o.*m = d;
  }
  return o;
}

// In a zone with daylight saving: winter, summer, and the second before and after the spring
// change (2021-03-28 01:00 UTC).
class TypedRows : public ::testing::Test {
 protected:
  // A member of the fixture, so the zone is set before the test body computes a local time.
  quor_test::ScopedTimeZone tz{"Europe/Berlin"};
  struct Stamp {
    std::int64_t t;
    // The expected distance from UTC in seconds, written out by hand so that it does not come from
    // the code under test.
    std::int32_t offset;
  };
  static constexpr Stamp kStamps[] = {
      {1610000000, 3600}, {1625000000, 7200}, {1616893199, 3600}, {1616893200, 7200}};
};

// Builds the text table and the typed row from the same record and compares them for each time
// stamp, first for a full line, then for a gap, the online values and both kinds of sum.
TEST_F(TypedRows, HoldTheNumbersOfTheTexts) {
  for (const Stamp& s : kStamps) {
    SCOPED_TRACE(s.t);
    const DATALINE r = detail_record(s.t);
    const DetailRow row = detail_row(r);
    EXPECT_EQ(row.timestamp, s.t);
    // expect_time only shows that the row's local time and offset agree with each other. This line
    // pins the offset to the known value.
    EXPECT_EQ(row.local.utc_offset, s.offset);
    EXPECT_TRUE(row.has_serialnumber);
    // The row type has to be given, because it cannot be deduced from an array that is still to be
    // converted to a span.
    expect_same_values<DetailRow>(detail_table(r), row, kDetailMembers);

    DATALINE gap;  // a gap row: all zero, no serial number
    gap.Zeit = s.t;
    EXPECT_FALSE(detail_row(gap).has_serialnumber);
    // The key stays in the row with an empty text, so that gap rows have the same columns as the
    // others.
    EXPECT_EQ(detail_table(gap).at("serialnumber"), "");
    expect_same_values<DetailRow>(detail_table(gap), detail_row(gap), kDetailMembers);

    const OnlineDaten o = online_record(s.t);
    expect_same_values<OnlineDetailRow>(online_detail_table(o), online_detail_row(o),
                                        kOnlineMembers);

    // The flag goes through the text table as a number, so both of its values are tried.
    for (bool complete : {true, false}) {
      const SUMMENDATEN sum{s.t, 0.1666666, 1e6, complete};
      expect_same_values<SummaryRow>(summary_table(sum), summary_row(sum), kSummaryMembers);
      expect_same_values<OnlineSummaryRow>(online_summary_table(sum), online_summary_row(sum),
                                           kOnlineSummaryMembers);
    }
  }
}

// A public column view: the keys of the kind's text table, the units of its description table,
// and readers of the members of the same names.
template <class Row>
void expect_view(std::span<const RowColumn<Row>> view, const Table& table,
                 const DescriptionTable& descriptions, const Row& row,
                 std::span<const Member<Row>> members) {
  std::set<std::string> keys;
  // Counts the columns whose reader was compared with a member.
  std::size_t numbers = 0;
  for (const RowColumn<Row>& c : view) {
    SCOPED_TRACE(c.key);
    keys.insert(c.key);
    const auto d = descriptions.find(c.key);
    // A column without a description must have an empty unit and not a null one, since
    // EXPECT_STREQ tells the two apart.
    EXPECT_STREQ(c.unit, d == descriptions.end() ? "" : d->second.m_szUnit.c_str());
    switch (c.form) {
      case ColumnForm::Text:
        // A text has no number to read, so its reader is null. Users of a view have to look at the
        // form before they call value.
        EXPECT_EQ(c.value, nullptr);
        break;
      case ColumnForm::Time:
        ASSERT_NE(c.value, nullptr);
        // A double holds whole numbers up to 2^53 exactly, so no tolerance is needed for the time
        // stamp.
        EXPECT_EQ(c.value(row), static_cast<double>(row.timestamp));
        break;
      default:
        ASSERT_NE(c.value, nullptr);
        for (const Member<Row>& m : members) {
          // Making a string of one side compares the characters; two C strings would be compared
          // by address.
          if (c.key == std::string(m.key)) {
            EXPECT_EQ(c.value(row), m.get(row));
            ++numbers;
          }
        }
    }
  }
  EXPECT_EQ(keys, keys_of(table));
  // A member without a column in the view leaves the count short, which the loop alone would not
  // notice.
  EXPECT_EQ(numbers, members.size());
}

// Uses the summer time stamp and the records with distinct values, so a reader bound to the wrong
// member gives a different number.
TEST_F(TypedRows, PublicColumnViewsReadTheirMembers) {
  const driver_core core(false);
  const DescriptionTable detail = core.getDetailsDataDescription();
  const DescriptionTable summary = core.getSummaryDataDescription();
  const std::int64_t t = kStamps[1].t;
  const DATALINE r = detail_record(t);
  expect_view<DetailRow>(driver_core::DetailRowColumns(), detail_table(r), detail, detail_row(r),
                         kDetailMembers);
  const OnlineDaten o = online_record(t);
  expect_view<OnlineDetailRow>(driver_core::OnlineRowColumns(), online_detail_table(o), detail,
                               online_detail_row(o), kOnlineMembers);
  const SUMMENDATEN sum{t, 0.1666666, 1e6, true};
  expect_view<SummaryRow>(driver_core::SummaryRowColumns(), summary_table(sum), summary,
                          summary_row(sum), kSummaryMembers);
  expect_view<OnlineSummaryRow>(driver_core::OnlineSummaryColumns(), online_summary_table(sum),
                                summary, online_summary_row(sum), kOnlineSummaryMembers);
}

// driver_core's typed rows are the rows of its text tables, one by one, after a real download.
class TypedRowsDownload : public TypedRows {
 protected:
  // The network start-up has to come before the download, and the error list is emptied so that
  // nothing carries over from or to another test.
  void SetUp() override {
    ASSERT_TRUE(Connection::WinsockStartup());
    clear_errors();
  }
  void TearDown() override { clear_errors(); }
};

// Downloads one log and reads the result in both forms. The log has to produce ordinary rows as
// well as gap rows, which the counts at the end confirm.
TEST_F(TypedRowsDownload, AreTheRowsOfTheTextTables) {
  driver_core core(false);
  // Before a download there is no result, which is an empty optional and not an empty list.
  EXPECT_FALSE(core.SummaryRows());
  EXPECT_FALSE(core.DetailRows("SN-A"));

  quor_sim::LogFile log;
  log.current_time = 1000000;
  // Two hours without a line make gap rows between the two runs; the first run is long enough
  // for the normalized rows to fill more than one of the row list's blocks.
  std::vector<std::int32_t> ages;
  // Gives 316 lines with ages from 200000 down to 11000 seconds. The next line has an age of 1800,
  // so 9200 seconds stay empty.
  for (std::int32_t age = 200000; age >= 10800; age -= 600) ages.push_back(age);
  for (std::int32_t age : {1800, 1200, 600}) ages.push_back(age);
  for (std::int32_t age : ages) {
    quor_sim::LogRow row;
    row.time = log.current_time - age;
    // The values depend on the age, so a typed row compared with the text row beside it would not
    // match.
    row.ac[0] = {230.0 + age / 1000.0, 1000.0 + age / 7.0, 230 + age / 100, 40.0};
    row.dc[0] = {400.5, 2345.0, 900 + age / 600, 0.0, 0};
    row.ain[0] = age / 60;
    log.rows.push_back(row);
  }
  quor_sim::WebServer server("user", "secret");
  server.set_log(log);
  ASSERT_TRUE(server.start());
  InverterData d;
  d.host = "127.0.0.1";
  d.http_port = server.port();
  d.online_port = 1;
  d.user = "user";
  d.passwd = "secret";
  d.serialnumber = "SN-\xC3\xBC";  // UTF-8 u with diaeresis
  ASSERT_TRUE(core.AddInverterToActualGroup(d));
  core.setTimeout(1);
  // The start time is far back so that the long first run is taken in, on which the row count
  // demanded below depends.
  ASSERT_TRUE(core.downloadData(DateTime{2000, 1, 1, 0, 0, 0, DateTimeKind::Local}));
  core.setTimeout(10);

  const std::optional<std::vector<Table>> sums = core.SummaryDataDownload();
  const std::optional<std::vector<SummaryRow>> sum_rows = core.SummaryRows();
  ASSERT_TRUE(sums && sum_rows);
  // Fatal, because the loop uses one index for both lists. The check for an empty list keeps the
  // loop from passing without a comparison.
  ASSERT_EQ(sums->size(), sum_rows->size());
  ASSERT_FALSE(sums->empty());
  for (std::size_t i = 0; i < sums->size(); ++i) {
    expect_same_values<SummaryRow>((*sums)[i], (*sum_rows)[i], kSummaryMembers);
  }

  const std::optional<std::vector<Table>> details = core.DetailDataDownload(d.serialnumber);
  const std::optional<InverterDetailRows> rows = core.DetailRows(d.serialnumber);
  ASSERT_TRUE(details && rows);
  EXPECT_EQ(rows->serialnumber, d.serialnumber);
  ASSERT_EQ(details->size(), rows->rows.size());
  std::size_t gaps = 0;
  for (std::size_t i = 0; i < details->size(); ++i) {
    const DetailRow& row = rows->rows[i];
    expect_same_values<DetailRow>((*details)[i], row, kDetailMembers);
    // The typed result holds the serial number once for all rows and marks in each row whether it
    // applies. The text rows repeat it and leave it empty in a gap.
    EXPECT_EQ((*details)[i].at("serialnumber"), row.has_serialnumber ? rows->serialnumber : "");
    if (!row.has_serialnumber) ++gaps;
  }
  EXPECT_GT(gaps, 0u);
  // Together with the line before, this requires both sorts of rows, so each branch of the serial
  // number check has run.
  EXPECT_LT(gaps, rows->rows.size());
  EXPECT_GT(rows->rows.size(), 256u);

  EXPECT_FALSE(core.DetailRows("sn-\xC3\xBC"));  // serial numbers compare exactly
  core.ClearActualGroup();
  // Clearing the group drops its results, and the reader is back to the empty optional it gave
  // before the download.
  EXPECT_FALSE(core.SummaryRows());
}

// Captures the console output for the length of a test. The capture has to be ended, because gtest
// allows one capture of stdout at a time.
class TypedRowsOnline : public quor_test::OnlineFixture {
 protected:
  void SetUp() override {
    OnlineFixture::SetUp();
    testing::internal::CaptureStdout();  // console lines of the online side
  }
  void Release() override {
    // The group is cleared while the capture still runs, so whatever that prints is swallowed as
    // well.
    core.ClearActualGroup();
    testing::internal::GetCapturedStdout();
  }
  void add(std::uint16_t online_port, const std::string& serial) {
    add_inverter(core, online_port, serial);
  }

  // Declared before the driver, so the zone is in place when the driver is built and stays until
  // it has been destroyed.
  quor_test::ScopedTimeZone tz{"America/New_York"};
  driver_core core{false};
};

// Reads four inverters, one of them unreachable and one with a serial number already in use, and
// compares the single row, the list of rows and the sum with their text forms.
TEST_F(TypedRowsOnline, AreTheRowsOfTheTextTables) {
  // Before the first read the single row and the sum are empty optionals, while the list of rows
  // is simply empty.
  EXPECT_FALSE(core.OnlineRow("A"));
  EXPECT_TRUE(core.OnlineRows().empty());
  EXPECT_FALSE(core.OnlineSummary());

  quor_sim::OnlineServer& a = add_sim();
  a.update([](quor_sim::OnlineValues& v) {
    v.status = -3;
    v.fault_flag = 1;
    v.fault_code = 17;
    v.day_energy = 12345;
    // Eighteen different numbers, so that mixed-up columns show in the comparison with the text
    // table.
    v.raw = quor_sim::raw_values({385.1, 5.02, 1925, 390.2, 5.25, 2047, 12.3, 0.07, 1, 230.1, 1.31,
                                  300, 231.2, 1.42, 301, 232.3, 1.53, 302});
  });
  quor_sim::OnlineServer& b = add_sim();
  b.update([](quor_sim::OnlineValues& v) { v.day_energy = 20250; });
  add(a.port(), "A");
  // Nothing accepts connections on this port. The inverter must be missing from the rows and leave
  // the sum marked as incomplete.
  add(refused_port(), "DEAD");
  add(b.port(), "B");
  add(add_sim().port(), "A");  // the same serial number again: the readers only reach the first

  core.setTimeout(1);
  core.ConnectOnline();
  core.downloadOnlineData();
  core.setTimeout(10);

  const std::vector<InverterOnlineRow> all = core.OnlineRows();
  // Neither DEAD nor the second "A" has a row. The check is fatal because the next lines index the
  // list.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].serialnumber, "A");
  EXPECT_EQ(all[1].serialnumber, "B");
  for (const InverterOnlineRow& r : all) {
    SCOPED_TRACE(r.serialnumber);
    const std::optional<Table> text = core.getOnlineDetailData(r.serialnumber);
    // Gets the same inverter once by serial number and once from the list, and holds both against
    // one text table.
    const std::optional<OnlineDetailRow> row = core.OnlineRow(r.serialnumber);
    ASSERT_TRUE(text && row);
    EXPECT_EQ(text->at("serialnumber"), r.serialnumber);
    expect_same_values<OnlineDetailRow>(*text, *row, kOnlineMembers);
    expect_same_values<OnlineDetailRow>(*text, r.values, kOnlineMembers);
  }
  EXPECT_FALSE(core.OnlineRow("DEAD"));
  // The simulated fault flag 1 and code 17 have to arrive as the error flag and its code; the
  // comparison of the two forms alone would miss a value lost in both.
  EXPECT_EQ(all[0].values.error_code, 17);
  EXPECT_TRUE(all[0].values.error);

  const std::optional<Table> sum = core.getOnlineSummaryData();
  const std::optional<OnlineSummaryRow> sum_row = core.OnlineSummary();
  ASSERT_TRUE(sum && sum_row);
  expect_same_values<OnlineSummaryRow>(*sum, *sum_row, kOnlineSummaryMembers);
  EXPECT_FALSE(sum_row->complete);
  core.DisConnectOnline();
}

}  // namespace
}  // namespace quor_inverter_driver
