/*
 * Drives the plain C functions from C++ and compares their results with driver_core, with
 * simulated servers or with literal values. Results come out of the library as pointers and go
 * back through the free function for their type, either by a unique_ptr or by hand after the last
 * use. The timeout is shared between handles, so a test that changes it sets 10 again at its end.
 * The last two tests follow the order a host would use: add an inverter, set the timeout and
 * callback, initialize the sockets, connect or download, read, and free.
 */
#include "quor_inverter_driver/driver_c.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "c_header_check.h"
#include "sim/log_file.h"
#include "sim/online_server.h"
#include "sim/web_server.h"
#include "quor_inverter_driver/driver_core.h"
#include "test_support.h"

namespace {

// Deleter that ties the handle to a scope, so it is destroyed even when a failed ASSERT leaves the
// test early.
struct DriverFree {
  void operator()(quor_driver* d) const { quor_driver_destroy(d); }
};
using Driver = std::unique_ptr<quor_driver, DriverFree>;

// Same for the inverter record. A unique_ptr does not call its deleter for null, so the result of
// a failed call can be wrapped without a check.
struct InfoFree {
  void operator()(quor_inverter_information* p) const { quor_inverter_information_free(p); }
};
using Info = std::unique_ptr<quor_inverter_information, InfoFree>;

// Takes over a string from the library: the text is copied before the original is freed, so the
// pointer must not be used afterwards. Null turns into "<null>", which keeps it apart from an
// empty text in a comparison.
std::string take_text(char* s) {
  std::string out = s == nullptr ? "<null>" : s;
  quor_string_free(s);
  return out;
}

// Turns the C error list into records that can be compared with ==. The records have to own their
// texts, because the list is freed before they are returned.
std::vector<quor_test::RecordedError> c_errors(quor_driver* d) {
  std::vector<quor_test::RecordedError> out;
  quor_error_list* list = quor_driver_get_errors(d);
  // EXPECT with a plain return, since ASSERT can only be used in functions returning void.
  EXPECT_NE(list, nullptr);
  if (list == nullptr) return out;
  for (std::size_t i = 0; i < list->count; ++i) {
    const quor_driver_error& e = list->entries[i];
    // The field order differs from the C entry: here the function comes before the host and the
    // line number is last.
    out.push_back({e.message, e.codefile, e.code_fun, e.host, e.codezeile});
  }
  quor_error_list_free(list);
  return out;
}

// The handle is a member and so exists before SetUp runs. The error list is cleared on both sides
// of a test, which lets the tests compare the whole list. With the zone set to UTC, local times
// and UTC times read the same.
class CInterface : public ::testing::Test {
 protected:
  void SetUp() override { quor_driver_clear_errors(driver.get()); }
  void TearDown() override { quor_driver_clear_errors(driver.get()); }
  quor_test::ScopedTimeZone tz{"UTC"};
  Driver driver{quor_driver_create(false)};
};

// The function returns the number of its failed checks, so 0 means that all of them passed when
// called from C.
TEST_F(CInterface, HeaderCompilesAsCAndWorks) {
  EXPECT_EQ(c_header_check(), 0);
}

// A timeout of 3 set through one handle is read back through the other.
TEST_F(CInterface, SettingsAreProcessWide) {
  Driver other(quor_driver_create(false));
  EXPECT_EQ(take_text(quor_driver_get_version(driver.get())), "0.9.4.0");
  EXPECT_EQ(quor_driver_get_timeout(driver.get()), 10);
  quor_driver_set_timeout(driver.get(), 3);
  EXPECT_EQ(quor_driver_get_timeout(other.get()), 3);
  // Put back because the value would otherwise stay in force for handles created later in this
  // process.
  quor_driver_set_timeout(driver.get(), 10);
  EXPECT_TRUE(quor_driver_disconnect(driver.get()));
  EXPECT_EQ(quor_driver_event_download(driver.get()), nullptr);  // the download has no events
}

// Without a handle, functions returning bool give false, those returning pointers give null and
// the numeric getters give -1. The free functions accept null, so a host can free a result without
// testing it first.
TEST_F(CInterface, MissingHandleGivesFailureValues) {
  quor_inverter_data data{};
  EXPECT_FALSE(quor_driver_connect(nullptr));
  EXPECT_FALSE(quor_driver_download_data(nullptr));
  EXPECT_EQ(quor_driver_add_inverter_to_actual_group(nullptr, &data), nullptr);
  EXPECT_EQ(quor_driver_get_version(nullptr), nullptr);
  EXPECT_EQ(quor_driver_get_timeout(nullptr), -1);
  EXPECT_EQ(quor_driver_get_online_total_yield(nullptr), -1);
  EXPECT_EQ(quor_driver_get_online_day_yield(nullptr), -1.0);
  EXPECT_EQ(quor_driver_get_errors(nullptr), nullptr);
  quor_driver_set_timeout(nullptr, 99);
  // The 99 passed with the null handle has changed nothing in the shared setting.
  EXPECT_EQ(quor_driver_get_timeout(driver.get()), 10);
  quor_driver_destroy(nullptr);
  quor_table_free(nullptr);
  quor_table_list_free(nullptr);
  quor_description_table_free(nullptr);
  quor_event_free(nullptr);
  quor_event_list_free(nullptr);
  quor_error_list_free(nullptr);
  quor_summary_rows_free(nullptr);
  quor_detail_rows_free(nullptr);
  quor_online_rows_free(nullptr);
  EXPECT_EQ(quor_driver_summary_rows(nullptr), nullptr);
  EXPECT_EQ(quor_driver_online_rows(nullptr), nullptr);
  quor_online_summary_row sum{};
  EXPECT_FALSE(quor_driver_online_summary(nullptr, &sum));
  EXPECT_FALSE(quor_driver_online_summary(driver.get(), nullptr));
  quor_inverter_information_free(nullptr);
  quor_string_free(nullptr);
}

TEST_F(CInterface, AddInverterCopiesTheRecordOut) {
  // The "1" after the u with diaeresis stands in a literal of its own because a hex escape takes
  // in as many hex digits as follow: \xBC1 would be read as one escape.
  const quor_inverter_data data{"127.0.0.1",
                                8080,
                                8081,
                                7,
                                "user",
                                "pw",
                                "WR-\xC3\xBC"
                                "1",  // UTF-8 u with diaeresis
                                "RS-9",
                                "Dach \xE2\x82\xAC"};  // euro sign
  // The returned record belongs to the caller and is read here after the call, texts included.
  Info info(quor_driver_add_inverter_to_actual_group(driver.get(), &data));
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->m_szHost, "127.0.0.1");
  EXPECT_EQ(info->m_nDownloadPort, 8080);
  EXPECT_EQ(info->m_nOnlinePort, 8081);
  EXPECT_EQ(info->m_nAddress, 7);
  EXPECT_STREQ(info->m_szSerialNumber, data.serialnumber);
  EXPECT_STREQ(info->m_szManufactureCode, "");
  EXPECT_STREQ(info->m_szGroupID, "RS-9");
  EXPECT_STREQ(info->m_szName, data.name);
  ASSERT_TRUE(info->has_timestamp);
  // A newly added inverter already has a time stamp, the start of 1970 in UTC, so has_timestamp
  // alone does not show that something was downloaded.
  const quor_datetime epoch{1970, 1, 1, 0, 0, 0, QUOR_DATETIME_UTC};
  EXPECT_EQ(std::memcmp(&info->timestamp, &epoch, sizeof epoch), 0);

