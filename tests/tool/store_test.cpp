// The stores, each case run against both backends: an SQLite file and a real PostgreSQL server
// that the tests start themselves.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>

#include "tests/tool/postgres_server.h"
#include "tests/tool/tool_test_support.h"
#include "tools/core/result_rows.h"
#include "tools/output/svg_chart.h"
#include "tools/serve/history.h"
#include "tools/store/store.h"
#include "tools/store/store_backends.h"
#include "tools/store/stored_download.h"

namespace quor_tool {
namespace {

using quor_tool_test::PgBouncer;
using quor_tool_test::PostgresServer;
using quor_tool_test::TempFolder;
using quor_tool_test::TimeZone;

const StoreColumns kColumns = {{{"day_yield", ColumnKind::kNumber}, {"power", ColumnKind::kNumber}},
                               {{"day_yield", ColumnKind::kNumber},
                                {"power", ColumnKind::kInteger},
                                {"note", ColumnKind::kText}}};

constexpr std::int64_t kDay = 86400;
const std::int64_t kToday = 1782777600;  // 2026-06-30 00:00 UTC, the tests' "now" is its noon
const std::int64_t kNow = kToday + kDay / 2;

// --- the two backends --------------------------------------------------------------------------

class Backend {
 public:
  virtual ~Backend() = default;
  // A new, empty database.
  virtual std::string fresh() = 0;
  // Runs SQL straight in a database, to prepare what the store must cope with.
  virtual void exec(const std::string& target, const std::string& sql) = 0;
  // SQL after which writing detail rows of `serial` fails.
  virtual std::string refuse_serial(const std::string& serial) const = 0;
  // The first value of a query's first row, as text.
  virtual std::string value(const std::string& target, const std::string& sql) = 0;
  // Before a store opens `target`.
  virtual void before_open(const std::string&) {}
};

class SqliteBackend : public Backend {
 public:
  std::string fresh() override { return dir_.file("store" + std::to_string(++n_) + ".db"); }
  void exec(const std::string& target, const std::string& sql) override {
    sqlite3* db = nullptr;
    sqlite3_open(target.c_str(), &db);
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << "\n" << sql;
    sqlite3_free(message);
    sqlite3_close(db);
  }
  std::string refuse_serial(const std::string& serial) const override {
    return "CREATE TRIGGER refuse BEFORE INSERT ON detail_rows WHEN NEW.serialnumber = '" + serial +
           "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;";
  }
  std::string value(const std::string& target, const std::string& sql) override {
    sqlite3* db = nullptr;
    sqlite3_open_v2(target.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }

 private:
  TempFolder dir_;
  int n_ = 0;
};

// The schema as the tool wrote it before the row tables were partitioned: plain tables that
// refer to plants, with an index on time.
std::string unpartitioned_schema() {
  const SqlDialect plain = {"BIGINT",
                            "DOUBLE PRECISION",
                            "BOOLEAN",
                            "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY",
                            " REFERENCES plants",
                            ""};
  return schema_sql(kColumns, plain) +
         "CREATE INDEX summary_rows_time ON summary_rows (unix_time);"
         "CREATE INDEX detail_rows_time ON detail_rows (unix_time);";
}

class PostgresBackend : public Backend {
 public:
  // `unpartitioned`: an empty database gets the earlier, unpartitioned schema before a store
  // opens it, so that every case also runs on a store of the earlier layout.
  PostgresBackend(PostgresServer& server, bool unpartitioned)
      : server_(server), unpartitioned_(unpartitioned) {}
  void before_open(const std::string& target) override {
    if (unpartitioned_ &&
        value(target,
              "SELECT to_regclass('plants') IS NULL AND to_regclass('schema_version') IS "
              "NULL") == "t") {
      exec(target, unpartitioned_schema());
    }
  }
  std::string fresh() override {
    std::string error;
    std::string uri = server_.create_database(error);
    EXPECT_FALSE(uri.empty()) << error;
    return uri;
  }
  void exec(const std::string& target, const std::string& sql) override {
    std::string error;
    EXPECT_TRUE(server_.exec(target, sql, error)) << error << "\n" << sql;
  }
  std::string refuse_serial(const std::string& serial) const override {
    return "ALTER TABLE detail_rows ADD CONSTRAINT refused_by_the_test CHECK (serialnumber <> '" +
           serial + "')";
  }
  std::string value(const std::string& target, const std::string& sql) override {
    return server_.query(target, sql);
  }

 private:
  PostgresServer& server_;
  bool unpartitioned_;
};

// One server for every case of the run.
PostgresServer& postgres() {
  static PostgresServer server;
  return server;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() != "sqlite") {
      ASSERT_TRUE(postgres().ok()) << postgres().error();
      backend_ = std::make_unique<PostgresBackend>(postgres(), GetParam() == "unpartitioned");
    } else {
      backend_ = std::make_unique<SqliteBackend>();
    }
    target_ = backend_->fresh();
  }

  std::unique_ptr<Store> open(const std::string& plant, const std::string& target = {}) {
    backend_->before_open(target.empty() ? target_ : target);
    OpenedStore o = open_store(target.empty() ? target_ : target, plant, kColumns);
    EXPECT_TRUE(o.store) << o.error;
    return std::move(o.store);
  }

  TimeZone tz_{"UTC"};
  std::unique_ptr<Backend> backend_;
  std::string target_;
};

// --- rows of a download ------------------------------------------------------------------------

// `n` rows of one inverter from 08:00 of the day that begins at `day`, every 10 minutes.
std::vector<Row> inverter_rows(const std::string& serial, std::int64_t day, int n, int power) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) {
    std::int64_t t = day + 8 * 3600 + i * 600;
    rows.push_back({{kRecordKey, "detail"},
                    {kSerialKey, serial},
                    {kUnixTimeKey, std::to_string(t)},
                    {kTimestampKey, "t" + std::to_string(t)},
                    {"power", std::to_string(power + i)},
                    {"day_yield", std::to_string(0.25 * (i + 1))},
                    {"note", i == 0 ? "first" : ""}});
  }
  return rows;
}

std::vector<Row> group_rows(std::int64_t day, int n, int power) {
  std::vector<Row> rows = inverter_rows("group", day, n, power);
  for (Row& r : rows) {
    r[kRecordKey] = "summary";
    r.erase("note");
  }
  return rows;
}

struct Download {
  std::vector<Row> summary;
  std::vector<Row> detail;
  DownloadOutcome outcome;

  Download& add(const std::string& serial, std::int64_t day, int n, int power) {
    std::vector<Row> rows = inverter_rows(serial, day, n, power);
    detail.insert(detail.end(), rows.begin(), rows.end());
    return *this;
  }
  Download& sums(std::int64_t day, int n, int power) {
    std::vector<Row> rows = group_rows(day, n, power);
    summary.insert(summary.end(), rows.begin(), rows.end());
    return *this;
  }
  std::vector<DayRows> days() const { return split_into_days(summary, detail, outcome); }
};

