// The engine's online side: connecting each inverter's online port, the periodic read with its
// failure counters and reconnect hold-off, one-shot requests, and the group sums.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/text_format.h"
#include "connection/online_frames.h"
#include "download/do_download.h"
#include "error_list/error_list.h"

namespace quor_inverter_driver {
namespace {

// Counter value that stands for "no connection"; above kMaxFailures the connection is given up.
constexpr std::int32_t kNoConnection = 6;
constexpr std::int32_t kMaxFailures = 5;
// An inverter with this many failed value sets in a row is left out of the group sum.
constexpr std::int32_t kSumFailureLimit = 5;
// Seconds after a failed connect or a given-up connection before the next connect attempt.
constexpr std::int64_t kRetryHoldOff = 60;
constexpr int kMaxConnectAttempts = 2;

void set_failure_counters(OnlineDaten& d, std::int32_t value) {
  d.fail_status = value;
  d.fail_gesamtenergie = value;
  d.fail_tagesenergie = value;
  d.fail_ssl = value;
}

double phase_power(const OnlineDaten& d) {
  return d.leist_phase_2 + d.leist_phase_1 + d.leist_phase_3;
}

// A connection opened only for one request is closed again at the end of it.
template <typename Result, typename Exchange>
Result one_shot(DoDownload& dl, std::int32_t wr_idx, std::int32_t i_nTimeout, Result failure,
                Exchange&& run) {
  if (static_cast<std::uint32_t>(wr_idx) >= dl.inverters.size()) return failure;
  WR_INFO& wr = dl.inverters[static_cast<std::size_t>(wr_idx)];
  const bool temporary = !wr.online_connection;
  if (temporary) dl.ConnectOnline(wr, i_nTimeout);
  Result result = failure;
  if (wr.online_connection) result = run(*wr.online_connection, wr.addr);
  if (temporary) dl.DisConnectOnline(wr);
  return result;
}

// The end of a connect attempt: the inverter takes the connection, or waits out the hold-off.
bool settle_online(DoDownload& dl, WR_INFO& wr, std::unique_ptr<MomentConnection> con) {
  dl.console_line(wr, "Try to connect " + wr.host);
  if (!con->end_connect()) {
    wr.online_retry_time = dl.now();
    return false;
  }
  wr.online_connection = std::move(con);
  dl.console_line(wr, "Connected " + wr.host);
  set_failure_counters(wr.online_data, 0);
  wr.online_retry_time = 0;
  return true;
}

}  // namespace

bool DoDownload::online_held_off(const WR_INFO& wr) const {
  return !wr.online_connection && wr.online_retry_time != 0 &&
         now() - wr.online_retry_time <= kRetryHoldOff;
}

bool DoDownload::ConnectOnline(WR_INFO& old, std::int32_t i_nTimeout) {
  // A connection still held would lose its owner below; close it first.
  old.online_connection.reset();
  auto con = std::make_unique<MomentConnection>();
  con->begin_connect(old.host, old.online_port);
  Connection* pending = con.get();
  Connection::wait_connects(std::span(&pending, 1), i_nTimeout, nullptr);
  return settle_online(*this, old, std::move(con));
}

bool DoDownload::DisConnectOnline(WR_INFO& old) {
  console_line(old, "Disconnected " + old.host);
  old.online_connection.reset();
  return true;
}

bool DoDownload::ConnectAllOnline(std::int32_t i_nTimeout) {
  // All connects at once, one wait for them all; the console lines keep the group order.
  std::vector<std::unique_ptr<MomentConnection>> cons;
  std::vector<Connection*> pending;
  cons.reserve(inverters.size());
  pending.reserve(inverters.size());
  for (WR_INFO& wr : inverters) {
    wr.online_connection.reset();
    cons.push_back(std::make_unique<MomentConnection>());
    cons.back()->begin_connect(wr.host, wr.online_port);
    pending.push_back(cons.back().get());
  }
  Connection::wait_connects(pending, i_nTimeout, nullptr);
  bool all = true;
  for (std::size_t k = 0; k < inverters.size(); ++k) {
    all = settle_online(*this, inverters[k], std::move(cons[k])) && all;
  }
  return all;
}

bool DoDownload::DisConnectAllOnline() {
  bool all = true;
  for (WR_INFO& wr : inverters) all = DisConnectOnline(wr) && all;
  return all;
}

namespace {

using Exchange = MomentConnection::Exchange;
using Outcome = MomentConnection::Outcome;
using Clock = std::chrono::steady_clock;

// The exchanges of one read, in order.
constexpr Exchange kSteps[] = {Exchange::kStatus, Exchange::kTotalEnergy, Exchange::kDayEnergy,
                               Exchange::kValueSet};
constexpr int kStepCount = 4;

// One inverter's part of a group read. Its reports and console lines are held back and given out
// in group order at the end, so that they come exactly as from inverters read one after the other.
struct InverterRead {
  WR_INFO* wr = nullptr;
  ReportBuffer reports;
  std::vector<std::string> console;
  bool result = true;  // what a read of this inverter alone returns
  bool done = false;   // no exchange in this read
  int attempts = 0;
  std::unique_ptr<MomentConnection> connecting;
  int step = 0;  // the exchange under way, kStepCount when all are over
  bool waiting = false;
  Clock::time_point deadline;
};

void copy_values(const online::ValueSet& v, OnlineDaten& d) {
  d.spann_string_1 = v.spann_string_1;
  d.strom_string_1 = v.strom_string_1;
  d.leist_string_1 = v.leist_string_1;
  d.spann_string_2 = v.spann_string_2;
  d.strom_string_2 = v.strom_string_2;
  d.leist_string_2 = v.leist_string_2;
  d.spann_string_3 = v.spann_string_3;
  d.strom_string_3 = v.strom_string_3;
  d.leist_string_3 = v.leist_string_3;
  d.spann_phase_1 = v.spann_phase_1;
  d.strom_phase_1 = v.strom_phase_1;
  d.leist_phase_1 = v.leist_phase_1;
  d.spann_phase_2 = v.spann_phase_2;
  d.strom_phase_2 = v.strom_phase_2;
  d.leist_phase_2 = v.leist_phase_2;
  d.spann_phase_3 = v.spann_phase_3;
  d.strom_phase_3 = v.strom_phase_3;
  d.leist_phase_3 = v.leist_phase_3;
}

// A group read: the connects of every inverter due for one start together, then the four
// exchanges of every connected inverter run side by side over one poll, each exchange bounded by
// the timeout from its own request on. Counters, give-up and hold-off are those of a read of one
// inverter at a time.
class GroupRead {
 public:
  GroupRead(DoDownload& dl, std::span<WR_INFO* const> group, std::int32_t i_nTimeout)
      : dl_(dl), timeout_(i_nTimeout) {
    reads_.resize(group.size());
    for (std::size_t k = 0; k < group.size(); ++k) reads_[k].wr = group[k];
  }

