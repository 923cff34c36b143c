"""Errors as objects, records as small value classes, and misuse refused with TypeError."""

import copy
import datetime

import pytest

import quor_inverter_driver as qid
from conftest import PASSWORD, new_driver


def test_wrong_password_gives_error_objects(plant):
    inverter = plant.inverters[0]
    driver = new_driver([])
    driver.AddInverterToActualGroup(inverter.data(passwd="wrong"))
    try:
        assert not driver.downloadData()
        errors = driver.GetErrors()
        assert errors and all(isinstance(e, qid.DriverError) for e in errors)
        first = errors[0]
        assert "401" in first.message
        assert first.host == f"{inverter.host} - {inverter.web_port}"
        assert (first.codefile, first.code_fun) == ("download", "DoDownload::lade")
        assert isinstance(first.codezeile, int) and first.codezeile > 0
        assert repr(first).startswith("DriverError(message='Fehler im HTTP-header")
        assert f"host='{first.host}'" in repr(first)
        assert qid.driver_core.DescribeError(first) == qid.ErrorDescription(
            kind=qid.ErrorKind.WrongCredentials,
            host=inverter.host,
            port=inverter.web_port,
            plain="wrong user or password (HTTP 401)",
        )
        driver.ClearErrors()
        assert driver.GetErrors() == []
    finally:
        driver.ClearActualGroup()


def test_errors_the_library_does_not_know_are_worded_by_their_message():
    unknown = qid.driver_core.DescribeError(qid.DriverError(message="new \r\n", codefile="x"))
    assert (unknown.kind, unknown.host, unknown.port, unknown.plain) == (
        qid.ErrorKind.Other, "", None, "new")


def test_missing_start_time_is_an_error_entry():
    driver = qid.driver_core(False)
    driver.ClearErrors()
    assert driver.downloadData(None) is False
    assert driver.GetErrors() == [
        qid.DriverError(
            message="::downloadData(): fehlerhafte Startzeit übergeben",
            codefile="quor_inverter_driver",
            codezeile=270,
            host="",
            code_fun="quor_inverter_driver::driver_core::downloadData",
        )
    ]
    driver.ClearErrors()


def test_records_are_values_and_hide_the_password(plant):
    data = plant.inverters[0].data()
    assert data == plant.inverters[0].data()
    assert data != plant.inverters[1].data() and data != "not a record"
    assert PASSWORD not in repr(data) and PASSWORD not in str(data)
    assert "passwd='***'" in repr(data)
    assert "passwd=''" in repr(qid.InverterData())
    assert data.passwd == PASSWORD
    duplicate = copy.deepcopy(data)
    duplicate.host = "192.0.2.1"
    assert data.host == plant.inverters[0].host and copy.copy(data) == data
    info = new_driver([]).AddInverterToActualGroup(data)
    assert (info.m_szGroupID, info.m_szName, info.m_nAddress) == (
        data.real_serialnumber,
        data.name,
        data.addr,
    )
    assert qid.DataDescription._fields == (
        "m_cDataType", "m_szUnit", "m_nDataSize", "m_dDataPrecision", "m_nPosition")


def test_start_time_as_aware_datetime_is_taken_in_local_time(plant):
    # 10:00 UTC is 11:00 in the tests' zone in winter and 12:00 in summer.
    day = datetime.date.today() - datetime.timedelta(days=1)
    aware = datetime.datetime.combine(day, datetime.time(10, 0), datetime.timezone.utc)
    naive = aware.astimezone().replace(tzinfo=None)
    rows = {}
    for start in (aware, naive):
        driver = new_driver(plant.inverters[:1])
        assert driver.downloadData(start), driver.GetErrors()
        rows[start] = driver.SummaryDataDownload()[0]["timestamp"]
        driver.ClearActualGroup()
    assert rows[aware] == rows[naive]


def _inverter_data(**kw):
    return qid.InverterData(**kw)


# Each call passes a wrong type or value; the module raises TypeError and stays usable.
MISUSE = {
    "add None": lambda d: d.AddInverterToActualGroup(None),
    "add dict": lambda d: d.AddInverterToActualGroup({"host": "127.0.0.1"}),
    "remove None": lambda d: d.RemoveInverterFromGroup(None),
    "online detail int": lambda d: d.getOnlineDetailData(42),
    "info None": lambda d: d.getInverterInformation(None),
    "download text time": lambda d: d.downloadData("2024-01-01 00:00"),
    "download date only": lambda d: d.downloadData(datetime.date(2024, 1, 1)),
    "timeout text": lambda d: d.setTimeout("5"),
    "timeout None": lambda d: d.setTimeout(None),
    "timeout beyond 32 bits": lambda d: d.setTimeout(2**40),
    "interval float": lambda d: d.setLoggingInterval(1.5),
    "callback not callable": lambda d: d.setProgressCallback(5),
    "change settings text": lambda d: d.changeInverterSettings("x"),
    "debug flag text": lambda d: qid.driver_core("yes"),
    "debug flag None": lambda d: qid.driver_core(None),
    "port too large": lambda d: _inverter_data(http_port=70000),
    "port negative": lambda d: _inverter_data(online_port=-1),
    "address too large": lambda d: _inverter_data(addr=256),
    "host None": lambda d: _inverter_data(host=None),
    "password bytes": lambda d: _inverter_data(passwd=b"x"),
    "unknown field": lambda d: _inverter_data(hostname="x"),
    "positional field": lambda d: qid.InverterData("127.0.0.1"),
    "sink not callable": lambda d: d.setConsoleSink("print"),
    "detail rows None": lambda d: d.DetailRows(None),
    "online row int": lambda d: d.OnlineRow(7),
    "format form as text": lambda d: d.FormatColumnValue("Real", 1.0),
    "format value text": lambda d: d.FormatColumnValue(qid.ColumnForm.Real, "1.0"),
    "column of another row": lambda d: d.SummaryRowColumns()[1].value(
        d.OnlineRowColumns()[0]
    ),
    "row made by hand": lambda d: qid.SummaryRow(),
}


@pytest.mark.parametrize("call", MISUSE.values(), ids=MISUSE.keys())
def test_misuse_raises_type_error(call):
    driver = qid.driver_core(False)
    with pytest.raises(TypeError):
        call(driver)
    assert driver.getVersion() == "0.9.4.0"


def test_refused_password_is_not_echoed():
    data = qid.InverterData()
    with pytest.raises(TypeError) as e:
        data.passwd = PASSWORD.encode()
    assert PASSWORD not in str(e.value)


def test_none_where_the_interface_allows_it():
    driver = qid.driver_core(False)
    assert driver.changeInverterSettings(None) is False
    assert driver.DetailDataDownload(None) is None
    driver.setProgressCallback(None)
