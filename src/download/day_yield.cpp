// Day yields of the inverters and the group sums, both from the normalized rows.

#include "download/do_download.h"

#include <cstddef>
#include <limits>

#include "base/text_format.h"
#include "error_list/error_list.h"

namespace quor_inverter_driver {
namespace {

// Step of a series' only row, seconds.
constexpr std::int64_t kSingleRowStep = 900;
constexpr double kSecondsPerHour = 3600.0;
constexpr double kWattsPerKilowatt = 1000.0;

// "No row started yet" and "no inverter has a row left": later than every time stamp a row can
// carry, so times far beyond 2038 still merge.
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::max();

// The phase powers of a row, summed in 64 bits so that no value of a log line can overflow.
std::int64_t row_power(const DATALINE& row) {
  return static_cast<std::int64_t>(row.AC1_P) + row.AC2_P + row.AC3_P;
}

// Remembers the last midnight computed: the merge asks for the same time twice in a row, and the
// calendar conversion is the costly part of it.
class MidnightMemo {
 public:
  std::int64_t operator()(std::int64_t t) {
    if (!valid_ || t != time_) {
      time_ = t;
      midnight_ = DoDownload::get_Mitternacht(t);
      valid_ = true;
    }
    return midnight_;
  }

 private:
  bool valid_ = false;
  std::int64_t time_ = 0;
  std::int64_t midnight_ = 0;
};

}  // namespace

void DoDownload::evalAllDayYield() {
  for (std::size_t i = 0; i < inverters.size(); ++i) {
    evalDayYield_WR(static_cast<std::int32_t>(i));
    const WR_INFO& wr = inverters[i];
    log_note(format_int(static_cast<std::int64_t>(i)), host_text(wr.host, wr.http_port),
             format_note("eval day yield %lld - %lld", static_cast<long long>(wr.raw_data.size()),
                         static_cast<long long>(wr.normalized_data.size())));
  }
}

void DoDownload::evalDayYield_WR(std::int32_t nr) {
  if (static_cast<std::uint32_t>(nr) >= inverters.size()) return;
  std::vector<DATALINE>& rows = inverters[static_cast<std::size_t>(nr)].normalized_data;
  double acc = 0.0;
  std::int64_t prev = 0;
  std::int64_t prev_midnight = get_Mitternacht(prev);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    DATALINE& row = rows[i];
    const std::int64_t midnight = get_Mitternacht(row.Zeit);
    if (midnight != prev_midnight) acc = 0.0;
    // Each row's power holds over the step that ends at it; the first row uses the step after it.
    std::int64_t dt = 0;
    if (i > 0) {
      dt = row.Zeit - prev;
    } else {
      dt = rows.size() > 1 ? rows[1].Zeit - row.Zeit : kSingleRowStep;
    }
    if (dt > max_yield_interval) dt = max_yield_interval;
    prev = row.Zeit;
    prev_midnight = midnight;
    acc = acc + static_cast<double>(row_power(row) * dt) / kSecondsPerHour / kWattsPerKilowatt;
    row.DayYield = acc;
  }
}

void DoDownload::evalDayYield() {
  summendaten.clear();
  if (inverters.empty()) return;

  std::vector<std::size_t> next(inverters.size(), 0);
  SUMMENDATEN row;
  std::int64_t row_time = kNoTime;
  std::int64_t cur = 0;
  const double interval = static_cast<double>(logging_interval);
  MidnightMemo midnight;
  for (;;) {
    const std::int64_t prev_time = cur;
    // The inverter with the earliest next row; on equal times the lowest position.
    std::size_t k = inverters.size();
    cur = kNoTime;
    for (std::size_t i = 0; i < inverters.size(); ++i) {
      const std::vector<DATALINE>& rows = inverters[i].normalized_data;
      if (next[i] < rows.size() && rows[next[i]].Zeit < cur) {
        k = i;
        cur = rows[next[i]].Zeit;
      }
    }
    const bool done = k == inverters.size();
    if (done || cur > row_time) {
      if (prev_time != 0) {
        row.Zeit = prev_time;
        summendaten.push_back(row);
      }
      if (done) return;
      row.power = 0.0;
      row.Zeit = cur;
      // prev_time first: it is the time the memo holds from the previous row.
      const std::int64_t prev_midnight = midnight(prev_time);
      if (midnight(cur) != prev_midnight) row.day_yield = 0.0;
    }
    const double p = static_cast<double>(row_power(inverters[k].normalized_data[next[k]]));
    row.power = row.power + p;
    if (row.power < 0.0) row.power = 0.0;
    row.day_yield = row.day_yield + (interval * p) / kSecondsPerHour / kWattsPerKilowatt;
    ++next[k];
    row_time = cur;
  }
}

const std::vector<DATALINE>* DoDownload::get_download_detail_data(
    const std::string& serialnumber) const {
  const std::int32_t pos = findWR(serialnumber);
  if (pos < 0) return nullptr;
  const WR_INFO& wr = inverters[static_cast<std::size_t>(pos)];
  if (!wr.http_ok) return nullptr;
  return &wr.normalized_data;
}

}  // namespace quor_inverter_driver