  bool run();

 private:
  void connect_all();
  void exchange_all();
  // Sends the next request of r; exchanges whose request fails are over at once.
  void send_next(InverterRead& r);
  // The outcome of r's current exchange into its values and counters; then the next request.
  void settle(InverterRead& r, Outcome o, std::size_t received);
  void finish(InverterRead& r);
  std::int64_t holdoff_elapsed(InverterRead& r);

  DoDownload& dl_;
  const std::int32_t timeout_;
  std::vector<InverterRead> reads_;
};

std::int64_t GroupRead::holdoff_elapsed(InverterRead& r) {
  ++r.attempts;
  OnlineDaten& d = r.wr->online_data;
  set_failure_counters(d, kNoConnection);
  d.valid = false;
  const std::int64_t elapsed = dl_.now() - r.wr->online_retry_time;
  dl_.console_line(*r.wr, "Time: " + format_int(elapsed));
  return elapsed;
}

void GroupRead::connect_all() {
  std::vector<Connection*> pending;
  for (InverterRead& r : reads_) {
    if (r.wr->online_connection) continue;
    ScopedReportCapture capture(r.reports);
    if (holdoff_elapsed(r) <= kRetryHoldOff) {
      r.result = false;
      r.done = true;
      continue;
    }
    r.connecting = std::make_unique<MomentConnection>();
    r.connecting->begin_connect(r.wr->host, r.wr->online_port);
    pending.push_back(r.connecting.get());
  }
  if (pending.empty()) return;
  Connection::wait_connects(pending, timeout_, nullptr);
  for (InverterRead& r : reads_) {
    if (!r.connecting) continue;
    ScopedReportCapture capture(r.reports);
    settle_online(dl_, *r.wr, std::move(r.connecting));
    // Further attempts as a read of this inverter alone makes them.
    while (!r.wr->online_connection) {
      if (r.attempts >= kMaxConnectAttempts || holdoff_elapsed(r) <= kRetryHoldOff) {
        r.result = false;
        r.done = true;
        break;
      }
      dl_.ConnectOnline(*r.wr, timeout_);
    }
  }
}

void GroupRead::send_next(InverterRead& r) {
  ScopedReportCapture capture(r.reports);
  MomentConnection& c = *r.wr->online_connection;
  while (r.step < kStepCount) {
    if (c.send_request(kSteps[r.step], r.wr->addr) == Outcome::kOk) {
      r.waiting = true;
      r.deadline = Clock::now() + std::chrono::seconds(timeout_ > 0 ? timeout_ : 0);
      return;
    }
    settle(r, Outcome::kSendFailed, 0);
  }
  finish(r);
}

void GroupRead::settle(InverterRead& r, Outcome o, std::size_t received) {
  r.waiting = false;
  OnlineDaten& d = r.wr->online_data;
  const MomentConnection& c = *r.wr->online_connection;
  std::int32_t energy = 0;
  switch (kSteps[r.step]) {
    case Exchange::kStatus:
      if (c.status_result(o, received, d.status, d.stoerung, d.stoer_code)) {
        d.fail_status = 0;
      } else {
        ++d.fail_status;
      }
      break;
    case Exchange::kTotalEnergy:
      if (c.energy_result(o, received, energy)) {
        d.fail_gesamtenergie = 0;
        d.gesamtenergie = energy;
      } else {
        d.gesamtenergie = 0;
        ++d.fail_gesamtenergie;
      }
      break;
    case Exchange::kDayEnergy:
      if (c.energy_result(o, received, energy)) {
        d.fail_tagesenergie = 0;
        d.day_yield = static_cast<double>(energy) / 1000.0;
      } else {
        d.day_yield = 0.0;
        ++d.fail_tagesenergie;
      }
      break;
    default: {
      // After a failed send or receive the values stay as they were.
      bool ok = false;
      if (o == Outcome::kOk || o == Outcome::kWaitFailed) {
        online::ValueSet v;
        ok = c.value_set_result(o, received, v);
        copy_values(v, d);
      }
      d.Zeit = dl_.now();
      if (ok) {
        d.fail_ssl = 0;
        d.valid = true;
        d.power = phase_power(d);
      } else {
        ++d.fail_ssl;
        d.power = 0.0;
      }
      break;
    }
  }
  ++r.step;
}

void GroupRead::finish(InverterRead& r) {
  OnlineDaten& d = r.wr->online_data;
  if (d.fail_gesamtenergie > kMaxFailures || d.fail_ssl > kMaxFailures ||
      d.fail_status > kMaxFailures || d.fail_tagesenergie > kMaxFailures) {
    dl_.DisConnectOnline(*r.wr);
    r.wr->online_retry_time = dl_.now();
  } else {
    d.valid = true;
  }
}

void GroupRead::exchange_all() {
  for (InverterRead& r : reads_) {
    if (!r.done) send_next(r);
  }
  std::vector<int> fds;
  std::vector<InverterRead*> waiting;
  // A plain array of flags: the wait takes a span of bool, which std::vector<bool> cannot give.
  const auto ready = std::make_unique<bool[]>(reads_.size());
  for (;;) {
    fds.clear();
    waiting.clear();
    Clock::time_point first = Clock::time_point::max();
    for (InverterRead& r : reads_) {
      if (!r.waiting) continue;
      const int fd = r.wr->online_connection->sock.fd();
      if (fd == net::kInvalidSocket || timeout_ < 0) {
        // A wait on no socket, or with a negative timeout, fails as a single wait does.
        ScopedReportCapture capture(r.reports);
        settle(r, r.wr->online_connection->end_wait(-1), 0);
        send_next(r);
        continue;
      }
      fds.push_back(fd);
      waiting.push_back(&r);
      first = std::min(first, r.deadline);
    }
    if (waiting.empty()) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
    const int n = net::wait_readable_ms(fds, std::span(ready.get(), waiting.size()),
                                        static_cast<int>(std::max<long long>(left, 0)));
    const Clock::time_point now = Clock::now();
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      InverterRead& r = *waiting[k];
      MomentConnection& c = *r.wr->online_connection;
      ScopedReportCapture capture(r.reports);
      if (n < 0) {
        settle(r, c.end_wait(-1), 0);
      } else if (ready[k]) {
        c.end_wait(1);
        std::size_t received = 0;
        const Outcome o = c.receive_answer(kSteps[r.step], received);
        settle(r, o, received);
      } else if (now >= r.deadline) {
        settle(r, c.end_wait(0), 0);
      } else {
        continue;
      }
      send_next(r);
    }
  }
}

bool GroupRead::run() {
  // Console lines go to each inverter's own list until the read is over.
  std::function<void(const WR_INFO&, const std::string&)> sink = std::move(dl_.console);
  dl_.console = [this](const WR_INFO& wr, const std::string& text) {
    for (InverterRead& r : reads_) {
      if (r.wr == &wr) r.console.push_back(text);
    }
  };
  connect_all();
  exchange_all();
  dl_.console = std::move(sink);
  bool all = true;
  for (InverterRead& r : reads_) {
    for (const std::string& line : r.console) dl_.console_line(*r.wr, line);
    r.reports.replay();
    all = r.result && all;
  }
  return all;
}

}  // namespace

