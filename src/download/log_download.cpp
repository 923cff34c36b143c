// The download pass: requests the log file of every inverter at once and routes the lines of the
// answers to each inverter's answer state machine.

#include <cerrno>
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
  // Connects and sends every request; false when a break ended the connect wait.
  bool request_all(std::int32_t i_nTimeout);
  // Reports the inverters whose answer ended, or went silent, before its data section: without
  // this the pass would count a cut-off transfer as a complete one.
  void report_unfinished_answers();
  std::int64_t clock_now() const {
    return dl_.now ? dl_.now() : static_cast<std::int64_t>(std::time(nullptr));
  }

  DoDownload& dl_;
  AnswerRules rules_;
  HttpDownloadGroup group_;
  std::string line_;
  std::vector<std::int64_t> delivered_;            // lines per inverter in this pass
  std::vector<std::optional<LogAnswer>> answers_;  // one per requested inverter
};

bool Pass::request_all(std::int32_t i_nTimeout) {
  // Every connect starts at once and one wait covers them all, so inverters that never answer
  // cost one timeout together; the requests and reports then follow in group order.
  const std::size_t count = dl_.inverters.size();
  std::vector<HttpConnection> cons(count);
  std::vector<Connection*> pending(count);
  for (std::size_t k = 0; k < count; ++k) {
    cons[k].begin_connect(dl_.inverters[k].host, dl_.inverters[k].http_port);
    pending[k] = &cons[k];
  }
  if (!Connection::wait_connects(pending, i_nTimeout, &dl_.break_requested)) {
    for (HttpConnection& con : cons) con.abandon_connect();
    return false;
  }
  const std::string path = "/";
  for (std::size_t k = 0; k < count; ++k) {
    WR_INFO& wr = dl_.inverters[k];
    HttpConnection& con = cons[k];
    const auto i = static_cast<std::int32_t>(k);
    if (!con.end_connect()) continue;
    if (!con.startDownload(path + wr.downloadfile, wr.user, wr.passwd)) {
      con.sock.close();
      continue;
    }
    if (group_.addDownload(con, i) == nullptr) {
      forget_records(wr);
      wr.parse_state = HTTP_HEADER;
      wr.download_ok = false;
      continue;
    }
    if (rules_.retry_cnt == 0) forget_records(wr);
    wr.download_ok = false;
    answers_[k].emplace(wr, i, rules_);
  }
  return true;
}

bool Pass::run(std::int32_t i_nTimeout, std::vector<bool>* answered) {
  const std::size_t count = dl_.inverters.size();
  delivered_.assign(count, 0);
  answers_.clear();
  answers_.resize(count);
  rules_.age_limit = age_limit(clock_now());
  dl_.break_requested.store(false);
  if (!request_all(i_nTimeout)) {
    dl_.break_requested.store(false);
    if (answered != nullptr) answered->assign(count, false);
    return false;
  }
  // The answers' rows are timed from here; they are read only below.
  rules_.pass_time = clock_now();

  bool finished = true;
  for (;;) {
    std::int32_t i = 0;
    const std::int32_t r = group_.getNextLine(line_, i, i_nTimeout);
    if (r <= 0 && line_.empty()) break;
    if (i >= 0 && static_cast<std::size_t>(i) < count && answers_[static_cast<std::size_t>(i)]) {
      const WR_INFO& wr = dl_.inverters[static_cast<std::size_t>(i)];
      std::int64_t& delivered = delivered_[static_cast<std::size_t>(i)];
      if (delivered < dl_.max_lines_per_answer) {
        LogAnswer& answer = *answers_[static_cast<std::size_t>(i)];
        if (answer.take(line_, group_.last_line_cut()) == LogAnswer::Verdict::kStop) {
          group_.CloseSocket(i);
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
    if (dl_.break_requested.load()) {
      dl_.break_requested.store(false);
      finished = false;
      break;
    }
  }
  if (finished && !rules_.check) report_unfinished_answers();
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
    if (!answers_[k] || answers_[k]->in_data()) continue;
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
