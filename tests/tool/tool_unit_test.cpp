// The tool's pure parts: inventory, times, writers, chart, results.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <sstream>

#include "tests/tool/tool_test_support.h"
#include "tools/core/civil_time.h"
#include "tools/core/json_text.h"
#include "tools/core/online_state.h"
#include "tools/core/inventory.h"
#include "tools/jobs/ordered_pool.h"
#include "tools/core/plain_errors.h"
#include "tools/core/shown_text.h"
#include "tools/core/result_rows.h"
#include "tools/output/row_writers.h"
#include "tools/output/svg_chart.h"

namespace quor_tool {
namespace {

using quor_tool_test::TempFolder;
using quor_tool_test::TimeZone;

// --- inventory ---------------------------------------------------------------------------------

TEST(Inventory, ReadsEntriesSkippingCommentsAndBlankLines) {
  Inventory inv = parse_inventory(
      "# plant on the roof\r\n"
      "\n"
      "127.0.0.1 8080 8081 3 admin 100123401 env:PV_PW   # first\r\n"
      "  inverter-2.local\t80\t81\t255\tuser\tSN-2\tfile:pw.txt\n",
      "plant.txt");
  // A byte order mark at the start is skipped, also right before the first host.
  for (const std::string line : {"127.0.0.1 8080 8081 3 admin 1 env:PV_PW\n", "# roof\n"}) {
    Inventory bom = parse_inventory("\xEF\xBB\xBF" + line + "h 80 81 1 u 2 env:P\n", "plant.txt");
    ASSERT_FALSE(bom.error) << bom.error->text();
    EXPECT_EQ(bom.entries.front().host, line[0] == '#' ? "h" : "127.0.0.1");
    EXPECT_EQ(bom.entries.front().line, 1 + (line[0] == '#'));
  }
  ASSERT_FALSE(inv.error) << inv.error->text();
  ASSERT_EQ(inv.entries.size(), 2u);
  const InventoryEntry& a = inv.entries[0];
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.web_port, 8080);
  EXPECT_EQ(a.online_port, 8081);
  EXPECT_EQ(a.bus_address, 3);
  EXPECT_EQ(a.user, "admin");
  EXPECT_EQ(a.serial, "100123401");
  EXPECT_EQ(a.password_source, "env:PV_PW");
  EXPECT_EQ(a.line, 3);
  EXPECT_EQ(inv.entries[1].host, "inverter-2.local");
  EXPECT_EQ(inv.entries[1].bus_address, 255);
  EXPECT_EQ(inv.entries[1].line, 4);
}

TEST(Inventory, RefusesBadLinesNamingLineAndField) {
  const std::string good = "127.0.0.1 80 81 1 u SN1 env:P\n";
  struct Case {
    std::string text;
    // 0 stands for an error of the text as a whole, as when it lists no inverter; otherwise lines
    // count from 1.
    int line;
    // Empty when the error belongs to the whole line and not to one field, as for an extra field
    // or a line that is too long.
    std::string field;
    // Only a part of the message is compared. An empty part matches whatever the message says, so
    // those cases check the line and the field alone.
    std::string message_part;
  } cases[] = {
      {good + "127.0.0.1 80 81 1 u SN2\n", 2, "password_source", "missing"},  // 6 fields
      {"127.0.0.1 80\n", 1, "online_port", "missing"},                        // 2 fields
      {good + "127.0.0.1 80 81 1 u SN2 env:P extra\n", 2, "", "extra field 'extra'"},
      {"127.0.0.1 0 81 1 u SN env:P\n", 1, "web_port", "'0' is no port"},  // port 0
      {"127.0.0.1 65536 81 1 u SN env:P\n", 1, "web_port", "'65536'"},     // too big
      {"127.0.0.1 80 8x 1 u SN env:P\n", 1, "online_port", "'8x'"},        // letter
      {"127.0.0.1 8\x1b[2J 81 1 u SN env:P\n", 1, "web_port",
       "'8\\x1B[2J' is no"},                                             // shown escaped
      {"127.0.0.1 80 -81 1 u SN env:P\n", 1, "online_port", "'-81'"},    // sign
      {"127.0.0.1 80 81 256 u SN env:P\n", 1, "bus_address", "'256'"},   // 8 bits
      {"127.0.0.256 80 81 1 u SN env:P\n", 1, "host", "'127.0.0.256'"},  // octet
      {"127.0.0 80 81 1 u SN env:P\n", 1, "host", "no host name"},       // 3 octets
      {"host/x 80 81 1 u SN env:P\n", 1, "host", "'host/x'"},            // slash
      {good + "127.0.0.1 82 83 2 u SN1 env:P\n", 2, "serial", "'SN1' appears twice"},
      {"127.0.0.1 80 81 1 u SN secret\n", 1, "password_source", "env:VARNAME or file:PATH"},
      {"127.0.0.1 80 81 1 u SN env:1X\n", 1, "password_source", "variable name"},  // digit
      {"127.0.0.1 80 81 1 u SN file:\n", 1, "password_source", "needs a path"},
      {"# nothing but comments\n\n", 0, "", "lists no inverter"},
      {"h 80 81 1 u " + std::string(14, '9') + " env:P\n", 1, "serial", "longer than 13"},
      {"h 80 81 1 " + std::string(35, 'u') + " SN env:P\n", 1, "user", "longer than 34"},
      {good + "#" + std::string(4096, 'x') + "\n", 2, "", "longer than 4096 bytes"},  // comment
      {good + "\xEF\xBB\xBF"
              "127.0.0.1 82 83 2 u SN2 env:P\n",
       2, "host", ""},  // not at the start
      // The optional fields: known keys, each once, values in range.
      {"h 80 81 1 u SN env:P colour=red\n", 1, "colour", "unknown field"},
      {"h 80 81 1 u SN env:P dc_inputs=2 dc_inputs=3\n", 1, "dc_inputs", "given twice"},
      {"h 80 81 1 u SN env:P dc_inputs=4\n", 1, "dc_inputs", "'4' is no count 1..3"},
      {"h 80 81 1 u SN env:P ac_phases=0\n", 1, "ac_phases", "'0'"},
      {"h 80 81 1 u SN env:P kwp=-1\n", 1, "kwp", "'-1' is no power"},
      {"h 80 81 1 u SN env:P kwp=9,6\n", 1, "kwp", "'9,6'"},  // a decimal point, any locale
      {"h 80 81 1 u SN env:P kwp=nan\n", 1, "kwp", "'nan'"},
      {"h 80 81 1 u SN env:P name=\n", 1, "name", "empty"},
      {"h 80 81 1 u SN env:P name=" + std::string(65, 'n') + "\n", 1, "name", "longer than 64"},
      {"h 80 81 1 u SN env:P model=\xC3\x28\n", 1, "model", "no UTF-8 text"},
      {"h 80 81 1 u SN env:P =x\n", 1, "", "extra field '=x'"},
      {"h 80 81 1 u SN env:P\x1B[2J=1\n", 1, "password_source", ""},  // no key: the source
      {"h 80 x 1 u SN env:P colour=red\n", 1, "online_port", ""},     // fixed fields first
  };
  for (const Case& c : cases) {
    Inventory inv = parse_inventory(c.text, "inv.txt");
    ASSERT_TRUE(inv.error) << c.text;
    // An error leaves no entries at all, even where a valid line came first, so a caller can't go
    // on with half a plant.
    EXPECT_TRUE(inv.entries.empty());
    EXPECT_EQ(inv.error->file, "inv.txt") << c.text;
    EXPECT_EQ(inv.error->line, c.line) << c.text;
    EXPECT_EQ(inv.error->field, c.field) << c.text;
    EXPECT_NE(inv.error->message.find(c.message_part), std::string::npos)
        << c.text << " -> " << inv.error->text();
  }
  // The failing line is the second and its bad field is the web port, so the full text has a file,
  // a line and a field to show.
  Inventory bad =
      parse_inventory("127.0.0.1 80 81 1 u SN env:P\n127.0.0.1 x 81 1 u S env:P\n", "/etc/pv.txt");
  EXPECT_EQ(bad.error->text(), "/etc/pv.txt:2: field 'web_port': 'x' is no port 1..65535");
}

TEST(Inventory, ReadsOptionalFieldsAndWhatTheInverterHas) {
  // The first inverter sets all the optional fields, the second only a name, the third none. The
  // name with the umlaut is split into two literals because `c` is a hex digit and would otherwise
  // be read as part of the escape `\xA4`.
  Inventory inv = parse_inventory(
      "h 80 81 1 u SN1 env:P name=Roof-East model=X-5000 sw_version=3.1 dc_inputs=2 ac_phases=1 "
      "kwp=9.6   # two strings\n"
      "h 82 83 2 u SN2 env:P name=D\xC3\xA4"
      "ch\n"
      "h 84 85 3 u SN3 env:P\n",
      "plant.txt");
  ASSERT_FALSE(inv.error) << inv.error->text();
  const InventoryEntry& a = inv.entries[0];
  EXPECT_EQ(a.name, "Roof-East");
  EXPECT_EQ(a.model, "X-5000");
  EXPECT_EQ(a.sw_version, "3.1");
  EXPECT_EQ(a.dc_inputs, 2);
  EXPECT_EQ(a.ac_phases, 1);
  // Compared exactly: the parsed text must give the same double as the literal 9.6, with no
  // tolerance.
  EXPECT_EQ(a.kwp, 9.6);
  EXPECT_EQ(inv.entries[1].name,
            "D\xC3\xA4"
            "ch");
  // A count that was not given stays unset and is not filled with a default, so "not stated" can
  // be told from a stated number.
  EXPECT_FALSE(inv.entries[1].dc_inputs);
  struct Case {
    const InventoryEntry& entry;
    // The index is the input number itself, so slot 0 and slot 4 test the numbers just outside
    // 1..3.
    bool dc[5];  // inputs 0..4
    bool ac[5];
  } cases[] = {
      {a, {false, true, true, false, false}, {false, true, false, false, false}},
      {inv.entries[2], {false, true, true, true, false}, {false, true, true, true, false}},
  };
  // With `dc_inputs=2` only inputs 1 and 2 exist, and with `ac_phases=1` only phase 1. The entry
  // that states no counts is taken to have all three of both, while 0 and 4 don't exist for either
  // entry.
  for (const Case& c : cases) {
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(has_dc_input(c.entry, k), c.dc[k]) << c.entry.serial << " input " << k;
      EXPECT_EQ(has_ac_phase(c.entry, k), c.ac[k]) << c.entry.serial << " phase " << k;
    }
  }
}

