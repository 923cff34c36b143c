#ifndef QUOR_DOWNLOAD_DO_DOWNLOAD_H_
#define QUOR_DOWNLOAD_DO_DOWNLOAD_H_

// The engine: the inverter group with everything downloaded and computed for it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/moment_connection.h"
#include "download/dataline_list.h"
#include "download/records.h"

namespace quor_inverter_driver {

enum HTTP_STATE : std::int32_t {
  HTTP_HEADER = 0,
  FILE_HEADER = 1,
  COLUMN_TITLES = 2,
  DATA_LINES = 3,
};

inline constexpr const char* kDownloadFile = "LogDaten.dat";

// What the host configures for one inverter (changed through changeInverterSettings; the bus
// address also by every log download).
struct InverterConfig {
  std::int32_t index = 0;  // group size just before it was added; not renumbered on removal
  std::string host;
  std::uint16_t http_port = 0;
  std::uint16_t online_port = 0;
  std::uint8_t addr = 0;  // replaced by every log download with the number its header announces
  std::string user;
  std::string passwd;
  std::string downloadfile = kDownloadFile;
  std::string identitynumber;  // the host's serial number: the key of every per-inverter call
  std::string manufacture_code;
  std::string hardware_version;
  std::string software_version;
  std::string group_id;
  std::string name;
};

// The log download of one inverter: where its answer stands, and its rows.
struct LogDownloadState {
  std::int32_t internal_time = 0;  // inverter clock announced by the log file header
  std::int64_t system_time = 0;    // PC time of the pass that read internal_time
  // Times of the first and the latest accepted record of the current series; 0 for none. 64 bits,
  // so that times after 2038-01-19 work.
  std::int64_t first_record_time = 0;
  std::int64_t last_record_time = 0;
  HTTP_STATE parse_state = HTTP_HEADER;
  bool http_ok = false;
  DatalineList raw_data;
  DatalineList normalized_data;
  // A pass of the last download read the log to its end: the answer was not cut off by a break,
  // a read error or a close in the middle of a line.
  bool download_ok = false;
  // Cursor of GetInterpolationData only; the normalization keeps its own.
  std::int32_t interpolation_index = 0;
};

// The online side of one inverter: its connection and the latest values read over it.
struct OnlineState {
  std::unique_ptr<MomentConnection> online_connection;
  std::int64_t online_retry_time = 0;
  OnlineDaten online_data;
};

// One inverter of the group, its three parts under the field names of one record. Move-only: it
// owns its online connection.
struct WR_INFO : InverterConfig, LogDownloadState, OnlineState {};

// The log note after a processing step of the inverter at `position`:
// "<what> <raw rows> - <normalized rows>".
void note_row_counts(std::size_t position, const WR_INFO& wr, const char* what);

class DoDownload {
 public:
  DoDownload() = default;
  // Releases every record; online connections still open are closed with them.
  ~DoDownload() = default;
  DoDownload(const DoDownload&) = delete;
  DoDownload& operator=(const DoDownload&) = delete;

  // Inverter group. Positions are zero-based; invalid positions are ignored.
  bool addWR(const std::string& host, std::uint16_t http_port, std::uint16_t online_port,
             std::uint8_t addr, const std::string& identitynumber, const std::string& user,
             const std::string& passwd, std::int32_t i_nTimeout);
  void changeWR(std::int32_t wr_idx, const std::string& host, std::uint16_t http_port,
                std::uint16_t online_port, const std::string& user, const std::string& passwd);
  void deleteWR(std::int32_t wr_idx);
  void deleteLastWR();
  std::int32_t findWR(const std::string& host, std::uint16_t http_port,
                      std::uint16_t online_port) const;
  std::int32_t findWR(const std::string& serialno) const;
  std::int32_t WR_Count() const;
  bool WR_DownloadOK(std::int32_t index) const;
  bool get_inverter_data(std::int32_t wr_idx, std::string& host, std::uint16_t& http_port,
                         std::uint16_t& online_port, std::string& serialno, std::uint8_t& address,
                         std::string& name, std::string& man_code, std::string& hw_version,
                         std::string& sw_version, std::string& group_id,
                         std::int64_t& iv_time) const;
  void BreakDownload() { break_requested.store(true); }
  void setLoggingInterval(std::int32_t li) { logging_interval = li; }

