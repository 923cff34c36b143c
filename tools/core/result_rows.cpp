/*
 * Chooses and orders the output columns, turns typed rows into texts for them, and sums rows into
 * local days. TypedRowTexts resolves each column to a source once, in its constructor, and
 * values() then refills the same buffers for each row. The day sums exist for typed rows and for
 * text rows and follow the same steps; they group neighbouring rows only, so rows must arrive in
 * time order.
 */
#include "tools/core/result_rows.h"

#include <algorithm>

#include "tools/core/civil_time.h"
#include "tools/core/number_text.h"

namespace quor_tool {
namespace {

ColumnKind kind_of(char type_code) {
  switch (type_code) {
    case 'T':
    case 'C':
      return ColumnKind::kText;
    case 'I':
    case 'J':
      return ColumnKind::kInteger;
    default:
      return ColumnKind::kNumber;
  }
}

}  // namespace

double row_number(const Row& row, const char* key) {
  auto it = row.find(key);
  // A missing key and an unreadable text both give 0, so a caller can't tell them from a real
  // zero.
  if (it == row.end()) return 0;
  return parse_number(it->second).value_or(0);
}

std::vector<Column> value_columns(const qid::DescriptionTable& description,
                                  const std::vector<std::string>& only) {
  std::vector<std::pair<std::int32_t, Column>> sorted;
  for (const auto& [key, d] : description) {
    if (key == kTimestampKey || key == kSerialKey) continue;
    if (!only.empty() && std::find(only.begin(), only.end(), key) == only.end()) continue;
    sorted.push_back({d.m_nPosition, Column{key, kind_of(d.m_cDataType)}});
  }
  // Columns with equal positions keep the order in which the description table lists them.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Column> out;
  for (auto& [position, column] : sorted) out.push_back(std::move(column));
  return out;
}

std::vector<Column> output_columns(const std::vector<Column>& summary_values,
                                   const std::vector<Column>& detail_values) {
  std::vector<Column> out = {{kRecordKey, ColumnKind::kText},
                             {kSerialKey, ColumnKind::kText},
                             {kTimestampKey, ColumnKind::kText},
                             {kUnixTimeKey, ColumnKind::kInteger}};
  out.insert(out.end(), detail_values.begin(), detail_values.end());
  for (const Column& c : summary_values) {
    auto same = [&](const Column& d) { return d.key == c.key; };
    // A key in both lists stays once, at its detail place and with the detail kind.
    if (std::none_of(detail_values.begin(), detail_values.end(), same)) out.push_back(c);
  }
  return out;
}

template <class TypedRow>
TypedRowTexts<TypedRow>::TypedRowTexts(const std::vector<Column>& columns) {
  const auto typed = TypedRowKind<TypedRow>::columns();
  for (const Column& c : columns) {
    columns_.push_back(c.key);
    // Sources of 0 and up index the typed columns, negative ones are the Source values. A key that
    // nothing provides stays kAbsent and later yields a null pointer.
    int source = kAbsent;
    if (c.key == kRecordKey) {
      source = kRecord;
    } else if (c.key == kSerialKey) {
      source = kSerial;
    } else if (c.key == kTimestampKey) {
      source = kTime;
    } else if (c.key == kUnixTimeKey) {
      source = kUnixTime;
    } else {
      for (std::size_t i = 0; i < typed.size(); ++i) {
        if (typed[i].value != nullptr && c.key == typed[i].key) source = static_cast<int>(i);
      }
    }
    sources_.push_back(source);
  }
  // These three follow the columns whether or not the columns include them, in this fixed order:
  // with 6 columns, record is value 6, Unix time 7 and serial 8.
  for (int extra : {kRecord, kUnixTime, kSerial}) sources_.push_back(extra);
  texts_.resize(sources_.size());
  values_.resize(sources_.size());
  for (std::size_t k = 0; k < sources_.size(); ++k) {
    // The record name is the same for each row, so it is written here and values() leaves that
    // buffer alone.
    if (sources_[k] == kRecord) texts_[k] = TypedRowKind<TypedRow>::kRecord;
  }
}

template <class TypedRow>
std::span<const std::string* const> TypedRowTexts<TypedRow>::values(const std::string& serial,
                                                                    const TypedRow& row) {
  const auto typed = TypedRowKind<TypedRow>::columns();
  for (std::size_t k = 0; k < sources_.size(); ++k) {
    std::string& text = texts_[k];
    const std::string* value = &text;
    switch (sources_[k]) {
      case kAbsent:
        value = nullptr;
        break;
      case kRecord:
        break;  // set once
      case kSerial:
        // This points at the caller's string, which must therefore live as long as the returned
        // span is used.
        value = &serial;
        break;
      case kTime:
        // Clearing comes first because the library call appends; the old row's text would
        // otherwise stay in front.
        text.clear();
        quor_inverter_driver::driver_core::AppendLocalTime(text, row.local);
        break;
      case kUnixTime:
        text.clear();
        quor_inverter_driver::driver_core::AppendColumnValue(text, qid::ColumnForm::Integer,
                                                             static_cast<double>(row.timestamp));
        break;
      default: {
        const auto& c = typed[static_cast<std::size_t>(sources_[k])];
        text.clear();
        quor_inverter_driver::driver_core::AppendColumnValue(text, c.form, c.value(row));
      }
    }
    values_[k] = value;
  }
  return values_;
}

template <class TypedRow>
Row TypedRowTexts<TypedRow>::row(std::span<const std::string* const> values) const {
  Row out;
  // Running over the keys rather than the values leaves out the three extra values at the end.
  for (std::size_t k = 0; k < columns_.size(); ++k) {
    if (values[k] != nullptr) out.emplace(columns_[k], *values[k]);
  }
  return out;
}

std::string local_minute(const qid::LocalTime& t) {
  std::string text;
  qid::driver_core::AppendLocalTime(text, t);
  return text.substr(0, 16);
}

template <class TypedRow>
std::vector<DayTotal> day_totals(std::span<const TypedRow> rows) {
  const TypedNumber<TypedRow> power_of("power");
  const TypedNumber<TypedRow> yield_of("day_yield");
  std::vector<DayTotal> days;
  for (const TypedRow& r : rows) {
    std::string date = local_minute(r.local).substr(0, 10);
    // Only the last day is compared, so a date that returns after another one opens a second
    // entry.
    if (days.empty() || days.back().date != date) days.push_back(DayTotal{date});
    DayTotal& d = days.back();
    ++d.rows;
    const double power = power_of(r);
    // The row count test lets the first row set the peak even at 0 W or below, so peak_time is
    // filled. The strict comparison keeps the earliest of equal peaks.
    if (power > d.peak_w || d.rows == 1) {
      d.peak_w = power;
      d.peak_time = r.timestamp;
    }
    // Each row overwrites the yield, which leaves the value of the day's last row: 1.5, 4 and 9
    // kWh give 9, not their sum.
    d.yield_kwh = yield_of(r);
  }
  return days;
}

// The template bodies are in this source file, so other sources can link only against the row
// types instantiated here.
template std::vector<DayTotal> day_totals(std::span<const qid::DetailRow>);
template std::vector<DayTotal> day_totals(std::span<const qid::SummaryRow>);
template class TypedRowTexts<qid::DetailRow>;
template class TypedRowTexts<qid::SummaryRow>;

std::vector<DayTotal> day_totals(const std::vector<Row>& rows) {
  std::vector<DayTotal> days;
  for (const Row& r : rows) {
    // A row without a readable time counts as Unix time 0 and falls on that local date.
    auto when = static_cast<std::int64_t>(row_number(r, kUnixTimeKey));
    std::string date = unix_to_local_text(when).substr(0, 10);
    if (days.empty() || days.back().date != date) days.push_back(DayTotal{date});
    DayTotal& d = days.back();
    ++d.rows;
    double power = row_number(r, "power");
    if (power > d.peak_w || d.rows == 1) {
      d.peak_w = power;
      d.peak_time = when;
    }
    d.yield_kwh = row_number(r, "day_yield");
  }
  return days;
}

}  // namespace quor_tool
