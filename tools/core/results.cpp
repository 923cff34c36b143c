#include "tools/core/results.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>
#include <span>

#include "tools/core/civil_time.h"
#include "tools/core/number_text.h"
#include "tools/core/typed_values.h"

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

// The instant of every row comes from the library's typed rows when they match the tables row
// for row, so that no local time text needs to be read back; else from the texts.
std::vector<Row> to_rows(const char* record, const std::string& serial,
                         std::vector<qid::Table>&& tables, std::span<const std::int64_t> instants,
                         int& unreadable) {
  std::vector<Row> rows;
  rows.reserve(tables.size());
  const bool typed = instants.size() == tables.size();
  LocalTimeSeries times;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    qid::Table& t = tables[i];
    std::optional<std::int64_t> when;
    if (typed) {
      when = instants[i];
    } else if (auto ts = t.find(kTimestampKey); ts != t.end()) {
      when = times.next(ts->second);
    }
    if (!when) {
      ++unreadable;
      continue;
    }
    Row row = std::move(t);
    row[kRecordKey] = record;
    row[kSerialKey] = serial;
    row[kUnixTimeKey] = std::to_string(*when);
    rows.push_back(std::move(row));
  }
  return rows;
}

template <typename TypedRow>
std::vector<std::int64_t> instants_of(const std::vector<TypedRow>& rows) {
  std::vector<std::int64_t> out;
  out.reserve(rows.size());
  for (const TypedRow& r : rows) out.push_back(r.timestamp);
  return out;
}

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The sites of the library's reports that the plain lines know, by codefile, code_fun, codezeile.
struct KnownSite {
  const char* file;
  const char* fun;
  std::int32_t line;
  const char* plain;  // nullptr: worded from the message
};

constexpr const char* kLade = "DoDownload::lade";
constexpr const char* kNextLine = "HttpDownloadGroup::getNextLine";
constexpr const char* kLineTooLong = "line longer than 4095 bytes";
constexpr const char* kOnlineSend = "could not send an online request";
constexpr const char* kOnlineRecv = "no complete answer to an online request";

constexpr KnownSite kKnownSites[] = {
    {"connection", "Connection::connect", 153, "host name not found"},
    {"connection", "Connection::connect", 167, nullptr},
    {"connection", "HttpConnection::startDownload", 262, "could not send the log request"},
    {"connection", kNextLine, 848, kLineTooLong},
    {"connection", kNextLine, 857, kLineTooLong},
    {"connection", kNextLine, 988, kLineTooLong},
    {"connection", kNextLine, 975, "connection broken while reading the answer"},
    {"connection", kNextLine, 957, "waiting for the answers failed"},
    {"connection", "MomentConnection::wait_for_answer_with_timeout", 361,
     "online request timed out"},
    {"connection", "MomentConnection::wait_for_answer_with_timeout", 357,
     "waiting for an online answer failed"},
    {"download", kLade, 457, nullptr},
    {"download", kLade, 464, "answer without an HTTP status line"},
    {"download", kLade, 0, nullptr},
    {"quor_inverter_driver", "quor_inverter_driver::driver_core::AddInverterToActualGroup", 203,
     "duplicate address (another inverter of the group has the same host and port)"},
};

// The online exchanges report a failed send and a failed receive each.
struct ExchangeSites {
  const char* fun;
  std::int32_t send_line;
  std::int32_t recv_line;
};

constexpr ExchangeSites kExchanges[] = {
    {"MomentConnection::getWRName", 376, 388},
    {"MomentConnection::getWRSerialnumber", 405, 417},
    {"MomentConnection::getStatus", 448, 461},
    {"MomentConnection::getGesamtenergie", 479, 490},
    {"MomentConnection::getTagesenergie", 506, 517},
    {"MomentConnection::getSSL", 546, 574},
};

const char* exchange_problem(const qid::DriverError& e) {
  if (e.codefile != "connection") return nullptr;
  for (const ExchangeSites& x : kExchanges) {
    if (e.code_fun != x.fun) continue;
    if (e.codezeile == x.send_line) return kOnlineSend;
    if (e.codezeile == x.recv_line) return kOnlineRecv;
  }
  return nullptr;
}

