#ifndef QUOR_DOWNLOAD_PROCESSING_H_
#define QUOR_DOWNLOAD_PROCESSING_H_

// The arithmetic over rows after a download, as functions of their inputs: normalization onto
// the logging-interval grid, the day yields of one series and the merge of a group into sums.
// DoDownload's operations of the same names call these on its inverters' rows.

#include <cstdint>
#include <span>
#include <vector>

#include "download/dataline_list.h"
#include "download/records.h"

namespace quor_inverter_driver {

// Normalizes raw rows (ascending in Zeit, as the download appends them) onto the grid of
// `interval` seconds; `out` is emptied first. False, with `out` empty, when the rows have no grid
// (an interval of 0 or below, or times at the limits of 64 bits).
bool normalize_rows(const DatalineList& raw, std::int32_t interval, DatalineList& out);

// The normalized row for grid time actTime from the source rows of its window (in window order,
// the closing row last): their time-weighted mean, written into every field of `row`; and the
// same for engine records.
void interpolate_into(std::int64_t actTime, std::span<const DatalineValues* const> sources,
                      std::int32_t interval, DatalineValues& row);
DATALINE interpolate_rows(std::int64_t actTime, std::span<const DATALINE* const> sources,
                          std::int32_t interval);

// Fills the DayYield of every row of a normalized series (kWh since the start of the local day),
// each row's power held over the step that ends at it, steps capped at max_step seconds.
void eval_day_yields(DatalineList& rows, std::int32_t max_step);

// The group sums of normalized series, one row per distinct time stamp in time order; `out` is
// emptied first. `interval` is the time each normalized row stands for.
void merge_group(std::span<const DatalineList* const> series, std::int32_t interval,
                 std::vector<SUMMENDATEN>& out);

}  // namespace quor_inverter_driver

#endif  // QUOR_DOWNLOAD_PROCESSING_H_