TEST(Inventory, UnreadableFileIsNamed) {
  Inventory inv = read_inventory("/nonexistent/inventory.txt");
  ASSERT_TRUE(inv.error);
  // An error of the file itself has neither line nor field, so the text goes straight from the
  // path to the system's reason.
  EXPECT_EQ(inv.error->text(),
            "/nonexistent/inventory.txt: cannot read: No such file or directory");
}

TEST(Inventory, ResolvesPasswordsFromEnvironmentAndFiles) {
  TempFolder dir;
  // Only the first line is the password: the CRLF is cut off, the space inside is kept and the
  // second line is ignored.
  quor_tool_test::write_text(dir.file("pw.txt"), "s3cret pass\r\nsecond line\n");
  // One entry for each way to name a source: a variable, a relative path and an absolute path. The
  // inventory's own path is passed too, since the relative path is resolved against its folder.
  Inventory inv = parse_inventory(
      "h1 80 81 1 u A env:PV_A\n"
      "h2 80 81 1 u B file:pw.txt\n"
      "h3 80 81 1 u C file:" +
          dir.file("pw.txt") + "\n",
      dir.file("inv.txt"));
  ASSERT_FALSE(inv.error);
  // The lookup is passed in, so the test needs no change to the real environment. A null pointer
  // means the variable is not set and an empty string means it is set but empty; the two get
  // different messages below.
  auto env = [](const char* name) -> const char* {
    if (std::string(name) == "PV_EMPTY") return "";
    return std::string(name) == "PV_A" ? "from env" : nullptr;
  };
  // A false result means success, and the passwords have then been written into the entries that
  // were passed in.
  ASSERT_FALSE(resolve_passwords(inv.entries, dir.file("inv.txt"), env));
  EXPECT_EQ(inv.entries[0].password, "from env");
  EXPECT_EQ(inv.entries[1].password, "s3cret pass");  // relative to the inventory's folder
  EXPECT_EQ(inv.entries[2].password, "s3cret pass");

  // The first line is empty although more text follows, and the reader must not move on to the
  // second line.
  quor_tool_test::write_text(dir.file("empty.txt"), "\r\nsecond line\n");
  // 300 bytes with no line end exceed the 256 allowed for a line, and that is the error reported,
  // ahead of the limit on user and password together.
  quor_tool_test::write_text(dir.file("long.txt"), std::string(300, 'p'));
  // 35 bytes pass the line limit, but with the one-byte user `u` they make 36, one more than user
  // and password may have together.
  quor_tool_test::write_text(dir.file("wide.txt"), std::string(35, 'p') + "\n");
  // Opening a FIFO for reading normally blocks until a writer comes. No writer ever comes here, so
  // the test would hang if the file type were not checked without waiting.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string line;
    std::string message_part;
  } cases[] = {
      {"h 80 81 1 u A env:PV_UNSET\n", "environment variable PV_UNSET is not set"},
      {"h 80 81 1 u A env:PV_EMPTY\n", "environment variable PV_EMPTY is empty"},
      {"h 80 81 1 u A file:missing.txt\n", "cannot read " + dir.file("missing.txt")},
      {"h 80 81 1 u A file:empty.txt\n", "the first line is empty"},
      {"h 80 81 1 u A file:long.txt\n", "first line longer than 256 bytes"},
      {"h 80 81 1 u A file:wide.txt\n", "user and password together are longer than 35"},
      // Neither waited on nor read without end.
      {"h 80 81 1 u A file:fifo\n", "a FIFO, not a regular file"},
      {"h 80 81 1 u A file:/dev/zero\n", "a device, not a regular file"},
      {"h 80 81 1 u A file:" + dir.path() + "\n", "a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    Inventory one = parse_inventory("# x\n" + c.line, dir.file("inv.txt"));
    ASSERT_FALSE(one.error);
    auto e = resolve_passwords(one.entries, dir.file("inv.txt"), env);
    ASSERT_TRUE(e) << c.line;
    EXPECT_EQ(e->line, 2);
    EXPECT_EQ(e->field, "password_source");
    EXPECT_NE(e->message.find(c.message_part), std::string::npos) << e->text();
  }
}