  // Log download.
  bool lade(std::int64_t startzeit, std::int32_t i_nTimeout, bool i_bCheck, std::int32_t retry_cnt);
  bool Connect(std::int32_t i_nTimeout);
  // Field readers over a cursor into a NUL-terminated line.
  static bool read_long(const char*& s, std::int32_t& l);
  static bool read_double(const char*& s, double& d);
  static bool read_tab(const char*& s);
  static bool read_string(const char*& s, std::string& erg);
  static int get_time(std::tm& tm, std::int64_t time);

  // Normalization onto the logging-interval grid.
  void normalizeInterval();
  void normalizeInterval(std::int32_t nr);
  std::vector<DATALINE> GetInterpolationData(std::int64_t actTime, const DatalineList& base,
                                             std::int32_t wrNr);
  DATALINE Interpolate(std::int64_t actTime, const std::vector<DATALINE>& base) const;
  static std::int64_t get_Mitternacht(std::int64_t t);

  // Day yields and group sums.
  void evalAllDayYield();
  void evalDayYield_WR(std::int32_t nr);
  void evalDayYield();
  const std::vector<SUMMENDATEN>& get_download_summary_data() const { return summendaten; }
  // Nothing when no inverter has this serial number or its last log request was not accepted.
  const DatalineList* get_download_detail_data(const std::string& serialnumber) const;

  // Online acquisition.
  // Connects are bounded by i_nTimeout seconds (0 or less: the default wait of Connection).
  bool ConnectOnline(WR_INFO& old, std::int32_t i_nTimeout = Connection::kDefaultConnectSeconds);
  bool DisConnectOnline(WR_INFO& old);
  bool ConnectAllOnline(std::int32_t i_nTimeout = Connection::kDefaultConnectSeconds);
  bool DisConnectAllOnline();
  bool read_online_daten(WR_INFO& old, std::int32_t i_nTimeout);
  bool read_all_online_daten(std::int32_t i_nTimeout);
  std::optional<std::string> getWRName(std::int32_t wr_idx, std::int32_t i_nTimeout);
  std::optional<std::string> getWRSerialnumber(std::int32_t wr_idx, std::int32_t i_nTimeout);
  std::int32_t getWRGesamtenergie(std::int32_t wr_idx, std::int32_t i_nTimeout);
  std::int32_t getWRTagesenergie(std::int32_t wr_idx, std::int32_t i_nTimeout);
  bool get_inverter_data(const std::string& serialnumber, OnlineDaten& dta);
  // Whether the inverter has no online connection and waits out the reconnect hold-off.
  bool online_held_off(const WR_INFO& wr) const;
  bool get_summary_data(SUMMENDATEN& sum) const;
  std::int32_t get_totalyield() const;
  double get_dayyield() const;

  // Diagnostic dumps.
  void show_all_info(std::ostream& out) const;
  static void show_all_dta(std::ostream& out, const DatalineList& v);
  static void show_dta_line(std::ostream& out, const DATALINE& dat);
  void show_sum_data(std::ostream& out) const;

  std::vector<WR_INFO> inverters;
  std::vector<SUMMENDATEN> summendaten;
  std::int32_t logging_interval = 600;
  std::int32_t max_yield_interval = 1800;
  // Lines read from one answer in one pass before the pass stops reading it: a peer that never
  // ends its answer must not hold the host forever nor fill its memory. Two years of one-minute
  // rows are about 1.05 million lines.
  std::int64_t max_lines_per_answer = 2'000'000;
  std::atomic<bool> break_requested{false};

  // Clock of the engine (pass time of the log download, online hold-off), seconds since 1970;
  // tests replace it.
  std::function<std::int64_t()> now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  // Optional progress report of the log download: position, lines delivered in this pass.
  std::function<void(std::int32_t, std::int64_t)> progress;
  // Where the console lines of the online side go; none: standard output, each line flushed.
  std::function<void(const WR_INFO&, const std::string&)> console;
  // One console line (without its line end) about the inverter wr.
  void console_line(const WR_INFO& wr, const std::string& text) const;
};

}  // namespace quor_inverter_driver

#endif  // QUOR_DOWNLOAD_DO_DOWNLOAD_H_
