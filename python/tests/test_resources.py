"""No descriptor stays open after whole working cycles, failed ones included."""

import gc
import os
import socket

import pytest

import quor_inverter_driver as qid
from conftest import SimInverter, new_driver


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def working_cycle(plant, log_folder, tidy):
    driver = new_driver(plant.inverters)
    gone = plant.inverters[0]
    # Nothing listens there: every connect fails.
    driver.AddInverterToActualGroup(
        SimInverter(gone.host, closed_port(), closed_port(), 9, gone.user, "gone").data())
    # A wrong password: the web server answers 401.
    driver.AddInverterToActualGroup(
        SimInverter(gone.host, gone.web_port, gone.online_port, gone.addr, gone.user,
                    "bad-password").data(passwd="nope"))
    debug = qid.driver_core(True)
    debug.Connect()  # opens the debug log
    driver.Connect()
    driver.downloadData()
    driver.ConnectOnline()
    driver.downloadOnlineData()
    driver.getGesamtenergie(plant.inverters[1].serial)
    driver.getGesamtenergie("gone")
    debug.Disconnect()
    driver.ClearErrors()
    if tidy:
        driver.DisConnectOnline()
        driver.Disconnect()
        driver.ClearActualGroup()
    # Otherwise the driver goes with its online connections open; its destructor closes them.
    assert os.path.exists(os.path.join(log_folder, "Orvane", "Quorview", "ErrorLog_Driver.txt"))


@pytest.mark.parametrize("tidy", [True, False], ids=["closed", "dropped"])
def test_no_descriptor_left_open(plant, tmp_path, monkeypatch, tidy):
    monkeypatch.setenv("QUOR_COMMON_APPDATA", str(tmp_path))
    before = open_descriptors()
    for _ in range(2):
        working_cycle(plant, str(tmp_path), tidy)
        gc.collect()
        assert open_descriptors() == before
