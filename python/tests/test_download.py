"""Log download through the module: the result tables equal what the command-line tool, which
uses the C++ interface, reads from the same plant."""

import datetime

import pytest

import quor_inverter_driver as qid
from conftest import run_tool_jsonl

# Columns the tool adds to the library's rows.
TOOL_ONLY = {"record", "unix_time"}


def python_rows(driver, plant, since):
    """(serial number or "group", row without its serial number) for every row. With a start
    time, as the tool does it: the library reads whole days from the midnight of the day before,
    so that the day yields count from midnight and the morning's first rows find a row before
    them, and the rows before the start time are left out."""
    if since is None:
        ok = driver.downloadData()
    else:
        day_before = since.date() - datetime.timedelta(days=1)
        ok = driver.downloadData(datetime.datetime.combine(day_before, datetime.time()))
    assert ok, driver.GetErrors()

    def kept(row):
        return since is None or qid.parse_timestamp(row["timestamp"]) >= since

    rows = [("group", row) for row in driver.SummaryDataDownload() if kept(row)]
    for inverter in plant.inverters:
        for row in driver.DetailDataDownload(inverter.serial):
            # Rows the grid fills in carry no serial number; the tool writes its own.
            assert row.pop("serialnumber") in (inverter.serial, "")
            if kept(row):
                rows.append((inverter.serial, row))
    return rows


def tool_rows(tool, plant, since):
    args = ["download", "--inventory", plant.inventory]
    if since is not None:
        args += ["--since", since.strftime("%Y-%m-%d %H:%M")]
    rows = []
    for row in run_tool_jsonl(tool, args):
        serial = row.pop("serialnumber")
        rows.append((serial, {k: v for k, v in row.items() if k not in TOOL_ONLY}))
    return rows


def yesterday_noon():
    return datetime.datetime.combine(
        datetime.date.today() - datetime.timedelta(days=1), datetime.time(12, 0)
    )


@pytest.mark.parametrize("since", [None, yesterday_noon()], ids=["whole-log", "since"])
def test_tables_equal_the_cpp_interface(tool, plant, driver, since):
    # The plant's logs grow with the clock, and a read that straddles a second may place an
    # inverter's clock a second apart; a real difference shows in every attempt.
    for _ in range(3):
        before = tool_rows(tool, plant, since)
        ours = python_rows(driver, plant, since)
        after = tool_rows(tool, plant, since)
        if before == ours == after:
            break
    assert before == after, "the plant's logs kept changing during the comparison"
    assert len(before) > 50
    assert ours == before
    if since is not None:
        first = min(qid.parse_timestamp(row["timestamp"]) for _, row in ours)
        assert since <= first < since + datetime.timedelta(hours=1)


def test_typed_rows_follow_the_descriptions(driver, plant):
    assert driver.downloadData()
    serial = plant.inverters[0].serial
    sums = qid.summary_rows(driver)
    rows = qid.detail_rows(driver, serial)
    assert sums and rows
    for row in sums + rows:
        assert isinstance(row["timestamp"], datetime.datetime)
        assert isinstance(row["day_yield"], float)
    assert all(isinstance(r["dc1_power"], int) and isinstance(r["power"], int) for r in rows)
    assert {r["serialnumber"] for r in rows} == {serial, ""}
    times = [r["timestamp"] for r in rows]
    assert times == sorted(times) and len(set(times)) == len(times)
    # Exactly the library's texts, converted.
    texts = driver.DetailDataDownload(serial)
    assert [float(t["ac1_voltage"]) for t in texts] == [r["ac1_voltage"] for r in rows]
    assert qid.detail_rows(driver, "no-such-serial") is None


def test_inverter_information_after_download(driver, plant):
    inverter = plant.inverters[1]
    assert driver.downloadData()
    info = driver.getInverterInformation(inverter.serial)
    assert isinstance(info.timestamp, datetime.datetime) and info.timestamp.tzinfo is None
    assert abs(info.timestamp - datetime.datetime.now()) < datetime.timedelta(minutes=1)
    assert (info.m_szHost, info.m_nDownloadPort, info.m_nOnlinePort, info.m_szSerialNumber) == (
        inverter.host,
        inverter.web_port,
        inverter.online_port,
        inverter.serial,
    )
    assert driver.getInverterInformation("no-such-serial") is None
    assert driver.EventDownload() is None


def test_dataframe_when_pandas_is_installed(driver, plant):
    pandas = pytest.importorskip("pandas")  # optional: the package never requires it
    assert driver.downloadData()
    frame = qid.to_dataframe(driver, plant.inverters[0].serial)
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns[:3]) == ["serialnumber", "day_yield", "power"]
    assert len(frame) == len(driver.DetailDataDownload(plant.inverters[0].serial))
    assert len(qid.to_dataframe(driver)) == len(driver.SummaryDataDownload())