// --- times -------------------------------------------------------------------------------------

TEST(CivilTime, ParsesOnlyRealCalendarTimes) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2026-06-30 14:05", true},
      {"2026-06-30 14:05:59", true},
      {"2024-02-29 00:00", true},
      {"2026-02-29 00:00", false},     // no leap year
      {"2026-13-01 00:00", false},     // month
      {"2026-04-31 00:00", false},     // day
      {"2026-06-30 24:00", false},     // hour
      {"2026-06-30 12:60", false},     // minute
      {"2026-06-30 12:00:60", false},  // second
      {"2026-6-30 12:00", false},      // two digits each
      {"2026-06-30T12:00", false},     // separator
      {"2026-06-30 12:00:0", false},   // short seconds
      {"1969-12-31 23:59", false},     // before 1970
      {"2038-01-19 00:00", false},     // past the library's grid
      {"", false},
  };
  // Seconds may be left out, but when present they need two digits. Both the ranges and the
  // calendar are checked: 29 February passes in 2024 and fails in 2026.
  for (const Case& c : cases) EXPECT_EQ(parse_civil_time(c.text).has_value(), c.ok) << c.text;
  auto t = parse_civil_time("2026-06-30 14:05:07");
  // Stops the test here on failure, because the lines below dereference the optional.
  ASSERT_TRUE(t);
  EXPECT_EQ(t->year, 2026);
  EXPECT_EQ(t->month, 6);
  EXPECT_EQ(t->day, 30);
  EXPECT_EQ(t->hour, 14);
  EXPECT_EQ(t->minute, 5);
  EXPECT_EQ(t->second, 7);
}