// Everything complete: serials A and B on the day before yesterday, yesterday and today.
Download complete_download(int power) {
  Download d;
  for (std::int64_t day : {kToday - 2 * kDay, kToday - kDay, kToday}) {
    d.sums(day, 6, power * 2).add("A", day, 6, power).add("B", day, 6, power);
  }
  d.outcome.complete_serials = {"A", "B"};
  d.outcome.all_complete = true;
  d.outcome.now = kNow;
  return d;
}

std::vector<Row> stored(Store& s, bool summary = false) {
  std::string error;
  auto rows = s.rows(summary, 0, kToday + 10 * kDay, error);
  EXPECT_TRUE(rows) << error;
  return rows ? *rows : std::vector<Row>{};
}

// serial@time -> power of the stored detail rows.
std::map<std::string, double> powers(Store& s) {
  std::map<std::string, double> out;
  for (const Row& r : stored(s)) {
    out[r.at(kSerialKey) + "@" + r.at(kUnixTimeKey)] = std::stod(r.at("power"));
  }
  return out;
}

bool write(Store& s, const Download& d, WriteSummary* summary = nullptr) {
  WriteSummary ignored;
  std::string error;
  bool ok = s.write(d.days(), summary ? *summary : ignored, error);
  EXPECT_TRUE(ok) << error;
  return ok;
}

// --- the cases ---------------------------------------------------------------------------------

TEST_P(StoreTest, WritingTheSameDaysAgainKeepsEveryRowOnce) {
  auto store = open("roof");
  ASSERT_TRUE(store);
  Download d = complete_download(100);
  WriteSummary first;
  ASSERT_TRUE(write(*store, d, &first));
  EXPECT_EQ(first.days_written, 9);  // 3 days of the group, A and B
  EXPECT_EQ(first.rows_written, 54);
  std::vector<Row> before = stored(*store);
  ASSERT_EQ(before.size(), 36u);
  EXPECT_EQ(before[0].at("note"), "first");
  EXPECT_EQ(before[1].count("note"), 0u) << "an empty value is stored as NULL";
  EXPECT_EQ(before[0].at(kTimestampKey), "t" + before[0].at(kUnixTimeKey));

  auto again = open("roof");  // a later run
  WriteSummary second;
  ASSERT_TRUE(write(*again, d, &second));
  EXPECT_EQ(second.days_kept, 6) << "the complete days stay";
  EXPECT_EQ(second.days_written, 3) << "today is written again";
  EXPECT_EQ(stored(*again), before);
  EXPECT_EQ(stored(*again, true).size(), 18u);
}

TEST_P(StoreTest, CompleteDaysStayAndIncompleteOnesNeedAsManyRows) {
  auto store = open("roof");
  Download first = complete_download(100);
  first.outcome.complete_serials = {"A"};  // B reported an error: its days are incomplete
  first.outcome.all_complete = false;
  ASSERT_TRUE(write(*store, first));
  std::string error;
  auto days = store->stored_days(0, kToday + kDay, error);
  ASSERT_TRUE(days) << error;
  std::map<std::string, bool> complete;
  for (const StoredDay& d : *days) complete[d.serial + " " + d.date] = d.complete;
  EXPECT_EQ(complete, (std::map<std::string, bool>{{"A 2026-06-28", true},
                                                   {"A 2026-06-29", true},
                                                   {"A 2026-06-30", false},  // not over
                                                   {"B 2026-06-28", false},
                                                   {"B 2026-06-29", false},
                                                   {"B 2026-06-30", false},
                                                   {"group 2026-06-28", false},
                                                   {"group 2026-06-29", false},
                                                   {"group 2026-06-30", false}}));

  struct Case {
    std::string serial;
    std::int64_t day;
    int rows;
    int power;
    double stored_power;  // of the day's first row afterwards
    std::size_t stored_rows;
    bool followed = false;  // the download has a row of the serial number the next day
  } cases[] = {
      {"A", kToday - kDay, 6, 200, 100, 6},        // complete: never rewritten
      {"A", kToday - kDay, 7, 200, 100, 6},        // not even by more rows
      {"A", kToday, 5, 300, 100, 6},               // current day, fewer rows: kept
      {"A", kToday, 6, 400, 400, 6},               // as many rows: replaced
      {"A", kToday, 8, 500, 500, 8},               // more rows: replaced
      {"B", kToday - kDay, 6, 550, 550, 6},        // incomplete: replaced, not yet followed
      {"B", kToday - kDay, 6, 600, 600, 6, true},  // replaced again, now complete
      {"B", kToday - kDay, 6, 700, 600, 6, true},  // ...and kept from then on
  };
  for (const Case& c : cases) {
    Download d;
    d.add(c.serial, c.day, c.rows, c.power);
    if (c.followed) d.add(c.serial, c.day + kDay, 1, 0);
    d.outcome.complete_serials = {"A", "B"};
    d.outcome.now = kNow;
    ASSERT_TRUE(write(*store, d));
    std::map<std::string, double> p = powers(*store);
    std::size_t n = 0;
    for (const auto& [key, power] : p) {
      std::int64_t t = std::stoll(key.substr(key.find('@') + 1));
      if (key.rfind(c.serial + "@", 0) == 0 && t >= c.day && t < c.day + kDay) ++n;
    }
    EXPECT_EQ(n, c.stored_rows) << c.serial << " " << c.day << " " << c.power;
    EXPECT_EQ(p[c.serial + "@" + std::to_string(c.day + 8 * 3600)], c.stored_power)
        << c.serial << " " << c.day << " " << c.power;
  }
}

// Typed rows, three from 08:00 of each day, every 10 minutes, as the library hands them over.
template <class TypedRow>
std::vector<TypedRow> typed_on(const std::vector<std::int64_t>& days) {
  std::vector<TypedRow> rows;
  for (std::int64_t day : days) {
    for (int i = 0; i < 3; ++i) {
      TypedRow r{};
      r.timestamp = day + 8 * 3600 + i * 600;
      const std::time_t t = static_cast<std::time_t>(r.timestamp);
      std::tm tm{};
      gmtime_r(&t, &tm);
      r.local = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, 0, 0};
      r.day_yield = 0.5 * (i + 1);
      r.power = 100 * (i + 1);
      rows.push_back(r);
    }
  }
  return rows;
}

// "serial date" -> complete of the stored days.
std::map<std::string, bool> completeness(Store& s) {
  std::string error;
  auto days = s.stored_days(0, kToday + 10 * kDay, error);
  EXPECT_TRUE(days) << error;
  std::map<std::string, bool> out;
  for (const StoredDay& d : days ? *days : std::vector<StoredDay>{}) {
    out[d.serial + " " + d.date] = d.complete;
  }
  return out;
}

