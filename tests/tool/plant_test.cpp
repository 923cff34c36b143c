// The simulated plant: the day shape of its logs.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "sim/plant.h"
#include "sim/sim_socket.h"
#include "tests/tool/tool_test_support.h"

namespace quor_sim {
namespace {

using quor_tool_test::TimeZone;

std::int64_t local(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

double local_hour(std::int64_t t) {
  std::time_t v = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&v, &tm);
  return tm.tm_hour + tm.tm_min / 60.0;
}

TEST(Plant, DaysHaveNoNightRowsAGapAnEventAndFollowTheSun) {
  TimeZone tz("Europe/Berlin");
  std::vector<PlantInverterConfig> configs = plant_inverters(PlantOptions{});
  ASSERT_EQ(configs.size(), 4u);
  std::int64_t from = local(2026, 6, 1, 0, 0);
  std::int64_t to = local(2026, 6, 4, 0, 0);
  for (const PlantInverterConfig& s : configs) {
    std::vector<std::int64_t> times = plant_row_times(s, from, to);
    ASSERT_FALSE(times.empty());
    int events = 0;
    for (std::int64_t t : times) {
      EXPECT_GT(local_hour(t), 3.5) << s.serial;   // no row before dawn...
      EXPECT_LT(local_hour(t), 22.5) << s.serial;  // ...or after dusk
      LogRow r = plant_row(s, t);
      EXPECT_EQ(r.time, t - s.clock_zero);
      if (!r.event.empty()) {
        ++events;
        EXPECT_EQ(r.event, "Netzfehler 17");
      }
    }
    EXPECT_EQ(events, s.event ? 3 : 0) << s.serial;  // one a day
    // Rows at noon, except on the gap day of the inverter with the gap (2026-06-01).
    std::int64_t noon = local(2026, 6, 1, 13, 30);
    bool noon_row = false;
    for (std::int64_t t : times) noon_row |= t > noon - 1800 && t < noon + 1800;
    EXPECT_EQ(noon_row, !s.gap) << s.serial;
  }
  EXPECT_TRUE(configs[1].gap);
  EXPECT_GT(plant_power(configs[0], local(2026, 6, 2, 13, 20)), 0);
  EXPECT_EQ(plant_power(configs[0], local(2026, 6, 2, 2, 0)), 0);
}

TEST(Plant, TheCurveKeepsToTheSunAcrossDaylightSaving) {
  TimeZone tz("Europe/Berlin");
  PlantInverterConfig s = plant_inverters(PlantOptions{})[0];
  // Clocks go forward on 2026-03-29: the first row moves about an hour later on the clock.
  double before =
      local_hour(plant_row_times(s, local(2026, 3, 28, 0, 0), local(2026, 3, 29, 0, 0))[0]);
  double after =
      local_hour(plant_row_times(s, local(2026, 3, 30, 0, 0), local(2026, 3, 31, 0, 0))[0]);
  EXPECT_GT(after - before, 0.7);
  EXPECT_LT(after - before, 1.0);
}

TEST(Plant, LogMatchesTheClockAndIsReproducible) {
  TimeZone tz("UTC");
  PlantInverterConfig s = plant_inverters(PlantOptions{})[3];
  std::int64_t now = local(2026, 6, 30, 15, 0);
  LogFile log = plant_log(s, now, 2);
  EXPECT_EQ(log.current_time, now - s.clock_zero);
  EXPECT_EQ(log.inverter_number, s.bus_address);
  ASSERT_FALSE(log.rows.empty());
  EXPECT_LE(log.rows.back().time, log.current_time);
  EXPECT_GE(log.rows.front().time, local(2026, 6, 28, 0, 0) - s.clock_zero);
  EXPECT_EQ(log.text(), plant_log(s, now, 2).text());
  // Three strings in use on this one; every power column within the inverter's size.
  EXPECT_GT(log.rows[log.rows.size() / 2].dc[2].p, 0);
  for (const LogRow& r : log.rows) {
    EXPECT_LE(r.ac[0].p + r.ac[1].p + r.ac[2].p, s.peak_w);
  }
}

TEST(Plant, RowsKeepTheCommonIntervalAndTheDevicesDecimals) {
  TimeZone tz("UTC");
  PlantOptions o;
  o.log_period_s = 120;
  for (const PlantInverterConfig& s : plant_inverters(o)) EXPECT_EQ(s.log_period_s, 120);
  const PlantInverterConfig s = plant_inverters(o)[0];
  const std::string text = plant_log(s, local(2026, 6, 30, 15, 0), 0).body();
  // Columns 2, 17 and 29 of a data line: a DC voltage, an AC voltage, the frequency.
  std::size_t lines = 0;
  for (std::size_t pos = text.find("\r\n", text.find("\r\nZeit") + 2) + 2; pos < text.size();) {
    const std::size_t end = text.find("\r\n", pos);
    std::vector<std::string> cells;
    for (std::size_t b = pos; b <= end;) {
      const std::size_t tab = std::min(text.find('\t', b), end);
      cells.push_back(text.substr(b, tab - b));
      b = tab + 1;
    }
    ASSERT_EQ(cells.size(), 42u);
    for (std::size_t column : {2u, 17u}) {
      const std::string& u = cells[column - 1];
      EXPECT_EQ(u.size() - u.find('.'), 2u) << u;  // "331.2", never "331.20000000000005"
    }
    EXPECT_EQ(cells[28].size() - cells[28].find('.'), 3u) << cells[28];  // "49.99"
    EXPECT_EQ(cells[2].find('.'), std::string::npos) << cells[2];        // mA without decimals
    ++lines;
    pos = end + 2;
  }
  EXPECT_GT(lines, 200u);  // daylight from dawn to 15:00, a row every two minutes
}

TEST(PlantFaults, TextsParseOrAreRefused) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"1:off", true},
      {"3:dead-input=2@-5", true},
      {"2:derate=0.9", true},
      {"4:trip=14:00-15:30@-0", true},
      {"1:frozen@-12", true},
      {"1:clock=+600", true},
      {"1:clock=-90@-3", true},
      {"0:off", false},               // inverters count from 1
      {"off", false},                 // no inverter
      {"1:dead-input=4", false},      // three inputs at most
      {"1:derate=1.5", false},        // a derating never raises the power
      {"1:derate=", false},           // value missing
      {"1:trip=15:00-14:00", false},  // window ends before it begins
      {"1:trip=14:00", false},        // no end
      {"1:off=1", false},             // takes no value
      {"1:clock=0", false},           // no offset
      {"1:frozen@-x", false},         // days not a number
      {"1:melted", false},            // no such kind
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(parse_fault(c.text, error).has_value(), c.ok) << c.text << ": " << error;
    EXPECT_EQ(error.empty(), c.ok) << c.text;
  }
  std::string error;
  std::optional<PlantFault> f = parse_fault("4:trip=14:00-15:30@-2", error);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->inverter, 4);
  EXPECT_EQ(f->kind, FaultKind::kTrip);
  EXPECT_EQ(f->trip_begin, 14 * 60);
  EXPECT_EQ(f->trip_end, 15 * 60 + 30);
  EXPECT_EQ(f->days_ago, 2);
}

