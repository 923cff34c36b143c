/*
 * Chart points become SVG text with a power panel above a day yield panel. render_chart() runs a
 * ChartBuilder once: its constructor divides the height, and build() writes the document piece by
 * piece into one string stream. data_chart() must set the time range and both panel maxima first,
 * because x() and y() divide by them. After that the drawing order decides what lies on top: grid,
 * value axes, curves, frames. The chart_points() overloads prepare the input from text rows or
 * typed rows.
 */
#include "tools/output/svg_chart.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <sstream>

#include "tools/core/number_text.h"

namespace quor_tool {
namespace {

constexpr double kMarginLeft = 72;
constexpr double kMarginRight = 24;
constexpr double kMarginTop = 56;
constexpr double kPanelGap = 44;
constexpr double kMarginBottom = 48;
constexpr double kPowerShare = 0.58;  // of the height left for the two panels
// A step this many times the usual one is a gap in the data, not a slope.
constexpr double kGapFactor = 4.0;
constexpr int kSixHours = 6 * 3600;
// Up to this many days each day gets its date; longer ranges get a date every few days or months.
constexpr std::int64_t kDailyLabelDays = 12;
constexpr std::int64_t kMaxDateLabels = 10;

// Top and height are SVG units, with y growing downwards. max_value is 0 until data_chart() sets
// it, and y() must not be used before that.
struct Panel {
  double top;
  double height;
  double max_value;
};

std::string num(double v) {
  return fixed_text(v, 1);
}

// A round upper bound and tick step for values up to max: 1, 2 or 5 times a power of ten.
void nice_scale(double max, double& top, double& step) {
  // The negated test catches NaN as well as zero and negative values, none of which has a usable
  // logarithm; the axis then runs to 1.
  if (!(max > 0)) max = 1;
  double raw = max / 5;
  double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double f = raw / mag;
  // For max 7.3, raw is 1.46 and mag 1, so the step is 2 and the top ceil(3.65) * 2 = 8.
  step = (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * mag;
  // The small subtraction keeps a rounding error from adding a step when max is already a
  // multiple: 10 with step 2 stays 10.
  top = std::ceil(max / step - 1e-9) * step;
}

std::string label_number(double v, double step) {
  // Enough decimals to tell neighbouring ticks apart: step 2 gives none, 0.2 gives one, 0.05 gives
  // two.
  return fixed_text(v, step < 1 ? (step < 0.1 ? 2 : 1) : 0);
}

std::int64_t next_local_midnight(std::int64_t t) {
  std::time_t v = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&v, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // mktime normalises an overflowing day, so 32 January becomes 1 February. Stepping by calendar
  // day instead of 86400 seconds stays on midnight when the clocks change.
  tm.tm_mday += 1;
  // -1 lets mktime work out whether summer time applies at the new midnight, which may differ from
  // t.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::tm local_tm(std::int64_t t) {
  std::time_t v = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&v, &tm);
  return tm;
}

std::string local_text(std::int64_t t, const char* format) {
  std::tm tm = local_tm(t);
  // The longest format used here, date with hour and minute, takes 16 characters plus the
  // terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

double median_step(const std::vector<ChartPoint>& p) {
  std::vector<std::int64_t> steps;
  for (std::size_t i = 1; i < p.size(); ++i) steps.push_back(p[i].unix_time - p[i - 1].unix_time);
  // With fewer than two points there is no step to measure; any positive value serves, since no
  // gap can occur.
  if (steps.empty()) return 600;
  // The median ignores a few long gaps: steps of 300, 300, 300 and 36000 seconds give 300, where
  // the mean would be 9225. Only the middle element is needed, so a full sort is avoided.
  std::nth_element(steps.begin(), steps.begin() + static_cast<long>(steps.size() / 2), steps.end());
  // At least one second, so that points with equal times do not make the gap limit zero.
  return static_cast<double>(std::max<std::int64_t>(steps[steps.size() / 2], 1));
}

class ChartBuilder {
 public:
  // Points and options are kept by reference and must live until build() has returned.
  ChartBuilder(const std::vector<ChartPoint>& points, const ChartOptions& o) : p_(points), o_(o) {
    plot_w_ = o.width - kMarginLeft - kMarginRight;
    // With the default height of 560 this leaves 412, about 239 for power and 173 for yield.
    double panels = o.height - kMarginTop - kPanelGap - kMarginBottom;
    power_ = Panel{kMarginTop, panels * kPowerShare, 0};
    yield_ = Panel{kMarginTop + power_.height + kPanelGap, panels * (1 - kPowerShare), 0};
  }

  std::string build() {
    const std::string w = std::to_string(o_.width);
    const std::string h = std::to_string(o_.height);
    s_ << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << w << "\" height=\"" << h
       << "\" viewBox=\"0 0 " << w << ' ' << h
       << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    s_ << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    s_ << "<text x=\"" << num(kMarginLeft) << "\" y=\"28\" font-size=\"18\" font-weight=\"bold\">"
       << xml_escape(o_.title) << "</text>\n";
    if (p_.empty()) {
      frame(power_);
      frame(yield_);
      s_ << "<text x=\"" << num(kMarginLeft + plot_w_ / 2) << "\" y=\""
         << num(power_.top + power_.height / 2) << "\" text-anchor=\"middle\">no data</text>\n";
    } else {
      data_chart();
    }
    s_ << "</svg>\n";
    return s_.str();
  }

 private:
  double x(std::int64_t t) const {
    // Needs t1_ > t0_, which data_chart() ensures.
    return kMarginLeft + plot_w_ * static_cast<double>(t - t0_) / static_cast<double>(t1_ - t0_);
  }
  double y(const Panel& panel, double v) const {
    // Values outside the scale are held at the panel's edge: a negative one is drawn on the base
    // line. The subtraction from 1 turns the axis, since SVG counts y from the top.
    return panel.top + panel.height * (1 - std::clamp(v / panel.max_value, 0.0, 1.0));
  }

  void frame(const Panel& panel) {
    s_ << "<rect x=\"" << num(kMarginLeft) << "\" y=\"" << num(panel.top) << "\" width=\""
       << num(plot_w_) << "\" height=\"" << num(panel.height)
       << "\" fill=\"none\" stroke=\"#888888\"/>\n";
  }

  void data_chart() {
    t0_ = p_.front().unix_time;
    // At least an hour wide, so that a single point does not make x() divide by zero.
    t1_ = std::max(p_.back().unix_time, t0_ + 3600);
    double max_power = 0;
    double max_yield = 0;
    std::size_t peak = 0;
    for (std::size_t i = 0; i < p_.size(); ++i) {
      // The strict comparison keeps the earliest of equal peaks. If no power is above zero, peak
      // stays 0 and the caption names the first point's time.
      if (p_[i].power_w > max_power) {
        max_power = p_[i].power_w;
        peak = i;
      }
      max_yield = std::max(max_yield, p_[i].day_yield_kwh);
    }
    double power_step = 0;
    double yield_step = 0;
    // This stores the rounded maximum in the panel, which the axis and the curves read through
    // y(). Power is scaled in kW here and must be divided by 1000 wherever it is drawn.
    nice_scale(max_power / 1000, power_.max_value, power_step);
    nice_scale(max_yield, yield_.max_value, yield_step);
    time_grid();
    value_axis(power_, power_step, "Power (kW)");
    value_axis(yield_, yield_step, "Day yield (kWh)");
    series(
        power_, [](const ChartPoint& c) { return c.power_w / 1000; }, "#e8a317", true);
    series(
        yield_, [](const ChartPoint& c) { return c.day_yield_kwh; }, "#2b6cb0", false);
    frame(power_);
    frame(yield_);
    s_ << "<text x=\"" << num(kMarginLeft + plot_w_) << "\" y=\"28\" text-anchor=\"end\">peak "
       << fixed_text(max_power / 1000, 2) << " kW at "
       << xml_escape(local_text(p_[peak].unix_time, "%Y-%m-%d %H:%M")) << "</text>\n";
  }

  void time_grid() {
    if (t1_ - t0_ > kDailyLabelDays * 86400) {
      long_time_grid();
      return;
    }
    double bottom = yield_.top + yield_.height;
    bool short_range = t1_ - t0_ <= 2 * 86400;
    // Going back a day before looking for a midnight lets a partly shown first day get its ticks
    // and date too.
    for (std::int64_t m = next_local_midnight(t0_ - 86400); m < t1_; m = next_local_midnight(m)) {
      std::int64_t next = next_local_midnight(m);
      // The steps are elapsed time from midnight, and the label is converted to local time: on a
      // day that skips an hour early on, the first tick reads 07:00.
      for (std::int64_t h = m + kSixHours; h < next; h += kSixHours) {
        if (h <= t0_ || h >= t1_) continue;
        tick(h, bottom);
        if (short_range) {
          s_ << "<text x=\"" << num(x(h)) << "\" y=\"" << num(bottom + 16)
             << "\" text-anchor=\"middle\" fill=\"#555555\">" << local_text(h, "%H:%M")
             << "</text>\n";
        }
      }
      // The first midnight may lie before the chart begins, where a line would fall outside the
      // panels.
      if (m > t0_) day_line(m);
      std::int64_t from = std::max(m, t0_);
      std::int64_t to = std::min(next, t1_);
      // A date is written only where the visible part of the day fills at least a twelfth of the
      // axis. Over 48 hours that is 4 hours; a shorter piece would crowd its neighbour's label.
      if ((to - from) * 12 >= t1_ - t0_) {
        s_ << "<text x=\"" << num((x(from) + x(to)) / 2) << "\" y=\""
           << num(bottom + (short_range ? 32 : 18)) << "\" text-anchor=\"middle\">"
           << local_text(from, "%Y-%m-%d") << "</text>\n";
      }
    }
  }

  // Weeks, months, years: a date at every few days' or months' midnight, at most about
  // kMaxDateLabels of them, each with a tick and a grid line.
  void long_time_grid() {
    double bottom = yield_.top + yield_.height;
    std::int64_t days = (t1_ - t0_) / 86400;
    int every_days = 0;
    // The smallest step that keeps the labels few enough wins: 40 days give 20 with step 2 but 5
    // with step 7, so weekly. If even 14 days is too short a step, every_days stays 0 and months
    // are used.
    for (int step : {2, 7, 14}) {
      if (days / step <= kMaxDateLabels) {
        every_days = step;
        break;
      }
    }
    // A range of 365 days gives 12 / 10 + 1 = 2, a date every second month.
    int every_months = static_cast<int>(days / 30 / kMaxDateLabels) + 1;
    // Counts midnights from the first one in the range, so the day rhythm starts with the data and
    // not with the calendar.
    int day = 0;
    for (std::int64_t m = next_local_midnight(t0_); m < t1_; m = next_local_midnight(m), ++day) {
      std::tm tm = local_tm(m);
      // Months are numbered through across years, so the rhythm does not restart in January.
      bool labelled = every_days > 0
                          ? day % every_days == 0
                          : tm.tm_mday == 1 && (tm.tm_year * 12 + tm.tm_mon) % every_months == 0;
      if (!labelled) continue;
      tick(m, bottom);
      day_line(m);
      // Half a label's width from either end, so that none is cut off.
      if (x(m) < kMarginLeft + 30 || x(m) > kMarginLeft + plot_w_ - 30) continue;
      s_ << "<text x=\"" << num(x(m)) << "\" y=\"" << num(bottom + 18)
         << "\" text-anchor=\"middle\">" << local_text(m, every_days > 0 ? "%Y-%m-%d" : "%Y-%m")
         << "</text>\n";
    }
  }

  void tick(std::int64_t t, double bottom) {
    s_ << "<line x1=\"" << num(x(t)) << "\" y1=\"" << num(bottom) << "\" x2=\"" << num(x(t))
       << "\" y2=\"" << num(bottom + 4) << "\" stroke=\"#888888\"/>\n";
  }

  void day_line(std::int64_t m) {
    for (const Panel* panel : {&power_, &yield_}) {
      s_ << "<line x1=\"" << num(x(m)) << "\" y1=\"" << num(panel->top) << "\" x2=\"" << num(x(m))
         << "\" y2=\"" << num(panel->top + panel->height)
         << "\" stroke=\"#cccccc\" stroke-dasharray=\"4 3\"/>\n";
    }
  }

  void value_axis(const Panel& panel, double step, const char* label) {
    // Repeated addition of a step such as 0.2 can end slightly above the maximum; the half step of
    // tolerance keeps the top line, and y() holds it at the edge.
    for (double v = 0; v <= panel.max_value + step / 2; v += step) {
      double yy = y(panel, v);
      s_ << "<line x1=\"" << num(kMarginLeft) << "\" y1=\"" << num(yy) << "\" x2=\""
         << num(kMarginLeft + plot_w_) << "\" y2=\"" << num(yy) << "\" stroke=\"#eeeeee\"/>\n";
      s_ << "<text x=\"" << num(kMarginLeft - 6) << "\" y=\"" << num(yy + 4)
         << "\" text-anchor=\"end\">" << label_number(v, step) << "</text>\n";
    }
    s_ << "<text x=\"" << num(kMarginLeft + 8) << "\" y=\"" << num(panel.top + 16)
       << "\" font-weight=\"bold\">" << label << "</text>\n";
  }

  template <typename Value>
  void series(const Panel& panel, Value value, const char* colour, bool fill) {
    double gap = kGapFactor * median_step(p_);
    std::size_t start = 0;
    // Runs one past the last index so that the final segment is drawn too; the end test comes
    // first in the condition and keeps p_[i] from being read there.
    for (std::size_t i = 1; i <= p_.size(); ++i) {
      bool breaks = i == p_.size() ||
                    static_cast<double>(p_[i].unix_time - p_[i - 1].unix_time) > gap ||
                    (!fill && value(p_[i]) < value(p_[i - 1]));
      if (!breaks) continue;
      // The range is half open: point i begins the next segment and is not joined to this one.
      segment(panel, value, colour, fill, start, i);
      start = i;
    }
  }

  template <typename Value>
  void segment(const Panel& panel, Value value, const char* colour, bool fill, std::size_t from,
               std::size_t to) {
    std::string line;
    for (std::size_t i = from; i < to; ++i) {
      line +=
          (i == from ? "M" : " L") + num(x(p_[i].unix_time)) + " " + num(y(panel, value(p_[i])));
    }
    if (fill) {
      // The area goes from the last point down to the base, back under the first point and up
      // again. The curve is a separate path below, so its stroke does not follow the sides and the
      // base.
      double base = panel.top + panel.height;
      s_ << "<path d=\"" << line << " L" << num(x(p_[to - 1].unix_time)) << ' ' << num(base) << " L"
         << num(x(p_[from].unix_time)) << ' ' << num(base) << " Z\" fill=\"" << colour
         << "\" fill-opacity=\"0.35\" stroke=\"none\"/>\n";
    }
    s_ << "<path d=\"" << line << "\" fill=\"none\" stroke=\"" << colour
       << "\" stroke-width=\"1.5\"/>\n";
  }

  const std::vector<ChartPoint>& p_;
  const ChartOptions& o_;
  std::ostringstream s_;
  double plot_w_ = 0;
  Panel power_{};
  Panel yield_{};
  std::int64_t t0_ = 0;
  std::int64_t t1_ = 1;
};

}  // namespace

std::string xml_escape(const std::string& s) {
  std::string out;
  // Each input character is handled once, so the ampersand of an inserted entity is not escaped
  // again. Other bytes pass unchanged, including those of UTF-8 text.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string render_chart(const std::vector<ChartPoint>& points, const ChartOptions& options) {
  return ChartBuilder(points, options).build();
}

// The order of the rows is kept, so they must already be ascending in time for render_chart().
// Power stays in watts; the division to kW happens while drawing.
std::vector<ChartPoint> chart_points(const std::vector<Row>& summary) {
  std::vector<ChartPoint> points;
  for (const Row& r : summary) {
    points.push_back({static_cast<std::int64_t>(row_number(r, kUnixTimeKey)),
                      row_number(r, "power"), row_number(r, "day_yield")});
  }
  return points;
}

std::vector<ChartPoint> chart_points(std::span<const quor_inverter_driver::SummaryRow> summary) {
  std::vector<ChartPoint> points;
  for (const quor_inverter_driver::SummaryRow& r : summary) {
    points.push_back({r.timestamp, r.power, r.day_yield});
  }
  return points;
}

}  // namespace quor_tool
