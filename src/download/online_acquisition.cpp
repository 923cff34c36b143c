// The engine's online side: connecting each inverter's online port, the periodic read with its
// failure counters and reconnect hold-off, one-shot requests, and the group sums.

#include <iostream>

#include "base/text_format.h"
#include "download/do_download.h"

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
Result one_shot(DoDownload& dl, std::int32_t wr_idx, Result failure, Exchange&& run) {
  if (static_cast<std::uint32_t>(wr_idx) >= dl.inverters.size()) return failure;
  WR_INFO& wr = dl.inverters[static_cast<std::size_t>(wr_idx)];
  const bool temporary = !wr.online_connection;
  if (temporary) dl.ConnectOnline(wr);
  Result result = failure;
  if (wr.online_connection) result = run(*wr.online_connection, wr.addr);
  if (temporary) dl.DisConnectOnline(wr);
  return result;
}

}  // namespace

bool DoDownload::ConnectOnline(WR_INFO& old) {
  std::cout << "Try to connect " << old.host << std::endl;
  // A connection still held would lose its owner below; close it first.
  old.online_connection.reset();
  old.online_connection = std::make_unique<MomentConnection>();
  if (!old.online_connection->connect(old.host, old.online_port)) {
    old.online_connection.reset();
    old.online_retry_time = now();
    return false;
  }
  std::cout << "Connected " << old.host << std::endl;
  set_failure_counters(old.online_data, 0);
  old.online_retry_time = 0;
  return true;
}

bool DoDownload::DisConnectOnline(WR_INFO& old) {
  std::cout << "Disconnected " << old.host << std::endl;
  old.online_connection.reset();
  return true;
}

bool DoDownload::ConnectAllOnline() {
  bool all = true;
  for (WR_INFO& wr : inverters) all = ConnectOnline(wr) && all;
  return all;
}

bool DoDownload::DisConnectAllOnline() {
  bool all = true;
  for (WR_INFO& wr : inverters) all = DisConnectOnline(wr) && all;
  return all;
}

bool DoDownload::read_online_daten(WR_INFO& old, std::int32_t i_nTimeout) {
  OnlineDaten& d = old.online_data;
  int attempts = 0;
  while (!old.online_connection) {
    ++attempts;
    set_failure_counters(d, kNoConnection);
    d.valid = false;
    const std::int64_t elapsed = now() - old.online_retry_time;
    std::cout << "Time: " << format_int(elapsed) << std::endl;
    if (elapsed <= kRetryHoldOff) return false;
    ConnectOnline(old);
    if (!old.online_connection && attempts >= kMaxConnectAttempts) return false;
  }

  MomentConnection& c = *old.online_connection;
  if (c.getStatus(old.addr, d.status, d.stoerung, d.stoer_code, i_nTimeout)) {
    d.fail_status = 0;
  } else {
    ++d.fail_status;
  }

  std::int32_t gesamtenergie = 0;
  if (c.getGesamtenergie(old.addr, gesamtenergie, i_nTimeout)) {
    d.fail_gesamtenergie = 0;
    d.gesamtenergie = gesamtenergie;
  } else {
    d.gesamtenergie = 0;
    ++d.fail_gesamtenergie;
  }

  std::int32_t tagesenergie = 0;
  if (c.getTagesenergie(old.addr, tagesenergie, i_nTimeout)) {
    d.fail_tagesenergie = 0;
    d.day_yield = static_cast<double>(tagesenergie) / 1000.0;
  } else {
    d.day_yield = 0.0;
    ++d.fail_tagesenergie;
  }

  const bool ssl_ok = c.getSSL(
      old.addr, d.spann_string_1, d.strom_string_1, d.leist_string_1, d.spann_string_2,
      d.strom_string_2, d.leist_string_2, d.spann_string_3, d.strom_string_3, d.leist_string_3,
      d.spann_phase_1, d.strom_phase_1, d.leist_phase_1, d.spann_phase_2, d.strom_phase_2,
      d.leist_phase_2, d.spann_phase_3, d.strom_phase_3, d.leist_phase_3, i_nTimeout);
  d.Zeit = now();
  if (ssl_ok) {
    d.fail_ssl = 0;
    d.valid = true;
    d.power = phase_power(d);
  } else {
    ++d.fail_ssl;
    d.power = 0.0;
  }

  if (d.fail_gesamtenergie > kMaxFailures || d.fail_ssl > kMaxFailures ||
      d.fail_status > kMaxFailures || d.fail_tagesenergie > kMaxFailures) {
    DisConnectOnline(old);
    old.online_retry_time = now();
  } else {
    d.valid = true;
  }
  return true;
}

bool DoDownload::read_all_online_daten(std::int32_t i_nTimeout) {
  bool all = true;
  for (WR_INFO& wr : inverters) all = read_online_daten(wr, i_nTimeout) && all;
  return all;
}

std::optional<std::string> DoDownload::getWRName(std::int32_t wr_idx, std::int32_t i_nTimeout) {
  return one_shot(
      *this, wr_idx, std::optional<std::string>{},
      [&](MomentConnection& c, std::uint8_t adr) { return c.getWRName(adr, i_nTimeout); });
}

std::optional<std::string> DoDownload::getWRSerialnumber(std::int32_t wr_idx,
                                                         std::int32_t i_nTimeout) {
  return one_shot(
      *this, wr_idx, std::optional<std::string>{},
      [&](MomentConnection& c, std::uint8_t adr) { return c.getWRSerialnumber(adr, i_nTimeout); });
}

std::int32_t DoDownload::getWRGesamtenergie(std::int32_t wr_idx, std::int32_t i_nTimeout) {
  return one_shot(*this, wr_idx, std::int32_t{-1}, [&](MomentConnection& c, std::uint8_t adr) {
    std::int32_t value = 0;
    return c.getGesamtenergie(adr, value, i_nTimeout) ? value : -1;
  });
}

std::int32_t DoDownload::getWRTagesenergie(std::int32_t wr_idx, std::int32_t i_nTimeout) {
  return one_shot(*this, wr_idx, std::int32_t{-1}, [&](MomentConnection& c, std::uint8_t adr) {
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
      std::cout << "Total yield: " << format_int(static_cast<std::int32_t>(total)) << std::endl;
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
      std::cout << "Day yield: " << format_real(total) << std::endl;
    } else {
      complete = false;
    }
  }
  return complete ? total : -1.0;
}

}  // namespace quor_inverter_driver
