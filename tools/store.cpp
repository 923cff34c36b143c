/*
 * Holds the rules that do not depend on the database behind the store: which backend a target
 * selects, how a text becomes a typed value, and how downloaded rows become days.
 * split_into_days() groups the rows and marks each day complete or not; replaces_stored() then
 * weighs such a day against the stored one.
 */
#include "tools/store.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "tools/number_text.h"
#include "tools/store_backends.h"

namespace quor_tool {

bool plain_identifier(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

StoredValue stored_value(const std::string& text, ColumnKind kind) {
  StoredValue v;
  if (text.empty()) return v;
  if (kind != ColumnKind::kText) {
    if (auto n = parse_number(text)) {
      // Below 9e15 a double holds every whole number exactly and the cast cannot overflow. In an
      // integer column 12 becomes an integer, while 12.5, NaN and infinity stay real.
      if (kind == ColumnKind::kInteger && std::trunc(*n) == *n && std::fabs(*n) < 9e15) {
        v.kind = StoredValue::Kind::kInteger;
        v.integer = static_cast<std::int64_t>(*n);
      } else {
        v.kind = StoredValue::Kind::kReal;
        v.real = *n;
      }
      return v;
    }
  }
  v.kind = StoredValue::Kind::kText;
  return v;
}

const std::string& value_of(const Row& row, const std::string& key) {
  // Static, so that the returned reference outlives the call; a missing key thus looks like an
  // empty value.
  static const std::string kNone;
  auto it = row.find(key);
  return it == row.end() ? kNone : it->second;
}

bool is_postgres_target(const std::string& target) {
  return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

OpenedStore open_store(const std::string& target, const std::string& plant,
                       const StoreColumns& columns) {
  for (const auto* list : {&columns.summary_values, &columns.detail_values}) {
    for (const Column& c : *list) {
      if (!plain_identifier(c.key)) return {nullptr, "unusable column name '" + c.key + "'"};
    }
  }
  if (plant.empty()) return {nullptr, "the plant needs a name"};
  if (is_postgres_target(target)) return open_postgres_store(target, plant, columns);
  return open_sqlite_store(target, plant, columns);
}

namespace {

double number_or_zero(const Row& row, const char* key) {
  return parse_number(value_of(row, key)).value_or(0);
}

// Appends rows of one serial number, ascending, to per-day groups.
void add_days(bool summary, const std::vector<Row>& rows, const DownloadOutcome& outcome,
              std::vector<DayRows>& out) {
  // Indexes rather than pointers, since out may reallocate as it grows.
  std::map<std::string, std::size_t> open_day;  // serial -> index in out of its latest day
  const std::int64_t today = local_day_of(outcome.now).begin;
  for (const Row& row : rows) {
    auto t = parse_number(value_of(row, kUnixTimeKey));
    if (!t) continue;
    const std::int64_t when = static_cast<std::int64_t>(*t);
    const std::string& serial = value_of(row, kSerialKey);
    auto it = open_day.find(serial);
    // A row before the open day also starts a new group, so unsorted input would split one day
    // into several.
    if (it == open_day.end() || when >= out[it->second].day.end ||
        when < out[it->second].day.begin) {
      DayRows d;
      d.summary = summary;
      d.serial = serial;
      d.day = local_day_of(when);
      bool delivered =
          summary ? outcome.all_complete
                  : std::find(outcome.complete_serials.begin(), outcome.complete_serials.end(),
                              serial) != outcome.complete_serials.end();
      // Only whole, finished days count: with a download since noon on the 3rd, the 3rd is
      // incomplete, the 4th can be complete, and today never is.
      d.complete =
          delivered && d.day.end <= today && (!outcome.since || d.day.begin >= *outcome.since);
      out.push_back(std::move(d));
      open_day[serial] = out.size() - 1;
      it = open_day.find(serial);
    }
    DayRows& d = out[it->second];
    // The last row decides the yield and the highest the peak: yields 1, 4, 6 give 6, powers 200,
    // 900, 300 give 900.
    d.day_yield = number_or_zero(row, "day_yield");
    d.peak_power = std::max(d.peak_power, number_or_zero(row, "power"));
    d.rows.push_back(row);
  }
}

}  // namespace

std::vector<DayRows> split_into_days(const std::vector<Row>& summary,
                                     const std::vector<Row>& detail,
                                     const DownloadOutcome& outcome) {
  std::vector<DayRows> days;
  add_days(true, summary, outcome, days);
  add_days(false, detail, outcome, days);
  return days;
}

// A complete stored day is final. An incomplete one of 100 rows gives way to 100 incoming rows but
// not to 99. replacing_days() in the PostgreSQL store states the same rule in SQL, so both must
// change together.
bool replaces_stored(const std::optional<StoredDay>& stored, const DayRows& incoming) {
  if (!stored) return true;
  if (stored->complete) return false;
  return static_cast<std::int64_t>(incoming.rows.size()) >= stored->rows;
}

}  // namespace quor_tool