TEST(CivilTime, SeriesKeepsTheRepeatedHourApart) {
  // Must stand before the first conversion, since the expected instants below hold only for this
  // zone.
  TimeZone tz("Europe/Berlin");
  // Clocks go back at 03:00 CEST on 2026-10-25: 02:00..02:59 occurs twice.
  const std::int64_t first_0230 = 1792888200;  // 00:30 UTC
  // 24 hours plus the repeated one: 90000 seconds from local midnight to the next.
  EXPECT_EQ(local_day_of(first_0230).end - local_day_of(first_0230).begin, 25 * 3600);
  // An hour after the first 02:30 the local clock shows 02:30 again. The date must stay the same
  // although the wall clock has not moved on.
  EXPECT_EQ(local_day_of(first_0230 + 3600).date, "2026-10-25");  // the second pass

  // The hour skipped in spring does not exist.
  EXPECT_FALSE(local_to_unix(*parse_civil_time("2026-03-29 02:30")));
  // The first local time after the skipped hour. It lies only two hours after that day's midnight
  // (1774738800 + 7200), and converting it back must give the same text.
  EXPECT_EQ(local_to_unix(*parse_civil_time("2026-03-29 03:00")), 1774746000);
  EXPECT_EQ(unix_to_local_text(1774746000), "2026-03-29 03:00:00");
}

TEST(CivilTime, LocalDaysFollowTheClockChanges) {
  TimeZone tz("Europe/Berlin");
  struct Case {
    std::int64_t t;
    const char* date;
    std::int64_t begin;
    std::int64_t hours;
  } cases[] = {
      {1792920000, "2026-10-25", 1792879200, 25},  // clocks go back: a 25-hour day
      {1774780800, "2026-03-29", 1774738800, 23},  // clocks go forward: 23 hours
      {1774738800, "2026-03-29", 1774738800, 23},  // its first instant belongs to it
      {1774738799, "2026-03-28", 1774652400, 24},  // the one before does not
  };
  // The begin belongs to the day and the end does not. 1774738800 opens 29 March, while 1774738799
  // still falls in 28 March, which runs from 1774652400 for 86400 seconds up to that same instant.
  for (const Case& c : cases) {
    LocalDay d = local_day_of(c.t);
    EXPECT_EQ(d.date, c.date) << c.t;
    EXPECT_EQ(d.begin, c.begin) << c.t;
    EXPECT_EQ(d.end - d.begin, c.hours * 3600) << c.t;
  }
  // Where clocks go forward at midnight, the day begins at 01:00.
  TimeZone skips_midnight("CLT4CLST,M9.1.0/0,M4.1.0/0");
  // The rule string starts summer time on the first Sunday of September at 00:00, which in 2026 is
  // this day. Its midnight therefore does not exist, and a search for local 00:00 would find
  // nothing.
  LocalDay d = local_day_of(1788706800);  // 2026-09-06 12:00
  EXPECT_EQ(d.date, "2026-09-06");
  // 04:00 UTC, which is 01:00 on the new clock. From here to the end are 82800 seconds, a day of
  // 23 hours.
  EXPECT_EQ(d.begin, 1788667200);
  EXPECT_EQ(d.end, 1788750000);
}

// --- writers -----------------------------------------------------------------------------------

const std::vector<Column> kColumns = {
    {kRecordKey, ColumnKind::kText},    {kSerialKey, ColumnKind::kText},
    {kTimestampKey, ColumnKind::kText}, {kUnixTimeKey, ColumnKind::kInteger},
    {"power", ColumnKind::kInteger},    {"day_yield", ColumnKind::kNumber}};

// Values are texts already, so the writers must pass them on unchanged: `1e+006` keeps its
// three-digit exponent in all formats.
const Row kSummary = {
    {kRecordKey, "summary"},      {kSerialKey, "group"}, {kTimestampKey, "2026-06-30 12:10:00"},
    {kUnixTimeKey, "1782814200"}, {"power", "1e+006"},   {"day_yield", "12.345"}};

