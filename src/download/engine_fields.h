#ifndef QUOR_DOWNLOAD_ENGINE_FIELDS_H_
#define QUOR_DOWNLOAD_ENGINE_FIELDS_H_

// The fields of the engine record, once, for both its forms (DATALINE, and DatalineValues with
// its texts as indices). Everything that goes over the fields one by one is made from this
// table: the row list's columns and the copies between the two forms, the averaging of the
// interval normalization, the columns of the log's data lines, the dumps and the detail result
// rows. A new field is a member in both structs and a line here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "download/records.h"

namespace quor_inverter_driver {

enum class FieldKind : std::uint8_t { kTime, kWhole, kText, kReal };

// How a normalized row gets a field from the raw rows of its window.
enum class Averaging : std::uint8_t {
  kGridTime,     // the grid time
  kOne,          // 1: a normalized row is no line of a file
  kZero,         // 0 or the empty text: not carried over (the day yield is computed later)
  kFirst,        // the first source's: all rows of one inverter carry the same
  kRoundedMean,  // weighted contributions, each rounded up to a whole number, summed
  kMean,         // weighted contributions summed unrounded: the currents keep their decimals
};

// Where a field shows besides the row lists.
enum FieldShows : std::uint8_t {
  kInLog = 1,   // a column of the data lines, in table order (the event text is the last)
  kDumped = 2,  // in show_dta_line, in table order
  // Kept apart from the sealed columns, as plain doubles: written after the rows are stored.
  kWrittenLater = 4,
};

template <class Row>
struct TextMembers;
template <>
struct TextMembers<DATALINE> {
  using Type = std::string;
  static constexpr Type DATALINE::*kSerial = &DATALINE::SerialNumber;
  static constexpr Type DATALINE::*kEvent = &DATALINE::Ereignis;
};
template <>
struct TextMembers<DatalineValues> {
  using Type = std::uint32_t;
  static constexpr Type DatalineValues::*kSerial = &DatalineValues::serial_text;
  static constexpr Type DatalineValues::*kEvent = &DatalineValues::event_text;
};

// One field: the member of its kind is set, the others are null.
template <class Row>
struct EngineField {
  const char* name;
  FieldKind kind;
  Averaging rule;
  std::uint8_t shows;      // FieldShows
  const char* detail_key;  // the column of the detail result rows; nullptr for none
  std::int64_t Row::*time;
  std::int32_t Row::*whole;
  typename TextMembers<Row>::Type Row::*text;
  double Row::*real;
};

template <class Row>
struct EngineFields {
  using F = EngineField<Row>;
  using R = Row;
  using Texts = TextMembers<Row>;
  static constexpr F T(const char* name, std::int64_t R::*m, Averaging rule, std::uint8_t shows,
                       const char* key) {
    return {name, FieldKind::kTime, rule, shows, key, m, nullptr, nullptr, nullptr};
  }
  static constexpr F W(const char* name, std::int32_t R::*m, Averaging rule, std::uint8_t shows,
                       const char* key = nullptr) {
    return {name, FieldKind::kWhole, rule, shows, key, nullptr, m, nullptr, nullptr};
  }
  static constexpr F X(const char* name, typename Texts::Type R::*m, Averaging rule,
                       std::uint8_t shows, const char* key = nullptr) {
    return {name, FieldKind::kText, rule, shows, key, nullptr, nullptr, m, nullptr};
  }
  static constexpr F D(const char* name, double R::*m, Averaging rule, std::uint8_t shows,
                       const char* key = nullptr) {
    return {name, FieldKind::kReal, rule, shows, key, nullptr, nullptr, nullptr, m};
  }
  static constexpr Averaging kGrid = Averaging::kGridTime;
  static constexpr Averaging kOne = Averaging::kOne;
  static constexpr Averaging kZero = Averaging::kZero;
  static constexpr Averaging kFirst = Averaging::kFirst;
  static constexpr Averaging kRound = Averaging::kRoundedMean;
  static constexpr Averaging kMean = Averaging::kMean;
  static constexpr std::uint8_t kLog = kInLog | kDumped;

