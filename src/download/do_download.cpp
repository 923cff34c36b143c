/*
 * Keeps the list of inverters that the day yield code walks, and passes on console and log lines
 * about them. An inverter is addressed by its position in that list, which a caller gets from
 * findWR or counts up to WR_Count. Positions shift when an entry is deleted, so one looked up
 * earlier has to be looked up again after deleteWR.
 */
#include "download/do_download.h"

#include <iostream>

#include "base/text_format.h"
#include "error_list/error_list.h"

namespace quor_inverter_driver {
namespace {

// Positions are checked as unsigned numbers, so a negative one is invalid.
bool valid_position(std::int32_t idx, std::size_t count) {
  // A position of -1 becomes 4294967295 here and fails the same test as one past the end.
  return static_cast<std::uint32_t>(idx) < count;
}

}  // namespace

void DoDownload::console_line(const WR_INFO& wr, const std::string& text) const {
  // Without a console callback the line goes to standard output, flushed at once by endl.
  if (console) {
    console(wr, text);
    return;
  }
  std::cout << text << std::endl;
}

void note_row_counts(std::size_t position, const WR_INFO& wr, const char* what) {
  // The sizes are cast to long long because %lld reads exactly that type from the argument list.
  log_note(format_int(static_cast<std::int64_t>(position)), host_text(wr.host, wr.http_port),
           format_note("%s %lld - %lld", what, static_cast<long long>(wr.raw_data.size()),
                       static_cast<long long>(wr.normalized_data.size())));
}

// Duplicates are not looked for: a second entry with the same host or identity number is added
// too, and findWR then returns the earlier one. The timeout is ignored.
bool DoDownload::addWR(const std::string& host, std::uint16_t http_port, std::uint16_t online_port,
                       std::uint8_t addr, const std::string& identitynumber,
                       const std::string& user, const std::string& passwd,
                       std::int32_t /*i_nTimeout*/) {
  WR_INFO wr;
  // Counted before the push_back below, so it equals the position the entry is about to get, 0 for
  // the first.
  wr.index = WR_Count();
  wr.host = host;
  wr.http_port = http_port;
  wr.online_port = online_port;
  wr.addr = addr;
  wr.user = user;
  wr.passwd = passwd;
  wr.identitynumber = identitynumber;
  inverters.push_back(std::move(wr));
  return true;
}

// The address, the identity number and the rows already held stay as they are, so the entry is
// still found by its serial number. An invalid position changes nothing.
void DoDownload::changeWR(std::int32_t wr_idx, const std::string& host, std::uint16_t http_port,
                          std::uint16_t online_port, const std::string& user,
                          const std::string& passwd) {
  if (!valid_position(wr_idx, inverters.size())) return;
  WR_INFO& wr = inverters[static_cast<std::size_t>(wr_idx)];
  wr.host = host;
  wr.http_port = http_port;
  wr.online_port = online_port;
  wr.user = user;
  wr.passwd = passwd;
}

void DoDownload::deleteWR(std::int32_t wr_idx) {
  if (!valid_position(wr_idx, inverters.size())) return;
  // Later entries move down by one: after deleting position 1 of 0 to 3, the former 2 is 1.
  inverters.erase(inverters.begin() + wr_idx);
}

void DoDownload::deleteLastWR() {
  // pop_back on an empty list is undefined, hence the test.
  if (!inverters.empty()) inverters.pop_back();
}

std::int32_t DoDownload::findWR(const std::string& host, std::uint16_t http_port,
                                std::uint16_t online_port) const {
  for (std::size_t i = 0; i < inverters.size(); ++i) {
    const WR_INFO& wr = inverters[i];
    // The host must match but one port is enough: an entry with ports 80 and 81 is found by 80 and
    // 5 as well as by 5 and 81.
    if (wr.host == host && (wr.http_port == http_port || wr.online_port == online_port)) {
      return static_cast<std::int32_t>(i);
    }
  }
  return -1;
}

std::int32_t DoDownload::findWR(const std::string& serialno) const {
  for (std::size_t i = 0; i < inverters.size(); ++i) {
    if (inverters[i].identitynumber == serialno) return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::int32_t DoDownload::WR_Count() const {
  return static_cast<std::int32_t>(inverters.size());
}

bool DoDownload::WR_DownloadOK(std::int32_t index) const {
  // The position is tested first, so the element is not touched when it is invalid; the answer is
  // then false.
  return valid_position(index, inverters.size()) &&
         inverters[static_cast<std::size_t>(index)].download_ok;
}

bool DoDownload::get_inverter_data(std::int32_t wr_idx, std::string& host, std::uint16_t& http_port,
                                   std::uint16_t& online_port, std::string& serialno,
                                   std::uint8_t& address, std::string& name, std::string& man_code,
                                   std::string& hw_version, std::string& sw_version,
                                   std::string& group_id, std::int64_t& iv_time) const {
  // On false the caller's variables keep their former values.
  if (!valid_position(wr_idx, inverters.size())) return false;
  const WR_INFO& wr = inverters[static_cast<std::size_t>(wr_idx)];
  host = wr.host;
  http_port = wr.http_port;
  online_port = wr.online_port;
  serialno = wr.identitynumber;
  address = wr.addr;
  // These five are emptied, so that a caller reusing its strings does not see those of another
  // inverter.
  name.clear();
  man_code.clear();
  hw_version.clear();
  sw_version.clear();
  group_id.clear();
  iv_time = wr.system_time;
  return true;
}

}  // namespace quor_inverter_driver