// The end of a day and its day yield depend on the rows after it: a day counts complete only once
// its log (for the group: every inverter's) has rows after it, or the next day is over too.
TEST_P(StoreTest, ADayIsCompleteOnlyOnceItsLogIsFollowed) {
  const std::int64_t y = kToday - kDay;  // 2026-06-29
  const std::int64_t p = kToday - 2 * kDay;
  const std::int64_t tomorrow_over = kToday + kDay + 3600;
  struct Case {
    const char* what;
    std::vector<std::int64_t> a, b;  // days with rows of A and B
    std::int64_t now;
    std::map<std::string, bool> want;  // of the days named
    std::optional<std::int64_t> since = std::nullopt;
  } cases[] = {
      {"both followed",
       {y, kToday},
       {y, kToday},
       kNow,
       {{"A 2026-06-29", true}, {"B 2026-06-29", true}, {"group 2026-06-29", true}}},
      {"B's log ends yesterday",
       {y, kToday},
       {y},
       kNow,
       {{"A 2026-06-29", true}, {"B 2026-06-29", false}, {"group 2026-06-29", false}}},
      {"B's log ends yesterday, today is over",
       {y, kToday},
       {y},
       tomorrow_over,
       {{"B 2026-06-29", true}, {"group 2026-06-29", true}}},
      // An incremental download from yesterday's midnight: the rows before are dropped, the
      // rows after never.
      {"since yesterday's midnight, B's log ends yesterday",
       {y, kToday},
       {y},
       kNow,
       {{"A 2026-06-29", true}, {"B 2026-06-29", false}, {"group 2026-06-29", false}},
       y},
      {"since yesterday noon: yesterday is cut",
       {y, kToday},
       {y, kToday},
       kNow,
       {{"A 2026-06-29", false}, {"group 2026-06-29", false}},
       y + kDay / 2},
      {"B without any row",
       {y, kToday},
       {},
       kNow,
       {{"A 2026-06-29", true}, {"group 2026-06-29", false}}},
      {"a day without rows after it, that day over",
       {p},
       {p, kToday},
       kNow,
       {{"A 2026-06-28", true}, {"B 2026-06-28", true}, {"group 2026-06-28", true}}},
      {"the day before today's last, today not over",
       {p, y},
       {p, y},
       kNow,
       {{"A 2026-06-28", true}, {"A 2026-06-29", false}, {"group 2026-06-29", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::int64_t> sum_days = c.a;
    sum_days.insert(sum_days.end(), c.b.begin(), c.b.end());
    std::sort(sum_days.begin(), sum_days.end());
    sum_days.erase(std::unique(sum_days.begin(), sum_days.end()), sum_days.end());
    DownloadOutcome outcome;
    outcome.complete_serials = {"A", "B"};
    outcome.all_complete = true;
    outcome.now = c.now;
    outcome.since = c.since;

    // As a download stores them: the group's sums first, then each inverter's typed rows.
    const auto sums = typed_on<qid::SummaryRow>(sum_days);
    const auto a = typed_on<qid::DetailRow>(c.a);
    const auto b = typed_on<qid::DetailRow>(c.b);
    const std::string target = backend_->fresh();
    std::ostringstream err;
    StoredDownload download;
    ASSERT_TRUE(download.open(target, "roof", kColumns, err)) << err.str();
    download.set_outcome(outcome);
    download.add_summary(sums);
    download.add_detail("A", a);
    if (!b.empty()) download.add_detail("B", b);
    ASSERT_TRUE(download.finish(err)) << err.str();
    std::map<std::string, bool> got = completeness(*open("roof", target));

    // The same rows as texts, split at once.
    Download texts;
    texts.outcome = outcome;
    for (std::int64_t day : sum_days) texts.sums(day, 3, 0);
    for (std::int64_t day : c.a) texts.add("A", day, 3, 0);
    for (std::int64_t day : c.b) texts.add("B", day, 3, 0);
    std::map<std::string, bool> split;
    for (const DayRows& d : texts.days()) split[d.serial + " " + d.day.date] = d.complete;

    for (const auto& [day, complete] : c.want) {
      ASSERT_TRUE(got.count(day)) << day;
      EXPECT_EQ(got[day], complete) << day << " stored";
      EXPECT_EQ(split[day], complete) << day << " split from texts";
    }
  }
}

// A store of the earlier rule, which stored a day complete although nothing followed it, is
// upgraded once: such days become incomplete, and the next download completes them.
TEST_P(StoreTest, DaysStoredCompleteTooEarlyAreCompletedByTheNextDownload) {
  const std::int64_t y = kToday - kDay;
  {
    auto store = open("roof");
    Download d;
    d.sums(y, 6, 200).sums(kToday, 6, 200);
    d.add("A", y, 6, 100);  // A's log ends yesterday
    d.add("B", y, 6, 100).add("B", kToday, 6, 100);
    d.outcome.complete_serials = {"A", "B"};
    d.outcome.all_complete = true;
    d.outcome.now = kNow;
    ASSERT_TRUE(write(*store, d));
    auto other = open("barn");  // another plant whose day was followed
    Download followed = complete_download(300);
    ASSERT_TRUE(write(*other, followed));
    auto shed = open("shed");  // and one whose whole log ends yesterday
    Download ends;
    ends.sums(y, 6, 50).add("C", y, 6, 50);
    ends.outcome = d.outcome;
    ASSERT_TRUE(write(*shed, ends));
  }
  // As the earlier rule stored them: every day over complete, and the schema of then.
  backend_->exec(target_, "UPDATE stored_days SET complete = (1 = 1) WHERE day_end <= " +
                              std::to_string(kToday) + ";UPDATE schema_version SET version = 1;" +
                              (GetParam() == "sqlite" ? "PRAGMA user_version = 1;" : ""));
  auto store = open("roof");
  ASSERT_TRUE(store);
  EXPECT_EQ(backend_->value(target_, "SELECT version FROM schema_version"), "2");
  if (GetParam() == "sqlite") {
    EXPECT_EQ(backend_->value(target_, "PRAGMA user_version"), "2");
  }
  const std::map<std::string, bool> upgraded = {
      {"A 2026-06-29", false},      // no later row of A stored
      {"B 2026-06-29", true},       // followed by its rows of today
      {"group 2026-06-29", false},  // its sums followed, but A's day not
      {"B 2026-06-30", false},
      {"group 2026-06-30", false}};
  EXPECT_EQ(completeness(*store), upgraded);
  EXPECT_EQ(completeness(*open("shed")),
            (std::map<std::string, bool>{{"C 2026-06-29", false}, {"group 2026-06-29", false}}));
  std::map<std::string, bool> barn = completeness(*open("barn"));
  EXPECT_TRUE(barn["A 2026-06-29"] && barn["B 2026-06-29"] && barn["group 2026-06-29"])
      << "the other plant's followed days stay complete";

  // A later download with A's rows of today completes A's and the group's yesterday and keeps
  // B's.
  Download later;
  later.sums(y, 6, 900).sums(kToday, 7, 900);
  later.add("A", y, 6, 900).add("A", kToday, 7, 900);
  later.add("B", y, 6, 900).add("B", kToday, 7, 900);
  later.outcome.complete_serials = {"A", "B"};
  later.outcome.all_complete = true;
  later.outcome.now = kNow;
  ASSERT_TRUE(write(*store, later));
  std::map<std::string, double> p = powers(*store);
  EXPECT_EQ(p["A@" + std::to_string(y + 8 * 3600)], 900) << "A's yesterday replaced";
  EXPECT_EQ(p["B@" + std::to_string(y + 8 * 3600)], 100) << "B's yesterday kept";
  const std::vector<Row> sums = stored(*store, true);
  ASSERT_FALSE(sums.empty());
  EXPECT_EQ(std::stod(sums.front().at("power")), 900) << "the group's yesterday replaced";
  std::map<std::string, bool> after = completeness(*store);
  EXPECT_TRUE(after["A 2026-06-29"] && after["group 2026-06-29"]);
  // Only once: opening again changes nothing.
  EXPECT_EQ(completeness(*open("roof")), after);
}

TEST_P(StoreTest, PlantsWithTheSameSerialNumbersStayApart) {
  auto east = open("east");
  auto west = open("west");
  ASSERT_TRUE(east && west);
  ASSERT_TRUE(write(*east, complete_download(100)));
  ASSERT_TRUE(write(*west, complete_download(300)));
  std::map<std::string, double> e = powers(*east);
  std::map<std::string, double> w = powers(*west);
  ASSERT_EQ(e.size(), 36u);
  ASSERT_EQ(w.size(), 36u);
  for (const auto& [key, power] : e) EXPECT_EQ(w[key], power + 200) << key;
  std::string error;
  auto days = east->stored_days(0, kToday + kDay, error);
  ASSERT_TRUE(days) << error;
  EXPECT_EQ(days->size(), 9u);
}

TEST_P(StoreTest, AFailedWriteLeavesTheEarlierRows) {
  auto store = open("roof");
  ASSERT_TRUE(write(*store, complete_download(100)));
  std::map<std::string, double> before = powers(*store);
  backend_->exec(target_, backend_->refuse_serial("C"));
  // Today's rows of A and B are replaced before C's fail.
  Download d = complete_download(900);
  d.add("C", kToday, 6, 900);
  WriteSummary summary;
  std::string error;
  EXPECT_FALSE(store->write(d.days(), summary, error));
  EXPECT_NE(error.find("cannot write database "), std::string::npos) << error;
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
  EXPECT_EQ(summary.rows_written, 0);
  EXPECT_EQ(powers(*store), before);
  // The store is usable again after the failure.
  Download later = complete_download(900);
  ASSERT_TRUE(write(*store, later));
  EXPECT_EQ(powers(*store)["A@" + std::to_string(kToday + 8 * 3600)], 900);
}

// Typed detail rows of one inverter, every 10 minutes from 23:00 of the day before `day` on, so
// that they span two days; the reals such that their six-digit texts round.
std::vector<qid::DetailRow> typed_rows(std::int64_t day, int n) {
  const double reals[] = {0.1 + 0.2, 1234565.0, 1e-7, -0.0, 330.60000001, 999999.5, 0};
  std::vector<qid::DetailRow> rows;
  for (int i = 0; i < n; ++i) {
    qid::DetailRow r{};
    r.timestamp = day - 3600 + i * 600;
    const std::time_t t = static_cast<std::time_t>(r.timestamp);
    std::tm tm{};
    gmtime_r(&t, &tm);
    r.local = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
    r.has_serialnumber = true;
    r.day_yield = reals[i % std::size(reals)];
    r.power = 100 * i - 50;
    rows.push_back(r);
  }
  return rows;
}

TEST_P(StoreTest, TypedRowsAreStoredAsTheirTexts) {
  const std::vector<qid::DetailRow> typed = typed_rows(kToday - kDay, 14);
  const std::vector<Column> columns = {
      {kRecordKey, ColumnKind::kText},    {kSerialKey, ColumnKind::kText},
      {kTimestampKey, ColumnKind::kText}, {kUnixTimeKey, ColumnKind::kInteger},
      {"day_yield", ColumnKind::kNumber}, {"power", ColumnKind::kInteger},
      {"note", ColumnKind::kText}};
  DetailRowTexts texts(columns);
  std::vector<Row> as_texts;
  for (const qid::DetailRow& r : typed) as_texts.push_back(texts.row(texts.values("A", r)));
  DownloadOutcome outcome;
  outcome.complete_serials = {"A"};
  outcome.now = kNow;

  auto by_text = open("texts");
  ASSERT_TRUE(by_text);
  std::string error;
  WriteSummary summary;
  ASSERT_TRUE(by_text->write(split_into_days({}, as_texts, outcome), summary, error)) << error;
  // The typed rows in parts, a day at a time, as a download writes them.
  auto by_number = open("typed");
  ASSERT_TRUE(by_number);
  const std::vector<DayRows> days = split_into_days("A", typed, outcome);
  ASSERT_EQ(days.size(), 2u);
  WriteSummary parts;
  ASSERT_TRUE(by_number->begin(error)) << error;
  for (const DayRows& d : days) ASSERT_TRUE(by_number->write_days({d}, parts, error)) << error;
  ASSERT_TRUE(by_number->commit(error)) << error;

  EXPECT_EQ(parts.rows_written, summary.rows_written);
  EXPECT_EQ(parts.days_written, 2);
  EXPECT_EQ(stored(*by_number), stored(*by_text));
  auto typed_days = by_number->stored_days(0, kToday + kDay, error);
  auto text_days = by_text->stored_days(0, kToday + kDay, error);
  ASSERT_TRUE(typed_days && text_days) << error;
  ASSERT_EQ(typed_days->size(), text_days->size());
  for (std::size_t i = 0; i < typed_days->size(); ++i) {
    const StoredDay& a = (*typed_days)[i];
    const StoredDay& b = (*text_days)[i];
    EXPECT_EQ(std::tie(a.date, a.complete, a.rows, a.day_yield, a.peak_power),
              std::tie(b.date, b.complete, b.rows, b.day_yield, b.peak_power));
  }

  // A write in parts that is rolled back keeps none of its parts.
  auto again = open("rolled back");
  ASSERT_TRUE(again->begin(error)) << error;
  ASSERT_TRUE(again->write_days(days, parts, error)) << error;
  again->rollback();
  EXPECT_TRUE(stored(*again).empty());
}

TEST_P(StoreTest, WritersAtOnceLoseAndDuplicateNothing) {
  ASSERT_TRUE(open("roof"));  // the schema exists; the writers race on the rows only
  constexpr int kRounds = 5;
  // Two collectors of one plant, and one of another plant with the same serial numbers.
  const std::string plants[3] = {"roof", "roof", "barn"};
  std::string errors[3];
  auto writer = [&](int w) {
    OpenedStore o = open_store(target_, plants[w], kColumns);
    if (!o.store) {
      errors[w] = o.error;
      return;
    }
    for (int round = 0; round < kRounds; ++round) {
      Download d = complete_download(w == 2 ? 5000 : 100 + round);
      d.add("W" + std::to_string(w), kToday, 6 + round, 10);  // each writer's own inverter too
      WriteSummary summary;
      std::string error;
      if (!o.store->write(d.days(), summary, error)) errors[w] += error + "\n";
    }
  };
  std::thread threads[3] = {std::thread(writer, 0), std::thread(writer, 1), std::thread(writer, 2)};
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  auto roof = open("roof");
  std::map<std::string, double> p = powers(*roof);
  std::vector<Row> rows = stored(*roof);
  EXPECT_EQ(rows.size(), p.size()) << "a row was stored twice";
  EXPECT_EQ(rows.size(), 36u + 2 * (6 + kRounds - 1));
  auto barn = open("barn");
  std::map<std::string, double> b = powers(*barn);
  EXPECT_EQ(b.size(), 36u + 6 + kRounds - 1);
  EXPECT_EQ(b["A@" + std::to_string(kToday - kDay + 8 * 3600)], 5000) << "disturbed by roof";
  EXPECT_LT(p["A@" + std::to_string(kToday - kDay + 8 * 3600)], 5000) << "disturbed by barn";
}

TEST_P(StoreTest, HostileNamesAreStoredVerbatim) {
  const std::string plant = "O'Brien \"Roof\"; DROP TABLE plants; -- Dächer \\ ☀";
  const std::string serial = "1'); DELETE FROM detail_rows; --\t\"ß\"\\N\n2";
  auto store = open(plant);
  ASSERT_TRUE(store);
  Download d;
  d.add(serial, kToday - kDay, 3, 10);
  d.detail[1]["note"] = "tab\there, quote ' \" backslash \\ and \\N";
  d.outcome.complete_serials = {serial};
  d.outcome.now = kNow + kDay;  // the next day is over too: complete without a later row
  ASSERT_TRUE(write(*store, d));
  auto again = open(plant);  // the same plant found again by its name
  std::vector<Row> rows = stored(*again);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at(kSerialKey), serial);
  EXPECT_EQ(rows[1].at("note"), "tab\there, quote ' \" backslash \\ and \\N");
  std::string error;
  auto days = again->stored_days(0, kToday, error);
  ASSERT_TRUE(days && days->size() == 1u) << error;
  EXPECT_EQ((*days)[0].serial, serial);
  EXPECT_TRUE((*days)[0].complete);
  auto peaks = again->peak_times({&(*days)[0]}, error);
  ASSERT_TRUE(peaks && peaks->size() == 1u) << error;
  EXPECT_EQ((*peaks)[0], kToday - kDay + 8 * 3600 + 2 * 600) << "the last row has the most power";
  EXPECT_TRUE(open("other")) << "the plants table is still there";
}

TEST_P(StoreTest, AnswersTheQueriesOfADashboard) {
  auto store = open("roof");
  std::string error;
  auto none = store->newest_days(error);
  ASSERT_TRUE(none) << error;
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(write(*store, complete_download(100)));
  auto newest = store->newest_days(error);
  ASSERT_TRUE(newest) << error;
  EXPECT_EQ(*newest, (std::map<std::string, std::int64_t>{{"A", kToday}, {"B", kToday}}))
      << "each inverter's newest day, the group left out";
  const IncrementalStart resume = incremental_start(kToday + 8 * 3600 + 5 * 600);
  EXPECT_EQ(resume.read_from, kToday - kDay) << "from the midnight of the day before";
  EXPECT_EQ(resume.keep_from, kToday) << "kept from the midnight of the newest row's day";
  auto days = store->stored_days(kToday - kDay, kToday + kDay, error);
  ASSERT_TRUE(days) << error;
  ASSERT_EQ(days->size(), 6u);
  const StoredDay& group = (*days)[0];
  EXPECT_TRUE(group.summary);
  EXPECT_EQ(group.serial, "group");
  EXPECT_EQ(group.date, "2026-06-29");
  EXPECT_EQ(group.begin, kToday - kDay);
  EXPECT_EQ(group.end, kToday);
  EXPECT_EQ(group.rows, 6);
  EXPECT_DOUBLE_EQ(group.day_yield, 1.5);
  EXPECT_DOUBLE_EQ(group.peak_power, 205);
}

TEST_P(StoreTest, ScansRowsInKeyOrderAsNumbers) {
  auto store = open("roof");
  Download d = complete_download(100);
  d.detail[12]["power"] = "";  // A's first row of yesterday: NULL
  ASSERT_TRUE(write(*store, d));
  auto other = open("shed");  // another plant's rows stay out
  ASSERT_TRUE(write(*other, Download{}.add("A", kToday, 2, 7)));
  std::string error;
  std::vector<std::string> seen;
  double power_sum = 0;
  int nulls = 0;
  ASSERT_TRUE(store->scan_detail(
      {"day_yield", "power"}, kToday - kDay, kToday + kDay,
      [&](const ScannedRow& r) {
        seen.push_back(r.serial + "@" + std::to_string(r.unix_time));
        if (std::isnan(r.values[1])) {
          ++nulls;
        } else {
          power_sum += r.values[1];
        }
        EXPECT_GT(r.values[0], 0);
        return true;
      },
      error))
      << error;
  ASSERT_EQ(seen.size(), 24u);  // A and B on two days, six rows each
  EXPECT_EQ(seen[0], "A@" + std::to_string(kToday - kDay + 8 * 3600));
  EXPECT_EQ(seen[11], "A@" + std::to_string(kToday + 8 * 3600 + 5 * 600));
  EXPECT_EQ(seen[12].substr(0, 2), "B@");
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.begin() + 12));
  EXPECT_DOUBLE_EQ(power_sum, 4 * (6 * 100 + 15) - 100);
  EXPECT_EQ(nulls, 1);

  int visited = 0;  // a visitor that stops ends the scan, and the store stays usable
  ASSERT_TRUE(store->scan_detail(
      {"power"}, 0, kToday + kDay, [&](const ScannedRow&) { return ++visited < 3; }, error));
  EXPECT_EQ(visited, 3);
  EXPECT_EQ(stored(*store).size(), 36u);
  for (const char* refused : {"note", "timestamp", "no_such\"column"}) {
    error.clear();
    EXPECT_FALSE(store->scan_detail(
        {refused}, 0, kToday, [](const ScannedRow&) { return true; }, error));
    EXPECT_NE(error.find("no number column"), std::string::npos) << refused << ": " << error;
  }
}