TEST(RowWriters, WriteEachFormat) {
  // Made to need special care in each format: the serial has a quote, a comma and a space, the
  // power is no number, `day_yield` is absent and `ignored` is no column of the table. CSV leaves
  // the absent value empty, the others leave it out, and no format writes the unknown key.
  Row odd = {{kRecordKey, "detail"},       {kSerialKey, "SN \"7\",x"}, {kTimestampKey, "t"},
             {kUnixTimeKey, "1782814800"}, {"power", "nan"},           {"ignored", "1"}};
  struct Case {
    OutputFormat format;
    std::string expected;
  } cases[] = {
      {OutputFormat::kCsv,
       "record,serialnumber,timestamp,unix_time,power,day_yield\n"
       "summary,group,2026-06-30 12:10:00,1782814200,1e+006,12.345\n"
       "detail,\"SN \"\"7\"\",x\",t,1782814800,nan,\n"},  // quoting; absent value empty
      {OutputFormat::kJsonLines,
       "{\"record\":\"summary\",\"serialnumber\":\"group\",\"timestamp\":\"2026-06-30 "
       "12:10:00\",\"unix_time\":1782814200,\"power\":1e+006,\"day_yield\":12.345}\n"
       "{\"record\":\"detail\",\"serialnumber\":\"SN \\\"7\\\",x\",\"timestamp\":\"t\","
       "\"unix_time\":1782814800,\"power\":\"nan\"}\n"},  // no JSON number -> string
      {OutputFormat::kInflux,
       "quor_summary,serialnumber=group power=1e+006,day_yield=12.345 1782814200000000000\n"
       "quor_detail,serialnumber=SN\\ \"7\"\\,x power=\"nan\" 1782814800000000000\n"},
  };
  for (const Case& c : cases) {
    // The Influx text shows how its line is built: the record goes into the measurement name, the
    // serial becomes a tag with space and comma escaped, and the seconds become nanoseconds by
    // nine added zeros. The readable timestamp is not written there.
    std::ostringstream out;
    auto w = make_writer(c.format, out, kColumns);
    w->write(kSummary);
    w->write(odd);
    EXPECT_EQ(out.str(), c.expected);
    // Rows written without the header (a part of the output) are the rest of the same text.
    std::ostringstream part;
    // The last argument switches the header off. Only CSV has one, so putting it in front of the
    // part must give the full text again and, for the other formats, the part is the full text
    // already.
    auto rows = make_writer(c.format, part, kColumns, false);
    rows->write(kSummary);
    rows->write(odd);
    const std::string header = c.format == OutputFormat::kCsv
                                   ? "record,serialnumber,timestamp,unix_time,power,day_yield\n"
                                   : "";
    EXPECT_EQ(header + part.str(), c.expected);
  }
}

TEST(RowWriters, InfluxSkipsRowsWithoutTimeOrFields) {
  std::ostringstream out;
  auto w = make_influx_writer(out, kColumns);
  // These three rows each fail for one reason only, so a row that got through would point to the
  // check that let it pass. In the third the key is present, but an empty value doesn't count as a
  // field.
  w->write({{kRecordKey, "summary"}, {"power", "5"}});                         // no time
  w->write({{kRecordKey, "summary"}, {kUnixTimeKey, "12x"}, {"power", "5"}});  // bad time
  w->write({{kRecordKey, "summary"}, {kUnixTimeKey, "10"}, {"power", ""}});    // no field
  EXPECT_EQ(out.str(), "");
}

TEST(RowWriters, JsonNumberGrammar) {
  struct Case {
    const char* text;
    bool number;
  } cases[] = {
      {"0", true},    {"-1", true},   {"12.345", true}, {"1e+006", true}, {"2.5E-3", true},
      {"01", false},  // leading zero
      {"1.", false},  {".5", false},  {"+1", false},    {"-", false},     {"1e", false},
      {"inf", false}, {"nan", false}, {"", false},      {"1 ", false},    {"0x10", false},
  };
  // The whole text must match, so a trailing space is refused. A text that fails here can't stand
  // bare in JSON; the writer test above shows `nan` put in quotes for that reason.
  for (const Case& c : cases) EXPECT_EQ(is_json_number(c.text), c.number) << c.text;
}

// --- chart -------------------------------------------------------------------------------------

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  // The search goes on one character after the last hit, so overlapping matches would count too.
  // The strings searched for here can't overlap themselves.
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(SvgChart, DrawsPanelsBreaksAtGapsAndEscapes) {
  TimeZone tz("UTC");
  std::vector<ChartPoint> points;
  // Midnight, so the index times 600 seconds gives the time of day: 36 is 06:00 and 40 is 06:40.
  const std::int64_t day = 1782777600;  // 2026-06-30 00:00 UTC
  // Power climbs from 1000 W to 5000 W at 06:40. That last point is the highest of the whole
  // series, which is why the chart must name it as the peak in kW.
  for (int i = 36; i <= 40; ++i) points.push_back({day + i * 600, 1000.0 * (i - 35), 0.1 * i});
  // Three hours without rows, then the day yield starts again on the next day.
  for (int i = 60; i <= 62; ++i) points.push_back({day + i * 600, 2000, 0.2 * i});
  // 10:00 on the next day. The yield drops from 12.4 to 0.05 here, and this single point has to
  // form a run of its own.
  points.push_back({day + 86400 + 36000, 500, 0.05});
  ChartOptions o;
  o.title = "Roof <east> & \"west\"";
  std::string svg = render_chart(points, o);
  // `rfind` with position 0 looks only at the very start of the text, so this is a "starts with"
  // check.
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  // The closing tag and its newline are 7 characters, so nothing may follow them.
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  EXPECT_NE(svg.find("Roof &lt;east&gt; &amp; &quot;west&quot;"), std::string::npos);
  EXPECT_NE(svg.find("Power (kW)"), std::string::npos);
  EXPECT_NE(svg.find("Day yield (kWh)"), std::string::npos);
  EXPECT_NE(svg.find("2026-06-30"), std::string::npos);
  EXPECT_NE(svg.find("2026-07-01"), std::string::npos);
  EXPECT_NE(svg.find("peak 5.00 kW at 2026-06-30 06:40"), std::string::npos);
  // Power: three runs (gap, gap), each an area and a line; yield: three runs (gap, fall).
  EXPECT_EQ(count(svg, "fill-opacity"), 3u);
  // The power panel has an area and a line for each of its three runs (6 paths) and the yield
  // panel only a line for each (3), 9 in all. The run with one point counts as well.
  EXPECT_EQ(count(svg, "<path"), 3u * 2 + 3u);
  // Opening tags are counted without their `>` because attributes follow. The slash keeps a
  // closing tag from being counted as an opening one.
  EXPECT_EQ(count(svg, "<text"), count(svg, "</text>"));
}