// Each fault changes the inverter's rows from its day on and leaves them alone before; the
// clouds are the same as without the fault.
TEST(PlantFaults, EachKindChangesTheRowsFromItsDayOn) {
  TimeZone tz("Europe/Berlin");
  const std::int64_t now = local(2026, 6, 10, 18, 0);
  const std::int64_t onset = local(2026, 6, 8, 0, 0);  // @-2
  using Check = std::function<void(const LogRow& healthy, const LogRow& faulty, std::int64_t t)>;
  struct Case {
    const char* fault;
    Check after;  // compares a row at or after the onset
  };
  const Case cases[] = {
      {"1:dead-input=2@-2",
       [](const LogRow& h, const LogRow& f, std::int64_t) {
         EXPECT_EQ(f.dc[1].i, 0);
         EXPECT_EQ(f.dc[1].p, 0);
         EXPECT_GT(f.dc[1].u, 0);  // the input still sees its voltage
         EXPECT_NEAR(f.dc[0].p, h.dc[0].p, 0.04 * h.dc[0].p + 1);  // the other input as before
       }},
      {"1:derate=0.5@-2",
       [](const LogRow& h, const LogRow& f, std::int64_t) {
         EXPECT_NEAR(f.ac[0].p, 0.5 * h.ac[0].p, 1);
         EXPECT_NEAR(f.dc[0].i, 0.5 * h.dc[0].i, 0.06 * h.dc[0].i + 2);
       }},
      {"1:trip=12:00-13:00@-2",
       [](const LogRow& h, const LogRow& f, std::int64_t t) {
         const double hour = local_hour(t);
         if (hour >= 12 && hour < 13) {
           EXPECT_EQ(f.ac[0].p + f.dc[0].p, 0) << hour;
           EXPECT_EQ(f.err, kTripFaultCode);
           EXPECT_EQ(f.ac_s, kStatusFault);
         } else {
           EXPECT_EQ(format_row(f), format_row(h)) << hour;
         }
       }},
      {"1:clock=+600@-2",
       [](const LogRow& h, const LogRow& f, std::int64_t) {
         EXPECT_EQ(f.time, h.time + 600);
         EXPECT_EQ(f.ac[0].p, h.ac[0].p);
       }},
  };
  PlantOptions o;
  o.fixed_clock = now;
  const PlantInverterConfig healthy = plant_inverters(o)[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::string error;
    o.faults = {*parse_fault(c.fault, error)};
    const PlantInverterConfig faulty = plant_inverters(o)[0];
    EXPECT_EQ(plant_inverters(o)[1].faults.size(), 0u);
    const std::vector<std::int64_t> times = plant_row_times(faulty, local(2026, 6, 6, 0, 0), now);
    int after = 0;
    int events = 0;
    for (std::int64_t t : times) {
      const LogRow f = plant_row(faulty, t);
      const LogRow h = plant_row(healthy, t);
      events += !f.event.empty();
      if (t < onset) {
        EXPECT_EQ(format_row(f), format_row(h));
      } else {
        ++after;
        c.after(h, f, t);
      }
    }
    EXPECT_GT(after, 100);
    // The trips' FAIL event once a day at the window's start, on the three days from the onset.
    EXPECT_EQ(events, o.faults[0].kind == FaultKind::kTrip ? 3 : 0);
  }
}

