#ifndef QUOR_DOWNLOAD_LOG_ANSWER_H_
#define QUOR_DOWNLOAD_LOG_ANSWER_H_

// One inverter's answer to the log request, line by line: HTTP header, file header (bus address,
// inverter clock), column titles, then data lines, which become raw rows with computer-clock
// times after the date checks. It takes lines and gives rows, reports and log notes; it never
// touches a socket: the download pass feeds it and stops reading an answer on its verdict.

#include <cstdint>
#include <string>

#include "download/do_download.h"

namespace quor_inverter_driver {

// What every answer of one pass is checked against.
struct AnswerRules {
  std::int64_t startzeit = 0;  // rows before it are dropped
  bool check = false;          // the check pass: the answer is read only up to its file header
  std::int32_t retry_cnt = 0;  // > 0 in the repetition passes
  std::int64_t age_limit = 0;  // rows before it are too old
  std::int64_t pass_time = 0;  // the computer's clock when the connects began
};

class LogAnswer {
 public:
  enum class Verdict { kGoOn, kStop };

  // The answer of `wr`, at `position` in the group; both outlive the answer. The record's parse
  // state starts over with the HTTP header.
  LogAnswer(WR_INFO& wr, std::int32_t position, const AnswerRules& rules);

  // One line, terminator included (NUL-terminated, as std::string is); `cut`: the server's close
  // cut it off. kStop: the answer need not be read further.
  Verdict take(const std::string& line, bool cut);

  // The HTTP status was refused or missing, and reported.
  bool header_reported() const { return header_reported_; }
  bool in_data() const { return wr_.parse_state == DATA_LINES; }

 private:
  Verdict http_header(const std::string& line);
  Verdict file_header(const std::string& line);
  Verdict data_line(const std::string& line, bool cut);
  void report_incomplete() const;
  void note(std::string_view msg) const;

  WR_INFO& wr_;
  const std::int32_t position_;
  const AnswerRules& rules_;
  bool header_reported_ = false;
  std::string event_;  // the event text of the data line at hand, its buffer kept
};

// The report of an answer that ended, or went silent, before its data section.
void report_answer_incomplete(const WR_INFO& wr, std::int32_t position);
// The report of an answer that went silent in its data section, its end never received.
void report_answer_silent(const WR_INFO& wr, std::int32_t position);

}  // namespace quor_inverter_driver

#endif  // QUOR_DOWNLOAD_LOG_ANSWER_H_