bool DoDownload::read_online_daten(WR_INFO& old, std::int32_t i_nTimeout) {
  WR_INFO* one = &old;
  return GroupRead(*this, std::span(&one, 1), i_nTimeout).run();
}

bool DoDownload::read_all_online_daten(std::int32_t i_nTimeout) {
  std::vector<WR_INFO*> group;
  group.reserve(inverters.size());
  for (WR_INFO& wr : inverters) group.push_back(&wr);
  return GroupRead(*this, group, i_nTimeout).run();
}

std::optional<std::string> DoDownload::getWRName(std::int32_t wr_idx, std::int32_t i_nTimeout) {
  return one_shot(
      *this, wr_idx, i_nTimeout, std::optional<std::string>{},
      [&](MomentConnection& c, std::uint8_t adr) { return c.getWRName(adr, i_nTimeout); });
}

std::optional<std::string> DoDownload::getWRSerialnumber(std::int32_t wr_idx,
                                                         std::int32_t i_nTimeout) {
  return one_shot(
      *this, wr_idx, i_nTimeout, std::optional<std::string>{},
      [&](MomentConnection& c, std::uint8_t adr) { return c.getWRSerialnumber(adr, i_nTimeout); });
}

std::int32_t DoDownload::getWRGesamtenergie(std::int32_t wr_idx, std::int32_t i_nTimeout) {
  return one_shot(*this, wr_idx, i_nTimeout, std::int32_t{-1},
                  [&](MomentConnection& c, std::uint8_t adr) {
                    std::int32_t value = 0;
                    return c.getGesamtenergie(adr, value, i_nTimeout) ? value : -1;
                  });
}