TEST(PlantFaults, OffEndsTheRowsAndFrozenRepeatsTheLastOne) {
  TimeZone tz("Europe/Berlin");
  const std::int64_t now = local(2026, 6, 10, 18, 0);
  const std::int64_t onset = local(2026, 6, 9, 0, 0);
  PlantOptions o;
  o.fixed_clock = now;
  std::string error;
  o.faults = {*parse_fault("1:off@-1", error), *parse_fault("2:frozen@-1", error)};
  const std::vector<PlantInverterConfig> configs = plant_inverters(o);
  const std::int64_t from = local(2026, 6, 8, 0, 0);
  const std::vector<std::int64_t> off = plant_row_times(configs[0], from, now);
  ASSERT_FALSE(off.empty());
  EXPECT_LT(off.back(), onset);
  EXPECT_TRUE(plant_off(configs[0], now));
  EXPECT_EQ(plant_power(configs[0], local(2026, 6, 10, 13, 0)), 0);
  EXPECT_GT(plant_power(configs[1 + 2], local(2026, 6, 10, 13, 0)), 0);

  std::vector<std::int64_t> times = plant_row_times(configs[1], from, now);
  LogRow last;
  int frozen = 0;
  for (std::int64_t t : times) {
    LogRow r = plant_row(configs[1], t);
    if (t < onset) {
      last = r;
      continue;
    }
    ++frozen;
    EXPECT_EQ(r.time, t - configs[1].clock_zero);
    r.time = last.time;
    EXPECT_EQ(format_row(r), format_row(last));
  }
  EXPECT_GT(frozen, 100);
  EXPECT_GT(last.ac[0].p, 0);  // the evening row before, still producing a little
}