  // clang-format off
  static constexpr F kAll[] = {
      W("ident",     &R::ident,     kOne,   kDumped),
      W("Zeit_orig", &R::Zeit_orig, kZero,  kLog),
      T("Zeit",      &R::Zeit,      kGrid,  kDumped, "timestamp"),
      X("SerialNumber", Texts::kSerial, kFirst, 0, "serialnumber"),
      W("AC_P",      &R::AC_P,      kRound, 0,    "power"),
      D("DC1_U",     &R::DC1_U,     kRound, kLog, "dc1_voltage"),
      D("DC1_I",     &R::DC1_I,     kMean,  kLog, "dc1_current"),
      W("DC1_P",     &R::DC1_P,     kRound, kLog, "dc1_power"),
      D("DC1_T",     &R::DC1_T,     kRound, kLog),
      W("DC1_S",     &R::DC1_S,     kRound, kLog),
      D("DC2_U",     &R::DC2_U,     kRound, kLog, "dc2_voltage"),
      D("DC2_I",     &R::DC2_I,     kMean,  kLog, "dc2_current"),
      W("DC2_P",     &R::DC2_P,     kRound, kLog, "dc2_power"),
      D("DC2_T",     &R::DC2_T,     kRound, kLog),
      W("DC2_S",     &R::DC2_S,     kRound, kLog),
      D("DC3_U",     &R::DC3_U,     kRound, kLog, "dc3_voltage"),
      D("DC3_I",     &R::DC3_I,     kMean,  kLog, "dc3_current"),
      W("DC3_P",     &R::DC3_P,     kRound, kLog, "dc3_power"),
      D("DC3_T",     &R::DC3_T,     kRound, kLog),
      W("DC3_S",     &R::DC3_S,     kRound, kLog),
      D("AC1_U",     &R::AC1_U,     kRound, kLog, "ac1_voltage"),
      D("AC1_I",     &R::AC1_I,     kMean,  kLog, "ac1_current"),
      W("AC1_P",     &R::AC1_P,     kRound, kLog, "ac1_power"),
      D("AC1_T",     &R::AC1_T,     kRound, kLog),
      D("AC2_U",     &R::AC2_U,     kRound, kLog, "ac2_voltage"),
      D("AC2_I",     &R::AC2_I,     kMean,  kLog, "ac2_current"),
      W("AC2_P",     &R::AC2_P,     kRound, kLog, "ac2_power"),
      D("AC2_T",     &R::AC2_T,     kRound, kLog),
      D("AC3_U",     &R::AC3_U,     kRound, kLog, "ac3_voltage"),
      D("AC3_I",     &R::AC3_I,     kMean,  kLog, "ac3_current"),
      W("AC3_P",     &R::AC3_P,     kRound, kLog, "ac3_power"),
      D("AC3_T",     &R::AC3_T,     kRound, kLog),
      D("AC_F",      &R::AC_F,      kRound, kLog),
      W("FC_I",      &R::FC_I,      kRound, kLog),
      W("Ain1",      &R::Ain1,      kRound, kLog, "analog1"),
      W("Ain2",      &R::Ain2,      kRound, kLog, "analog2"),
      W("Ain3",      &R::Ain3,      kRound, kLog, "analog3"),
      W("Ain4",      &R::Ain4,      kRound, kLog, "analog4"),
      W("AC_S",      &R::AC_S,      kRound, kLog),
      W("Err",       &R::Err,       kRound, kLog),
      W("ENS_S",     &R::ENS_S,     kRound, kLog),
      W("ENS_Err",   &R::ENS_Err,   kRound, kLog),
      W("KB_S",      &R::KB_S,      kRound, kLog),
      W("total_E",   &R::total_E,   kRound, kLog),
      W("Iso_R",     &R::Iso_R,     kRound, kLog),
      X("Ereignis",  Texts::kEvent, kZero,  kLog),
      D("DayYield",  &R::DayYield,  kZero,  kDumped | kWrittenLater, "day_yield"),
  };
  // clang-format on
  static constexpr std::size_t kCount = std::size(kAll);
};

// Both forms list the same fields in the same order.
inline constexpr std::size_t kEngineFieldCount = EngineFields<DATALINE>::kCount;
static_assert(EngineFields<DatalineValues>::kCount == kEngineFieldCount);

// A field's rule fits its kind: the normalization has an averaging for every pair below.
constexpr bool rule_fits(FieldKind kind, Averaging rule) {
  switch (rule) {
    case Averaging::kGridTime:
      return kind == FieldKind::kTime;
    case Averaging::kOne:
      return kind == FieldKind::kWhole;
    case Averaging::kZero:
      return kind != FieldKind::kTime;
    case Averaging::kFirst:
      return kind == FieldKind::kText;
    case Averaging::kRoundedMean:
      return kind == FieldKind::kWhole || kind == FieldKind::kReal;
    case Averaging::kMean:
      return kind == FieldKind::kReal;
  }
  return false;
}

template <class Row>
constexpr bool table_is_sound() {
  std::size_t times = 0;
  for (const auto& f : EngineFields<Row>::kAll) {
    const int set =
        (f.time != nullptr) + (f.whole != nullptr) + (f.text != nullptr) + (f.real != nullptr);
    if (set != 1 || !rule_fits(f.kind, f.rule)) return false;
    // Only a real can be kept apart, and it is computed after the rows are stored, not averaged;
    // the time stamp is the one field of its kind.
    if ((f.shows & kWrittenLater) != 0 &&
        (f.kind != FieldKind::kReal || f.rule != Averaging::kZero)) {
      return false;
    }
    times += f.kind == FieldKind::kTime;
  }
  return times == 1;
}
static_assert(table_is_sound<DATALINE>() && table_is_sound<DatalineValues>());

// How many fields keep(field) holds for.
template <class Row, class Keep>
constexpr std::size_t count_fields(Keep keep) {
  std::size_t n = 0;
  for (const auto& f : EngineFields<Row>::kAll) n += keep(f) ? 1 : 0;
  return n;
}

// The given member of the fields keep(field) holds for, in table order; N is their count.
template <class Row, std::size_t N, class Member, class Keep>
constexpr std::array<Member, N> select_fields(Member EngineField<Row>::*member, Keep keep) {
  std::array<Member, N> out{};
  std::size_t n = 0;
  for (const auto& f : EngineFields<Row>::kAll) {
    if (keep(f)) out[n++] = f.*member;
  }
  return out;
}

// The field of the detail result column `key`; nullptr for none.
template <class Row>
constexpr const EngineField<Row>* detail_field(std::string_view key) {
  for (const auto& f : EngineFields<Row>::kAll) {
    if (f.detail_key != nullptr && key == f.detail_key) return &f;
  }
  return nullptr;
}

// Calls visit(i) with std::integral_constant<std::size_t, i> for every field i, so that the
// field's members are constants there and a copy between the forms compiles to plain moves.
template <class Visit, std::size_t... I>
void visit_fields(Visit&& visit, std::index_sequence<I...>) {
  (visit(std::integral_constant<std::size_t, I>{}), ...);
}
template <class Visit>
void for_each_field(Visit&& visit) {
  visit_fields(visit, std::make_index_sequence<kEngineFieldCount>{});
}

}  // namespace quor_inverter_driver

#endif  // QUOR_DOWNLOAD_ENGINE_FIELDS_H_