TEST_P(StoreTest, ADatabaseOfAnotherApplicationIsRefusedUntouched) {
  backend_->exec(target_, "CREATE TABLE plants (owner TEXT); INSERT INTO plants VALUES ('x');");
  OpenedStore o = open_store(target_, "roof", kColumns);
  EXPECT_FALSE(o.store);
  EXPECT_NE(o.error.find("refusing database"), std::string::npos) << o.error;
  EXPECT_NE(o.error.find("it holds tables of another application (plants)"), std::string::npos)
      << o.error;
  // Nothing was added: the foreign table can be dropped, and the store then starts afresh.
  backend_->exec(target_, "DROP TABLE plants;");
  EXPECT_TRUE(open("roof"));
}

// --- the service's reads -----------------------------------------------------------------------

// Rows of one serial number and day from 08:00, every 10 minutes, with these powers (nullptr: no
// power in the row).
std::vector<Row> rows_with_powers(bool summary, const std::string& serial, std::int64_t day,
                                  std::vector<const char*> powers) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < powers.size(); ++i) {
    const std::int64_t t = day + 8 * 3600 + static_cast<std::int64_t>(i) * 600;
    Row r = {{kRecordKey, summary ? "summary" : "detail"},
             {kSerialKey, serial},
             {kUnixTimeKey, std::to_string(t)},
             {kTimestampKey, "t" + std::to_string(t)},
             {"day_yield", std::to_string(0.5 * static_cast<double>(i + 1))}};
    if (powers[i]) r["power"] = powers[i];
    rows.push_back(std::move(r));
  }
  return rows;
}

