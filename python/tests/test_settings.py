"""Settings and texts the library would take but cannot use are refused with ValueError before
they reach it; the socket layer is started on import."""

import os
import subprocess
import sys

import pytest

import quor_inverter_driver as qid
from conftest import PASSWORD, TIMEOUT_S, new_driver, tool_env

SERIAL = "100123401"


def data(**fields) -> qid.InverterData:
    base = dict(host="127.0.0.1", http_port=80, online_port=81, addr=1, user="pv",
                passwd=PASSWORD, serialnumber=SERIAL)
    base.update(fields)
    return qid.InverterData(**base)


def add(**fields):
    return lambda d: d.AddInverterToActualGroup(data(**fields))


def change(**fields):
    def call(d):
        assert d.AddInverterToActualGroup(data()) is not None
        return d.changeInverterSettings(data(**fields))
    return call


def added(**fields):
    return lambda d: add(**fields)(d) is not None


def timeout_set(seconds):
    return lambda d: d.setTimeout(seconds) is None and d.getTimeout() == seconds


HOST_BOUND = "InverterData.host is longer than 253 bytes (a DNS name)"
SERIAL_BOUND = "InverterData.serialnumber is longer than 13 bytes (what the devices report)"
CREDENTIALS_BOUND = ("InverterData.user and passwd are longer than 35 bytes together "
                     "(what the inverters' request carries)")

# Each call is refused with this message and leaves the driver as it was.
REFUSED = {
    "interval 0": (lambda d: d.setLoggingInterval(0),
                   "the logging interval must be at least 1 second, not 0"),
    "interval negative": (lambda d: d.setLoggingInterval(-5),
                          "the logging interval must be at least 1 second, not -5"),
    "timeout 0": (lambda d: d.setTimeout(0), "the timeout must be 1 to 2147483 seconds, not 0"),
    "timeout negative": (lambda d: d.setTimeout(-1),
                         "the timeout must be 1 to 2147483 seconds, not -1"),
    # The library's waits would cut it short.
    "timeout over the longest wait": (lambda d: d.setTimeout(2147484),
                                      "the timeout must be 1 to 2147483 seconds, not 2147484"),
    "host with NUL": (add(host="127.0.0.1\0.example"), "InverterData.host contains a NUL byte"),
    "host 254 bytes": (add(host="a" * 254), HOST_BOUND),
    "host 10,000 characters": (add(host="h" * 10_000), HOST_BOUND),
    "user with NUL": (add(user="pv\0"), "InverterData.user contains a NUL byte"),
    "user 35 bytes, no password": (add(user="u" * 35, passwd=""),
                                   "InverterData.user is longer than 34 bytes "
                                   "(what the devices take)"),
    "passwd with NUL": (add(passwd="py\0Secret"), "InverterData.passwd contains a NUL byte"),
    "user and passwd 36 bytes": (add(user="u" * 20, passwd="p" * 16), CREDENTIALS_BOUND),
    "serial with NUL": (add(serialnumber="1001\0"),
                        "InverterData.serialnumber contains a NUL byte"),
    "serial 14 bytes": (add(serialnumber="1" * 14), SERIAL_BOUND),
    "serial 1 MB": (add(serialnumber="1" * 1_000_000), SERIAL_BOUND),
    "real serial with NUL": (add(real_serialnumber="r\0"),
                             "InverterData.real_serialnumber contains a NUL byte"),
    "name with NUL": (add(name="Roof\0"), "InverterData.name contains a NUL byte"),
    "changed host 254 bytes": (change(host="a" * 254), HOST_BOUND),
    "changed passwd with NUL": (change(passwd="\0"), "InverterData.passwd contains a NUL byte"),
    "lookup with NUL": (lambda d: d.getInverterInformation(SERIAL + "\0"),
                        "the serial number contains a NUL byte"),
    "remove with NUL": (lambda d: d.RemoveInverterFromGroup("\0"),
                        "the serial number contains a NUL byte"),
    "detail table with NUL": (lambda d: d.DetailDataDownload("\0"),
                              "the serial number contains a NUL byte"),
    "detail rows with NUL": (lambda d: d.DetailRows("\0"), "the serial number contains a NUL byte"),
    "online status with NUL": (lambda d: d.getOnlineStatus("\0"),
                               "the serial number contains a NUL byte"),
    "one-shot read with NUL": (lambda d: d.getTagesenergie("\0"),
                               "the serial number contains a NUL byte"),
}

