/*
 * Answers API requests with a status and a JSON text. api_answer matches the route and has the
 * parameters checked before the store is read for rows; a bad parameter gives 400, an unknown path
 * or serial number 404, a failed store read 503. The online, errors and health answers come from a
 * snapshot of the shared state, while days and series read stored rows for a range of local days.
 * The JSON is put together by Object and array, and a value that is not known is written as null,
 * so that clients find the same keys either way.
 */
#include "tools/serve/api.h"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <iterator>

#include "tools/core/civil_time.h"
#include "tools/core/json_text.h"
#include "tools/core/number_text.h"
#include "tools/core/plain_errors.h"

namespace quor_tool {
namespace {

constexpr int kDefaultDays = 7;
// The highest input or phase number that lines_json tries.
constexpr int kInputsAndPhases = 3;

// Builds one JSON object field by field; every value is typed by the method that adds it.
class Object {
 public:
  // Takes json as it is, so it must already be a complete JSON value; just the key is escaped
  // here. The other methods that add fields end up in this one.
  Object& raw(std::string_view key, const std::string& json) {
    // out_ starts as "{", so a size of 1 means that no field has been added and no comma is due.
    out_ += out_.size() > 1 ? "," : "";
    append_json_string(out_, key);
    out_ += ":" + json;
    return *this;
  }
  Object& text(std::string_view key, std::string_view v) { return raw(key, json_string(v)); }
  // null for an empty text: a name nobody gave is not known.
  Object& text_or_null(std::string_view key, std::string_view v) {
    return raw(key, v.empty() ? "null" : json_string(v));
  }
  Object& number(std::string_view key, std::optional<double> v) {
    // JSON has no spelling for NaN or infinity, so both become null like an absent value.
    if (!v || !std::isfinite(*v)) return raw(key, "null");
    char buf[64];
    // to_chars ignores the locale and writes the shortest text that reads back as the same double,
    // which fits well within the buffer. It adds no terminator, hence the length from r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, *v);
    return raw(key, std::string(buf, r.ptr));
  }
  Object& integer(std::string_view key, std::optional<std::int64_t> v) {
    return raw(key, v ? std::to_string(*v) : "null");
  }
  Object& flag(std::string_view key, std::optional<bool> v) {
    return raw(key, !v ? "null" : *v ? "true" : "false");
  }
  // "KEY": ISO 8601 with offset and "KEY_unix": seconds, both null when the time is not known.
  Object& time(const std::string& key, std::optional<std::int64_t> t) {
    raw(key, t ? json_string(unix_to_iso8601(*t)) : "null");
    return integer(key + "_unix", t);
  }
  // Closes the object and moves its text out, so nothing may be added or taken afterwards.
  std::string take() { return std::move(out_) + "}"; }