const KnownSite* known_site(const qid::DriverError& e) {
  for (const KnownSite& k : kKnownSites) {
    if (e.codefile == k.file && e.code_fun == k.fun && e.codezeile == k.line) return &k;
  }
  return nullptr;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// "could not connect", with the reason when the message carries one.
std::string connect_problem(std::string_view message) {
  std::string lower;
  for (char c : message) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (contains(lower, "refused")) return "could not connect: connection refused";
  if (contains(lower, "timed out") || contains(lower, "timeout")) {
    return "could not connect: timed out";
  }
  if (contains(lower, "unreachable")) return "could not connect: network unreachable";
  return "could not connect";
}

// The HTTP status line after "Fehler im HTTP-header: ".
std::string status_problem(std::string_view message) {
  std::size_t at = message.find("HTTP/");
  std::string_view status = at == std::string_view::npos ? message : message.substr(at);
  int code = 0;
  std::size_t blank = status.find(' ');
  if (blank != std::string_view::npos) {
    std::string_view digits = status.substr(blank + 1, 3);
    std::from_chars(digits.data(), digits.data() + digits.size(), code);
  }
  std::string http = " (HTTP " + std::to_string(code) + ")";
  if (code == 401 || code == 403) return "wrong user or password" + http;
  if (code == 404) return "the web server has no log file" + http;
  return "the web server refused the request: " + printable(trim_end(std::string(status)));
}

// Reports of the download pass without a site number of their own: told apart by their message.
std::string pass_problem(std::string_view message) {
  if (contains(message, "answer incomplete")) return "answer ended before the log data";
  return printable(trim_end(std::string(message)));
}

std::optional<std::string> plain_problem(const qid::DriverError& e) {
  if (const char* exchange = exchange_problem(e)) return exchange;
  const KnownSite* site = known_site(e);
  if (site == nullptr) return std::nullopt;
  if (site->plain != nullptr) return site->plain;
  if (site->line == 167) return connect_problem(e.message);
  if (site->line == 457) return status_problem(e.message);
  return pass_problem(e.message);
}

// The inverter an entry's host text ("HOST - PORT") names.
std::string label_for(const std::string& host_text, const std::vector<InventoryEntry>& group) {
  std::size_t dash = host_text.rfind(" - ");
  if (dash == std::string::npos) return printable(host_text);
  std::string host = host_text.substr(0, dash);
  std::string port_text = host_text.substr(dash + 3);
  auto port = parse_port(port_text);
  for (const InventoryEntry& e : group) {
    if (e.host == host && port && (e.web_port == *port || e.online_port == *port)) {
      return inverter_label(e.serial, e.host, *port);
    }
  }
  return printable(host) + ":" + printable(port_text);
}

}  // namespace

double row_number(const Row& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return 0;
  return parse_number(it->second).value_or(0);
}

std::string inverter_label(const std::string& serial, const std::string& host, std::uint16_t port) {
  return printable(serial) + " (" + printable(host) + ":" + std::to_string(port) + ")";
}

std::vector<std::string> plain_errors(const std::vector<qid::DriverError>& errors,
                                      const std::vector<InventoryEntry>& group) {
  std::vector<std::string> lines;
  std::set<std::string> seen;
  std::set<std::string> refused_status;  // host texts with a refused status line
  for (const qid::DriverError& e : errors) {
    if (const KnownSite* k = known_site(e); k && k->line == 457) refused_status.insert(e.host);
  }
  for (const qid::DriverError& e : errors) {
    std::optional<std::string> problem = plain_problem(e);
    std::string line;
    if (!problem) {
      line = printable(error_text(e));
    } else {
      const KnownSite* k = known_site(e);
      if (k && k->line == 464 && refused_status.count(e.host)) continue;
      line = e.host.empty() ? *problem : label_for(e.host, group) + ": " + *problem;
    }
    if (seen.insert(line).second) lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<Column> value_columns(const qid::DescriptionTable& description,
                                  const std::vector<std::string>& only) {
  std::vector<std::pair<std::int32_t, Column>> sorted;
  for (const auto& [key, d] : description) {
    if (key == kTimestampKey || key == kSerialKey) continue;
    if (!only.empty() && std::find(only.begin(), only.end(), key) == only.end()) continue;
    sorted.push_back({d.m_nPosition, Column{key, kind_of(d.m_cDataType)}});
  }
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
    if (std::none_of(detail_values.begin(), detail_values.end(), same)) out.push_back(c);
  }
  return out;
}

std::vector<Row> summary_rows(std::vector<qid::Table> tables, int& unreadable) {
  return to_rows("summary", kGroupSerial, std::move(tables), {}, unreadable);
}

std::vector<Row> summary_rows(std::vector<qid::Table> tables,
                              const std::vector<qid::SummaryRow>& typed, int& unreadable) {
  return to_rows("summary", kGroupSerial, std::move(tables), instants_of(typed), unreadable);
}

std::vector<Row> detail_rows(const std::string& serial, std::vector<qid::Table> tables,
                             int& unreadable) {
  return to_rows("detail", serial, std::move(tables), {}, unreadable);
}

std::vector<Row> detail_rows(const std::string& serial, std::vector<qid::Table> tables,
                             const std::vector<qid::DetailRow>& typed, int& unreadable) {
  return to_rows("detail", serial, std::move(tables), instants_of(typed), unreadable);
}

DetailRowTexts::DetailRowTexts(const std::vector<Column>& columns) {
  const auto typed = qid::driver_core::DetailRowColumns();
  for (const Column& c : columns) {
    columns_.push_back(c.key);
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
  for (int extra : {kRecord, kUnixTime, kSerial}) sources_.push_back(extra);
  texts_.resize(sources_.size());
  values_.resize(sources_.size());
  for (std::size_t k = 0; k < sources_.size(); ++k) {
    if (sources_[k] == kRecord) texts_[k] = "detail";
  }
}

std::span<const std::string* const> DetailRowTexts::values(const std::string& serial,
                                                           const qid::DetailRow& row) {
  const auto typed = qid::driver_core::DetailRowColumns();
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
        value = &serial;
        break;
      case kTime:
        text.clear();
        append_local_time(text, row.local);
        break;
      case kUnixTime:
        text.clear();
        append_value_text(text, qid::ColumnForm::Integer, static_cast<double>(row.timestamp));
        break;
      default: {
        const auto& c = typed[static_cast<std::size_t>(sources_[k])];
        text.clear();
        append_value_text(text, c.form, c.value(row));
      }
    }
    values_[k] = value;
  }
  return values_;
}

