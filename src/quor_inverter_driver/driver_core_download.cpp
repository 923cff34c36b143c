// The facade's log download: the download passes, the processing after them, and the summary and
// detail result tables.

#include "quor_inverter_driver/driver_core.h"

#include "base/text_format.h"
#include "download/do_download.h"
#include "error_list/error_list.h"
#include "quor_inverter_driver/host_boundary.h"
#include "quor_inverter_driver/process_state.h"

namespace quor_inverter_driver {
namespace {

constexpr ReportSite kNoStartTime{"quor_inverter_driver",
                                  "quor_inverter_driver::driver_core::downloadData", 270};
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

Table detail_row(const DATALINE& r) {
  return Table{
      {"timestamp", format_timestamp(r.Zeit)}, {"serialnumber", mk_dotnet_string(r.SerialNumber)},
      {"day_yield", format_real(r.DayYield)},  {"power", format_int(r.AC_P)},
      {"dc1_voltage", format_real(r.DC1_U)},   {"dc1_current", format_real(r.DC1_I)},
      {"dc1_power", format_int(r.DC1_P)},      {"dc2_voltage", format_real(r.DC2_U)},
      {"dc2_current", format_real(r.DC2_I)},   {"dc2_power", format_int(r.DC2_P)},
      {"dc3_voltage", format_real(r.DC3_U)},   {"dc3_current", format_real(r.DC3_I)},
      {"dc3_power", format_int(r.DC3_P)},      {"ac1_voltage", format_real(r.AC1_U)},
      {"ac1_current", format_real(r.AC1_I)},   {"ac1_power", format_int(r.AC1_P)},
      {"ac2_voltage", format_real(r.AC2_U)},   {"ac2_current", format_real(r.AC2_I)},
      {"ac2_power", format_int(r.AC2_P)},      {"ac3_voltage", format_real(r.AC3_U)},
      {"ac3_current", format_real(r.AC3_I)},   {"ac3_power", format_int(r.AC3_P)},
      {"analog1", format_int(r.Ain1)},         {"analog2", format_int(r.Ain2)},
      {"analog3", format_int(r.Ain3)},         {"analog4", format_int(r.Ain4)},
  };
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
  std::vector<Table> rows;
  rows.reserve(dl->get_download_summary_data().size());
  for (const SUMMENDATEN& s : dl->get_download_summary_data()) {
    rows.push_back(Table{
        {"timestamp", format_timestamp(s.Zeit)},
        {"day_yield", format_real(s.day_yield)},
        {"power", format_real(s.power)},
    });
  }
  return rows;
}

std::optional<std::vector<Table>> driver_core::DetailDataDownload(
    const std::optional<std::string>& i_szSerialNumber) {
  if (!dl || !i_szSerialNumber) return std::nullopt;
  const std::vector<DATALINE>* data =
      dl->get_download_detail_data(mk_cpp_string(*i_szSerialNumber));
  if (data == nullptr) return std::nullopt;
  std::vector<Table> rows;
  rows.reserve(data->size());
  for (const DATALINE& r : *data) {
    if (!r.Ereignis.empty()) continue;
    rows.push_back(detail_row(r));
  }
  return rows;
}

}  // namespace quor_inverter_driver