// What the service answered before it read the per-day records: day_totals over every row of
// the range, per serial number, the group's first.
std::vector<SerialDay> days_from_rows(Store& store, std::int64_t from, std::int64_t to) {
  std::vector<SerialDay> out;
  for (bool summary : {true, false}) {
    std::string error;
    auto rows = store.rows(summary, from, to, error);
    EXPECT_TRUE(rows) << error;
    if (!rows) return out;
    std::map<std::string, std::vector<Row>> by_serial;
    for (const Row& r : *rows) by_serial[r.at(kSerialKey)].push_back(r);
    for (const auto& [serial, list] : by_serial) {
      for (DayTotal& d : day_totals(list)) out.push_back({serial, std::move(d)});
    }
  }
  return out;
}

TEST_P(StoreTest, ServedDaysAreTheDayTotalsOfTheRows) {
  Download d;
  const std::int64_t before = kToday - 2 * kDay;
  const std::int64_t yesterday = kToday - kDay;
  auto add = [&](bool summary, const std::string& serial, std::int64_t day,
                 std::vector<const char*> powers) {
    std::vector<Row> rows = rows_with_powers(summary, serial, day, std::move(powers));
    std::vector<Row>& to = summary ? d.summary : d.detail;
    to.insert(to.end(), rows.begin(), rows.end());
  };
  add(true, "group", before, {"10.5", "80.25", "80.25", "3"});
  add(true, "group", yesterday, {"1", "2"});
  add(true, "group", kToday, {"4"});
  add(false, "A", before, {"5", "40", "40", "10"});  // a tie: the first
  add(false, "A", yesterday, {nullptr, "7", "2"});   // a row without power
  add(false, "A", kToday, {"1", "9"});               // today: stored incomplete
  add(false, "B", before, {"0", "0", "0"});          // no power all day: the first row
  add(false, "B", kToday, {"3"});                    // B has no row yesterday
  d.outcome.complete_serials = {"A"};                // B's days are stored incomplete
  d.outcome.all_complete = false;
  d.outcome.now = kNow;
  {
    auto store = open("roof");
    ASSERT_TRUE(write(*store, d));
  }
  std::string error;
  std::unique_ptr<ServeStore> serve = ServeStore::open(target_, "roof", kColumns, error);
  ASSERT_TRUE(serve) << error;
  auto store = open("roof");
  const std::vector<SerialDay> expected = days_from_rows(*store, before, kToday + kDay);
  ASSERT_EQ(expected.size(), 8u);
  EXPECT_EQ(expected[3].serial, "A");
  EXPECT_EQ(expected[3].day.peak_time, before + 8 * 3600 + 600);
  for (int pass = 0; pass < 2; ++pass) {  // the second with the peak times known
    SCOPED_TRACE(pass);
    auto days = serve->days(before, kToday + kDay, error);
    ASSERT_TRUE(days) << error;
    ASSERT_EQ(days->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const SerialDay& got = (*days)[i];
      const SerialDay& want = expected[i];
      SCOPED_TRACE(want.serial + " " + want.day.date);
      EXPECT_EQ(got.serial, want.serial);
      EXPECT_EQ(got.day.date, want.day.date);
      EXPECT_EQ(got.day.rows, want.day.rows);
      EXPECT_EQ(got.day.peak_w, want.day.peak_w);
      EXPECT_EQ(got.day.peak_time, want.day.peak_time);
      EXPECT_EQ(got.day.yield_kwh, want.day.yield_kwh);
    }
  }
  auto part = serve->days(yesterday, kToday, error);
  ASSERT_TRUE(part) << error;
  EXPECT_EQ(part->size(), 2u) << "the group and A yesterday";
  for (std::int64_t day : {before, yesterday, kToday}) {
    auto points = serve->group_series(day, day + kDay, error);
    ASSERT_TRUE(points) << error;
    std::vector<ChartPoint> want = chart_points(*store->rows(true, day, day + kDay, error));
    ASSERT_EQ(points->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*points)[i].unix_time, want[i].unix_time);
      EXPECT_EQ((*points)[i].power_w, want[i].power_w);
      EXPECT_EQ((*points)[i].day_yield_kwh, want[i].day_yield_kwh);
    }
  }
  EXPECT_EQ(serve->failures(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest,
                         ::testing::Values("sqlite", "postgres", "unpartitioned"),
                         [](const auto& param_info) { return param_info.param; });

// A short pause, so that the test need not wait for the service's.
constexpr std::chrono::milliseconds kReopenPause{200};

void expect_unavailable(ServeStore& serve, const std::string& why) {
  std::string error;
  EXPECT_FALSE(serve.days(kToday - kDay, kToday + kDay, error));
  EXPECT_NE(error.find(why), std::string::npos) << error;
}

TEST(ServeStoreAgain, ARestartedServerIsOpenedAgainAfterAGrowingPause) {
  TimeZone tz("UTC");
  PostgresServer server;  // its own, as it is stopped
  ASSERT_TRUE(server.ok()) << server.error();
  std::string error;
  const std::string uri = server.create_database(error);
  ASSERT_FALSE(uri.empty()) << error;
  std::unique_ptr<ServeStore> serve = ServeStore::open(uri, "roof", kColumns, error);
  ASSERT_TRUE(serve) << error;
  serve->set_reopen_pauses(kReopenPause, 4 * kReopenPause);
  {
    OpenedStore writer = open_store(uri, "roof", kColumns);
    ASSERT_TRUE(writer.store) << writer.error;
    ASSERT_TRUE(write(*writer.store, complete_download(100)));
  }
  auto before = serve->days(kToday - kDay, kToday + kDay, error);
  ASSERT_TRUE(before && before->size() == 6u) << error;

  // The test server commits without waiting for the WAL, so an immediate stop could lose the
  // rows; a checkpoint writes them out.
  ASSERT_TRUE(server.exec(uri, "CHECKPOINT", error)) << error;
  ASSERT_TRUE(server.stop_immediately());
  expect_unavailable(*serve, "cannot read database");  // the read finds the connection gone
  expect_unavailable(*serve, "next attempt in 1 s");   // within the pause, no attempt
  EXPECT_EQ(serve->failures(), 1);
  std::this_thread::sleep_for(kReopenPause);
  expect_unavailable(*serve, "cannot open database");  // the server is still down
  expect_unavailable(*serve, "next attempt in");
  EXPECT_EQ(serve->failures(), 2);

  ASSERT_TRUE(server.start_again()) << server.error();
  std::this_thread::sleep_for(2 * kReopenPause);  // the pause has doubled
  auto after = serve->days(kToday - kDay, kToday + kDay, error);
  ASSERT_TRUE(after) << error;
  ASSERT_EQ(after->size(), before->size());
  for (std::size_t i = 0; i < after->size(); ++i) {
    EXPECT_EQ((*after)[i].day.peak_time, (*before)[i].day.peak_time);
  }
  EXPECT_EQ(serve->failures(), 2);
}

TEST(ServeStoreAgain, AReplacedFileIsOpenedAgain) {
  TimeZone tz("UTC");
  TempFolder dir;
  const std::string path = dir.file("store.db");
  const std::string other = dir.file("restored.db");
  for (const auto& [file, power] : {std::pair{path, 100}, std::pair{other, 300}}) {
    OpenedStore o = open_store(file, "roof", kColumns);
    ASSERT_TRUE(o.store) << o.error;
    ASSERT_TRUE(write(*o.store, complete_download(power)));
  }
  std::string error;
  std::unique_ptr<ServeStore> serve = ServeStore::open(path, "roof", kColumns, error);
  ASSERT_TRUE(serve) << error;
  auto peak = [&] {
    auto days = serve->days(kToday - kDay, kToday, error);
    EXPECT_TRUE(days && !days->empty()) << error;
    return days && !days->empty() ? days->front().day.peak_w : -1;
  };
  EXPECT_EQ(peak(), 2 * 100 + 5);
  std::filesystem::rename(other, path);  // as a restored backup would be
  EXPECT_EQ(peak(), 2 * 300 + 5);
  EXPECT_EQ(serve->failures(), 1);
}

// A database of its own on the tests' server; its URI.
std::string own_database() {
  std::string error;
  const std::string uri = postgres().create_database(error);
  EXPECT_FALSE(uri.empty()) << error;
  return uri;
}

// A run of a known plant finds its row before it would insert one, so that runs take no value of
// the plants' sequence; and plant keys beyond 2^31, which the per-plant lock once took as int4,
// are written like any other.
TEST(PostgresStore, RunsTakeNoSequenceValueAndLargePlantKeysAreWritten) {
  TimeZone tz("UTC");
  ASSERT_TRUE(postgres().ok()) << postgres().error();
  const std::string uri = own_database();
  auto run = [&](const std::string& plant) {
    OpenedStore o = open_store(uri, plant, kColumns);
    ASSERT_TRUE(o.store) << o.error;
    write(*o.store, complete_download(100));
  };
  const std::string last = "SELECT last_value FROM plants_plant_id_seq";
  for (int i = 0; i < 3; ++i) run("roof");
  EXPECT_EQ(postgres().query(uri, last), "1");
  std::string error;
  ASSERT_TRUE(postgres().exec(uri, "SELECT setval('plants_plant_id_seq', 2147483646)", error))
      << error;
  for (const char* plant : {"p1", "p2", "p3", "p1", "p2", "p3"}) run(plant);
  EXPECT_EQ(postgres().query(uri,
                             "SELECT string_agg(plant_id::text, ' ' ORDER BY plant_id) FROM "
                             "plants"),
            "1 2147483647 2147483648 2147483649");
  EXPECT_EQ(postgres().query(uri, last), "2147483649");
  EXPECT_EQ(postgres().query(uri,
                             "SELECT count(*) || ' ' || count(DISTINCT plant_id) FROM "
                             "detail_rows WHERE plant_id > 2147483647"),
            "72 2");
  // The row tables are partitioned by month; the next month's partition is made ahead.
  EXPECT_EQ(postgres().query(uri,
                             "SELECT string_agg(c.relname, ' ' ORDER BY c.relname) FROM "
                             "pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid WHERE "
                             "i.inhparent = 'detail_rows'::regclass"),
            "detail_rows_y2026m06 detail_rows_y2026m07");
}

// Collectors of several plants through a pooler in transaction mode with a single server
// connection: their transactions take turns on it, so nothing of a write may outlive its
// transaction (no temporary table, no session setting).
TEST(PostgresStore, CollectorsWriteThroughAPoolerInTransactionMode) {
  TimeZone tz("UTC");
  ASSERT_TRUE(postgres().ok()) << postgres().error();
  PgBouncer pooler(postgres(), 1);
  ASSERT_TRUE(pooler.ok()) << pooler.error();
  const std::string uri = own_database();
  const std::string pooled = pooler.uri(uri.substr(uri.rfind('/') + 1));
  const std::string plants[3] = {"east", "west", "barn"};
  std::string errors[3];
  auto collector = [&](int p) {
    for (int round = 0; round < 3; ++round) {
      const auto sums = typed_on<qid::SummaryRow>({kToday - kDay, kToday});
      const auto a = typed_on<qid::DetailRow>({kToday - kDay, kToday});
      DownloadOutcome outcome;
      outcome.complete_serials = {"A"};
      outcome.all_complete = true;
      outcome.now = kNow;
      std::ostringstream err;
      StoredDownload download;
      if (!download.open(pooled, plants[p], kColumns, err) || !download.newest_days(errors[p])) {
        errors[p] += err.str();
        return;
      }
      download.set_outcome(outcome);
      download.add_summary(sums);
      download.add_detail("A", a);
      if (!download.finish(err)) errors[p] += err.str();
    }
  };
  std::thread threads[3] = {std::thread(collector, 0), std::thread(collector, 1),
                            std::thread(collector, 2)};
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(postgres().query(uri,
                             "SELECT string_agg(n, ' ' ORDER BY n) FROM (SELECT p.name || "
                             "'=' || count(*) AS n FROM detail_rows d JOIN plants p USING "
                             "(plant_id) GROUP BY p.name) c"),
            "barn=6 east=6 west=6");
  OpenedStore read = open_store(pooled, "east", kColumns);
  ASSERT_TRUE(read.store) << read.error;
  EXPECT_EQ(stored(*read.store).size(), 6u);
}

// A server that has no connection slot left is tried again with a growing pause, and the message
// says so; at the deadline the attempts end with the server's refusal.
TEST(PostgresStore, ABusyServerIsTriedAgain) {
  TimeZone tz("UTC");
  ASSERT_TRUE(postgres().ok()) << postgres().error();
  const std::string uri = own_database();
  const std::string name = uri.substr(uri.rfind('/') + 1);
  std::string error;
  // Superusers are not held to a database's connection limit; a collector's role is.
  ASSERT_TRUE(postgres().exec(uri,
                              "DO $$BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = "
                              "'collector') THEN CREATE ROLE collector LOGIN; END IF; END$$;"
                              "ALTER DATABASE " +
                                  name + " OWNER TO collector; ALTER DATABASE " + name +
                                  " CONNECTION LIMIT 1",
                              error))
      << error;
  const std::string as_collector =
      "postgresql://collector@127.0.0.1:" + std::to_string(postgres().port()) + "/" + name;
  OpenedStore holder = open_store(as_collector, "roof", kColumns);
  ASSERT_TRUE(holder.store) << holder.error;

  using std::chrono::steady_clock;
  OpenedStore refused =
      open_store(as_collector, "roof", kColumns,
                 {steady_clock::now() + std::chrono::milliseconds(300), false, {}});
  EXPECT_FALSE(refused.store);
  EXPECT_NE(refused.error.find("too many connections"), std::string::npos) << refused.error;
  EXPECT_NE(refused.error.find("connecting was tried again"), std::string::npos) << refused.error;

  std::thread let_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    holder.store.reset();
  });
  std::ostringstream err;
  StoredDownload download;
  EXPECT_TRUE(download.open(as_collector, "roof", kColumns, err)) << err.str();
  let_go.join();
  EXPECT_NE(err.str().find("note: connected to database"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find(" attempts in "), std::string::npos) << err.str();
}

