// The download pass: requests the log file of every inverter as soon as it is connected and routes
// the lines of the answers to each inverter's answer state machine.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/local_time.h"
#include "base/text_format.h"
#include "connection/http_connection.h"
#include "connection/http_download_group.h"
#include "download/do_download.h"
#include "download/log_answer.h"
#include "download/log_format.h"
#include "error_list/report_sites.h"

namespace quor_inverter_driver {
namespace {

constexpr const ReportSite& kAnswerTooLong = site_of(Site::kAnswerTooLong);
constexpr int kAgeLimitYears = 2;

// The current local time two years back; a 29 February becomes 1 March.
std::int64_t age_limit(std::int64_t now) {
  std::tm tm{};
  if (DoDownload::get_time(tm, now) != 0) return std::numeric_limits<std::int64_t>::min();
  tm.tm_year -= kAgeLimitYears;
  return local_seconds(tm);
}

// Empties the rows of an inverter and the times of its record series.
void forget_records(WR_INFO& wr) {
  wr.raw_data.clear();
  wr.normalized_data.clear();
  wr.first_record_time = 0;
  wr.last_record_time = 0;
}

// One pass over the group; it owns the connections and the download group while it runs.
class Pass {
 public:
  Pass(DoDownload& dl, std::int64_t startzeit, bool check, std::int32_t retry_cnt) : dl_(dl) {
    rules_.startzeit = startzeit;
    rules_.check = check;
    rules_.retry_cnt = retry_cnt;
  }

  // False when stopped through break_requested. `answered`, when given, receives for every
  // inverter whether it was requested in this pass and accepted with "HTTP/1.0 200 OK".
  bool run(std::int32_t i_nTimeout, std::vector<bool>* answered);

 private:
  // Every connect starts at once; each request goes out as soon as its own connect has ended, and
  // the answers are read while the others still connect, so that an inverter that never answers
  // costs its connect timeout without holding up anyone's rows.
  void start_connects(std::int32_t i_nTimeout);
  // Sends the requests of the connects that ended by now; with `expired`, the ones still running
  // have failed.
  void send_connected(bool expired);
  void request(std::size_t k);
  // The watch over the connects still running, for the next wait of the line reader.
  const ConnectWatch* watch();
  // Records the reports held back while connects ran: the connect and request reports in group
  // order first, then those of the reading, as if every request had gone out before any line.
  void flush_reports();
  // Reports the inverters whose answer ended, or went silent, before its data section, and those
  // that went silent within it: without this the pass would count a cut-off transfer as a
  // complete one.
  void report_unfinished_answers();
  std::int64_t clock_now() const {
    return dl_.now ? dl_.now() : static_cast<std::int64_t>(std::time(nullptr));
  }

  DoDownload& dl_;
  AnswerRules rules_;
  HttpDownloadGroup group_;
  std::string line_;
  std::vector<std::int64_t> delivered_;            // lines per inverter in this pass
  std::vector<bool> line_cut_;                     // a line of the answer was cut by its close
  std::vector<bool> all_held_;                     // a repetition found the rows held already
  std::vector<std::optional<LogAnswer>> answers_;  // one per requested inverter
  // While connects run.
  std::vector<HttpConnection> cons_;
  std::vector<std::size_t> connecting_;        // positions not yet settled
  std::vector<ReportBuffer> request_reports_;  // by position
  ReportBuffer reading_reports_;
  std::vector<int> watch_sockets_;
  ConnectWatch watch_;
  std::chrono::steady_clock::time_point connect_deadline_;
};

// A break from another thread ends a wait for connects this soon.
constexpr auto kConnectCheck = std::chrono::milliseconds(20);

void Pass::start_connects(std::int32_t i_nTimeout) {
  const std::size_t count = dl_.inverters.size();
  cons_ = std::vector<HttpConnection>(count);
  request_reports_.assign(count, ReportBuffer{});
  connecting_.clear();
  for (std::size_t k = 0; k < count; ++k) {
    cons_[k].begin_connect(dl_.inverters[k].host, dl_.inverters[k].http_port);
    connecting_.push_back(k);
  }
  const std::int32_t seconds = i_nTimeout > 0 ? i_nTimeout : Connection::kDefaultConnectSeconds;
  connect_deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

void Pass::send_connected(bool expired) {
  if (connecting_.empty()) return;
  std::vector<Connection*> running;
  for (std::size_t k : connecting_) running.push_back(&cons_[k]);
  Connection::check_connects(running, expired);
  std::erase_if(connecting_, [&](std::size_t k) {
    if (cons_[k].connect_pending()) return false;
    request(k);
    return true;
  });
  if (connecting_.empty()) flush_reports();
}

void Pass::request(std::size_t k) {
  ScopedReportCapture capture(request_reports_[k]);
  WR_INFO& wr = dl_.inverters[k];
  HttpConnection& con = cons_[k];
  const auto i = static_cast<std::int32_t>(k);
  if (!con.end_connect()) return;
  if (!con.startDownload("/" + wr.downloadfile, wr.user, wr.passwd)) {
    con.sock.close();
    return;
  }
  if (group_.addDownload(con, i) == nullptr) {
    forget_records(wr);
    wr.parse_state = HTTP_HEADER;
    wr.download_ok = false;
    return;
  }
  if (rules_.retry_cnt == 0) forget_records(wr);
  answers_[k].emplace(wr, i, rules_);
}

const ConnectWatch* Pass::watch() {
  if (connecting_.empty()) return nullptr;
  watch_sockets_.clear();
  for (std::size_t k : connecting_) watch_sockets_.push_back(cons_[k].sock.fd());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      connect_deadline_ - std::chrono::steady_clock::now());
  watch_.sockets = watch_sockets_;
  watch_.timeout_ms =
      static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), kConnectCheck).count());
  return &watch_;
}

