// The passes of one download as the facade runs them: a first pass, then two repetitions.

#include <gtest/gtest.h>

#include "download/do_download.h"
#include "download_fixture.h"

namespace quor_inverter_driver::download_test {
namespace {

constexpr std::int32_t kClock = 90'000'000;

quor_sim::LogFile log_with(int rows) {
  quor_sim::LogFile f;
  f.current_time = kClock;
  for (int k = 0; k < rows; ++k) {
    quor_sim::LogRow r;
    r.time = kClock - 6000 + 600 * k;
    r.ac[0].p = 100 * k;
    f.rows.push_back(r);
  }
  return f;
}

class DownloadPassesTest : public DownloadFixture {};

TEST_F(DownloadPassesTest, RepetitionsCompleteFailedInvertersWithoutDuplicates) {
  auto& steady = add_server();
  steady.set_log(log_with(6));
  auto& late = add_server();
  // Busy at the first request, then it answers.
  late.set_answers({"HTTP/1.0 503 Service Unavailable\r\n\r\n", log_with(4).text()});

  DoDownload dl;
  const std::int64_t now = 1'780'000'000;
  dl.now = [=] { return now; };
  dl.addWR("127.0.0.1", steady.port(), 0, 0, "S1", "user", "secret", 1);
  dl.addWR("127.0.0.1", late.port(), 0, 0, "S2", "user", "secret", 1);
  for (std::int32_t retry = 0; retry <= 2; ++retry) {
    ASSERT_TRUE(dl.lade(0, 1, false, retry));
  }
  EXPECT_EQ(steady.request_count(), 3u);
  EXPECT_EQ(late.request_count(), 3u);
  // The first rows are held after the first pass; the repetitions stop at them.
  ASSERT_EQ(dl.inverters[0].raw_data.size(), 6u);
  EXPECT_EQ(dl.inverters[0].raw_data.front().Zeit, now - 6000);
  EXPECT_EQ(dl.inverters[0].raw_data.back().Zeit, now - 3000);
  ASSERT_EQ(dl.inverters[1].raw_data.size(), 4u);
  EXPECT_TRUE(dl.inverters[1].http_ok);
  EXPECT_EQ(
      recorded_errors(),
      (std::vector<RecordedError>{{"Fehler im HTTP-header: HTTP/1.0 503 Service Unavailable\r\n",
                                   "download", "DoDownload::lade", loopback_host(late.port()), 457},
                                  {"kein korrkter HTTP-Header: ", "download", "DoDownload::lade",
                                   loopback_host(late.port()), 464}}));
}

}  // namespace
}  // namespace quor_inverter_driver::download_test
