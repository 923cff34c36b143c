// The download pass: requests the log file of every inverter at once, reads the answers line by
// line and turns the data lines into raw rows with computer-clock times.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/local_time.h"
#include "base/text_format.h"
#include "connection/http_connection.h"
#include "connection/http_download_group.h"
#include "download/do_download.h"
#include "download/log_format.h"
#include "error_list/error_list.h"

namespace quor_inverter_driver {
namespace {

constexpr const char* kFile = "download";
constexpr ReportSite kBadStatus{kFile, "DoDownload::lade", 457};
constexpr ReportSite kNoStatus{kFile, "DoDownload::lade", 464};
// Reports of our own, not among the download's numbered sites: line 0.
constexpr ReportSite kAnswerTooLong{kFile, "DoDownload::lade", 0};
constexpr ReportSite kAnswerIncomplete{kFile, "DoDownload::lade", 0};
constexpr const char* kIncompleteMessage = "::lade(): answer incomplete";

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
constexpr int kAgeLimitYears = 2;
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
  DoDownload::read_tab(s);  // a TAB may or may not be there
  return DoDownload::read_long(s, value);
}

// The current local time two years back; a 29 February becomes 1 March.
std::int64_t age_limit(std::int64_t now) {
  std::tm tm{};
  if (DoDownload::get_time(tm, now) != 0) return std::numeric_limits<std::int64_t>::min();
  tm.tm_year -= kAgeLimitYears;
  return local_seconds(tm);
}

std::int32_t saturate(std::int64_t v) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v > kMax ? kMax : v);
}

// Empties the rows of an inverter and the times of its record series.
void forget_records(WR_INFO& wr) {
  wr.raw_data.clear();
  wr.normalized_data.clear();
  wr.first_record_time = 0;
  wr.last_record_time = 0;
}

// One pass over the group; it owns the connection and the download group while it runs.
class Pass {
 public:
  Pass(DoDownload& dl, std::int64_t startzeit, bool check, std::int32_t retry_cnt)
      : dl_(dl), startzeit_(startzeit), check_(check), retry_cnt_(retry_cnt) {}

  // False when stopped through break_requested. `answered`, when given, receives for every
  // inverter whether it was requested in this pass and accepted with "HTTP/1.0 200 OK".
  bool run(std::int32_t i_nTimeout, std::vector<bool>* answered);

 private:
  // Reports the inverters whose answer ended, or went silent, before its data section: without
  // this the pass would count a cut-off transfer as a complete one.
  void report_unfinished_answers();
  void report_incomplete(const WR_INFO& wr, std::int32_t i);
  void request_all();
  void handle_line(WR_INFO& wr, std::int32_t i);
  void http_header(WR_INFO& wr, std::int32_t i);
  void file_header(WR_INFO& wr, std::int32_t i);
  void data_line(WR_INFO& wr, std::int32_t i);
  // A log note with the inverter's host text and position; nothing when no log is open.
  void note(std::int32_t i, std::string_view msg) const;
  bool logging() const { return error_log_is_open(); }
  std::int64_t clock_now() const {
    return dl_.now ? dl_.now() : static_cast<std::int64_t>(std::time(nullptr));
  }

  DoDownload& dl_;
  const std::int64_t startzeit_;
  const bool check_;
  const std::int32_t retry_cnt_;
  std::int64_t age_limit_ = 0;
  std::int64_t pass_time_ = 0;
  HttpDownloadGroup group_;
  HttpConnection con_;
  std::string line_;
  std::vector<std::int64_t> delivered_;  // lines per inverter in this pass
  std::vector<bool> requested_;
  std::vector<bool> header_reported_;  // H1 or H2 in this pass
};

void Pass::note(std::int32_t i, std::string_view msg) const {
  if (!logging()) return;
  const WR_INFO& wr = dl_.inverters[static_cast<std::size_t>(i)];
  log_note(format_int(i), host_text(wr.host, wr.http_port), msg);
}

void Pass::request_all() {
  const std::string path = "/";
  for (std::size_t k = 0; k < dl_.inverters.size(); ++k) {
    WR_INFO& wr = dl_.inverters[k];
    const auto i = static_cast<std::int32_t>(k);
    if (!con_.connect(wr.host, wr.http_port)) continue;
    if (!con_.startDownload(path + wr.downloadfile, wr.user, wr.passwd)) {
      con_.sock.close();
      continue;
    }
    if (group_.addDownload(con_, i) == nullptr) {
      forget_records(wr);
      wr.parse_state = HTTP_HEADER;
      wr.download_ok = false;
      continue;
    }
    wr.http_ok = false;
    if (retry_cnt_ == 0) forget_records(wr);
    wr.download_ok = false;
    wr.parse_state = HTTP_HEADER;
    requested_[k] = true;
  }
}