TEST(PostgresStore, ACredentialInTheUriIsRefusedWithoutShowingIt) {
  const char* uris[] = {
      "postgresql://collector:s3cret@127.0.0.1:1/plants",
      "postgresql://collector@127.0.0.1:1/plants?password=s3cret",
      "postgres://:s3cret@127.0.0.1:1/plants",
  };
  for (const char* uri : uris) {
    OpenedStore o = open_store(uri, "roof", kColumns);
    EXPECT_FALSE(o.store);
    EXPECT_NE(o.error.find("holds a password"), std::string::npos) << o.error;
    EXPECT_NE(o.error.find("PGPASSWORD"), std::string::npos) << o.error;
    EXPECT_EQ(o.error.find("s3cret"), std::string::npos) << o.error;
  }
  OpenedStore conninfo = open_store("host=127.0.0.1 password=s3cret", "roof", kColumns);
  EXPECT_FALSE(conninfo.store);
  EXPECT_NE(conninfo.error.find("postgresql:// URI"), std::string::npos) << conninfo.error;
  EXPECT_EQ(conninfo.error.find("s3cret"), std::string::npos) << conninfo.error;
  EXPECT_FALSE(std::filesystem::exists("host=127.0.0.1 password=s3cret"));
  OpenedStore unreachable =
      open_store("postgresql://collector@127.0.0.1:1/plants?connect_timeout=1", "roof", kColumns);
  EXPECT_FALSE(unreachable.store);
  EXPECT_NE(unreachable.error.find("cannot open database postgresql://127.0.0.1:1/plants"),
            std::string::npos)
      << unreachable.error;
}

