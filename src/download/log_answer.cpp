#include "download/log_answer.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "download/log_format.h"
#include "error_list/report_sites.h"
#include "base/text_format.h"

namespace quor_inverter_driver {
namespace {

constexpr const ReportSite& kBadStatus = site_of(Site::kBadStatus);
constexpr const ReportSite& kNoStatus = site_of(Site::kNoStatus);
constexpr const ReportSite& kAnswerIncomplete = site_of(Site::kAnswerIncomplete);
constexpr const char* kIncompleteMessage = "::lade(): answer incomplete";
constexpr const ReportSite& kAnswerSilent = site_of(Site::kAnswerSilent);
constexpr const char* kSilentMessage = "::lade(): answer silent in the data";

constexpr std::string_view kStatusMark = "HTTP/1.0 ";
constexpr std::string_view kStatusOk = "HTTP/1.0 200 OK";
constexpr std::string_view kAddressLabel = "Wechselrichter Nr:";
constexpr std::string_view kClockLabel = "akt. Zeit:";
constexpr std::string_view kTitleStart = "Zeit";
// Values follow the label and one separator byte.
constexpr std::size_t kAddressValueAt = 19;
constexpr std::size_t kClockValueAt = 11;
// How far back the repetition check still counts a record as part of the held series.
constexpr std::int64_t kRetrySlack = 600;
// A row cannot be later than the inverter's clock in the file header; a day of slack covers the
// rows written while the file is sent. Later rows come from a garbled line, and one of them would
// stretch the normalized grid over decades.
constexpr std::int64_t kFutureSlack = 86400;
// Columns of a data line: a line cut off before its last column is incomplete.
constexpr std::size_t kSeparators = 41;
constexpr double kMilli = 1000.0;

bool is_empty_line(const std::string& line) {
  return line == "\r\n" || line == "\n";
}

bool contains(const std::string& line, std::string_view what) {
  return line.find(what) != std::string::npos;
}

// The integer after a header label: an optional TAB, then the integer field.
bool read_header_value(const std::string& line, std::size_t at, std::int32_t& value) {
  const char* s = line.c_str() + (at < line.size() ? at : line.size());
  read_tab(s);  // a TAB may or may not be there
  return read_long(s, value);
}

std::int32_t saturate(std::int64_t v) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v > kMax ? kMax : v);
}

}  // namespace

void report_answer_incomplete(const WR_INFO& wr, std::int32_t position) {
  report_error(kAnswerIncomplete, kIncompleteMessage, host_text(wr.host, wr.http_port),
               format_int(position));
}

void report_answer_silent(const WR_INFO& wr, std::int32_t position) {
  report_error(kAnswerSilent, kSilentMessage, host_text(wr.host, wr.http_port),
               format_int(position));
}

LogAnswer::LogAnswer(WR_INFO& wr, std::int32_t position, const AnswerRules& rules)
    : wr_(wr), position_(position), rules_(rules) {
  wr_.http_ok = false;
  wr_.parse_state = HTTP_HEADER;
}

void LogAnswer::note(std::string_view msg) const {
  if (!error_log_is_open()) return;
  log_note(format_int(position_), host_text(wr_.host, wr_.http_port), msg);
}

void LogAnswer::report_incomplete() const {
  report_answer_incomplete(wr_, position_);
}

LogAnswer::Verdict LogAnswer::take(const std::string& line, bool cut) {
  note(line);
  switch (wr_.parse_state) {
    case HTTP_HEADER:
      return http_header(line);
    case FILE_HEADER:
      return wr_.http_ok ? file_header(line) : Verdict::kGoOn;
    case COLUMN_TITLES:
      if (wr_.http_ok && line.compare(0, kTitleStart.size(), kTitleStart) == 0) {
        wr_.parse_state = DATA_LINES;
      }
      return Verdict::kGoOn;
    case DATA_LINES:
      return wr_.http_ok && !is_empty_line(line) ? data_line(line, cut) : Verdict::kGoOn;
  }
  return Verdict::kGoOn;
}

LogAnswer::Verdict LogAnswer::http_header(const std::string& line) {
  if (contains(line, kStatusMark)) {
    wr_.http_ok = contains(line, kStatusOk);
    if (!wr_.http_ok) {
      report_error(kBadStatus, "Fehler im HTTP-header: " + line, host_text(wr_.host, wr_.http_port),
                   format_int(position_));
      header_reported_ = true;
    }
  } else if (is_empty_line(line)) {
    wr_.parse_state = FILE_HEADER;
    if (!wr_.http_ok) {
      report_error(kNoStatus, "kein korrkter HTTP-Header: ", host_text(wr_.host, wr_.http_port),
                   format_int(position_));
      header_reported_ = true;
    }
  }
  return Verdict::kGoOn;
}

