#ifndef QUOR_FUZZ_ANSWER_CHECKS_H_
#define QUOR_FUZZ_ANSWER_CHECKS_H_

// Checks shared by the harnesses that run whole web server answers through the download: what a
// record must look like and which line of the answer it can come from.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "download/do_download.h"
#include "download/log_format.h"
#include "fuzz/fuzz_check.h"

namespace quor_fuzz {

namespace qid = quor_inverter_driver;

inline constexpr std::int64_t kPassTime = 1767225600;  // 2026-01-01 00:00 UTC
inline constexpr std::int64_t kStartTime = kPassTime - 86400;
inline constexpr std::int64_t kHeldFirst = kPassTime - 86400;  // records held before a repetition
inline constexpr std::int64_t kHeldLast = kPassTime - 43200;
inline constexpr std::size_t kMaxLineBytes = 4095;    // a delivered line, terminator included
inline constexpr std::size_t kLongestFitting = 4093;  // content before the terminator that fits

// The lines the line reader can make of the answer: the pieces up to and including each LF, and a
// last piece without LF with the LF the reader appends.
inline std::vector<std::string> candidate_lines(const std::string& answer) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < answer.size()) {
    const std::size_t lf = answer.find('\n', start);
    if (lf == std::string::npos) {
      out.push_back(answer.substr(start) + "\n");
      break;
    }
    out.push_back(answer.substr(start, lf + 1 - start));
    start = lf + 1;
  }
  return out;
}

inline std::int32_t saturated_sum(std::int32_t a, std::int32_t b, std::int32_t c) {
  const std::int64_t s = std::int64_t{a} + b + c;
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(s, std::numeric_limits<std::int32_t>::max()));
}

// What the download makes of a line, or false when the line is no valid data line.
inline bool expected_record(const std::string& line, qid::DATALINE& d) {
  if (!qid::parse_data_line(line.c_str(), d)) return false;
  for (double qid::DATALINE::*i :
       {&qid::DATALINE::DC1_I, &qid::DATALINE::DC2_I, &qid::DATALINE::DC3_I, &qid::DATALINE::AC1_I,
        &qid::DATALINE::AC2_I, &qid::DATALINE::AC3_I}) {
    d.*i /= 1000.0;
  }
  d.AC1_P = std::max(d.AC1_P, 0);
  d.AC2_P = std::max(d.AC2_P, 0);
  d.AC3_P = std::max(d.AC3_P, 0);
  d.AC_P = saturated_sum(d.AC1_P, d.AC2_P, d.AC3_P);
  return true;
}

inline bool same_values(const qid::DATALINE& a, const qid::DATALINE& b) {
  // Every parsed field; the time and the texts are compared by the caller.
  return a.Zeit_orig == b.Zeit_orig && a.AC_P == b.AC_P && a.DC1_U == b.DC1_U &&
         a.DC1_I == b.DC1_I && a.DC1_P == b.DC1_P && a.DC1_T == b.DC1_T && a.DC1_S == b.DC1_S &&
         a.DC2_U == b.DC2_U && a.DC2_I == b.DC2_I && a.DC2_P == b.DC2_P && a.DC2_T == b.DC2_T &&
         a.DC2_S == b.DC2_S && a.DC3_U == b.DC3_U && a.DC3_I == b.DC3_I && a.DC3_P == b.DC3_P &&
         a.DC3_T == b.DC3_T && a.DC3_S == b.DC3_S && a.AC1_U == b.AC1_U && a.AC1_I == b.AC1_I &&
         a.AC1_P == b.AC1_P && a.AC1_T == b.AC1_T && a.AC2_U == b.AC2_U && a.AC2_I == b.AC2_I &&
         a.AC2_P == b.AC2_P && a.AC2_T == b.AC2_T && a.AC3_U == b.AC3_U && a.AC3_I == b.AC3_I &&
         a.AC3_P == b.AC3_P && a.AC3_T == b.AC3_T && a.AC_F == b.AC_F && a.FC_I == b.FC_I &&
         a.Ain1 == b.Ain1 && a.Ain2 == b.Ain2 && a.Ain3 == b.Ain3 && a.Ain4 == b.Ain4 &&
         a.AC_S == b.AC_S && a.Err == b.Err && a.ENS_S == b.ENS_S && a.ENS_Err == b.ENS_Err &&
         a.KB_S == b.KB_S && a.total_E == b.total_E && a.Iso_R == b.Iso_R &&
         a.Ereignis == b.Ereignis;
}

inline void check_records(const qid::WR_INFO& wr, std::int32_t position,
                          const std::vector<std::string>& lines, bool check,
                          std::int64_t startzeit) {
  if (check || !wr.http_ok) QUOR_FUZZ_CHECK(wr.raw_data.empty());
  // Records keep the order of the answer, so one walk over the lines finds them all.
  std::size_t next = 0;
  for (const qid::DATALINE& r : wr.raw_data) {
    QUOR_FUZZ_CHECK(r.ident == position);
    QUOR_FUZZ_CHECK(r.SerialNumber == wr.identitynumber);
    QUOR_FUZZ_CHECK(r.DayYield == 0.0);
    QUOR_FUZZ_CHECK(r.Zeit == std::int64_t{r.Zeit_orig} - wr.internal_time + kPassTime);
    QUOR_FUZZ_CHECK(r.Zeit >= startzeit);
    // Two years and a day back at most, whatever the local calendar does.
    QUOR_FUZZ_CHECK(r.Zeit >= kPassTime - (2 * 366 + 1) * 86400);
    QUOR_FUZZ_CHECK(r.AC1_P >= 0 && r.AC2_P >= 0 && r.AC3_P >= 0);
    bool found = false;
    while (!found && next < lines.size()) {
      qid::DATALINE e;
      found = expected_record(lines[next], e) && same_values(e, r);
      ++next;
    }
    QUOR_FUZZ_CHECK(found);
  }
}

}  // namespace quor_fuzz

#endif  // QUOR_FUZZ_ANSWER_CHECKS_H_
