/*
 * Renders the shared snapshot as the JSON API's answers and as the Prometheus text, and holds the
 * helpers for the listen address and the token. The JSON functions join strings by hand from
 * json_string, json_number and json_optional, which keep each piece valid JSON. The metrics go
 * through one Exposition object that metrics_text hands from helper to helper, so the order of
 * those calls is the order of the output. A value that is not known becomes null in JSON and a
 * missing sample in most metrics, so that it cannot be mistaken for 0.
 */
#include "tools/serve/state.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "tools/core/civil_time.h"
#include "tools/core/inventory.h"
#include "tools/core/number_text.h"
#include "tools/core/json_text.h"
#include "tools/core/plain_errors.h"
#include "tools/core/rows.h"
#include "tools/output/row_writers.h"
#include "tools/serve/process_metrics.h"

namespace quor_tool {
namespace {

// Shortest text that reads back as v; JSON and the exposition format both take it.
std::string number(double v) {
  // Infinity also ends up as NaN here. JSON has no word for either, so JSON callers go through
  // json_number, which tests first.
  if (!std::isfinite(v)) return "NaN";
  char buf[64];
  // to_chars ignores the locale, so the decimal separator is a point whatever the process has set;
  // 0.1 comes out as 0.1, not as a long binary expansion.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("NaN");
}

std::string json_number(double v) {
  return std::isfinite(v) ? number(v) : "null";
}

template <typename T>
std::string json_optional(const std::optional<T>& v) {
  // The key stays in the object with null, so a reader can tell an unknown value from 0.
  return v ? std::to_string(*v) : "null";
}

// Writes each value as a JSON string, numbers included, because the rows hold display texts.
std::string json_table(const Row& t) {
  std::string out = "{";
  for (const auto& [key, value] : t) {
    // Only the opening brace is there before the first pair, so a length above 1 means that a
    // comma is due.
    if (out.size() > 1) out += ",";
    out += json_string(key) + ":" + json_string(value);
  }
  return out + "}";
}

// The texts of the library's online detail table for the inverter's typed row.
std::string values_json(const InverterPoll& p) {
  if (!p.values) return "null";
  Row t = online_value_texts(*p.values);
  // Set after the column texts, so these two replace whatever the table holds under the same keys.
  t[kSerialKey] = p.serial;
  t[kTimestampKey] = qid::driver_core::FormatColumnValue(qid::ColumnForm::Time,
                                                         static_cast<double>(p.values->timestamp));
  return json_table(t);
}

// The texts of the library's online summary table.
std::string group_json(const std::optional<qid::OnlineSummaryRow>& sum) {
  if (!sum) return "null";
  Row t;
  for (const auto& c : qid::driver_core::OnlineSummaryColumns()) {
    // A column without a value function is left out of the object, not written as null.
    if (c.value) t[c.key] = qid::driver_core::FormatColumnValue(c.form, c.value(*sum));
  }
  return json_table(t);
}

// The number a value of the inverter's typed row stands for, as its text reads.
std::optional<double> typed_value(const InverterPoll& p, const std::string& key) {
  // No values and an unknown key both give nullopt, so a metric whose key matches no column shows
  // up as a missing series, not as an error.
  if (!p.values) return std::nullopt;
  for (const auto& c : qid::driver_core::OnlineRowColumns()) {
    if (c.value && key == c.key)
      return quor_inverter_driver::driver_core::ColumnValueAsWritten(c.form, c.value(*p.values));
  }
  return std::nullopt;
}

// An inverter that is not up gets the type OFFLINE with empty status and error texts. The values,
// the energy counter and the last update do not look at up(); they are null only when they are
// absent themselves.
std::string inverter_json(const InverterState& i) {
  const InverterPoll& p = i.poll;
  std::string out = "{\"serial\":" + json_string(p.serial) + ",\"name\":" + json_string(p.name);
  out += std::string(",\"up\":") + (i.up() ? "true" : "false");
  out += ",\"event_type\":" + json_string(i.up() ? p.event->m_szEventType : "OFFLINE");
  out += ",\"status\":" + json_string(i.up() ? p.event->m_szEvent : "");
  out += ",\"error_code\":" + json_string(i.up() ? p.event->m_szStoercode : "");
  out += ",\"values\":" + values_json(p);
  out += ",\"total_energy\":" + json_optional(p.total_energy);
  out += ",\"last_update\":" + json_optional(i.last_update);
  out += ",\"last_update_text\":" +
         (i.last_update ? json_string(unix_to_local_text(*i.last_update)) : "null");
  out += ",\"poll_failures\":" + std::to_string(i.poll_failures) + "}";
  return out;
}

std::string day_json(const SerialDay& d) {
  return "{\"date\":" + json_string(d.day.date) + ",\"serial\":" + json_string(d.serial) +
         ",\"rows\":" + std::to_string(d.day.rows) + ",\"peak_w\":" + json_number(d.day.peak_w) +
         ",\"peak_time\":" + std::to_string(d.day.peak_time) +
         ",\"peak_time_text\":" + json_string(unix_to_local_text(d.day.peak_time)) +
         ",\"day_yield_kwh\":" + json_number(d.day.yield_kwh) + "}";
}

// --- exposition format ---

std::string label_value(std::string_view s) {
  std::string out;
  // The exposition format escapes just these three characters in a label value. One pass over the
  // input keeps the added backslashes from being escaped again: a"b\c becomes a\"b\\c.
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Builds the exposition text family by family. sample() writes under the name that the last
// family() call set, so family() has to come first and the samples of one family have to follow it
// before the next begins. A family without samples still prints its HELP and TYPE lines.
class Exposition {
 public:
  // The help text goes out unescaped, so it must hold no line break and no backslash.
  void family(const std::string& name, const char* type, const char* help) {
    name_ = name;
    out_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void sample(const std::string& labels, double v) {
    out_ += name_;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += " " + number(v) + "\n";
  }
  // Moves the text out, so it is the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  std::string name_;
  std::string out_;
};

// Returns the label without braces, so that callers can append more labels; sample() adds the
// braces.
std::string inverter_labels(const InverterState& i) {
  return "serial=\"" + label_value(i.poll.serial) + "\"";
}

// Gauges read from the library's online detail table; '#' in the key stands for the input or
// phase number given by the label. Inputs and phases the inventory says an inverter lacks are
// left out.
struct ValueMetric {
  const char* name;
  const char* help;
  const char* key;
  const char* label;  // nullptr: one value per inverter
};
// A row with a label needs a '#' in its key, since value_metrics replaces it without checking that
// it is there. A row without a label is looked up by its key as it stands.
constexpr ValueMetric kValueMetrics[] = {
    {"quor_inverter_power_watts", "AC power fed in (sum of the phases).", "power", nullptr},
    {"quor_inverter_day_yield_kwh", "Energy fed in since local midnight, in kWh.", "day_yield",
     nullptr},
    {"quor_inverter_dc_voltage_volts", "DC voltage of an input.", "dc#_voltage", "input"},
    {"quor_inverter_dc_current_amperes", "DC current of an input.", "dc#_current", "input"},
    {"quor_inverter_dc_power_watts", "DC power of an input.", "dc#_power", "input"},
    {"quor_inverter_ac_voltage_volts", "AC voltage of a phase.", "ac#_voltage", "phase"},
    {"quor_inverter_ac_current_amperes", "AC current of a phase.", "ac#_current", "phase"},
    {"quor_inverter_ac_power_watts", "AC power of a phase.", "ac#_power", "phase"},
    {"quor_inverter_status", "Operating status code the inverter reports.", "status", nullptr},
    {"quor_inverter_fault", "1 while the inverter reports a fault.", "error", nullptr},
    {"quor_inverter_fault_code", "Fault code the inverter reports.", "error_code", nullptr},
};
// The upper bound of the loop in value_metrics; a fourth input or phase would not be exported
// without raising it.
constexpr int kInputsAndPhases = 3;

// Decides whether line n of a metric exists. Without a label only n = 1 counts, so the loop over
// three numbers yields one sample per inverter. Only the label's first letter is tested: 'i' means
// input and anything else is taken as a phase, so a third kind of label needs its own branch.
bool has_line(const InverterState& i, const char* label, int n) {
  if (!label) return n == 1;
  return label[0] == 'i' ? has_dc_input(i.entry, n) : has_ac_phase(i.entry, n);
}

void value_metrics(Exposition& e, const ServeSnapshot& s) {
  for (const ValueMetric& m : kValueMetrics) {
    e.family(m.name, "gauge", m.help);
    for (const InverterState& i : s.inverters) {
      // An inverter that is down has no series here, so its last readings are not shown as current
      // ones.
      if (!i.up()) continue;
      for (int n = 1; n <= kInputsAndPhases; ++n) {
        if (!has_line(i, m.label, n)) continue;
        std::string key = m.key;
        std::string labels = inverter_labels(i);
        if (m.label) {
          // For n = 2 the key dc#_power becomes dc2_power and the labels gain input="2".
          key.replace(key.find('#'), 1, std::to_string(n));
          labels += std::string(",") + m.label + "=\"" + std::to_string(n) + "\"";
        }
        if (auto v = typed_value(i.poll, key)) e.sample(labels, *v);
      }
    }
  }
}

// Identity as info metrics: labels that would change or repeat on every series live here once.
void info_metrics(Exposition& e, const ServeSnapshot& s) {
  e.family("quor_inverter_build_info", "gauge", "The library's version; always 1.");
  e.sample("version=\"" + label_value(s.version) + "\"", 1);
  e.family("quor_inverter_inverter_info", "gauge",
           "An inverter's name and model (the inventory's, else the name it told); always 1. "
           "Present once a name is known.");
  for (const InverterState& i : s.inverters) {
    // Without a name there would be a series with name="" that ends once the name is known and
    // another begins.
    if (i.shown_name().empty()) continue;
    e.sample(inverter_labels(i) + ",name=\"" + label_value(i.shown_name()) + "\",model=\"" +
                 label_value(i.entry.model) + "\"",
             1);
  }
}

// The event as a state set: one series per type, 1 for the one in force.
void event_metrics(Exposition& e, const ServeSnapshot& s) {
  e.family("quor_inverter_event", "gauge",
           "1 for the inverter's event in force: INFO, FAIL (it reports a fault) or OFFLINE "
           "(the last poll did not read it).");
  for (const InverterState& i : s.inverters) {
    // An event type other than INFO and FAIL matches none of the three below, and all three series
    // then read 0.
    const std::string now = i.up() && i.poll.event ? i.poll.event->m_szEventType : "OFFLINE";
    for (const char* type : {"INFO", "FAIL", "OFFLINE"}) {
      // All three types are written each time, so a change shows as one series falling to 0 and
      // another rising to 1, and none just disappears.
      e.sample(inverter_labels(i) + ",type=\"" + type + "\"", now == type ? 1 : 0);
    }
  }
}

void energy_metrics(Exposition& e, const ServeSnapshot& s) {
  e.family("quor_inverter_energy_kwh_total", "counter",
           "The inverter's lifetime energy counter, in kWh (it counts whole kWh).");
  // Starts false for an empty group, which would otherwise report a sum of 0.
  bool all = !s.inverters.empty();
  double sum = 0;
  for (const InverterState& i : s.inverters) {
    const bool known = i.up() && i.poll.total_energy;
    all = all && known;
    // One unknown counter withholds the group's sum, but the other inverters still give their own
    // samples. With counters of 1200 and 800 the sum is 2000; if the second is silent, a sum of
    // 1200 would look like a counter reset to whoever computes rates from it.
    if (!known) continue;
    sum += *i.poll.total_energy;
    e.sample(inverter_labels(i), *i.poll.total_energy);
  }
  e.family("quor_inverter_group_energy_kwh_total", "counter",
           "The sum of the lifetime counters, in kWh; only while every inverter gave its own, so "
           "that it never drops.");
  if (all) e.sample("", sum);
}

template <typename T>
void optional_sample(Exposition& e, const std::optional<T>& v) {
  if (v) e.sample("", static_cast<double>(*v));
}

void process_metrics(Exposition& e) {
  // Read while the text is being built, not taken from the snapshot, so these figures belong to
  // the moment of the request and not to the last poll.
  const ProcessFigures f = read_process_figures();
  struct Figure {
    const char* name;
    const char* type;
    const char* help;
    std::optional<double> value;
  } figures[] = {
      {"process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.",
       f.cpu_seconds},
      {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
       f.resident_bytes},
      {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", f.virtual_bytes},
      {"process_open_fds", "gauge", "Number of open file descriptors.", f.open_fds},
      {"process_max_fds", "gauge", "Maximum number of open file descriptors.", f.max_fds},
      {"process_start_time_seconds", "gauge",
       "Start time of the process since unix epoch in seconds.", f.start_time_seconds},
  };
  for (const Figure& x : figures) {
    e.family(x.name, x.type, x.help);
    optional_sample(e, x.value);
  }
}

}  // namespace

// Appends to errors and error_times together, so that index i means the same error in both. Once
// kMaxErrors are held, the older ones stay and new ones are only counted: with room for 2 and 5
// arriving, 2 are stored and errors_dropped grows by 3.
void ServeSnapshot::add_errors(const std::vector<qid::DriverError>& more, std::int64_t time) {
  for (const qid::DriverError& e : more) {
    if (errors.size() < kMaxErrors) {
      errors.push_back(e);
      error_times.push_back(time);
    } else {
      ++errors_dropped;
    }
  }
}

// Resets all three together, since the two lists must stay equally long and the dropped count
// belongs to them.
void ServeSnapshot::clear_errors() {
  errors.clear();
  error_times.clear();
  errors_dropped = 0;
}

// The caller passes the time in, so the number, its text and today's date describe the same
// instant even around midnight.
std::string online_json(const ServeSnapshot& s, std::int64_t now) {
  std::string out = "{\"now\":" + std::to_string(now) +
                    ",\"now_text\":" + json_string(unix_to_local_text(now)) +
                    ",\"today\":" + json_string(local_day_of(now).date) +
                    ",\"polls\":" + std::to_string(s.polls) +
                    ",\"poll_time\":" + json_optional(s.poll_time) + ",\"inverters\":[";
  for (std::size_t i = 0; i < s.inverters.size(); ++i) {
    out += (i ? "," : "") + inverter_json(s.inverters[i]);
  }
  out += "],\"group\":" + group_json(s.group);
  const DownloadState& d = s.download;
  out += ",\"download\":{\"count\":" + std::to_string(d.count) +
         ",\"rows_total\":" + std::to_string(d.rows_total) +
         ",\"running\":" + (d.running ? "true" : "false") +
         ",\"last_time\":" + json_optional(d.last_time) +
         ",\"last_from\":" + json_optional(d.last_from) +
         ",\"last_result\":" + json_string(d.last_result) +
         ",\"last_error\":" + json_string(d.last_error) +
         ",\"store_read_failures\":" + std::to_string(s.store_read_failures) + ",\"failures\":{";
  for (auto it = d.failures.begin(); it != d.failures.end(); ++it) {
    out += (it == d.failures.begin() ? "" : ",") + json_string(it->first) + ":" +
           std::to_string(it->second);
  }
  // Closes the failures, the download and the whole object, in that order.
  out += "}}}";
  return out;
}

std::string errors_json(const ServeSnapshot& s) {
  std::string out = "{\"dropped\":" + std::to_string(s.errors_dropped) + ",\"errors\":[";
  bool first = true;
  // Equal errors are folded into one entry with a count. Dropped errors are in none of these
  // counts, which is why their number stands apart at the top.
  for (const auto& [e, n] : distinct_errors(s.errors)) {
    out += first ? "{" : ",{";
    first = false;
    out += "\"text\":" + json_string(error_text(e)) + ",\"message\":" + json_string(e.message) +
           ",\"host\":" + json_string(e.host) + ",\"file\":" + json_string(e.codefile) +
           ",\"function\":" + json_string(e.code_fun) + ",\"line\":" + std::to_string(e.codezeile) +
           ",\"count\":" + std::to_string(n) + "}";
  }
  return out + "]}";
}

std::string days_json(const std::string& from, const std::string& to,
                      const std::vector<SerialDay>& days) {
  std::string out = "{\"from\":" + json_string(from) + ",\"to\":" + json_string(to) + ",\"days\":[";
  for (std::size_t i = 0; i < days.size(); ++i) out += (i ? "," : "") + day_json(days[i]);
  return out + "]}";
}

// Writes each point as a bare array of time, power and day yield, which keeps a long day's answer
// short; a reader depends on that order. A value that is not finite becomes null, as in
// [1700000000,null,3.2], so the point keeps its place in time.
std::string series_json(const LocalDay& day, const std::vector<ChartPoint>& points) {
  std::string out = "{\"date\":" + json_string(day.date) +
                    ",\"start\":" + std::to_string(day.begin) +
                    ",\"end\":" + std::to_string(day.end) + ",\"points\":[";
  for (std::size_t i = 0; i < points.size(); ++i) {
    const ChartPoint& p = points[i];
    out += (i ? ",[" : "[") + std::to_string(p.unix_time) + "," + json_number(p.power_w) + "," +
           json_number(p.day_yield_kwh) + "]";
  }
  return out + "]}";
}

// The serial numbers a health finding can name: every inverter's, and the group's for gaps.
void health_metrics(Exposition& e, const ServeSnapshot& s) {
  e.family("quor_inverter_health_finding", "gauge",
           "1 when the last health check of the stored history found this kind of fault "
           "(down, dead_input, underperforming, tripping, frozen; gap on serial \"group\"), "
           "else 0.");
  // Until a first check has left a result, the family has only its header lines: a 0 would claim
  // that a check found nothing.
  if (s.health) {
    const std::vector<health::Finding>& found = s.health->report.findings;
    auto sample = [&](const std::string& serial, health::Kind kind) {
      const bool on = std::any_of(found.begin(), found.end(), [&](const health::Finding& f) {
        return f.serial == serial && f.kind == kind;
      });
      // A kind that was not found is written as 0, so the series exists before its first finding
      // and returns to 0 after it.
      e.sample("serial=\"" + label_value(serial) + "\",kind=\"" + health::kind_name(kind) + "\"",
               on ? 1 : 0);
    };
    for (const InverterState& i : s.inverters) {
      for (health::Kind kind :
           {health::Kind::kDown, health::Kind::kDeadInput, health::Kind::kUnderperforming,
            health::Kind::kTripping, health::Kind::kFrozen, health::Kind::kGap}) {
        sample(i.poll.serial, kind);
      }
    }
    // The group is no entry of s.inverters, so its series is added by hand, and only for gaps.
    sample(kGroupSerial, health::Kind::kGap);
  }
  e.family("quor_inverter_relative_yield_ratio", "gauge",
           "The inverter's day yield over what its usual share of the group's promised, on the "
           "last complete day the group produced (1: a usual day).");
  if (s.health) {
    for (const InverterState& i : s.inverters) {
      const auto it = s.health->report.relative_yield.find(i.poll.serial);
      if (it == s.health->report.relative_yield.end()) continue;
      // Today is not over: the newest day before it with a value.
      const auto& shares = it->second;
      // The decrement in the condition runs before the body, so the last entry, today's, is
      // skipped: with 5 entries d starts at 4 and the body sees 3, 2, 1, 0 until a day has a
      // value. An empty list starts at 0 because size() - 1 would wrap around. With a single entry
      // the body does not run and there is no sample.
      for (std::size_t d = shares.empty() ? 0 : shares.size() - 1; d-- > 0;) {
        if (!shares[d]) continue;
        e.sample(inverter_labels(i), *shares[d]);
        break;
      }
    }
  }
  e.family("quor_inverter_health_check_timestamp_seconds", "gauge",
           "Unix time of the last health check of the stored history.");
  if (s.health) e.sample("", static_cast<double>(s.health->time));
  e.family("quor_inverter_health_check_duration_seconds", "gauge",
           "How long the last health check of the stored history took.");
  if (s.health) e.sample("", s.health->duration_s);
  e.family("quor_inverter_health_check_failures_total", "counter",
           "Health checks that could not read the stored history.");
  // Stands outside the test for a result, so failures are visible even while no check has
  // succeeded.
  e.sample("", static_cast<double>(s.health_failures));
}

// Writes each family once, with its samples right behind its header, as the format requires. A new
// metric therefore needs its own family() call before its samples, and none may be slipped in
// between an existing family and its samples.
std::string metrics_text(const ServeSnapshot& s) {
  Exposition e;
  info_metrics(e, s);
  e.family("quor_inverter_up", "gauge", "1 when the last poll read the inverter's values.");
  for (const InverterState& i : s.inverters) e.sample(inverter_labels(i), i.up() ? 1 : 0);
  event_metrics(e, s);
  value_metrics(e, s);
  energy_metrics(e, s);
  e.family("quor_inverter_last_update_timestamp_seconds", "gauge",
           "Unix time of the last poll that read the inverter.");
  for (const InverterState& i : s.inverters) {
    if (i.last_update) e.sample(inverter_labels(i), static_cast<double>(*i.last_update));
  }
  e.family("quor_inverter_poll_failures_total", "counter",
           "Polls that could not read the inverter's values.");
  for (const InverterState& i : s.inverters) {
    e.sample(inverter_labels(i), static_cast<double>(i.poll_failures));
  }
  e.family("quor_inverter_polls_total", "counter", "Online polls of the group.");
  e.sample("", static_cast<double>(s.polls));
  e.family("quor_inverter_poll_duration_seconds", "gauge", "How long the last online poll took.");
  optional_sample(e, s.poll_duration_s);
  e.family("quor_inverter_group_power_watts", "gauge",
           "AC power of the inverters that answered the last poll.");
  if (s.group)
    e.sample("", quor_inverter_driver::driver_core::ColumnValueAsWritten(qid::ColumnForm::Real,
                                                                         s.group->power));
  e.family("quor_inverter_group_day_yield_kwh", "gauge",
           "Day yield of the inverters that answered the last poll, in kWh.");
  if (s.group)
    e.sample("", quor_inverter_driver::driver_core::ColumnValueAsWritten(qid::ColumnForm::Real,
                                                                         s.group->day_yield));
  e.family("quor_inverter_group_complete", "gauge",
           "1 when every inverter answered the last poll.");
  // Without a group row this reads 0, unlike the power and the yield above, which are then left
  // out.
  e.sample("", s.group && s.group->complete ? 1 : 0);
  e.family("quor_inverter_downloads_total", "counter", "Log downloads finished.");
  e.sample("", static_cast<double>(s.download.count));
  e.family("quor_inverter_download_failures_total", "counter",
           "Log downloads that stored nothing, by reason: store (the database could not be "
           "opened, read or written), no_rows (no inverter delivered rows).");
  // Both reasons are written even at 0, so a first failure shows as a step from 0 to 1. A reason
  // that is missing from this list would appear in online_json, which walks the whole map, but not
  // here.
  for (const char* reason : {"no_rows", "store"}) {
    auto it = s.download.failures.find(reason);
    e.sample(std::string("reason=\"") + reason + "\"",
             static_cast<double>(it == s.download.failures.end() ? 0 : it->second));
  }
  e.family("quor_inverter_download_duration_seconds", "gauge",
           "How long the last log download took.");
  optional_sample(e, s.download.last_duration_s);
  e.family("quor_inverter_download_interval_seconds", "gauge",
           "Seconds between log downloads (--download-interval).");
  e.sample("", s.download_interval_s);
  e.family("quor_inverter_store_read_failures_total", "counter",
           "Reads of the stored history for the JSON API that failed (the database is reopened "
           "after a pause).");
  e.sample("", static_cast<double>(s.store_read_failures));
  e.family("quor_inverter_download_rows_total", "counter", "Rows stored by the log downloads.");
  e.sample("", static_cast<double>(s.download.rows_total));
  e.family("quor_inverter_last_download_timestamp_seconds", "gauge",
           "Unix time the last log download finished.");
  optional_sample(e, s.download.last_time);
  e.family("quor_inverter_last_successful_download_timestamp_seconds", "gauge",
           "Unix time the last log download that read and stored rows finished.");
  optional_sample(e, s.download.last_success);
  health_metrics(e, s);
  e.family("quor_inverter_driver_errors", "gauge",
           "Errors the driver recorded since the last log download began.");
  // Stored and dropped errors together, so the gauge goes on rising after the list is full.
  e.sample("", static_cast<double>(s.errors.size() + static_cast<std::size_t>(s.errors_dropped)));
  process_metrics(e);
  return e.take();
}

std::optional<ListenAddress> parse_listen(std::string_view s) {
  ListenAddress a;
  // The last colon splits off the port, because an IPv6 address has colons of its own: [::1]:8080
  // gives the host [::1] and the port 8080. A text without a colon is refused.
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(s.substr(0, colon));
  std::string_view port_text = s.substr(colon + 1);
  // Port 0 asks the system for a free port, so it is accepted here ahead of parse_port.
  if (port_text == "0") {
    a.port = 0;
  } else if (auto port = parse_port(port_text)) {
    a.port = *port;
  } else {
    return std::nullopt;
  }
  // The one name that is accepted, mapped to the IPv4 address without a lookup. Other names fail
  // in inet_pton below, and so does the empty host of ":8080".
  if (host == "localhost") {
    a.host = "127.0.0.1";
    a.loopback = true;
    return a;
  }
  // IPv6 needs its brackets: ::1:8080 leaves the host ::1, which the IPv4 parse below refuses. The
  // length test sends "[]" the same way.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    a.host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, a.host.c_str(), &v6) != 1) return std::nullopt;
    a.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    return a;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return std::nullopt;
  a.host = host;
  a.loopback = (ntohl(v4.s_addr) >> 24) == 127;  // 127.0.0.0/8
  return a;
}

// Compares without stopping at the first difference: the loop covers the whole expected token, so
// the number of steps does not tell how many leading characters were right.
bool tokens_equal(std::string_view given, std::string_view expected) {
  // A differing length sets a bit that the later ORs cannot clear. Given "abcd" against "abc", the
  // loop finds no difference, yet diff stays 1.
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Past the end of a shorter input a 0 stands in, which keeps the read in bounds and the loop
    // at full length.
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned>(g ^ static_cast<unsigned char>(expected[i]));
  }
  // An empty expected token matches nothing, not even an empty input.
  return diff == 0 && !expected.empty();
}

}  // namespace quor_tool