bool Pass::run(std::int32_t i_nTimeout, std::vector<bool>* answered) {
  const std::size_t count = dl_.inverters.size();
  delivered_.assign(count, 0);
  requested_.assign(count, false);
  header_reported_.assign(count, false);
  age_limit_ = age_limit(clock_now());
  dl_.break_requested.store(false);
  request_all();
  pass_time_ = clock_now();

  bool finished = true;
  for (;;) {
    std::int32_t i = 0;
    const std::int32_t r = group_.getNextLine(line_, i, i_nTimeout);
    if (r <= 0 && line_.empty()) break;
    if (i >= 0 && static_cast<std::size_t>(i) < count) {
      WR_INFO& wr = dl_.inverters[static_cast<std::size_t>(i)];
      std::int64_t& delivered = delivered_[static_cast<std::size_t>(i)];
      if (delivered < dl_.max_lines_per_answer) {
        note(i, line_);
        handle_line(wr, i);
        ++delivered;
        if (dl_.progress) dl_.progress(i, delivered);
      } else {
        report_error(kAnswerTooLong,
                     format_note("answer too long, reading stopped after %lld lines",
                                 static_cast<long long>(delivered)),
                     host_text(wr.host, wr.http_port), format_int(i));
        group_.CloseSocket(i);
      }
    }
    if (dl_.break_requested.load()) {
      dl_.break_requested.store(false);
      finished = false;
      break;
    }
  }
  if (finished && !check_) report_unfinished_answers();
  if (answered != nullptr) {
    answered->assign(count, false);
    for (std::size_t k = 0; k < count; ++k) {
      (*answered)[k] = requested_[k] && dl_.inverters[k].http_ok;
    }
  }
  return finished;
}

void Pass::report_incomplete(const WR_INFO& wr, std::int32_t i) {
  report_error(kAnswerIncomplete, kIncompleteMessage, host_text(wr.host, wr.http_port),
               format_int(i));
}

void Pass::report_unfinished_answers() {
  for (std::size_t k = 0; k < dl_.inverters.size(); ++k) {
    const WR_INFO& wr = dl_.inverters[k];
    const auto i = static_cast<std::int32_t>(k);
    if (!requested_[k] || wr.parse_state == DATA_LINES) continue;
    // A refused or missing status was reported already; a connection that the pass or the line
    // reader stopped was reported, or meant to stop, there.
    if (header_reported_[k] || group_.stopped(i)) continue;
    report_incomplete(wr, i);
  }
}

void Pass::handle_line(WR_INFO& wr, std::int32_t i) {
  switch (wr.parse_state) {
    case HTTP_HEADER:
      http_header(wr, i);
      break;
    case FILE_HEADER:
      if (wr.http_ok) file_header(wr, i);
      break;
    case COLUMN_TITLES:
      if (wr.http_ok && line_.compare(0, kTitleStart.size(), kTitleStart) == 0) {
        wr.parse_state = DATA_LINES;
      }
      break;
    case DATA_LINES:
      if (wr.http_ok && !is_empty_line(line_)) data_line(wr, i);
      break;
  }
}

void Pass::http_header(WR_INFO& wr, std::int32_t i) {
  if (contains(line_, kStatusMark)) {
    wr.http_ok = contains(line_, kStatusOk);
    if (!wr.http_ok) {
      report_error(kBadStatus, "Fehler im HTTP-header: " + line_, host_text(wr.host, wr.http_port),
                   format_int(i));
      header_reported_[static_cast<std::size_t>(i)] = true;
    }
  } else if (is_empty_line(line_)) {
    wr.parse_state = FILE_HEADER;
    if (!wr.http_ok) {
      report_error(kNoStatus, "kein korrkter HTTP-Header: ", host_text(wr.host, wr.http_port),
                   format_int(i));
      header_reported_[static_cast<std::size_t>(i)] = true;
    }
  }
}

void Pass::file_header(WR_INFO& wr, std::int32_t i) {
  std::int32_t value = 0;
  if (contains(line_, kAddressLabel)) {
    if (!read_header_value(line_, kAddressValueAt, value)) return;
    wr.addr = static_cast<std::uint8_t>(value & 0xFF);
    if (check_) {
      note(i, "Check-Download");
      group_.CloseSocket(i);
    }
  } else if (contains(line_, kClockLabel)) {
    if (!read_header_value(line_, kClockValueAt, value)) return;
    wr.internal_time = value;
    wr.system_time = pass_time_;
  } else if (is_empty_line(line_)) {
    wr.parse_state = COLUMN_TITLES;
    if (check_) group_.CloseSocket(i);
  }
}