// Long ranges keep dates on their time axis: every few days, or every few months.
TEST(SvgChart, LongRangesHaveDateLabels) {
  // Labels sit at local midnights, so the zone must match the one in which `start` is midnight.
  TimeZone tz("Europe/Berlin");
  const std::int64_t start = 1780264800;  // 2026-06-01 00:00 in Berlin
  struct Case {
    int days;
    std::vector<std::string> labels;  // some that must be there
    // Upper limit on the date labels, so that a long range can't crowd its axis.
    std::size_t at_most;
  } cases[] = {
      // Weekly; the first midnight lies too near the edge for its label.
      {40, {">2026-06-09</text>", ">2026-06-16</text>", ">2026-07-07</text>"}, 10},
      {400, {">2026-07</text>", ">2026-11</text>", ">2027-05</text>"}, 14},  // every 2 months
  };
  for (const Case& c : cases) {
    std::vector<ChartPoint> points;
    // One row an hour, both ends included: 40 days give 961 points.
    for (std::int64_t t = start; t <= start + c.days * 86400LL; t += 3600) {
      points.push_back({t, 1000, 1});
    }
    std::string svg = render_chart(points, ChartOptions{});
    for (const std::string& label : c.labels) {
      EXPECT_NE(svg.find(label), std::string::npos) << c.days << " days: " << label;
    }
    // Matches centred texts that begin with `20`, which takes in both the day form `2026-06-09`
    // and the month form `2026-07`.
    std::size_t dates = count(svg, "text-anchor=\"middle\">20");
    EXPECT_GE(dates, 3u) << c.days;
    EXPECT_LE(dates, c.at_most) << c.days;
  }
}

TEST(SvgChart, EmptySeriesSaysNoData) {
  // Without points there is still a complete chart text to show, with a note in place of the
  // curves.
  std::string svg = render_chart({}, ChartOptions{});
  EXPECT_NE(svg.find(">no data</text>"), std::string::npos);
  EXPECT_EQ(count(svg, "<path"), 0u);
}

// --- results -----------------------------------------------------------------------------------

TEST(Results, TypedRowsAsTextsAndDays) {
  namespace qid = quor_inverter_driver;
  TimeZone tz("UTC");
  // Builds a row whose local fields agree with its timestamp. The zone is UTC, so the hour follows
  // from the seconds by division, and 1782864000, midnight of 1 July, is where the date changes.
  auto sum = [](std::int64_t t, double power, double yield) {
    qid::SummaryRow r{};
    r.timestamp = t;
    r.local = {2026, 6, 30, static_cast<std::int32_t>(t / 3600 % 24), 0, 0, 0};
    if (t >= 1782864000) r.local = {2026, 7, 1, static_cast<std::int32_t>(t / 3600 % 24), 0, 0, 0};
    r.power = power;
    r.day_yield = yield;
    return r;
  };
  // Two rows on 30 June at 12:00 and 13:00, and one on 1 July at 06:00.
  const std::vector<qid::SummaryRow> sums = {sum(1782820800, 300, 1.5),
                                             sum(1782824400, 900, 2.0000004),  // six digits: 2
                                             sum(1782885600, 50, 0.1)};
  std::vector<DayTotal> days = day_totals(std::span<const qid::SummaryRow>(sums));
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].date, "2026-06-30");
  EXPECT_EQ(days[0].rows, 2);
  // The peak and its time come from the same row, the one at 13:00.
  EXPECT_EQ(days[0].peak_w, 900);
  EXPECT_EQ(days[0].peak_time, 1782824400);
  // An exact comparison: 2.0000004 has to be rounded to six digits before it gets here, or it
  // would not equal 2.
  EXPECT_EQ(days[0].yield_kwh, 2);
  EXPECT_EQ(days[1].yield_kwh, 0.1);

  // The output row of a sum row: the group's serial number, the record, the library's texts.
  const std::vector<Column> columns = {
      {kRecordKey, ColumnKind::kText},      {kSerialKey, ColumnKind::kText},
      {kTimestampKey, ColumnKind::kText},   {kUnixTimeKey, ColumnKind::kInteger},
      {"dc1_voltage", ColumnKind::kNumber}, {"day_yield", ColumnKind::kNumber}};
  SummaryRowTexts texts(columns);
  const std::string group = kGroupSerial;
  // Two steps: `values` turns the typed row into texts under the given serial, then `row` pairs
  // them with the column keys.
  Row row = texts.row(texts.values(group, sums[1]));
  // Pairs stand in column order. `dc1_voltage` is left out and not written as empty or zero, and
  // the yield shows the same rounding as the day total.
  EXPECT_EQ(row, (Row{{kRecordKey, "summary"},
                      {kSerialKey, "group"},
                      {kTimestampKey, "2026-06-30 13:00:00"},
                      {kUnixTimeKey, "1782824400"},
                      {"day_yield", "2"}}));  // no detail column in a sum row
}