Row DetailRowTexts::row(std::span<const std::string* const> values) const {
  Row out;
  for (std::size_t k = 0; k < columns_.size(); ++k) {
    if (values[k] != nullptr) out.emplace(columns_[k], *values[k]);
  }
  return out;
}

void drop_rows_before(std::vector<Row>& rows, std::int64_t t) {
  std::erase_if(rows, [t](const Row& r) {
    auto it = r.find(kUnixTimeKey);
    return it == r.end() || parse_number(it->second).value_or(0) < static_cast<double>(t);
  });
}

std::vector<DayTotal> day_totals(const std::vector<Row>& rows) {
  std::vector<DayTotal> days;
  for (const Row& r : rows) {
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

std::string error_text(const qid::DriverError& e) {
  std::string out = trim_end(e.message);
  if (!e.host.empty()) out += " [" + e.host + "]";
  out += " (" + e.codefile + ":" + std::to_string(e.codezeile);
  if (!e.code_fun.empty()) out += ", " + e.code_fun;
  out += ")";
  return out;
}

std::vector<std::pair<qid::DriverError, int>> distinct_errors(
    const std::vector<qid::DriverError>& errors) {
  std::vector<std::pair<qid::DriverError, int>> out;
  for (const qid::DriverError& e : errors) {
    auto same = [&](const auto& p) {
      const qid::DriverError& d = p.first;
      return d.message == e.message && d.host == e.host && d.codefile == e.codefile &&
             d.codezeile == e.codezeile && d.code_fun == e.code_fun;
    };
    auto it = std::find_if(out.begin(), out.end(), same);
    if (it == out.end()) {
      out.push_back({e, 1});
    } else {
      ++it->second;
    }
  }
  return out;
}

void print_errors(std::ostream& out, const std::vector<qid::DriverError>& errors,
                  const std::string& prefix) {
  for (const auto& [e, n] : distinct_errors(errors)) {
    out << prefix << printable(error_text(e), kShownEntryBytes);
    if (n > 1) out << " (" << n << " times)";
    out << '\n';
  }
}

std::size_t text_width(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

void TextTable::print(std::ostream& out, const std::string& indent) const {
  std::vector<std::size_t> widths;
  for (const auto& row : rows_) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], text_width(row[i]));
  }
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    std::string line = indent;
    for (std::size_t i = 0; i < rows_[r].size(); ++i) {
      const std::string& cell = rows_[r][i];
      std::string pad(widths[i] - text_width(cell), ' ');
      bool right = r > 0 && parse_number(cell).has_value();
      line += (i ? "  " : "") + (right ? pad + cell : cell + pad);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n';
    if (r == 0) {
      std::string rule = indent;
      for (std::size_t i = 0; i < widths.size(); ++i)
        rule += (i ? "  " : "") + std::string(widths[i], '-');
      out << rule << '\n';
    }
  }
}

std::string online_group_text(const qid::Table& summary) {
  auto value = [&](const char* key) {
    auto it = summary.find(key);
    return it == summary.end() ? std::string("-") : it->second;
  };
  return value("power") + " W, day yield " + value("day_yield") +
         " kWh, every inverter answered: " + (value("complete") == "1" ? "yes" : "no");
}

}  // namespace quor_tool
