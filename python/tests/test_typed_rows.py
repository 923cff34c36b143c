"""The typed rows and their column views equal the text tables of the same read, and the console
sink gets the online side's lines."""

import datetime

import pytest

import quor_inverter_driver as qid

D = qid.driver_core


def local_text(local):
    return "%04d-%02d-%02d %02d:%02d:%02d" % (
        local.year, local.month, local.day, local.hour, local.minute, local.second)


def check_row(columns, row, table, serial=None):
    """Every column of a typed row against the table row of the same read."""
    assert sorted(c.key for c in columns) == sorted(table)
    for column in columns:
        text = table[column.key]
        value = column.value(row)
        if column.form == qid.ColumnForm.Text:
            assert value is None and text in (serial, "")
            continue
        assert D.FormatColumnValue(column.form, value) == text, column.key
        if column.form == qid.ColumnForm.Time:
            assert value == row.timestamp and isinstance(row.timestamp, int)
            assert local_text(row.local) == text
            here = datetime.datetime.fromtimestamp(row.timestamp).astimezone()
            assert here.strftime("%Y-%m-%d %H:%M:%S") == text
            assert here.utcoffset().total_seconds() == row.local.utc_offset
        else:
            attr = getattr(row, column.key)
            assert attr == value
            assert attr == pytest.approx(float(text), rel=1e-5), column.key
            assert D.ColumnValueAsWritten(column.form, value) == float(text), column.key


def test_download_rows_equal_the_tables(plant, driver):
    assert driver.downloadData(), driver.GetErrors()
    tables = driver.SummaryDataDownload()
    rows = driver.SummaryRows()
    assert isinstance(rows, list) and len(rows) == len(tables) > 0
    assert repr(rows[0]).startswith(f"SummaryRow(timestamp={rows[0].timestamp}, local=LocalTime(")
    for row, table in zip(rows, tables):
        check_row(D.SummaryRowColumns(), row, table)

    for inverter in plant.inverters:
        detail = driver.DetailRows(inverter.serial)
        tables = driver.DetailDataDownload(inverter.serial)
        assert isinstance(detail, qid.InverterDetailRows)
        assert detail.serialnumber == inverter.serial
        assert detail.rows is detail.rows and len(detail.rows) == len(tables) > 0
        for row, table in zip(detail.rows, tables):
            assert row.has_serialnumber == (table["serialnumber"] != "")
            check_row(D.DetailRowColumns(), row, table, inverter.serial)


def test_online_rows_and_console_sink(plant, driver):
    lines = []
    driver.setConsoleSink(lambda serial, line: lines.append((serial, line)))
    assert driver.ConnectOnline()
    assert driver.downloadOnlineData(), driver.GetErrors()
    for inverter in plant.inverters:
        mine = [line for serial, line in lines if serial == inverter.serial]
        assert any(line.startswith("Try to connect") for line in mine), lines
        assert any(line.startswith("Connected") for line in mine), lines
    assert all("\n" not in line for _, line in lines)

    online = driver.OnlineRows()
    assert [r.serialnumber for r in online] == [i.serial for i in plant.inverters]
    for entry in online:
        assert entry.values == driver.OnlineRow(entry.serialnumber)
        table = driver.getOnlineDetailData(entry.serialnumber)
        check_row(D.OnlineRowColumns(), entry.values, table, entry.serialnumber)
    summary = driver.OnlineSummary()
    assert summary.complete is True
    check_row(D.OnlineSummaryColumns(), summary, driver.getOnlineSummaryData())

    driver.setConsoleSink(None)
    count = len(lines)
    assert driver.DisConnectOnline()
    assert len(lines) == count


def test_raising_sink_reaches_the_caller(driver):
    calls = []

    def sink(serial, line):
        calls.append(line)
        raise ValueError("sink refused " + serial)

    driver.setConsoleSink(sink)
    with pytest.raises(ValueError, match="sink refused"):
        driver.ConnectOnline()
    # The operation's further lines are dropped, and the driver stays usable.
    assert len(calls) == 1
    driver.setConsoleSink(None)
    assert driver.DisConnectOnline()
    assert driver.getVersion()