void Pass::flush_reports() {
  for (ReportBuffer& reports : request_reports_) reports.replay();
  reading_reports_.replay();
}

bool Pass::run(std::int32_t i_nTimeout, std::vector<bool>* answered) {
  const std::size_t count = dl_.inverters.size();
  delivered_.assign(count, 0);
  line_cut_.assign(count, false);
  all_held_.assign(count, false);
  // Whether each log is read to its end is found anew by every download.
  if (!rules_.check && rules_.retry_cnt == 0) {
    for (WR_INFO& wr : dl_.inverters) wr.download_ok = false;
  }
  answers_.clear();
  answers_.resize(count);
  rules_.age_limit = age_limit(clock_now());
  dl_.break_requested.store(false);
  start_connects(i_nTimeout);
  // The answers' rows are timed from here, before any request is sent.
  rules_.pass_time = clock_now();
  send_connected(false);

  bool finished = true;
  for (;;) {
    // A connect past its time fails even while other answers keep the reader busy.
    if (!connecting_.empty() && std::chrono::steady_clock::now() >= connect_deadline_) {
      send_connected(true);
    }
    std::optional<ScopedReportCapture> capture;
    if (!connecting_.empty()) capture.emplace(reading_reports_);
    std::int32_t i = 0;
    const std::int32_t r = group_.getNextLine(line_, i, i_nTimeout, watch());
    if (r == kConnectsDue) {
      capture.reset();
      send_connected(std::chrono::steady_clock::now() >= connect_deadline_);
    } else {
      if (r <= 0 && line_.empty()) break;
      if (i >= 0 && static_cast<std::size_t>(i) < count && answers_[static_cast<std::size_t>(i)]) {
        const WR_INFO& wr = dl_.inverters[static_cast<std::size_t>(i)];
        std::int64_t& delivered = delivered_[static_cast<std::size_t>(i)];
        if (delivered < dl_.max_lines_per_answer) {
          LogAnswer& answer = *answers_[static_cast<std::size_t>(i)];
          const bool cut = group_.last_line_cut();
          if (cut) line_cut_[static_cast<std::size_t>(i)] = true;
          if (answer.take(line_, cut) == LogAnswer::Verdict::kStop) {
            group_.CloseSocket(i);
            // A repetition stops at the first row it holds: the rest of the log came before.
            if (!rules_.check && rules_.retry_cnt > 0)
              all_held_[static_cast<std::size_t>(i)] = true;
          }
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
    }
    if (dl_.break_requested.load()) {
      dl_.break_requested.store(false);
      finished = false;
      break;
    }
  }
  // A break or an error of the line reader while connects still ran: those are given up
  // unreported, the reports of the rest are recorded.
  if (!connecting_.empty()) {
    for (std::size_t k : connecting_) cons_[k].abandon_connect();
    connecting_.clear();
    flush_reports();
  }
  if (finished && !rules_.check) report_unfinished_answers();
  if (!rules_.check) {
    for (std::size_t k = 0; k < count; ++k) {
      if (!answers_[k]) continue;
      const bool ended = group_.ended(static_cast<std::int32_t>(k)) && !line_cut_[k];
      // A repetition that is broken off leaves what an earlier pass read whole as it was.
      WR_INFO& wr = dl_.inverters[k];
      wr.download_ok = wr.download_ok || all_held_[k] || (ended && answers_[k]->in_data());
    }
  }
  if (answered != nullptr) {
    answered->assign(count, false);
    for (std::size_t k = 0; k < count; ++k) {
      (*answered)[k] = answers_[k].has_value() && dl_.inverters[k].http_ok;
    }
  }
  return finished;
}

void Pass::report_unfinished_answers() {
  for (std::size_t k = 0; k < dl_.inverters.size(); ++k) {
    const auto i = static_cast<std::int32_t>(k);
    if (!answers_[k]) continue;
    // The pass gave up on a silent group: rows stopped coming before the answer's end.
    if (answers_[k]->in_data()) {
      if (group_.reading(i)) report_answer_silent(dl_.inverters[k], i);
      continue;
    }
    // A refused or missing status was reported already; a connection that the pass or the line
    // reader stopped was reported, or meant to stop, there.
    if (answers_[k]->header_reported() || group_.stopped(i)) continue;
    report_answer_incomplete(dl_.inverters[k], i);
  }
}

}  // namespace

bool DoDownload::read_long(const char*& s, std::int32_t& l) {
  return quor_inverter_driver::read_long(s, l);
}

bool DoDownload::read_double(const char*& s, double& d) {
  return quor_inverter_driver::read_double(s, d);
}

bool DoDownload::read_tab(const char*& s) {
  return quor_inverter_driver::read_tab(s);
}

bool DoDownload::read_string(const char*& s, std::string& erg) {
  return quor_inverter_driver::read_string(s, erg);
}

int DoDownload::get_time(std::tm& tm, std::int64_t time) {
  errno = 0;
  if (!local_time(time, tm)) return errno != 0 ? errno : EINVAL;
  return 0;
}

bool DoDownload::lade(std::int64_t startzeit, std::int32_t i_nTimeout, bool i_bCheck,
                      std::int32_t retry_cnt) {
  Pass pass(*this, startzeit, i_bCheck, retry_cnt);
  const bool ran = pass.run(i_nTimeout, nullptr);
  // The room of the open blocks (up to one an inverter) goes to the processing that follows.
  for (WR_INFO& wr : inverters) wr.raw_data.trim();
  return ran;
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
