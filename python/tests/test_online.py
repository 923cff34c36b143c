"""Online values, status events and the one-shot reads through the module."""

import datetime

import quor_inverter_driver as qid
from conftest import run_tool_jsonl

# Fields of the tool's online lines that do not move with the clock.
STABLE = ("status", "error", "error_code")


def test_online_tables_and_events(tool, plant, driver):
    assert driver.ConnectOnline()
    assert driver.downloadOnlineData(), driver.GetErrors()
    tool_lines = {
        line["serialnumber"]: line
        for line in run_tool_jsonl(
            tool, ["online", "--inventory", plant.inventory, "--count", "1"]
        )
    }
    now = datetime.datetime.now()
    for inverter in plant.inverters:
        table = driver.getOnlineDetailData(inverter.serial)
        assert table["serialnumber"] == inverter.serial
        assert {k: table[k] for k in STABLE} == {k: tool_lines[inverter.serial][k] for k in STABLE}
        event = driver.getOnlineStatus(inverter.serial)
        assert isinstance(event, qid.Event)
        assert event.m_dtTimeStamp == qid.parse_timestamp(table["timestamp"])
        assert abs(event.m_dtTimeStamp - now) < datetime.timedelta(minutes=1)
        assert event.m_szEventType == tool_lines[inverter.serial]["event_type"]
        assert event.m_szEvent == table["status"]
        assert event.m_szStoercode == ("" if event.m_szEventType == "INFO" else table["error_code"])
        typed = qid.online_detail(driver, inverter.serial)
        assert isinstance(typed["status"], int) and isinstance(typed["dc1_voltage"], float)
        assert typed["dc1_voltage"] > 100

    summary = driver.getOnlineSummaryData()
    assert summary["complete"] == "1"
    # The table writes the sum with six significant digits.
    day_yield = driver.getOnlineDayYield()
    assert day_yield >= 0
    assert float(summary["day_yield"]) == qid.driver_core.ColumnValueAsWritten(
        qid.ColumnForm.Real, day_yield)
    assert qid.online_summary(driver)["complete"] == 1
    assert driver.getOnlineTotalYield() >= 0
    assert driver.DisConnectOnline()


def test_one_shot_reads(plant, driver):
    serial = plant.inverters[0].serial
    assert driver.getGesamtenergie(serial) >= 0
    assert driver.getTagesenergie(serial) >= 0
    assert isinstance(driver.getWRName(serial), str)
    assert isinstance(driver.getWRSerialnumber(serial), str)
    assert driver.getGesamtenergie("no-such-serial") == -1
    assert driver.getWRName("no-such-serial") is None


def test_readers_without_values():
    driver = qid.driver_core(False)
    assert driver.getOnlineSummaryData() is None
    assert driver.getOnlineDetailData("x") is None
    assert driver.getOnlineStatus("x") is None
    assert driver.getOnlineTotalYield() == -1
    assert driver.getOnlineDayYield() == -1.0
    assert driver.SummaryDataDownload() is None
    assert driver.SummaryRows() is None
    assert driver.DetailRows("x") is None
    assert driver.OnlineRow("x") is None
    assert driver.OnlineSummary() is None
    assert driver.OnlineRows() == []
