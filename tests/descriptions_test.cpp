/*
 * Pins down the tables that describe the summary and detail columns: type, unit, size, precision
 * and position of each entry. Both table tests hand a list of expected columns to one helper,
 * which looks every column up by its key and then makes sure that no position is used twice. A
 * last test changes one returned table and fetches another to see that the change stays out of it.
 */
#include <gtest/gtest.h>

#include <set>

#include "quor_inverter_driver/driver_core.h"

namespace quor_inverter_driver {
namespace {

struct Column {
  const char* key;
  char type;
  const char* unit;  // UTF-8
  std::int32_t size;
  double precision;
  std::int32_t position;
};

// The order of the expected list does not matter. Equal sizes together with every key being found
// rule out extra entries, as long as the list names no key twice.
void expect_table(const DescriptionTable& table, const std::vector<Column>& expected) {
  ASSERT_EQ(table.size(), expected.size());
  // A set keeps a repeated position once, so two columns sharing one leave it smaller than the
  // list.
  std::set<std::int32_t> positions;
  for (const auto& c : expected) {
    const auto it = table.find(c.key);
    // Must stop here, because the end iterator may not be dereferenced below.
    ASSERT_NE(it, table.end()) << c.key;
    EXPECT_EQ(it->second.m_cDataType, c.type) << c.key;
    EXPECT_EQ(it->second.m_szUnit, c.unit) << c.key;
    EXPECT_EQ(it->second.m_nDataSize, c.size) << c.key;
    // An exact comparison: a precision that is merely close to 0.001 fails.
    EXPECT_EQ(it->second.m_dDataPrecision, c.precision) << c.key;
    EXPECT_EQ(it->second.m_nPosition, c.position) << c.key;
    positions.insert(c.position);
  }
  EXPECT_EQ(positions.size(), expected.size());
}

TEST(Descriptions, SummaryTable) {
  driver_core core(false);  // no engine needed
  // The degree unit is split into two literals because C is a hex digit and would otherwise be
  // read as part of the escape before it.
  expect_table(core.getSummaryDataDescription(), {{"timestamp", 'T', "", 4, 1.0, 0},
                                                  {"serialnumber", 'C', "", 4, 1.0, 1},
                                                  {"power", 'R', "W", 4, 1.0, 2},
                                                  {"day_yield", 'R', "kWh", 4, 0.001, 3},
                                                  {"plus_day_yield", 'R', "kWh", 4, 0.001, 4},
                                                  {"plus_radiation", 'J', "W/m\xC2\xB2", 2, 1.0, 5},
                                                  {"plus_mod_temp", 'R',
                                                   "\xC2\xB0"
                                                   "C",
                                                   2, 0.1, 6},
                                                  {"plus_env_temp", 'R',
                                                   "\xC2\xB0"
                                                   "C",
                                                   2, 0.1, 7}});
}

TEST(Descriptions, DetailTable) {
  driver_core core(false);
  // Positions start at 1 here, but at 0 in the summary table.
  std::vector<Column> expected = {{"timestamp", 'T', "", 4, 1.0, 1},
                                  {"serialnumber", 'C', "", 4, 1.0, 2},
                                  {"day_yield", 'R', "kWh", 4, 0.001, 3},
                                  {"power", 'J', "W", 4, 1.0, 4}};
  const char* voltage[] = {"dc1_voltage", "dc2_voltage", "dc3_voltage",
                           "ac1_voltage", "ac2_voltage", "ac3_voltage"};
  const char* current[] = {"dc1_current", "dc2_current", "dc3_current",
                           "ac1_current", "ac2_current", "ac3_current"};
  const char* power[] = {"dc1_power", "dc2_power", "dc3_power",
                         "ac1_power", "ac2_power", "ac3_power"};
  // Each input takes three positions in a row: i = 0 gives 5, 6 and 7, i = 5 gives 20, 21 and 22.
  // The analog inputs follow at 23 to 26.
  for (int i = 0; i < 6; ++i) {
    expected.push_back({voltage[i], 'R', "V", 2, 0.01, 5 + 3 * i});
    expected.push_back({current[i], 'R', "A", 2, 0.01, 6 + 3 * i});
    expected.push_back({power[i], 'I', "W", 4, 1.0, 7 + 3 * i});
  }
  const char* analog[] = {"analog1", "analog2", "analog3", "analog4"};
  for (int i = 0; i < 4; ++i) expected.push_back({analog[i], 'I', "", 4, 1.0, 23 + i});
  expect_table(core.getDetailsDataDescription(), expected);
}

TEST(Descriptions, EachCallReturnsAFreshTable) {
  driver_core core(false);
  auto first = core.getDetailsDataDescription();
  // One entry is altered and another removed, so both kinds of change are looked for in the second
  // table.
  first["power"].m_nPosition = 99;
  first.erase("timestamp");
  const auto second = core.getDetailsDataDescription();
  EXPECT_EQ(second.at("power").m_nPosition, 4);
  EXPECT_EQ(second.count("timestamp"), 1u);
}

}  // namespace
}  // namespace quor_inverter_driver
