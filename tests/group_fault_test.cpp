// One failing inverter must not cut off the rest of the group.

#include <gtest/gtest.h>

#include <algorithm>

#include "download/do_download.h"
#include "download_fixture.h"

namespace quor_inverter_driver::download_test {
namespace {

using namespace std::chrono_literals;
using quor_sim::LogFile;
using quor_sim::LogRow;

// Only a reference point for the row times: even the longest log here, 40 rows, ends at kClock -
// 18300, so no row lies ahead of the device's clock.
constexpr std::int32_t kClock = 90'000'000;

// Each row depends only on its position k, so a shorter log is the beginning of a longer one. The
// reset point further down relies on that. The counters rise with k, which makes a lost, doubled
// or swapped row show up in a comparison.
LogFile log_with(int rows) {
  LogFile f;
  f.current_time = kClock;
  for (int k = 0; k < rows; ++k) {
    LogRow r;
    r.time = kClock - 30000 + 300 * k;
    r.dc[0] = {410.5, 2000.0 + k, 820 + k, 31.5, 1};
    r.ac[0] = {230.4, 3400.0 + k, 780 + k, 42.0};
    r.total_e = 5000 + k;
    f.rows.push_back(r);
  }
  return f;
}

class GroupFaultTest : public DownloadFixture {
 protected:
  // The clock is fixed so that the run alone and the run in the group work with the same time. The
  // lambda holds a pointer to the fixture, so the fixture must outlive the engine.
  void add(DoDownload& dl, const quor_sim::WebServer& server, const std::string& serial) {
    dl.now = [this] { return now_; };
    dl.addWR("127.0.0.1", server.port(), 0, 0, serial, "user", "secret", 1);
  }
  std::int64_t now_ = 1'780'000'000;
};

TEST_F(GroupFaultTest, FailingInvertersLeaveTheOthersComplete) {
  const LogFile slow_log = log_with(40);
  const auto slow_behaviour = quor_sim::Behaviour::slow(64, 1ms);

  // The reference: the slow inverter alone.
  std::vector<DATALINE> reference;
  DatalineList reference_normalized;
  {
    auto& slow = add_server();
    slow.set_log(slow_log);
    slow.set_behaviour(slow_behaviour);
    DoDownload dl;
    add(dl, slow, "SN-C");
    ASSERT_TRUE(dl.lade(0, 1, false, 0));
    reference = dl.inverters[0].raw_data.to_vector();
    ASSERT_EQ(reference.size(), 40u);
    dl.normalizeInterval();
    reference_normalized = dl.inverters[0].normalized_data;
    ASSERT_FALSE(reference_normalized.empty());
    // Alone the inverter sat at position 0, but it is compared at position 2 later. Rows compare
    // as a whole, so ident has to be adjusted first.
    for (auto& r : reference) r.ident = 2;
  }

  // An over-long line after the first row.
  auto& overlong = add_server();
  LogFile bad_line = log_with(5);
  LogRow garbage;
  garbage.raw = std::string(5000, '7');
  bad_line.rows.insert(bad_line.rows.begin() + 1, garbage);
  overlong.set_log(bad_line);
  // A reset in the middle of the 11th row.
  auto& resetting = add_server();
  // The text of the first ten rows plus 20 bytes, so ten rows arrive whole and the eleventh is cut
  // off.
  const std::size_t cut = log_with(10).text().size() + 20;
  resetting.set_log(log_with(30));
  resetting.set_behaviour(quor_sim::Behaviour::reset_after(cut));
  auto& slow = add_server();
  slow.set_log(slow_log);
  slow.set_behaviour(slow_behaviour);

  DoDownload dl;
  add(dl, overlong, "SN-A");
  add(dl, resetting, "SN-B");
  add(dl, slow, "SN-C");
  EXPECT_TRUE(dl.lade(0, 1, false, 0));

  EXPECT_EQ(dl.inverters[2].raw_data, reference);
  dl.normalizeInterval();
  EXPECT_EQ(dl.inverters[2].normalized_data, reference_normalized);
  EXPECT_EQ(dl.inverters[0].raw_data.size(), 1u);   // the row before the bad line
  EXPECT_EQ(dl.inverters[1].raw_data.size(), 10u);  // the rows before the reset
  const std::string fun = "HttpDownloadGroup::getNextLine";
  auto errors = recorded_errors();
  // Which of the two failures is recorded first depends on timing, so they are put in order of
  // their line numbers, 857 before 975.
  std::sort(errors.begin(), errors.end(), [](auto& a, auto& b) { return a.line < b.line; });
  EXPECT_EQ(errors, (std::vector<RecordedError>{
                        {"getNextzeile(): line too short: ", "connection", fun,
                         loopback_host(overlong.port()), 857},
                        {"::recv failed:", "connection", fun, loopback_host(resetting.port()), 975},
                    }));
}

}  // namespace
}  // namespace quor_inverter_driver::download_test
