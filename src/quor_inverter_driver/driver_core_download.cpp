// The facade's log download: the download passes, the processing after them, and the summary and
// detail result tables.

#include "quor_inverter_driver/driver_core.h"

#include "base/local_time.h"
#include "base/text_format.h"
#include "download/do_download.h"
#include "error_list/error_list.h"
#include "error_list/report_sites.h"
#include "quor_inverter_driver/host_boundary.h"
#include "quor_inverter_driver/process_state.h"
#include "quor_inverter_driver/result_columns.h"

namespace quor_inverter_driver {
namespace {

constexpr const ReportSite& kNoStartTime = site_of(Site::kNoStartTime);
// Windows-1252: 0xFC is the u with diaeresis.
constexpr const char* kNoStartTimeMessage =
    "::downloadData(): fehlerhafte Startzeit \xFC"
    "bergeben";

// Repetition passes after the first: they only complete inverters that gave no records.
constexpr std::int32_t kLastRetry = 2;

// Normalization, day yields and group sums, on whatever rows the passes left.
void process(DoDownload& engine) {
  engine.normalizeInterval();
  engine.evalAllDayYield();
  engine.evalDayYield();
}

}  // namespace

bool driver_core::downloadData() {
  if (!dl) return count_errors() == 0;
  // A pass is repeated only when it was not broken off.
  for (std::int32_t retry = 0; retry <= kLastRetry; ++retry) {
    if (!dl->lade(0, CONNECT_TIMEOUT, false, retry)) break;
  }
  process(*dl);
  return count_errors() == 0;
}

bool driver_core::downloadData(const std::optional<DateTime>& startzeit) {
  if (!startzeit) {
    report_error(kNoStartTime, kNoStartTimeMessage, "", "0");
    return false;
  }
  if (!dl) return count_errors() == 0;
  dl->lade(from_host_datetime(*startzeit), CONNECT_TIMEOUT, false, 0);
  process(*dl);
  return count_errors() == 0;
}

std::optional<std::vector<Table>> driver_core::SummaryDataDownload() {
  if (!dl) return std::nullopt;
  const LocalTimeBatch batch;
  std::vector<Table> rows;
  rows.reserve(dl->get_download_summary_data().size());
  for (const SUMMENDATEN& s : dl->get_download_summary_data()) {
    rows.push_back(summary_table(s));
  }
  return rows;
}

std::optional<std::vector<Table>> driver_core::DetailDataDownload(
    const std::optional<std::string>& i_szSerialNumber) {
  if (!dl || !i_szSerialNumber) return std::nullopt;
  const DatalineList* data = dl->get_download_detail_data(mk_cpp_string(*i_szSerialNumber));
  if (data == nullptr) return std::nullopt;
  const LocalTimeBatch batch;
  std::vector<Table> rows;
  rows.reserve(data->size());
  DatalineCursor cursor(*data);
  for (std::size_t i = 0; i < data->size(); ++i) {
    const DATALINE& r = cursor.row(i);
    if (!r.Ereignis.empty()) continue;
    rows.push_back(detail_table(r));
  }
  return rows;
}

std::optional<std::vector<SummaryRow>> driver_core::SummaryRows() {
  if (!dl) return std::nullopt;
  const std::vector<SUMMENDATEN>& sums = dl->get_download_summary_data();
  const LocalTimeBatch batch;
  std::vector<SummaryRow> rows;
  rows.reserve(sums.size());
  for (const SUMMENDATEN& s : sums) rows.push_back(summary_row(s));
  return rows;
}

std::optional<InverterDetailRows> driver_core::DetailRows(const std::string& i_szSerialNumber) {
  if (!dl) return std::nullopt;
  const std::string serial = mk_cpp_string(i_szSerialNumber);
  const DatalineList* data = dl->get_download_detail_data(serial);
  if (data == nullptr) return std::nullopt;
  InverterDetailRows out;
  // The rows carry the inverter's serial number or, in gaps, none.
  out.serialnumber = mk_dotnet_string(serial);
  out.rows.reserve(data->size());
  const LocalTimeBatch batch;
  append_detail_rows(*data, out.rows);
  return out;
}

std::optional<bool> driver_core::LogReadToEnd(const std::string& i_szSerialNumber) {
  if (!dl) return std::nullopt;
  const std::int32_t pos = dl->findWR(mk_cpp_string(i_szSerialNumber));
  if (pos < 0) return std::nullopt;
  return dl->WR_DownloadOK(pos);
}

}  // namespace quor_inverter_driver