TEST(Results, ColumnsFollowTheDescriptionPositions) {
  // The last number of each description is the position. `power` is listed before `day_yield` but
  // has position 4 against 3, so the table's order and the wanted order differ.
  quor_inverter_driver::DescriptionTable d = {{"timestamp", {'T', "", 4, 1.0, 1}},
                                              {"serialnumber", {'C', "", 4, 1.0, 2}},
                                              {"power", {'J', "W", 4, 1.0, 4}},
                                              {"day_yield", {'R', "kWh", 4, 0.001, 3}},
                                              {"analog1", {'I', "", 4, 1.0, 23}}};
  std::vector<Column> values = value_columns(d);
  // Five descriptions give three value columns: the timestamp and the serial number are left out
  // because `output_columns` puts them in front itself.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].key, "day_yield");
  EXPECT_EQ(values[0].kind, ColumnKind::kNumber);
  EXPECT_EQ(values[1].key, "power");
  EXPECT_EQ(values[1].kind, ColumnKind::kInteger);
  // The fixed columns come first, then the values by position. The extra column goes last although
  // it is the first argument.
  std::vector<Column> all = output_columns({{"extra", ColumnKind::kNumber}}, values);
  std::vector<std::string> keys;
  for (const Column& c : all) keys.push_back(c.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"record", "serialnumber", "timestamp", "unix_time",
                                            "day_yield", "power", "analog1", "extra"}));
}

TEST(Results, ErrorTextIsReadable) {
  quor_inverter_driver::DriverError e{"Fehler im HTTP-header: HTTP/1.0 401 Unauthorized\r\n",
                                      "download", 457, "127.0.0.1 - 8080", "DoDownload::lade"};
  // The line end of the message is cut off before the host and the source position are added, so
  // the text stays on one line.
  EXPECT_EQ(error_text(e),
            "Fehler im HTTP-header: HTTP/1.0 401 Unauthorized [127.0.0.1 - 8080] "
            "(download:457, DoDownload::lade)");
  // This message ends in a space. It is trimmed as well, so only one space stands before the
  // bracket in the expected output.
  quor_inverter_driver::DriverError h2{"kein korrkter HTTP-Header: ", "download", 464,
                                       "127.0.0.1 - 8080", "DoDownload::lade"};
  quor_inverter_driver::DriverError other_host = h2;
  // The host is part of what makes two errors equal, so this one gets a line of its own.
  other_host.host = "127.0.0.1 - 8081";
  std::ostringstream out;
  // Equal errors are merged even when others stand between them, and they keep the order of first
  // appearance: `e` three times, `h2` twice, `other_host` once. A single occurrence gets no count.
  print_errors(out, {e, h2, e, h2, other_host, e});
  EXPECT_EQ(
      out.str(),
      "error: " + error_text(e) +
          " (3 times)\n"
          "error: kein korrkter HTTP-Header: [127.0.0.1 - 8080] (download:464, DoDownload::lade)"
          " (2 times)\n"
          "error: kein korrkter HTTP-Header: [127.0.0.1 - 8081] (download:464, "
          "DoDownload::lade)\n");
}

TEST(Results, PrintableEscapesWhatATerminalWouldObey) {
  struct Case {
    // A `std::string` and not a `const char*`, so that the case with a zero byte keeps its full
    // length of 3.
    std::string text;
    std::string shown;
  } cases[] = {
      {"100123401", "100123401"},
      {"a\tb\r\n", "a\\tb\\r\\n"},
      {"\x1b[2Jgone", "\\x1B[2Jgone"},                               // terminal control sequence
      {"Z\xC3\xBCrich \xE2\x82\xAC", "Z\xC3\xBCrich \xE2\x82\xAC"},  // UTF-8 stays
      {"Z\xFCrich", "Z\\xFCrich"},                                   // Windows-1252, no UTF-8
      {"\xC2\x85next", "\\xC2\\x85next"},                            // C1 control
      {"\xE2\x82", "\\xE2\\x82"},                                    // sequence cut short
      {std::string("a\0b", 3), "a\\x00b"},
      {"back\\slash", "back\\\\slash"},
      {std::string(300, 'a'), std::string(200, 'a') + "..."},
  };
  // A backslash is doubled, so a shown `\x1B` can't be confused with those four characters in the
  // input. C1 controls are escaped although they are valid UTF-8. Without a second argument the
  // text is cut after 200 characters, with dots added.
  for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.text;
  // The limit counts bytes. Each letter takes 2, so the second would end at byte 4, past the limit
  // of 3, and the cut falls back to 2.
  EXPECT_EQ(printable("\xC3\xBC\xC3\xBC", 3), "\xC3\xBC...");  // never half a character
}

