// A whole web server answer through the line splitter and the answer state machine, in memory:
// the same rules as over a socket, without one.
//
// Input: byte 0 holds the pass options (bit 0 check pass, bits 1-2 repetition count, bits 4-7 the
// size of the pieces the answer arrives in), byte 1 bit 0 sets a start time; the rest is the
// answer, followed by the server's close.
//
// Checked: every line ends with its LF and fits the line buffer; the lines put together are the
// answer with the LF the close adds, as long as nothing stopped the reading; every record comes
// from one line of the answer and obeys the date limits; the state machine reports only a refused
// or missing status and a cut-off line, each with the inverter's host text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connection/line_splitter.h"
#include "download/log_answer.h"
#include "error_list/error_list.h"
#include "fuzz/answer_checks.h"
#include "fuzz/fuzz_check.h"

namespace qid = quor_inverter_driver;
using namespace quor_fuzz;

namespace {

constexpr std::size_t kMaxAnswer = 1 << 20;
constexpr std::size_t kPieceSizes[16] = {0,   1,    2,    3,    7,    16,   64,   100,
                                         511, 1000, 2048, 4095, 4096, 4097, 8191, 65536};
constexpr const char* kHost = "127.0.0.1 - 80";

void check_reports() {
  for (const qid::TreiberFehler& e : qid::get_errors()) {
    QUOR_FUZZ_CHECK(std::string_view(e.fun) == "DoDownload::lade");
    QUOR_FUZZ_CHECK(e.host == kHost);
    if (e.line == 457) {
      QUOR_FUZZ_CHECK(e.beschreibung.rfind("Fehler im HTTP-header: ", 0) == 0);
      QUOR_FUZZ_CHECK(e.beschreibung.find("HTTP/1.0 ") != std::string::npos);
      QUOR_FUZZ_CHECK(e.beschreibung.find("HTTP/1.0 200 OK") == std::string::npos);
    } else if (e.line == 464) {
      QUOR_FUZZ_CHECK(e.beschreibung == "kein korrkter HTTP-Header: ");
    } else {
      QUOR_FUZZ_CHECK(e.line == 0 && e.beschreibung == "::lade(): answer incomplete");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size - 2 > kMaxAnswer) return 0;
  const std::uint8_t flags = data[0];
  qid::AnswerRules rules;
  rules.check = (flags & 1) != 0;
  rules.retry_cnt = ((flags >> 1) & 3) % 3;
  rules.startzeit = (data[1] & 1) ? kStartTime : 0;
  rules.pass_time = kPassTime;
  rules.age_limit = kPassTime - 2 * 365 * 86400;
  const std::string answer(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t piece_size =
      kPieceSizes[flags >> 4] == 0 ? answer.size() + 1 : kPieceSizes[flags >> 4];
  qid::clear_errors();

  qid::WR_INFO wr;
  wr.host = "127.0.0.1";
  wr.http_port = 80;
  wr.identitynumber = "SN0";
  if (rules.retry_cnt > 0) {
    wr.first_record_time = kHeldFirst;
    wr.last_record_time = kHeldLast;
  }
  qid::LogAnswer log_answer(wr, 0, rules);
  qid::LineSplitter splitter;
  std::string joined;
  std::string line;
  bool stopped = false;
  auto take = [&](std::string_view view, bool cut) {
    QUOR_FUZZ_CHECK(!view.empty() && view.back() == '\n' && view.size() <= kMaxLineBytes);
    joined.append(view);
    line.assign(view);
    stopped = log_answer.take(line, cut) == qid::LogAnswer::Verdict::kStop;
  };
  for (std::size_t at = 0; at < answer.size() && !stopped;) {
    std::string_view piece(answer.data() + at, std::min(piece_size, answer.size() - at));
    at += piece.size();
    while (!piece.empty() && !stopped) {
      std::string_view view;
      const auto step = splitter.next(piece, view);
      if (step == qid::LineSplitter::Step::kLine) {
        take(view, false);
      } else if (step != qid::LineSplitter::Step::kMore) {
        stopped = true;
      }
    }
  }
  if (!stopped) {
    std::string_view view;
    if (splitter.close(view) == qid::LineSplitter::Step::kLine) {
      take(view, splitter.cut());
      QUOR_FUZZ_CHECK(joined == answer + "\n");
    }
  }

  QUOR_FUZZ_CHECK(wr.parse_state >= qid::HTTP_HEADER && wr.parse_state <= qid::DATA_LINES);
  check_records(wr, 0, candidate_lines(answer), rules.check, rules.startzeit);
  check_reports();
  qid::clear_errors();
  return 0;
}