std::int32_t DoDownload::getWRTagesenergie(std::int32_t wr_idx, std::int32_t i_nTimeout) {
  return one_shot(*this, wr_idx, i_nTimeout, std::int32_t{-1},
                  [&](MomentConnection& c, std::uint8_t adr) {
                    std::int32_t value = 0;
                    return c.getTagesenergie(adr, value, i_nTimeout) ? value : -1;
                  });
}

bool DoDownload::get_inverter_data(const std::string& serialnumber, OnlineDaten& dta) {
  const std::int32_t pos = findWR(serialnumber);
  if (pos < 0) return false;
  WR_INFO& wr = inverters[static_cast<std::size_t>(pos)];
  if (!wr.online_data.valid) return false;
  dta = wr.online_data;
  dta.serialnumber = wr.identitynumber;
  // The handed-out power is always the phase sum of the record, also after a failed value set.
  wr.online_data.power = phase_power(dta);
  dta.power = wr.online_data.power;
  return true;
}

bool DoDownload::get_summary_data(SUMMENDATEN& sum) const {
  if (inverters.empty()) return false;
  sum.day_yield = 0.0;
  sum.power = 0.0;
  sum.complete = true;
  bool any = false;
  for (const WR_INFO& wr : inverters) {
    const OnlineDaten& d = wr.online_data;
    if (d.valid && d.fail_ssl < kSumFailureLimit && wr.online_connection) {
      sum.Zeit = d.Zeit;
      sum.day_yield += d.day_yield;
      sum.power += d.power;
      any = true;
    } else {
      sum.complete = false;
    }
  }
  return any;
}

std::int32_t DoDownload::get_totalyield() const {
  if (inverters.empty()) return -1;
  // Added as unsigned so that an overflow wraps instead of being undefined.
  std::uint32_t total = 0;
  bool complete = true;
  for (const WR_INFO& wr : inverters) {
    const OnlineDaten& d = wr.online_data;
    if (d.valid && d.fail_gesamtenergie < kNoConnection && wr.online_connection) {
      total += static_cast<std::uint32_t>(d.gesamtenergie);
      console_line(wr, "Total yield: " + format_int(static_cast<std::int32_t>(total)));
    } else {
      complete = false;
    }
  }
  return complete ? static_cast<std::int32_t>(total) : -1;
}

double DoDownload::get_dayyield() const {
  if (inverters.empty()) return -1.0;
  double total = 0.0;
  bool complete = true;
  for (const WR_INFO& wr : inverters) {
    const OnlineDaten& d = wr.online_data;
    if (d.valid && d.fail_tagesenergie < kNoConnection && wr.online_connection) {
      total += d.day_yield;
      console_line(wr, "Day yield: " + format_real(total));
    } else {
      complete = false;
    }
  }
  return complete ? total : -1.0;
}

}  // namespace quor_inverter_driver