// A connect to a loopback port that is given `wait_ms` to complete; invalid when it did not.
UniqueFd connect_within(std::uint16_t port, int wait_ms) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
    return UniqueFd();
  pollfd p{fd.get(), POLLOUT, 0};
  int error = 0;
  socklen_t len = sizeof error;
  if (::poll(&p, 1, wait_ms) != 1 ||
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
    return UniqueFd();
  return fd;
}

// What comes back on the connection within `wait_ms`; "closed" when it ended or was reset first.
std::string read_within(int fd, int wait_ms) {
  std::string in;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return in.empty() ? "closed" : in;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

// Whether the online port answers a status request within a short wait.
bool online_answers(std::uint16_t port, std::uint8_t address) {
  UniqueFd s = connect_within(port, 300);
  const unsigned char request[8] = {0x62, address, 0, 0, 0, 0x57, 0, 0};  // byte 5: status
  if (!s.valid() || !send_all(s.get(), request, sizeof request)) return false;
  pollfd p{s.get(), POLLIN, 0};
  return ::poll(&p, 1, 300) == 1 && (p.revents & POLLIN);
}

TEST(PlantFaults, AnInverterSwitchedOffGivesNoOnlineAnswer) {
  PlantOptions o;
  o.inverters = 2;
  o.days = 0;
  std::string error;
  o.faults = {*parse_fault("2:off", error)};
  Plant plant(o);
  ASSERT_TRUE(plant.start());
  EXPECT_TRUE(
      online_answers(plant.endpoints()[0].online_port, plant.endpoints()[0].config.bus_address));
  EXPECT_FALSE(
      online_answers(plant.endpoints()[1].online_port, plant.endpoints()[1].config.bus_address));
}

TEST(Plant, AnInverterSwitchedOffDropsItsConnectionsAndAnswersAgainWhenSwitchedOn) {
  PlantOptions options;
  options.inverters = 2;
  options.days = 0;
  Plant plant(options);
  ASSERT_TRUE(plant.start());
  const Plant::Endpoint& e = plant.endpoints()[1];
  UniqueFd online = connect_within(e.online_port, 1000);
  ASSERT_TRUE(online.valid());
  // A serial number request (command 0x50), answered while on.
  const unsigned char request[8] = {0x62, e.config.bus_address, 3, e.config.bus_address, 0, 0x50, 0,
                                    0};
  ASSERT_TRUE(send_all(online.get(), request, sizeof request));
  const std::string answer = read_within(online.get(), 500);
  EXPECT_TRUE(!answer.empty() && answer != "closed") << answer;

  plant.set_switched_off(1, true);
  EXPECT_EQ(read_within(online.get(), 1000), "closed");
  for (std::uint16_t port : {e.web_port, e.online_port}) {
    EXPECT_FALSE(connect_within(port, 300).valid()) << port;
  }
  // The other inverter is not touched.
  EXPECT_TRUE(connect_within(plant.endpoints()[0].web_port, 1000).valid());

  plant.set_switched_off(1, false);
  UniqueFd web = connect_within(e.web_port, 1000);
  ASSERT_TRUE(web.valid());
  ASSERT_TRUE(send_all(web.get(), "GET /LogDaten.dat HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(read_within(web.get(), 1000).rfind("HTTP/1.0 401", 0), 0u);
  EXPECT_TRUE(connect_within(e.online_port, 1000).valid());
}

}  // namespace
}  // namespace quor_sim