  // Found again by the UTF-8 serial number, which went through the library's byte strings.
  Info again(quor_driver_get_inverter_information(driver.get(), data.serialnumber));
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again->m_szSerialNumber, data.serialnumber);
  // The lookup leaves the name empty, although the record returned by the add call carried it.
  EXPECT_STREQ(again->m_szName, "");
  // The serial number has to match exactly; the letter without its diaeresis finds nothing.
  EXPECT_EQ(quor_driver_get_inverter_information(driver.get(), "WR-u1"), nullptr);
  EXPECT_EQ(quor_driver_get_inverter_information(driver.get(), nullptr), nullptr);
  EXPECT_TRUE(c_errors(driver.get()).empty());
}

TEST_F(CInterface, FailuresReachTheErrorList) {
  const quor_inverter_data data{"127.0.0.1", 8080, 8081,    1,      nullptr,
                                nullptr,     "A",  nullptr, nullptr};
  Info first(quor_driver_add_inverter_to_actual_group(driver.get(), &data));
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->m_szName, "");  // NULL text in, empty text out

  EXPECT_EQ(quor_driver_add_inverter_to_actual_group(driver.get(), &data), nullptr);
  const std::vector<quor_test::RecordedError> expected{
      {"::inverteralreadyexists", "quor_inverter_driver",
       "quor_inverter_driver::driver_core::AddInverterToActualGroup", "127.0.0.1 - 8080", 203}};
  EXPECT_EQ(c_errors(driver.get()), expected);

  // Rejected without a call: no data, no serial number, no settings.
  EXPECT_EQ(quor_driver_add_inverter_to_actual_group(driver.get(), nullptr), nullptr);
  EXPECT_FALSE(quor_driver_remove_inverter_from_group(driver.get(), nullptr));
  EXPECT_FALSE(quor_driver_change_inverter_settings(driver.get(), nullptr));
  // Unlike the duplicate, the three calls with a null argument leave no trace in the error list.
  EXPECT_EQ(c_errors(driver.get()), expected);

  quor_driver_clear_errors(driver.get());
  EXPECT_TRUE(c_errors(driver.get()).empty());
  // The removal succeeds, so the rejected duplicate did not disturb the first entry.
  EXPECT_TRUE(quor_driver_remove_inverter_from_group(driver.get(), "A"));
}