// The texts of the first column of a query on an SQLite file, one per row.
std::vector<std::string> sqlite_texts(const std::string& path, const std::string& sql) {
  std::vector<std::string> got;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  while (sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    got.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return got;
}

TEST(SqliteStore, KeepsNumbersAsNumbersAndOtherTextsAsTheyAre) {
  TimeZone tz("UTC");
  TempFolder dir;
  const std::string path = dir.file("types.db");
  OpenedStore o = open_store(path, "roof", kColumns);
  ASSERT_TRUE(o.store) << o.error;
  Download d;
  d.add("A", kToday - kDay, 3, 10);
  d.detail[0]["power"] = "1e+006";  // the library's way of writing a million
  d.detail[1]["power"] = "n/a";     // no number: kept as the text it is
  d.detail[2]["day_yield"] = "";    // empty: NULL
  d.outcome.complete_serials = {"A"};
  d.outcome.now = kNow;
  ASSERT_TRUE(write(*o.store, d));
  const std::vector<std::string> got = sqlite_texts(
      path,
      "SELECT typeof(power) || ' ' || power || ' ' || typeof(day_yield) FROM detail_rows ORDER "
      "BY unix_time");
  EXPECT_EQ(got,
            (std::vector<std::string>{"integer 1000000 real", "text n/a real", "integer 12 null"}));
}

// Days of more rows than one insert statement takes, into a file without rows (whose time indexes
// are made at the commit) and into one with rows.
TEST(SqliteStore, LongDaysAreStoredWholeAndARefusedRowIsNamed) {
  TimeZone tz("UTC");
  TempFolder dir;
  const std::string path = dir.file("long.db");
  OpenedStore o = open_store(path, "roof", kColumns);
  ASSERT_TRUE(o.store) << o.error;
  const std::int64_t day = kToday - kDay;
  auto download = [day](int power) {
    Download d;
    d.sums(day, 90, power).add("A", day, 90, power).add("B", day, 90, 100 * power);
    d.add("C", day, 3, power);
    d.outcome.now = kNow;  // incomplete days: a write of as many rows replaces them
    return d;
  };

  // B's 41st row is refused; the rows before it in the same statement are named by none.
  const std::int64_t refused = day + 8 * 3600 + 40 * 600;
  SqliteBackend().exec(path,
                       "CREATE TRIGGER refuse BEFORE INSERT ON detail_rows WHEN NEW.unix_time = " +
                           std::to_string(refused) +
                           " AND NEW.serialnumber = 'B' BEGIN SELECT RAISE(ABORT, 'refused by the "
                           "test'); END;");
  const std::string schema_sql = "SELECT name || ': ' || sql FROM sqlite_master ORDER BY name";
  const std::vector<std::string> with_trigger = sqlite_texts(path, schema_sql);
  WriteSummary summary;
  std::string error;
  EXPECT_FALSE(o.store->write(download(10).days(), summary, error));
  EXPECT_NE(error.find("row B t" + std::to_string(refused) + ": refused by the test"),
            std::string::npos)
      << error;
  EXPECT_EQ(sqlite_texts(path, "SELECT COUNT(*) FROM detail_rows"), std::vector<std::string>{"0"});
  EXPECT_EQ(sqlite_texts(path, schema_sql), with_trigger) << "the indexes are back";

  SqliteBackend().exec(path, "DROP TRIGGER refuse;");
  const std::vector<std::string> schema = sqlite_texts(path, schema_sql);
  EXPECT_EQ(
      std::count(schema.begin(), schema.end(),
                 "detail_rows_time: CREATE INDEX detail_rows_time ON detail_rows (unix_time)"),
      1);
  for (const int power : {10, 20}) {  // into the file without rows, then over them
    ASSERT_TRUE(write(*o.store, download(power), &summary));
    EXPECT_EQ(summary.rows_written, 90 * 3 + 3) << power;
    std::map<std::string, double> p = powers(*o.store);
    ASSERT_EQ(p.size(), 183u);
    for (int i = 0; i < 90; ++i) {
      const std::string at = "@" + std::to_string(day + 8 * 3600 + i * 600);
      EXPECT_EQ(p["A" + at], power + i) << i;
      EXPECT_EQ(p["B" + at], 100 * power + i) << i;
    }
    EXPECT_EQ(stored(*o.store, true).size(), 90u);
    EXPECT_EQ(sqlite_texts(path, schema_sql), schema) << "the same indexes";
    EXPECT_EQ(sqlite_texts(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
}

TEST(SqliteStore, UnusableFilesAreNamed) {
  TempFolder dir;
  quor_tool_test::write_text(dir.file("text.db"), std::string(4096, 'x'));
  struct Case {
    std::string path;
    std::string message_part;
  } cases[] = {
      {dir.file("missing/rows.db"), "cannot open database " + dir.file("missing/rows.db")},
      {dir.path(), "cannot open database " + dir.path()},  // a folder
      {dir.file("text.db"), "file is not a database"},
  };
  for (const Case& c : cases) {
    OpenedStore o = open_store(c.path, "roof", kColumns);
    EXPECT_FALSE(o.store) << c.path;
    EXPECT_NE(o.error.find(c.message_part), std::string::npos) << o.error;
  }
  EXPECT_EQ(quor_tool_test::read_text(dir.file("text.db")), std::string(4096, 'x'));
}

}  // namespace
}  // namespace quor_tool
