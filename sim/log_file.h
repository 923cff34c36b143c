#ifndef QUOR_SIM_LOG_FILE_H_
#define QUOR_SIM_LOG_FILE_H_

// A writer of the inverter log file "LogDaten.dat" as a web server sends it: HTTP status line and
// header, file header ("Wechselrichter Nr:", "akt. Zeit:"), the column title line and one line of
// 42 TAB-separated columns per row.
//
//   quor_sim::LogFile log;
//   log.current_time = 7200;           // "akt. Zeit:"
//   quor_sim::LogRow row;
//   row.time = 6600;                   // 600 s before the inverter's clock now
//   row.ac[0] = {230.1, 1500, 345, 0}; // U, I (mA), P, T of phase 1
//   log.rows.push_back(row);
//   std::string answer = log.text();   // what the server sends
//
// Numbers are written without exponent and independent of the locale.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quor_sim {

// One data line. Currents are in mA, as the inverter writes them.
struct LogRow {
  struct Dc {
    double u = 0.0;
    double i = 0.0;
    std::int32_t p = 0;
    double t = 0.0;
    std::int32_t s = 0;
  };
  struct Ac {
    double u = 0.0;
    double i = 0.0;
    std::int32_t p = 0;
    double t = 0.0;
  };

  std::int32_t time = 0;  // inverter clock, seconds (column 1)
  std::array<Dc, 3> dc{};
  std::array<Ac, 3> ac{};
  double ac_f = 0.0;
  std::int32_t fc_i = 0;
  std::array<std::int32_t, 4> ain{};
  std::int32_t ac_s = 0;
  std::int32_t err = 0;
  std::int32_t ens_s = 0;
  std::int32_t ens_err = 0;
  std::int32_t kb_s = 0;
  std::int32_t total_e = 0;
  std::int32_t iso_r = 0;
  std::string event;  // column 42; empty for a measurement line
  // When not empty, this text is sent instead of the columns (the line end is still added): for
  // broken, over-long or hand-written lines.
  std::string raw;
};

// How the reals of a row are written.
enum class Decimals {
  shortest,  // the shortest fixed notation that reads back as the same double
  device,    // as an inverter writes them: voltages and temperatures with one decimal, currents
             // (mA) with none, the frequency with two
};

// The 42 columns of a row, TAB-separated, without line end (or `raw` when it is set).
std::string format_row(const LogRow& row, Decimals decimals = Decimals::shortest);

// A number as the log file writes it: integers plainly, reals in shortest fixed notation or with
// exactly `decimals` digits after the point.
std::string format_number(std::int64_t v);
std::string format_number(double v);
std::string format_number(double v, int decimals);

struct LogFile {
  std::string status_line = "HTTP/1.0 200 OK";
  std::vector<std::string> http_header = {"Content-Type: text/plain"};
  int inverter_number = 1;        // "Wechselrichter Nr:"
  std::int32_t current_time = 0;  // "akt. Zeit:": the inverter clock now
  // Further lines of the file header, written before "Wechselrichter Nr:".
  std::vector<std::string> extra_header_lines = {"Logdaten U[V], I[mA], P[W], E[kWh], F[Hz]"};
  std::vector<LogRow> rows;
  std::string eol = "\r\n";  // line end of every line
  Decimals decimals = Decimals::shortest;

  // File header, empty line, column title line and the data lines.
  std::string body() const;
  // Status line, header lines, empty line, then body().
  std::string text() const;
};

// The column title line (starts with "Zeit"), without line end.
std::string column_titles();

}  // namespace quor_sim

#endif  // QUOR_SIM_LOG_FILE_H_
