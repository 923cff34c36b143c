// The facade's online operations: thin layers over the engine that find the inverter by its
// serial number and turn the stored values into host texts, tables and events.

#include "quor_inverter_driver/driver_core.h"

#include <algorithm>

#include "base/text_format.h"
#include "download/do_download.h"
#include "quor_inverter_driver/host_boundary.h"
#include "quor_inverter_driver/process_state.h"
#include "quor_inverter_driver/result_columns.h"

namespace quor_inverter_driver {
namespace {

// The inverter's values, or nothing without an engine, an inverter or valid values.
std::optional<OnlineDaten> online_values(DoDownload* dl, const std::string& i_szSerialNumber) {
  if (!dl) return std::nullopt;
  // Filled by get_inverter_data; when that returns false, d is dropped, so callers see no
  // half-filled values.
  OnlineDaten d;
  if (!dl->get_inverter_data(mk_cpp_string(i_szSerialNumber), d)) return std::nullopt;
  return d;
}

// The position for a one-shot request; -1 for the empty serial number, no engine or no inverter.
std::int32_t one_shot_position(DoDownload* dl, const std::string& i_szSerialNumber) {
  // The empty serial number is refused before the search, because it would match an inverter that
  // was added without one.
  if (i_szSerialNumber.empty() || !dl) return -1;
  return dl->findWR(mk_cpp_string(i_szSerialNumber));
}

// Keeps "no answer" apart from "empty answer": a missing value stays missing, while an empty byte
// string becomes an empty text.
std::optional<std::string> host_text_of(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return mk_dotnet_string(*bytes);
}

}  // namespace

// A group without an engine has nothing to connect, which counts as success. DisConnectOnline and
// downloadOnlineData follow the same rule.
bool driver_core::ConnectOnline() {
  return dl ? dl->ConnectAllOnline(CONNECT_TIMEOUT) : true;
}

bool driver_core::DisConnectOnline() {
  return dl ? dl->DisConnectAllOnline() : true;
}

// Refreshes the values stored in the engine. The table, row, status and sum getters below take no
// timeout and read what the last refresh left, so call this first.
bool driver_core::downloadOnlineData() {
  return dl ? dl->read_all_online_daten(CONNECT_TIMEOUT) : true;
}

std::optional<Table> driver_core::getOnlineDetailData(const std::string& i_szSerialNumber) {
  const std::optional<OnlineDaten> d = online_values(dl.get(), i_szSerialNumber);
  if (!d) return std::nullopt;
  return online_detail_table(*d);
}

std::optional<Table> driver_core::getOnlineSummaryData() {
  if (!dl) return std::nullopt;
  SUMMENDATEN sum;
  if (!dl->get_summary_data(sum)) return std::nullopt;
  return online_summary_table(sum);
}

// Turns the stored status into an event stamped with the time of the values. A status of 7 with a
// fault code of 3 gives event "7", type "FAIL" and code "3".
std::optional<Event> driver_core::getOnlineStatus(const std::string& i_szSerialNumber) {
  const std::optional<OnlineDaten> d = online_values(dl.get(), i_szSerialNumber);
  if (!d) return std::nullopt;
  Event e;
  e.m_dtTimeStamp = to_host_datetime(d->Zeit);
  e.m_szEvent = format_int(d->status);
  if (d->stoerung) {
    e.m_szEventType = "FAIL";
    e.m_szStoercode = format_int(d->stoer_code);
  } else {
    e.m_szEventType = "INFO";
    // Without a fault the code stays empty, whatever number stoer_code holds.
    e.m_szStoercode.clear();
  }
  return e;
}

std::optional<OnlineDetailRow> driver_core::OnlineRow(const std::string& i_szSerialNumber) {
  const std::optional<OnlineDaten> d = online_values(dl.get(), i_szSerialNumber);
  if (!d) return std::nullopt;
  return online_detail_row(*d);
}

// Gives one row per distinct serial number, in the order of the engine's list. Inverters without
// valid values are left out, so the result can be shorter than the list.
std::vector<InverterOnlineRow> driver_core::OnlineRows() {
  std::vector<InverterOnlineRow> rows;
  if (!dl) return rows;
  rows.reserve(dl->inverters.size());
  for (std::size_t i = 0; i < dl->inverters.size(); ++i) {
    const std::string serial = dl->inverters[i].identitynumber;
    // Values are looked up by serial number. If positions 0 and 2 share one and the search finds
    // 0, position 2 would repeat the values of 0, so it is skipped.
    if (dl->findWR(serial) != static_cast<std::int32_t>(i)) continue;
    OnlineDaten d;
    if (!dl->get_inverter_data(serial, d)) continue;
    rows.push_back(InverterOnlineRow{mk_dotnet_string(serial), online_detail_row(d)});
  }
  return rows;
}

std::optional<OnlineSummaryRow> driver_core::OnlineSummary() {
  if (!dl) return std::nullopt;
  SUMMENDATEN sum;
  if (!dl->get_summary_data(sum)) return std::nullopt;
  return online_summary_row(sum);
}

// Reads the inverter's record directly instead of through online_values, so it answers even when
// there are no valid values, which is when the link state matters.
std::optional<OnlineLink> driver_core::OnlineLinkState(const std::string& i_szSerialNumber) {
  if (!dl) return std::nullopt;
  const std::int32_t pos = dl->findWR(mk_cpp_string(i_szSerialNumber));
  if (pos < 0) return std::nullopt;
  const WR_INFO& wr = dl->inverters[static_cast<std::size_t>(pos)];
  const OnlineDaten& d = wr.online_data;
  OnlineLink link{};
  link.connected = wr.online_connection != nullptr;
  link.held_off = dl->online_held_off(wr);
  // The largest of the four counters, not their sum: 0, 2, 1 and 0 give 2.
  link.failures = std::max({d.fail_status, d.fail_gesamtenergie, d.fail_tagesenergie, d.fail_ssl});
  return link;
}

// Returns -1 when there is no engine, which keeps that case apart from a yield of 0;
// getOnlineDayYield does the same with -1.0.
std::int32_t driver_core::getOnlineTotalYield() {
  return dl ? dl->get_totalyield() : -1;
}

double driver_core::getOnlineDayYield() {
  return dl ? dl->get_dayyield() : -1.0;
}

// Passes the timeout because the engine may have to wait for the inverter. No value means either
// no such inverter or no answer.
std::optional<std::string> driver_core::getWRName(const std::string& i_szSerialNumber) {
  const std::int32_t pos = one_shot_position(dl.get(), i_szSerialNumber);
  if (pos < 0) return std::nullopt;
  return host_text_of(dl->getWRName(pos, CONNECT_TIMEOUT));
}

std::optional<std::string> driver_core::getWRSerialnumber(const std::string& i_szSerialNumber) {
  const std::int32_t pos = one_shot_position(dl.get(), i_szSerialNumber);
  if (pos < 0) return std::nullopt;
  return host_text_of(dl->getWRSerialnumber(pos, CONNECT_TIMEOUT));
}

// Here -1 stands for an inverter that was not found; otherwise the engine's result is returned
// unchanged, as in getTagesenergie.
std::int32_t driver_core::getGesamtenergie(const std::string& i_szSerialNumber) {
  const std::int32_t pos = one_shot_position(dl.get(), i_szSerialNumber);
  if (pos < 0) return -1;
  return dl->getWRGesamtenergie(pos, CONNECT_TIMEOUT);
}

std::int32_t driver_core::getTagesenergie(const std::string& i_szSerialNumber) {
  const std::int32_t pos = one_shot_position(dl.get(), i_szSerialNumber);
  if (pos < 0) return -1;
  return dl->getWRTagesenergie(pos, CONNECT_TIMEOUT);
}

}  // namespace quor_inverter_driver