 private:
  std::string out_ = "{";
};

// Joins the results of one(item) with commas. one must return a complete JSON value; an empty
// vector gives [].
template <typename T, typename F>
std::string array(const std::vector<T>& items, F&& one) {
  std::string out = "[";
  for (const T& item : items) out += (out.size() > 1 ? "," : "") + one(item);
  return out + "]";
}

// The online value of the library's typed row under `key`, as its table writes it.
std::optional<double> online_value(const InverterPoll& p, std::string_view key) {
  if (!p.values) return std::nullopt;
  for (const auto& c : qid::driver_core::OnlineRowColumns()) {
    // Columns without a getter are passed over. A key that no column carries ends as nullopt, so a
    // misspelled key shows up as null and not as an error.
    if (c.value && key == c.key) {
      return qid::driver_core::ColumnValueAsWritten(c.form, c.value(*p.values));
    }
  }
  return std::nullopt;
}

// The inputs (`dc`) or phases (`ac`) an inverter has, as objects with voltage, current, power.
template <typename Value>
std::string lines_json(const char* kind, const char* index_key, const InventoryEntry& entry,
                       Value&& value) {
  std::string out = "[";
  // The first letter of kind picks the check: 'd' asks for inputs, anything else for phases.
  const bool dc = kind[0] == 'd';
  for (int n = 1; n <= kInputsAndPhases; ++n) {
    // Missing lines are skipped, so the numbers may have gaps; clients must go by index_key and
    // not by the position in the array.
    if (dc ? !has_dc_input(entry, n) : !has_ac_phase(entry, n)) continue;
    // For kind "dc" and n = 2 the keys asked for are dc2_voltage, dc2_current and dc2_power. value
    // looks them up, which lets polled values and stored rows share this function.
    const std::string prefix = kind + std::to_string(n) + "_";
    Object o;
    o.integer(index_key, n)
        .number("voltage_v", value(prefix + "voltage"))
        .number("current_a", value(prefix + "current"))
        .number("power_w", value(prefix + "power"));
    out += (out.size() > 1 ? "," : "") + o.take();
  }
  return out + "]";
}

// Describes one inverter. When it is down its readings become null, while its identity, addresses,
// last update and events are still given.
std::string inverter_v1(const InverterState& i, std::int64_t now) {
  const InverterPoll& p = i.poll;
  const InventoryEntry& e = i.entry;
  // Ties readings to up(), so that values the poll may still hold are not shown as current for an
  // inverter that is down.
  auto value = [&](const std::string& key) { return i.up() ? online_value(p, key) : std::nullopt; };
  std::optional<std::int64_t> status;
  std::optional<std::int64_t> code;
  std::optional<bool> fault;
  if (i.up() && p.values) {
    status = p.values->status;
    code = p.values->error_code;
    fault = p.values->error;
  }
  // Fields appear in the order of these calls. The total energy is held beside p.values and not in
  // it, so it has its own check. With now at 1000 and a last update at 970, age_s is 30.
  Object o;
  o.text("serial", p.serial)
      .text_or_null("name", i.shown_name())
      .text_or_null("own_name", p.name)
      .text_or_null("model", e.model)
      .text_or_null("sw_version", e.sw_version)
      .number("rated_power_kwp", e.kwp)
      .text("host", e.host)
      .integer("web_port", e.web_port)
      .integer("online_port", e.online_port)
      .flag("up", i.up())
      .text("event", i.up() && p.event ? p.event->m_szEventType : "OFFLINE")
      .integer("status_code", status)
      .flag("fault", fault)
      .integer("error_code", code)
      .number("power_w", value("power"))
      .number("day_yield_kwh", value("day_yield"))
      .number("total_energy_kwh",
              i.up() && p.total_energy ? std::optional<double>(*p.total_energy) : std::nullopt)
      .raw("dc", lines_json("dc", "input", e, value))
      .raw("ac", lines_json("ac", "phase", e, value))
      .time("values_time", i.up() && p.values ? std::optional(p.values->timestamp) : std::nullopt)
      .time("last_update", i.last_update)
      .integer("age_s", i.last_update ? std::optional(now - *i.last_update) : std::nullopt)
      .integer("poll_failures", i.poll_failures)
      .raw("events", array(i.events, [](const InverterState::StatusEvent& change) {
             Object event;
             event.time("time", change.time).text("status", change.status);
             return event.take();
           }));
  return o.take();
}

// Without a group result the power, yield, completeness and time are null, but the inverter counts
// and the lifetime sum still come from the inverter list.
std::string group_v1(const ServeSnapshot& s) {
  Object o;
  std::optional<double> power;
  std::optional<double> yield;
  std::optional<bool> complete;
  std::optional<std::int64_t> time;
  if (s.group) {
    power = qid::driver_core::ColumnValueAsWritten(qid::ColumnForm::Real, s.group->power);
    yield = qid::driver_core::ColumnValueAsWritten(qid::ColumnForm::Real, s.group->day_yield);
    complete = s.group->complete;
    time = s.group->timestamp;
  }
  // The lifetime sum only while every inverter gave its counter, so that it never drops.
  std::optional<double> total;
  std::int64_t up = 0;
  double sum = 0;
  // Starts as false for an empty list; otherwise a plant without inverters would report a total of
  // 0 instead of null.
  bool all = !s.inverters.empty();
  for (const InverterState& i : s.inverters) {
    up += i.up() ? 1 : 0;
    all = all && i.up() && i.poll.total_energy;
    // With counters of 100 and 200 and a third inverter down, sum reaches 300 but all is false, so
    // the total is null.
    if (i.up() && i.poll.total_energy) sum += *i.poll.total_energy;
  }
  if (all) total = sum;
  o.number("power_w", power)
      .number("day_yield_kwh", yield)
      .number("total_energy_kwh", total)
      .flag("complete", complete)
      .integer("inverters", static_cast<std::int64_t>(s.inverters.size()))
      .integer("inverters_up", up)
      .time("values_time", time);
  return o.take();
}

std::string download_v1(const ServeSnapshot& s) {
  const DownloadState& d = s.download;
  std::string failures = "{";
  // Naming the reasons here gives both keys in the answer, with 0 before the first failure. A
  // reason missing from this list would not be reported.
  for (const char* reason : {"no_rows", "store"}) {
    auto it = d.failures.find(reason);
    failures += std::string(failures.size() > 1 ? "," : "") + json_string(reason) + ":" +
                std::to_string(it == d.failures.end() ? 0 : it->second);
  }
  Object o;
  o.integer("count", d.count)
      .integer("rows_total", d.rows_total)
      .flag("running", d.running)
      .time("last_time", d.last_time)
      .time("last_from", d.last_from)
      .text_or_null("last_result", d.last_result)
      .text_or_null("last_error", d.last_error)
      .number("last_duration_s", d.last_duration_s)
      .raw("failures", failures + "}")
      .integer("store_read_failures", s.store_read_failures);
  return o.take();
}

// The serial number of the inverter whose web or online address an entry names.
std::optional<std::string> serial_at(const ServeSnapshot& s, const qid::ErrorDescription& d) {
  // A match needs host and port together, so an entry without a port stays unassigned. If two
  // inverters share an address, the first in the list is taken.
  if (!d.port) return std::nullopt;
  for (const InverterState& i : s.inverters) {
    if (i.entry.host == d.host && (i.entry.web_port == *d.port || i.entry.online_port == *d.port)) {
      return i.poll.serial;
    }
  }
  return std::nullopt;
}

// --- parameters ---

struct ParamError {
  std::string text;
  std::string parameter;
};

// Returns the first problem found, or nullopt when the parameters are in order. An empty list of
// known names refuses whatever parameter is given.
std::optional<ParamError> check_known(const QueryParams& params,
                                      std::initializer_list<const char*> known) {
  for (const auto& [name, value] : params) {
    bool ok = false;
    for (const char* k : known) ok = ok || name == k;
    // The name comes from the request and is sent back in the answer, so it is cut to 40 bytes.
    if (!ok) return ParamError{"unknown parameter", name.substr(0, 40)};
    std::size_t n = 0;
    for (const auto& p : params) n += p.first == name ? 1 : 0;
    // find_param returns the first match, so a second value would otherwise be ignored without
    // notice.
    if (n > 1) return ParamError{"parameter given twice", name};
  }
  return std::nullopt;
}

// The result points into params and must not outlive it. Null means not given, which differs from
// given but empty.
const std::string* find_param(const QueryParams& params, const char* name) {
  for (const auto& p : params) {
    if (p.first == name) return &p.second;
  }
  return nullptr;
}

// Here nullopt means success: out then holds the given day or the fallback. On an error out is
// left unchanged.
std::optional<ParamError> day_of(const QueryParams& params, const char* name,
                                 const LocalDay& fallback, LocalDay& out) {
  const std::string* v = find_param(params, name);
  if (!v) {
    out = fallback;
    return std::nullopt;
  }
  auto d = parse_local_day(*v);
  if (!d) return ParamError{"must be a date YYYY-MM-DD (years 1970..2037)", name};
  out = *d;
  return std::nullopt;
}

ApiAnswer refused(int status, const std::string& text, const std::string& parameter = "") {
  return {status, error_v1(text, parameter)};
}

// A parameter problem is the client's to correct, hence 400.
ApiAnswer refused(const ParamError& e) {
  return refused(400, e.text, e.parameter);
}

std::string finding_v1(const health::Finding& f) {
  Object o;
  o.text("serial", f.serial)
      .text("kind", health::kind_name(f.kind))
      .integer("input", f.input)
      .text("first_day", f.first_day)
      .text("last_day", f.last_day)
      .text("evidence", f.evidence)
      .number("confidence", f.confidence);
  return o.take();
}

}  // namespace

std::string health_v1(const ServeSnapshot& s) {
  const std::optional<ServeSnapshot::HealthCheck>& h = s.health;
  const health::Report none;
  // Before the first check an empty report stands in, so the answer keeps its shape: checked is
  // null, findings and heatmap are empty. none is declared first because r may refer to it.
  const health::Report& r = h ? h->report : none;
  std::string heatmap = "[";
  // The inventory's order, as the dashboard lists the inverters.
  for (const InverterState& i : s.inverters) {
    const auto it = r.relative_yield.find(i.poll.serial);
    // An inverter that the report has no yields for gets no row in the heatmap.
    if (it == r.relative_yield.end()) continue;
    std::string days = "[";
    // r.days and the inverter's yields belong together by index. The loop ends with the shorter
    // one, so a length mismatch cannot read past either.
    for (std::size_t d = 0; d < r.days.size() && d < it->second.size(); ++d) {
      Object day;
      day.text("date", r.days[d]).number("relative_yield", it->second[d]);
      days += (days.size() > 1 ? "," : "") + day.take();
    }
    Object row;
    row.text("serial", i.poll.serial).text_or_null("name", i.shown_name()).raw("days", days + "]");
    heatmap += (heatmap.size() > 1 ? "," : "") + row.take();
  }
  Object o;
  o.time("checked", h ? std::optional(h->time) : std::nullopt)
      .integer("check_failures", s.health_failures)
      .raw("findings", array(r.findings, finding_v1))
      .raw("heatmap", heatmap + "]");
  return o.take();
}

namespace {

ServeSnapshot snapshot(SharedState& state, ServeStore& store) {
  ServeSnapshot s = state.get();
  // The store keeps this count itself, so it is filled into the copy here. download_v1 reads it
  // from there, which is why the online answer needs this function and not just state.get().
  s.store_read_failures = store.failures();
  return s;
}

ApiAnswer days_answer(const QueryParams& params, ServeStore& store, std::int64_t now) {
  if (auto e = check_known(params, {"from", "to"})) return refused(*e);
  LocalDay to;
  LocalDay from;
  // to comes first because the default for from is derived from it.
  if (auto e = day_of(params, "to", local_day_of(now), to)) return refused(*e);
  // Both ends count: 1 - 7 = -6, so a to of 10 June gives a from of 4 June, seven days in total. A
  // given to without from moves the window along.
  if (auto e = day_of(params, "from", shift_days(to, 1 - kDefaultDays), from)) return refused(*e);
  if (from.begin > to.begin) return refused(400, "must not be after to", "from");
  // Calendar days are shifted instead of dividing seconds, as a local day can last 23 or 25 hours.
  // If the limit were 3, a from on the 1st would allow the 3rd, since the 4th begins later, and
  // refuse the 4th.
  if (shift_days(from, kMaxDaysPerRequest).begin <= to.begin) {
    return refused(400, "at most " + std::to_string(kMaxDaysPerRequest) + " days at a time",
                   "from");
  }
  std::string error;
  // The range runs from the start of the first day to the end of the last, so the day named by to
  // is included.
  auto d = store.days(from.begin, to.end, error);
  // A null result is a failed read. Days without data are not an error and still give 200.
  if (!d) return refused(503, error);
  return {200, days_v1(from, to, *d)};
}

ApiAnswer series_answer(const QueryParams& params, SharedState& state, ServeStore& store,
                        std::int64_t now) {
  if (auto e = check_known(params, {"date", "serial"})) return refused(*e);
  LocalDay day;
  if (auto e = day_of(params, "date", local_day_of(now), day)) return refused(*e);
  std::string error;
  const std::string* serial = find_param(params, "serial");
  // Without a serial number the request is for the whole group, and the inverter list is not
  // needed.
  if (!serial) {
    auto points = store.group_series(day.begin, day.end, error);
    if (!points) return refused(503, error);
    return {200, group_series_v1(day, *points)};
  }
  // The serial number is looked up before the store is read, so an unknown one gives 404 and not
  // an empty series. The inverter found also tells inverter_series_v1 which inputs and phases to
  // list.
  const ServeSnapshot s = state.get();
  for (const InverterState& i : s.inverters) {
    if (i.poll.serial != *serial) continue;
    auto rows = store.inverter_rows(*serial, day.begin, day.end, error);
    if (!rows) return refused(503, error);
    return {200, inverter_series_v1(day, i, *rows)};
  }
  return refused(404, "no inverter has this serial number", "serial");
}

}  // namespace

// Looks the name up by the numeric value of the kind, so the table must follow the order of the
// enumeration. Clients see these names in the errors answer.
const char* error_kind_name(qid::ErrorKind kind) {
  static constexpr const char* kNames[] = {"other",
                                           "host_not_found",
                                           "could_not_connect",
                                           "send_failed",
                                           "line_too_long",
                                           "connection_broken",
                                           "wait_failed",
                                           "online_timed_out",
                                           "online_wait_failed",
                                           "online_send_failed",
                                           "online_answer_incomplete",
                                           "wrong_credentials",
                                           "no_log_file",
                                           "request_refused",
                                           "no_status_line",
                                           "answer_incomplete",
                                           "duplicate_address",
                                           "not_started",
                                           "already_connected",
                                           "credentials_too_long",
                                           "not_connected",
                                           "no_downloads",
                                           "answer_too_long",
                                           "inverter_not_found",
                                           "no_start_time"};
  // Catches a missing or surplus name as long as NoStartTime is the last kind; it cannot notice
  // two names in swapped places.
  static_assert(std::size(kNames) == static_cast<std::size_t>(qid::ErrorKind::NoStartTime) + 1,
                "a name for every kind");
  const auto k = static_cast<std::size_t>(kind);
  // A value outside the table is reported as "other" instead of reading past the end.
  return k < std::size(kNames) ? kNames[k] : "other";
}

// The body for refusals. An empty parameter means that no single parameter is to blame and comes
// out as null.
std::string error_v1(const std::string& text, const std::string& parameter) {
  Object o;
  o.text("error", text).text_or_null("parameter", parameter);
  return o.take();
}

// now is handed in and not read here, so that the time, today's date and the age of each
// inverter's data agree within one answer.
std::string online_v1(const ServeSnapshot& s, std::int64_t now) {
  Object o;
  o.text("plant", s.plant)
      .text("version", s.version)
      .time("now", now)
      .text("today", local_day_of(now).date)
      .time("started", s.started)
      .integer("polls", s.polls)
      .time("poll_time", s.poll_time)
      .number("poll_duration_s", s.poll_duration_s)
      .number("poll_interval_s", s.online_interval_s)
      .number("download_interval_s", s.download_interval_s)
      .raw("inverters",
           array(s.inverters, [&](const InverterState& i) { return inverter_v1(i, now); }))
      .raw("group", group_v1(s))
      .raw("download", download_v1(s));
  return o.take();
}

// Lists distinct errors with their count. Each carries the plain description and, under "driver",
// the fields of the original entry.
std::string errors_v1(const ServeSnapshot& s) {
  // The first time each distinct entry was taken, beside how often it came.
  std::vector<std::string> entries;
  for (const auto& [e, n] : distinct_errors(s.errors)) {
    std::optional<std::int64_t> first;
    // errors and error_times belong together by index, and the search stops at the shorter one. If
    // no match is found there, the time stays null.
    for (std::size_t k = 0; k < s.errors.size() && k < s.error_times.size(); ++k) {
      const qid::DriverError& x = s.errors[k];
      // These five fields decide whether two entries are the same. A change to how distinct_errors
      // groups entries has to be matched here, or the time may belong to another group.
      if (x.message == e.message && x.host == e.host && x.codefile == e.codefile &&
          x.codezeile == e.codezeile && x.code_fun == e.code_fun) {
        first = s.error_times[k];
        break;
      }
    }
    const qid::ErrorDescription d = qid::driver_core::DescribeError(e);
    Object driver;
    driver.text("message", e.message)
        .text("host", e.host)
        .text("file", e.codefile)
        .text("function", e.code_fun)
        .integer("line", e.codezeile);
    Object o;
    // The driver's entry carries no serial number, so it is derived from the described host and
    // port. No match gives an empty text, which text_or_null writes as null.
    auto serial = serial_at(s, d);
    o.text_or_null("serial", serial ? *serial : "")
        .text_or_null("host", d.host)
        .integer("port", d.port ? std::optional<std::int64_t>(*d.port) : std::nullopt)
        .time("time", first)
        .text("kind", error_kind_name(d.kind))
        .text("text", d.plain)
        .integer("count", n)
        .raw("driver", driver.take());
    entries.push_back(o.take());
  }
  Object o;
  o.integer("dropped", s.errors_dropped).raw("errors", array(entries, [](const std::string& e) {
                                               return e;
                                             }));
  return o.take();
}

std::string days_v1(const LocalDay& from, const LocalDay& to, const std::vector<SerialDay>& days) {
  Object o;
  o.text("from", from.date).text("to", to.date).raw("days", array(days, [](const SerialDay& d) {
                                                      // With zero rows there is no peak, so peak_time is
                                                      // null; the stored number would otherwise appear as
                                                      // a real time.
                                                      Object day;
                                                      day.text("date", d.day.date)
                                                          .text("serial", d.serial)
                                                          .integer("rows", d.day.rows)
                                                          .number("peak_power_w", d.day.peak_w)
                                                          .time("peak_time",
                                                                d.day.rows > 0
                                                                    ? std::optional(d.day.peak_time)
                                                                    : std::nullopt)
                                                          .number("day_yield_kwh", d.day.yield_kwh);
                                                      return day.take();
                                                    }));
  return o.take();
}

namespace {

// The head of a day's series: its date, bounds and how far the stored rows reach.
Object series_head(const LocalDay& day, std::optional<std::int64_t> last) {
  // The object is returned still open, so that both kinds of series can add their serial number
  // and points behind the same head before take() closes it.
  Object o;
  o.text("date", day.date).time("start", day.begin).time("end", day.end).time("stored_until", last);
  return o;
}

}  // namespace

// The last point's time becomes stored_until, so the points must come in time order. Without
// points it is null.
std::string group_series_v1(const LocalDay& day, const std::vector<ChartPoint>& points) {
  Object o =
      series_head(day, points.empty() ? std::nullopt : std::optional(points.back().unix_time));
  // The group's own serial stands where an inverter's would, which gives both series the same
  // layout.
  o.text("serial", kGroupSerial).raw("points", array(points, [](const ChartPoint& p) {
                                       Object point;
                                       point.time("time", p.unix_time)
                                           .number("power_w", p.power_w)
                                           .number("day_yield_kwh", p.day_yield_kwh);
                                       return point.take();
                                     }));
  return o.take();
}

std::string inverter_series_v1(const LocalDay& day, const InverterState& inverter,
                               const std::vector<Row>& rows) {
  std::optional<std::int64_t> last;
  // As with the group, the last row counts as the latest, so the rows must be sorted by time.
  if (!rows.empty()) last = static_cast<std::int64_t>(row_number(rows.back(), kUnixTimeKey));
  Object o = series_head(day, last);
  o.text("serial", inverter.poll.serial)
      .raw("points", array(rows, [&](const Row& r) {
             // Stored values are text and are parsed here, unlike the typed values of a poll. An
             // absent key or a text that is no number gives null for that field and keeps the
             // point.
             auto value = [&](const std::string& key) -> std::optional<double> {
               auto it = r.find(key);
               if (it == r.end()) return std::nullopt;
               return parse_number(it->second);
             };
             // inverter.entry is the current inventory entry, so it decides which inputs and
             // phases appear for past days as well.
             Object point;
             point.time("time", static_cast<std::int64_t>(row_number(r, kUnixTimeKey)))
                 .number("power_w", value("power"))
                 .number("day_yield_kwh", value("day_yield"))
                 .raw("dc", lines_json("dc", "input", inverter.entry, value))
                 .raw("ac", lines_json("ac", "phase", inverter.entry, value));
             return point.take();
           }));
  return o.take();
}

ApiAnswer api_answer(const std::string& path, const QueryParams& params, SharedState& state,
                     ServeStore& store, std::int64_t now) {
  // path must begin with kApiPrefix, as the prefix is cut off by length without a comparison. A
  // path shorter than that makes substr throw std::out_of_range.
  const std::string route = path.substr(std::string(kApiPrefix).size());
  if (route == "online" || route == "errors") {
    // The empty list means that these routes take no parameters; a stray one is refused instead of
    // ignored.
    if (auto e = check_known(params, {})) return refused(*e);
    // The answer is built from this one copy, so its parts fit together even if the shared state
    // changes meanwhile.
    const ServeSnapshot s = snapshot(state, store);
    return {200, route == "online" ? online_v1(s, now) : errors_v1(s)};
  }
  if (route == "health") {
    if (auto e = check_known(params, {})) return refused(*e);
    // The health answer does not show the store's failure count, so the plain state is enough.
    return {200, health_v1(state.get())};
  }
  if (route == "days") return days_answer(params, store, now);
  if (route == "series") return series_answer(params, state, store, now);
  return refused(404, "no such path");
}

}  // namespace quor_tool