// Each entry of the C error list is described as driver_core describes it, texts in UTF-8.
TEST_F(CInterface, DescribesErrorEntries) {
  // Produces two different errors, a duplicate address and a download without a start time. The
  // host contains a non-ASCII letter so that the conversion to UTF-8 is covered as well.
  const quor_inverter_data data{"h\xC3\xB6st", 8080, 8081,    1,      nullptr,
                                nullptr,       "A",  nullptr, nullptr};
  quor_inverter_information_free(quor_driver_add_inverter_to_actual_group(driver.get(), &data));
  EXPECT_EQ(quor_driver_add_inverter_to_actual_group(driver.get(), &data), nullptr);
  EXPECT_FALSE(quor_driver_download_data_from(driver.get(), nullptr));
  quor_error_list* list = quor_driver_get_errors(driver.get());
  ASSERT_NE(list, nullptr);
  // Fatal on a mismatch, since the loop below uses the same index for the list and for the two
  // expected entries.
  ASSERT_EQ(list->count, 2u);
  // In the order in which the errors were caused. The second one names no host, which shows as an
  // empty text and has_port false, not as a null pointer.
  struct Want {
    quor_error_kind kind;
    const char* host;
    bool has_port;
    uint16_t port;
  } want[] = {{QUOR_ERROR_DUPLICATE_ADDRESS, "h\xC3\xB6st", true, 8080},
              {QUOR_ERROR_NO_START_TIME, "", false, 0}};
  for (std::size_t i = 0; i < list->count; ++i) {
    const quor_driver_error& e = list->entries[i];
    quor_error_description* d = quor_driver_describe_error(&e);
    ASSERT_NE(d, nullptr);
    // The same entry goes through the C++ function, whose members are in the order message, code
    // file, line, host, function.
    const quor_inverter_driver::ErrorDescription cpp =
        quor_inverter_driver::driver_core::DescribeError(
            {e.message, e.codefile, e.codezeile, e.host, e.code_fun});
    EXPECT_EQ(d->kind, want[i].kind);
    // Compares the bare numbers, so the C and C++ enumerations must keep the same order when a
    // kind is added.
    EXPECT_EQ(static_cast<int>(d->kind), static_cast<int>(cpp.kind));
    EXPECT_STREQ(d->host, want[i].host);
    EXPECT_EQ(d->has_port, want[i].has_port);
    EXPECT_EQ(d->port, want[i].port);
    EXPECT_EQ(d->plain, cpp.plain);
    quor_error_description_free(d);
  }
  quor_error_list_free(list);

  // NULL texts of a host-made entry are empty texts; no entry, no description.
  const quor_driver_error bare{nullptr, nullptr, 0, nullptr, nullptr};
  quor_error_description* d = quor_driver_describe_error(&bare);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->kind, QUOR_ERROR_OTHER);
  EXPECT_STREQ(d->host, "");
  EXPECT_STREQ(d->plain, "");
  quor_error_description_free(d);
  EXPECT_EQ(quor_driver_describe_error(nullptr), nullptr);
  quor_error_description_free(nullptr);
}