TEST(Results, PlainErrorsNameTheInverterAndKeepUnknownEntries) {
  InventoryEntry a;
  a.host = "127.0.0.1";
  a.web_port = 8080;
  a.online_port = 8081;
  // An escape character in the serial: names from the inventory must be shown escaped too, not
  // only texts received from a server.
  a.serial = "SN\x1b";
  using E = quor_inverter_driver::DriverError;
  // Ten entries give six lines. The repeated 404 is shown once, the two internal entries are
  // dropped, and the missing header from port 9 adds nothing to the HTTP 500 of the same host.
  std::vector<E> errors = {
      {"Fehler im HTTP-header: HTTP/1.0 404 Not Found\r\n", "download", 457, "127.0.0.1 - 8080",
       "DoDownload::lade"},
      {"Fehler im HTTP-header: HTTP/1.0 500 \x1b[31mOops\r\n", "download", 457, "127.0.0.1 - 9",
       "DoDownload::lade"},
      {"kein korrkter HTTP-Header: ", "download", 464, "127.0.0.1 - 9", "DoDownload::lade"},
      {"::select timeout: ", "connection", 361, "127.0.0.1 - 8081",
       "MomentConnection::wait_for_answer_with_timeout"},
      {"::recv failed: ", "connection", 461, "127.0.0.1 - 8081", "MomentConnection::getStatus"},
      {"::connect() failed: Connection refused", "connection", 167, "127.0.0.1 - 8080",
       "Connection::connect"},
      {"something new\n", "download", 999, "", "DoDownload::lade"},
      {"Fehler im HTTP-header: HTTP/1.0 404 Not Found\r\n", "download", 457, "127.0.0.1 - 8080",
       "DoDownload::lade"},
      // Internal entries, for --verbose only.
      {"no connection defined", "connection", 823, "", "HttpDownloadGroup::getNextLine"},
      {"Fehler: keine Verbindung ", "connection", 687, "127.0.0.1 - 8080",
       "HttpDownloadGroup::addDownload"},
  };
  // A host is matched by address and by either port, so 8080 and 8081 both lead to the same
  // serial. Port 9 belongs to no inverter and is shown as a bare address. An entry of unknown
  // wording keeps its own text and source position, so nothing new gets lost.
  std::vector<std::string> want = {
      "SN\\x1B (127.0.0.1:8080): the web server has no log file (HTTP 404)",
      "127.0.0.1:9: the web server refused the request: HTTP/1.0 500 \\x1B[31mOops",
      "SN\\x1B (127.0.0.1:8081): online request timed out",
      "SN\\x1B (127.0.0.1:8081): no complete answer to an online request",
      "SN\\x1B (127.0.0.1:8080): could not connect: connection refused",
      "something new (download:999, DoDownload::lade)",
  };
  EXPECT_EQ(plain_errors(errors, {a}), want);
}

// --- storage -----------------------------------------------------------------------------------

// --- online state ------------------------------------------------------------------------------

// The one rule that online, serve, its metrics and MQTT all take.
TEST(OnlineState, AvailableOnlyWithValuesAndEventAndNoFailureOrHoldOff) {
  struct Case {
    bool values, event, failure, held_off, available;
  } cases[] = {
      {true, true, false, false, true},   {false, true, false, false, false},  // never read
      {true, false, false, false, false},                                      // no status event
      {true, true, true, false, false},  // an exchange failed: the values are the last ones
      {true, true, false, true, false},  // given up, waiting out the hold-off
      {false, false, true, true, false},
  };
  for (const Case& c : cases) {
    // On failure the four flags are printed as digits, for example `1101` for the hold-off case.
    EXPECT_EQ(inverter_available(c.values, c.event, c.failure, c.held_off), c.available)
        << c.values << c.event << c.failure << c.held_off;
  }
  // The status text follows the same rule.
  InverterPoll p;
  // The event is set while `available` is still false, so the first text must be OFFLINE: an event
  // alone says nothing about the present state.
  p.event = quor_inverter_driver::Event{};
  p.event->m_szEventType = "FAIL";
  p.event->m_szEvent = "8";
  p.event->m_szStoercode = "17";
  EXPECT_EQ(status_text(p), "OFFLINE");
  p.available = true;
  EXPECT_EQ(status_text(p), "FAIL status 8 error code 17");
}

// Results come back in the order of the jobs however long each takes, a job's exception reaches
// the caller at its turn, and one thread runs the jobs one after the other.
TEST(OrderedPool, ResultsInJobOrderAndExceptionsAtTheirTurn) {
  // One thread checks that jobs run one at a time, four check that the order holds when jobs
  // overlap.
  for (const unsigned threads : {1U, 4U}) {
    OrderedPool<int> pool(threads);
    // These two are destroyed before the pool, and the jobs refer to them. All twelve results must
    // therefore be taken within this pass of the loop, so that no job still runs when they go.
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    for (int i = 0; i < 12; ++i) {
      pool.submit([i, &running, &most] {
        const int now = ++running;
        // Load, compare and store are separate steps. The value is judged only for one thread,
        // where no other job can come between them.
        most = std::max(most.load(), now);
        // Waits of 0, 3, 2, 1 milliseconds in turn: job 3 sleeps less than job 1, so with four
        // threads later jobs can finish first.
        std::this_thread::sleep_for(std::chrono::milliseconds((12 - i) % 4));
        // Counted down before the throw, so the failing job doesn't stay in the count.
        --running;
        if (i == 5) throw std::runtime_error("job 5");
        return i * i;
      });
    }
    // Counts jobs not yet taken back, finished or not, so the number is certain whatever the
    // threads have done so far.
    EXPECT_EQ(pool.pending(), 12u);
    for (int i = 0; i < 12; ++i) {
      if (i == 5) {
        // The exception leaves `take` for job 5 only. It uses up that job's turn, and the results
        // 36, 49 and so on still follow.
        EXPECT_THROW(pool.take(), std::runtime_error);
      } else {
        EXPECT_EQ(pool.take(), i * i) << threads << " threads";
      }
    }
    EXPECT_EQ(pool.pending(), 0u);
    EXPECT_TRUE(threads > 1 || most.load() == 1) << "one thread runs one job at a time";
  }
  // Jobs not taken back are dropped with the pool; what they hold goes with them.
  auto held = std::make_shared<int>(7);
  {
    OrderedPool<int> pool(2);
    // Each job holds its own copy of the pointer, and none is taken back before the pool goes out
    // of scope.
    for (int i = 0; i < 50; ++i) pool.submit([held] { return *held; });
  }
  // Only the local pointer is left. Jobs that never ran, jobs that did and their threads must all
  // have let go by the time the pool's destructor returns.
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace quor_tool