# The largest values that still fit, so that a bound one off shows.
ACCEPTED = {
    "interval 1": lambda d: d.setLoggingInterval(1) is None,
    "timeout 1": timeout_set(1),
    "timeout the longest wait": timeout_set(2147483),
    "host 253 bytes": added(host="a" * 253),
    "user 34 bytes": added(user="u" * 34, passwd="p"),
    "user and passwd 35 bytes": added(user="u" * 20, passwd="p" * 15),
    # One byte per character, as the library sends them, not the UTF-8 length.
    "user and passwd 35 non-ASCII": added(user="ü" * 20, passwd="ß" * 15),
    "serial 13 non-ASCII": added(serialnumber="ä" * 13),
    "changed host 253 bytes": change(host="b" * 253),
}


@pytest.fixture
def fresh_driver():
    driver = qid.driver_core(False)
    timeout = driver.getTimeout()
    driver.ClearErrors()
    yield driver
    driver.setTimeout(timeout)
    driver.ClearActualGroup()
    driver.ClearErrors()


@pytest.mark.parametrize("call, message", REFUSED.values(), ids=REFUSED.keys())
def test_refused_with_a_plain_text(fresh_driver, call, message):
    timeout = fresh_driver.getTimeout()
    with pytest.raises(ValueError) as e:
        call(fresh_driver)
    assert str(e.value) == message
    assert PASSWORD not in str(e.value)
    # Nothing reached the library: no setting changed, no inverter added or changed, no error.
    assert fresh_driver.getTimeout() == timeout
    info = fresh_driver.getInverterInformation(SERIAL)
    assert info is None or info.m_szHost == "127.0.0.1"
    assert fresh_driver.GetErrors() == []


@pytest.mark.parametrize("call", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted_at_the_bounds(fresh_driver, call):
    assert call(fresh_driver) is True
    assert fresh_driver.GetErrors() == []


def test_refused_interval_keeps_the_grid(plant):
    driver = new_driver(plant.inverters[:1])
    try:
        with pytest.raises(ValueError):
            driver.setLoggingInterval(0)
        assert driver.downloadData(), driver.GetErrors()
        rows = driver.SummaryRows()
        assert rows and all(b.timestamp - a.timestamp == 600 for a, b in zip(rows, rows[1:]))
    finally:
        driver.ClearActualGroup()
        driver.ClearErrors()


# Runs in an interpreter of its own, where nothing has started the socket layer before.
WITHOUT_STARTUP = """
import sys
import quor_inverter_driver as qid
host, web, online, addr, user, serial, passwd, timeout = sys.argv[1:]
driver = qid.driver_core(False)
driver.setTimeout(int(timeout))
driver.AddInverterToActualGroup(qid.InverterData(
    host=host, http_port=int(web), online_port=int(online), addr=int(addr), user=user,
    passwd=passwd, serialnumber=serial))
connected = driver.Connect()
downloaded = driver.downloadData()
print(connected, downloaded, len(driver.DetailDataDownload(serial) or []))
print([e.message for e in driver.GetErrors()])
print(qid.driver_core.InitializeWinsock())
"""


def test_download_without_initialize_winsock(plant):
    inverter = plant.inverters[0]
    env = tool_env()
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(os.path.abspath(qid.__file__)))
    args = [inverter.host, inverter.web_port, inverter.online_port, inverter.addr,
            inverter.user, inverter.serial, PASSWORD, TIMEOUT_S]
    done = subprocess.run(
        [sys.executable, "-c", WITHOUT_STARTUP] + [str(a) for a in args],
        env=env, capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 0, done.stderr
    result, errors, started = done.stdout.splitlines()
    connected, downloaded, rows = result.split()
    assert (connected, downloaded, errors, started) == ("True", "True", "[]", "True")
    assert int(rows) > 0