// The C formatter writes FormatColumnValue's text, cut to the buffer as snprintf cuts.
TEST_F(CInterface, FormatsColumnValuesIntoTheCallersBuffer) {
  namespace qid = quor_inverter_driver;
  // The form is kept as an int because it goes to the C function as it is and to the C++ function
  // through a cast. The constants on both sides therefore need equal values.
  const struct {
    int form;
    double value;
  } cases[] = {{QUOR_COLUMN_REAL, 1234.5678},  {QUOR_COLUMN_REAL, -1e-5},
               {QUOR_COLUMN_INTEGER, -42.7},   {QUOR_COLUMN_FLAG, 2.0},
               {QUOR_COLUMN_TIME, 1246370700}, {QUOR_COLUMN_TEXT, 1.0}};
  for (const auto& c : cases) {
    const std::string text =
        qid::driver_core::FormatColumnValue(static_cast<qid::ColumnForm>(c.form), c.value);
    char buf[64];
    // The returned length does not count the terminating zero, just as with snprintf.
    EXPECT_EQ(quor_format_column_value(c.form, c.value, buf, sizeof buf), text.size());
    EXPECT_EQ(buf, text);
  }
  // Five bytes hold four characters and the terminating zero, so "2009" is left of the time text,
  // while the result is still the full length of 19. A result not below the buffer size tells the
  // caller that the text was cut.
  char small[5] = "xxxx";
  EXPECT_EQ(quor_format_column_value(QUOR_COLUMN_TIME, 1246370700, small, sizeof small), 19u);
  EXPECT_STREQ(small, "2009");
  EXPECT_EQ(quor_format_column_value(QUOR_COLUMN_REAL, 0.5, nullptr, 0), 3u);  // length only
  // A one-byte buffer has room for the terminating zero alone; the result is still 3, the length
  // of "0.5".
  char one[1] = {'x'};
  EXPECT_EQ(quor_format_column_value(QUOR_COLUMN_REAL, 0.5, one, 1), 3u);
  EXPECT_EQ(one[0], '\0');
  // Filled beforehand to show that a form outside the known range, above or below it, writes an
  // empty text and returns 0.
  char unknown[8] = "xxxxxxx";
  EXPECT_EQ(quor_format_column_value(QUOR_COLUMN_FLAG + 1, 1.0, unknown, sizeof unknown), 0u);
  EXPECT_STREQ(unknown, "");
  EXPECT_EQ(quor_format_column_value(-1, 1.0, unknown, sizeof unknown), 0u);
}

// The C tables carry every column of the C++ tables, sorted by key, units in UTF-8.
TEST_F(CInterface, DescriptionTablesMatchTheClass) {
  const quor_inverter_driver::driver_core core(false);
  // Pairs a C getter with the C++ table it has to reproduce, so both tables go through the same
  // checks.
  struct Case {
    quor_description_table* (*get)(const quor_driver*);
    quor_inverter_driver::DescriptionTable expected;
  };
  const Case cases[] = {
      {quor_driver_get_summary_data_description, core.getSummaryDataDescription()},
      {quor_driver_get_details_data_description, core.getDetailsDataDescription()},
  };
  for (const Case& c : cases) {
    quor_description_table* table = c.get(driver.get());
    ASSERT_NE(table, nullptr);
    // Must hold before the loop, which takes one C entry for each expected column without a
    // further bounds check.
    ASSERT_EQ(table->count, c.expected.size());
    std::size_t i = 0;
    // Both sides are walked in step, so a C table with the right columns in another order fails at
    // the key comparison.
    for (const auto& [key, d] : c.expected) {
      const quor_data_description& e = table->entries[i++];
      EXPECT_EQ(e.key, key);
      EXPECT_EQ(e.m_cDataType, d.m_cDataType) << key;
      EXPECT_EQ(e.m_szUnit, d.m_szUnit) << key;
      EXPECT_EQ(e.m_nDataSize, d.m_nDataSize) << key;
      EXPECT_EQ(e.m_dDataPrecision, d.m_dDataPrecision) << key;
      EXPECT_EQ(e.m_nPosition, d.m_nPosition) << key;
    }
    quor_description_table_free(table);
  }
}

