#ifndef QUOR_TOOLS_OUTPUT_SVG_CHART_H_
#define QUOR_TOOLS_OUTPUT_SVG_CHART_H_

// A self-contained SVG chart of a group's power and day yield over time.

#include <cstdint>
#include <string>
#include <span>
#include <vector>

#include <quor_inverter_driver/result_rows.h>

#include "tools/core/rows.h"

namespace quor_tool {

struct ChartPoint {
  std::int64_t unix_time = 0;
  double power_w = 0;
  double day_yield_kwh = 0;
};

struct ChartOptions {
  std::string title = "Group power and day yield";
  int width = 960;
  int height = 560;
};

// Two panels over one time axis (local time, a grid line at each local midnight): power in kW
// above, day yield in kWh below. Points must be in ascending time; a step much longer than the
// usual one, or a fall of the day yield, breaks the line instead of bridging it.
std::string render_chart(const std::vector<ChartPoint>& points, const ChartOptions& options);

// Escapes text for XML character data and attribute values.
std::string xml_escape(const std::string& s);

// The group's power and day yield of the sum rows, by their unix_time.
std::vector<ChartPoint> chart_points(const std::vector<Row>& summary);
// The same from the library's typed sum rows.
std::vector<ChartPoint> chart_points(std::span<const quor_inverter_driver::SummaryRow> summary);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_OUTPUT_SVG_CHART_H_