void Pass::data_line(WR_INFO& wr, std::int32_t i) {
  // A server that closes in the middle of a line (a reboot, say) leaves a fragment whose missing
  // columns would read as zeros, and whose time column may itself be cut short.
  if (group_.last_line_cut() &&
      static_cast<std::size_t>(std::count(line_.begin(), line_.end(), '\t')) < kSeparators) {
    note(i, "incomplete line");
    report_incomplete(wr, i);
    return;
  }
  DATALINE d;
  d.ident = i;
  if (!parse_data_line(line_.c_str(), d)) return;
  // The record's distance from the inverter's clock now, taken back from the computer's clock.
  d.Zeit = std::int64_t{d.Zeit_orig} - wr.internal_time + pass_time_;

  if (d.Zeit > pass_time_ + kFutureSlack) {
    note(i, format_note("dataset in future %lld - %lld", static_cast<long long>(pass_time_),
                        static_cast<long long>(d.Zeit)));
    return;
  }

  // The file lists the oldest rows first: rows before the start time are skipped, later ones
  // still come.
  if (d.Zeit < startzeit_) {
    note(i, format_note("out of date %lld - %lld", static_cast<long long>(startzeit_),
                        static_cast<long long>(d.Zeit)));
    return;
  }
  if (d.Zeit < age_limit_) {
    note(i, format_note("dataset to old %lld - %lld", static_cast<long long>(age_limit_),
                        static_cast<long long>(d.Zeit)));
    return;
  }
  if (retry_cnt_ > 0) {
    const std::int64_t b = wr.first_record_time - kRetrySlack;
    if (d.Zeit < b) {
      // The file reaches back further than the rows held: collect anew.
      note(i, format_note("new date %lld - %lld : Retry %d",
                          static_cast<long long>(wr.first_record_time),
                          static_cast<long long>(d.Zeit), retry_cnt_));
      wr.raw_data.clear();
      wr.normalized_data.clear();
      wr.first_record_time = 0;
    } else if (d.Zeit > b && d.Zeit < wr.last_record_time) {
      // These rows are held already.
      note(i,
           format_note("out of date %lld - %lld - %lld : Retry %d",
                       static_cast<long long>(wr.first_record_time), static_cast<long long>(d.Zeit),
                       static_cast<long long>(wr.last_record_time), retry_cnt_));
      group_.CloseSocket(i);
      return;
    }
  }

  if (wr.first_record_time == 0) wr.first_record_time = d.Zeit;
  wr.last_record_time = d.Zeit;
  note(i, "Date OK");
  d.SerialNumber = wr.identitynumber;
  for (double DATALINE::*current : {&DATALINE::DC1_I, &DATALINE::DC2_I, &DATALINE::DC3_I,
                                    &DATALINE::AC1_I, &DATALINE::AC2_I, &DATALINE::AC3_I}) {
    d.*current /= kMilli;
  }
  for (std::int32_t DATALINE::*power : {&DATALINE::AC1_P, &DATALINE::AC2_P, &DATALINE::AC3_P}) {
    if (d.*power < 0) d.*power = 0;
  }
  // Three saturated phase powers would overflow 32 bits.
  d.AC_P = saturate(std::int64_t{d.AC1_P} + d.AC2_P + d.AC3_P);
  wr.raw_data.push_back(std::move(d));
}

}  // namespace

int DoDownload::get_time(std::tm& tm, std::int64_t time) {
  errno = 0;
  if (!local_time(time, tm)) return errno != 0 ? errno : EINVAL;
  return 0;
}

bool DoDownload::lade(std::int64_t startzeit, std::int32_t i_nTimeout, bool i_bCheck,
                      std::int32_t retry_cnt) {
  Pass pass(*this, startzeit, i_bCheck, retry_cnt);
  return pass.run(i_nTimeout, nullptr);
}

bool DoDownload::Connect(std::int32_t i_nTimeout) {
  if (inverters.empty()) return false;
  std::vector<bool> answered;
  Pass pass(*this, 0, true, 0);
  if (!pass.run(i_nTimeout, &answered)) return true;  // broken off: nothing to count
  // Only an answer in this pass counts, not an http_ok left from an earlier download.
  for (bool ok : answered) {
    if (ok) return true;
  }
  return false;
}

}  // namespace quor_inverter_driver