// Searches from the front and returns the first match. "<missing>" separates an absent column from
// one that is present but empty, a difference the serial number check of the download test relies
// on.
std::string value_of(const quor_table& t, const std::string& key) {
  for (std::size_t i = 0; i < t.count; ++i) {
    if (t.entries[i].key == key) return t.entries[i].value;
  }
  return "<missing>";
}

using ConsoleLines = std::vector<std::pair<std::string, std::string>>;

// The sink gets the host's own pointer back untyped, so it must have been registered with the
// address of a ConsoleLines. The texts are copied into strings and do not depend on the library's
// pointers after the call.
void record_console_line(void* user_data, const char* serialnumber, const char* line) {
  static_cast<ConsoleLines*>(user_data)->emplace_back(serialnumber, line);
}

// Online values come out as a sorted table, an event and texts; the console lines go to the
// host's sink.
TEST_F(CInterface, OnlineValuesCrossAsTableEventAndText) {
  quor_sim::OnlineServer sim;
  ASSERT_TRUE(sim.listening());
  sim.update([](quor_sim::OnlineValues& v) {
    v.status = 3;
    v.fault_flag = 1;
    v.fault_code = 17;
  });
  const quor_inverter_data data{"127.0.0.1", 1, sim.port(), 1, "", "", "S1", "", ""};
  quor_inverter_information_free(quor_driver_add_inverter_to_actual_group(driver.get(), &data));
  quor_driver_set_timeout(driver.get(), 1);
  ConsoleLines console;
  // The library keeps the address of this local vector, so the sink is removed at the end, before
  // the vector goes away.
  quor_driver_set_console_sink(driver.get(), record_console_line, &console);
  ASSERT_TRUE(quor_driver_initialize_winsock());
  ASSERT_TRUE(quor_driver_connect_online(driver.get()));
  ASSERT_TRUE(quor_driver_download_online_data(driver.get()));

  quor_table* now = quor_driver_get_online_detail_data(driver.get(), "S1");
  ASSERT_NE(now, nullptr);
  // The 24 columns compared in the online facade test plus "timestamp" make 25.
  EXPECT_EQ(now->count, 25u);
  // Strictly less, so the keys are sorted and none appears twice.
  for (std::size_t i = 1; i < now->count; ++i) {
    EXPECT_LT(std::string(now->entries[i - 1].key), now->entries[i].key);
  }
  EXPECT_EQ(value_of(*now, "serialnumber"), "S1");
  EXPECT_EQ(value_of(*now, "error"), "1");
  EXPECT_EQ(value_of(*now, "error_code"), "17");
  quor_table_free(now);
  EXPECT_EQ(quor_driver_get_online_detail_data(driver.get(), "S2"), nullptr);  // unknown serial

  quor_event* event = quor_driver_get_online_status(driver.get(), "S1");
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(event->has_m_dtTimeStamp);
  EXPECT_EQ(event->m_dtTimeStamp.kind, QUOR_DATETIME_UTC);
  // The status is a positive 3 here, so the event type follows the fault values and not the sign
  // of the status.
  EXPECT_STREQ(event->m_szEventType, "FAIL");
  EXPECT_STREQ(event->m_szEvent, "3");
  EXPECT_STREQ(event->m_szStoercode, "17");
  // Copied by value because the event is freed next and the time is needed again for the typed
  // row.
  const quor_datetime event_time = event->m_dtTimeStamp;
  quor_event_free(event);

  // The same values as numbers: one inverter's, the group's list, the sums.
  quor_online_detail_row row{};
  ASSERT_TRUE(quor_driver_online_row(driver.get(), "S1", &row));
  EXPECT_EQ(row.status, 3);
  EXPECT_TRUE(row.error);
  EXPECT_EQ(row.error_code, 17);
  // The row's local time agrees with the event's UTC time because the fixture sets the zone to
  // UTC, which also makes the offset 0.
  EXPECT_EQ(row.local.year, event_time.year);
  EXPECT_EQ(row.local.second, event_time.second);
  EXPECT_EQ(row.local.utc_offset, 0);
  quor_online_detail_row untouched{};
  // A marker value: after the failed call it is still 99, so the caller's row is left alone when
  // the serial number is unknown.
  untouched.status = 99;
  EXPECT_FALSE(quor_driver_online_row(driver.get(), "S2", &untouched));
  EXPECT_EQ(untouched.status, 99);
  quor_online_rows* all = quor_driver_online_rows(driver.get());
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(all->count, 1u);
  EXPECT_STREQ(all->entries[0].serialnumber, "S1");
  EXPECT_EQ(all->entries[0].values.timestamp, row.timestamp);
  EXPECT_EQ(all->entries[0].values.error_code, 17);
  quor_online_rows_free(all);
  quor_online_summary_row sum{};
  ASSERT_TRUE(quor_driver_online_summary(driver.get(), &sum));
  // With a single inverter that was read, the group is complete and its time and power are simply
  // those of that row.
  EXPECT_TRUE(sum.complete);
  EXPECT_EQ(sum.timestamp, row.timestamp);
  EXPECT_EQ(sum.power, row.power);

  EXPECT_EQ(take_text(quor_driver_get_wr_name(driver.get(), "S1")), "Quor 4600");
  EXPECT_EQ(quor_driver_get_wr_name(driver.get(), "S2"), nullptr);
  EXPECT_TRUE(quor_driver_disconnect_online(driver.get()));
  // The name was asked for on the open connection, so there is just one connect and one
  // disconnect. The list is compared after disconnecting because the third line is written then.
  const ConsoleLines want = {{"S1", "Try to connect 127.0.0.1"},
                             {"S1", "Connected 127.0.0.1"},
                             {"S1", "Disconnected 127.0.0.1"}};
  EXPECT_EQ(console, want);
  quor_driver_set_console_sink(driver.get(), nullptr, nullptr);
  quor_driver_set_timeout(driver.get(), 10);
}