LogAnswer::Verdict LogAnswer::file_header(const std::string& line) {
  std::int32_t value = 0;
  if (contains(line, kAddressLabel)) {
    if (!read_header_value(line, kAddressValueAt, value)) return Verdict::kGoOn;
    wr_.addr = static_cast<std::uint8_t>(value & 0xFF);
    if (rules_.check) {
      note("Check-Download");
      return Verdict::kStop;
    }
  } else if (contains(line, kClockLabel)) {
    if (!read_header_value(line, kClockValueAt, value)) return Verdict::kGoOn;
    wr_.internal_time = value;
    wr_.system_time = rules_.pass_time;
  } else if (is_empty_line(line)) {
    wr_.parse_state = COLUMN_TITLES;
    if (rules_.check) return Verdict::kStop;
  }
  return Verdict::kGoOn;
}

LogAnswer::Verdict LogAnswer::data_line(const std::string& line, bool cut) {
  // A server that closes in the middle of a line (a reboot, say) leaves a fragment whose missing
  // columns would read as zeros, and whose time column may itself be cut short.
  if (cut && static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t')) < kSeparators) {
    note("incomplete line");
    report_incomplete();
    return Verdict::kGoOn;
  }
  DatalineValues d;
  d.ident = position_;
  if (!parse_data_line(line.c_str(), d, event_)) return Verdict::kGoOn;
  // The record's distance from the inverter's clock now, taken back from the computer's clock.
  const std::int64_t pass_time = rules_.pass_time;
  d.Zeit = std::int64_t{d.Zeit_orig} - wr_.internal_time + pass_time;

  if (d.Zeit > pass_time + kFutureSlack) {
    note(format_note("dataset in future %lld - %lld", static_cast<long long>(pass_time),
                     static_cast<long long>(d.Zeit)));
    return Verdict::kGoOn;
  }
  // The file lists the oldest rows first: rows before the start time are skipped, later ones
  // still come.
  if (d.Zeit < rules_.startzeit) {
    note(format_note("out of date %lld - %lld", static_cast<long long>(rules_.startzeit),
                     static_cast<long long>(d.Zeit)));
    return Verdict::kGoOn;
  }
  if (d.Zeit < rules_.age_limit) {
    note(format_note("dataset to old %lld - %lld", static_cast<long long>(rules_.age_limit),
                     static_cast<long long>(d.Zeit)));
    return Verdict::kGoOn;
  }
  if (rules_.retry_cnt > 0) {
    const std::int64_t b = wr_.first_record_time - kRetrySlack;
    if (d.Zeit < b) {
      // The file reaches back further than the rows held: collect anew.
      note(format_note("new date %lld - %lld : Retry %d",
                       static_cast<long long>(wr_.first_record_time),
                       static_cast<long long>(d.Zeit), rules_.retry_cnt));
      wr_.raw_data.clear();
      wr_.normalized_data.clear();
      wr_.first_record_time = 0;
    } else if (d.Zeit > b && d.Zeit < wr_.last_record_time) {
      // These rows are held already.
      note(format_note("out of date %lld - %lld - %lld : Retry %d",
                       static_cast<long long>(wr_.first_record_time),
                       static_cast<long long>(d.Zeit), static_cast<long long>(wr_.last_record_time),
                       rules_.retry_cnt));
      return Verdict::kStop;
    }
  }

  if (wr_.first_record_time == 0) wr_.first_record_time = d.Zeit;
  wr_.last_record_time = d.Zeit;
  note("Date OK");
  d.serial_text = wr_.raw_data.intern(wr_.identitynumber);
  d.event_text = wr_.raw_data.intern(event_);
  using V = DatalineValues;
  for (double V::*current : {&V::DC1_I, &V::DC2_I, &V::DC3_I, &V::AC1_I, &V::AC2_I, &V::AC3_I}) {
    d.*current /= kMilli;
  }
  for (std::int32_t V::*power : {&V::AC1_P, &V::AC2_P, &V::AC3_P}) {
    if (d.*power < 0) d.*power = 0;
  }
  // Three saturated phase powers would overflow 32 bits.
  d.AC_P = saturate(std::int64_t{d.AC1_P} + d.AC2_P + d.AC3_P);
  wr_.raw_data.push_back(d);
  return Verdict::kGoOn;
}

}  // namespace quor_inverter_driver