struct Progress {
  std::vector<std::pair<std::string, std::int64_t>> calls;
};

// Like the console sink, this gets back the pointer given at registration, which must be the
// address of a Progress.
void record_progress(void* user_data, const char* serialnumber, int64_t lines) {
  static_cast<Progress*>(user_data)->calls.emplace_back(serialnumber, lines);
}

// A download through the C interface: progress reports with the host's pointer, rows as lists.
TEST_F(CInterface, DownloadReportsProgressAndHandsOutRows) {
  quor_sim::LogFile log;
  log.current_time = 100000;
  // Three rows at 98200, 98800 and 99400, oldest first, 600 apart and all before the log's current
  // time.
  for (std::int32_t age : {1800, 1200, 600}) {
    quor_sim::LogRow row;
    row.time = log.current_time - age;
    row.ac[0] = {230.0, 1000.0, 230, 40.0};
    log.rows.push_back(row);
  }
  quor_sim::WebServer server("pv", "pw");
  server.set_log(log);
  ASSERT_TRUE(server.start());
  const quor_inverter_data data{"127.0.0.1", server.port(), 1, 1, "pv", "pw", "S1", "", ""};
  quor_inverter_information_free(quor_driver_add_inverter_to_actual_group(driver.get(), &data));
  ASSERT_TRUE(quor_driver_initialize_winsock());
  quor_driver_set_timeout(driver.get(), 1);

  Progress progress;
  quor_driver_set_progress_callback(driver.get(), record_progress, &progress);
  // A start time has to be given, since a null one makes the download fail with an entry in the
  // error list.
  const quor_datetime start{2000, 1, 1, 0, 0, 0, QUOR_DATETIME_UNSPECIFIED};
  ASSERT_TRUE(quor_driver_download_data_from(driver.get(), &start));
  EXPECT_TRUE(c_errors(driver.get()).empty());
  // Fatal when empty, because back() on an empty vector is undefined.
  ASSERT_FALSE(progress.calls.empty());
  for (const auto& [serial, lines] : progress.calls) EXPECT_EQ(serial, "S1");
  EXPECT_GE(progress.calls.back().second, 3);  // at least the three data lines

  quor_table_list* rows = quor_driver_detail_data_download(driver.get(), "S1");
  ASSERT_NE(rows, nullptr);
  ASSERT_GT(rows->count, 0u);
  for (std::size_t i = 0; i < rows->count; ++i) {
    EXPECT_NE(value_of(rows->entries[i], "timestamp"), "<missing>");
  }
  // The same rows as numbers, in the same order.
  quor_detail_rows* typed = quor_driver_detail_rows(driver.get(), "S1");
  ASSERT_NE(typed, nullptr);
  EXPECT_STREQ(typed->serialnumber, "S1");
  // Checked before the loop, which reads both lists with one index.
  ASSERT_EQ(typed->count, rows->count);
  for (std::size_t i = 0; i < rows->count; ++i) {
    const quor_detail_row& r = typed->rows[i];
    // The time is checked twice, once from the numeric time stamp and once from the broken-down
    // local time. Both match the table because the zone is UTC.
    EXPECT_EQ(value_of(rows->entries[i], "timestamp"), quor_test::utc_table_time(r.timestamp));
    EXPECT_EQ(value_of(rows->entries[i], "timestamp"), quor_test::table_time(r.local));
    EXPECT_EQ(value_of(rows->entries[i], "power"), std::to_string(r.power));
    EXPECT_EQ(value_of(rows->entries[i], "ac1_power"), std::to_string(r.ac1_power));
    // A typed row marks a missing serial number with a flag, where the table has the column with
    // an empty text. Both kinds of row are accepted, as long as the two views agree.
    EXPECT_EQ(value_of(rows->entries[i], "serialnumber"), r.has_serialnumber ? "S1" : "");
  }
  quor_detail_rows_free(typed);
  quor_table_list_free(rows);
  quor_table_list* sums = quor_driver_summary_data_download(driver.get());
  ASSERT_NE(sums, nullptr);
  EXPECT_GT(sums->count, 0u);
  quor_summary_rows* typed_sums = quor_driver_summary_rows(driver.get());
  ASSERT_NE(typed_sums, nullptr);
  ASSERT_EQ(typed_sums->count, sums->count);
  for (std::size_t i = 0; i < sums->count; ++i) {
    EXPECT_EQ(value_of(sums->entries[i], "timestamp"),
              quor_test::utc_table_time(typed_sums->rows[i].timestamp));
    // The table holds the power as text, so it is parsed and compared with the tolerance of a few
    // rounding steps that EXPECT_DOUBLE_EQ allows.
    EXPECT_DOUBLE_EQ(std::stod(value_of(sums->entries[i], "power")), typed_sums->rows[i].power);
  }
  quor_summary_rows_free(typed_sums);
  quor_table_list_free(sums);
  EXPECT_EQ(quor_driver_detail_data_download(driver.get(), nullptr), nullptr);  // none
  EXPECT_EQ(quor_driver_detail_rows(driver.get(), nullptr), nullptr);
  EXPECT_EQ(quor_driver_detail_rows(driver.get(), "S2"), nullptr);

  // Switched off, the next download reports nothing.
  const std::size_t before = progress.calls.size();
  // A null function switches the reports off even though a user pointer is still passed.
  quor_driver_set_progress_callback(driver.get(), nullptr, &progress);
  EXPECT_TRUE(quor_driver_download_data(driver.get()));
  // The second download succeeds, yet the number of recorded calls stays where it was.
  EXPECT_EQ(progress.calls.size(), before);
  quor_driver_set_timeout(driver.get(), 10);
}

}  // namespace
