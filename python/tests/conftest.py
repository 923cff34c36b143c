"""Fixtures: a simulated plant run by the command-line tool as a process of its own, the tool's
output for comparison, and drivers wired to the plant."""

import json
import os
import signal
import subprocess
import time
from dataclasses import dataclass
from typing import List

import pytest

import quor_inverter_driver as qid

# The library reads and writes local time; every process of the tests uses this zone.
TIME_ZONE = "Europe/Berlin"
os.environ["TZ"] = TIME_ZONE
time.tzset()

PASSWORD = "py-Secret-7"
USER = "pv"
TIMEOUT_S = 3


@dataclass
class SimInverter:
    host: str
    web_port: int
    online_port: int
    addr: int
    user: str
    serial: str

    def data(self, passwd: str = PASSWORD) -> qid.InverterData:
        return qid.InverterData(
            host=self.host,
            http_port=self.web_port,
            online_port=self.online_port,
            addr=self.addr,
            user=self.user,
            passwd=passwd,
            serialnumber=self.serial,
            real_serialnumber="real-" + self.serial,
            name="Roof " + self.serial[-1],
        )


@dataclass
class Plant:
    inventory: str
    inverters: List[SimInverter]


def tool_env() -> dict:
    env = dict(os.environ)
    env["TZ"] = TIME_ZONE
    env["QUOR_SIM_PASSWORD"] = PASSWORD
    return env


@pytest.fixture(scope="session")
def tool() -> str:
    path = os.environ.get("QUOR_TOOL", "")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("QUOR_TOOL must name the built quor-inverter tool (CTest sets it)")
    return path


def read_inventory(path: str) -> List[SimInverter]:
    inverters = []
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            host, web, online, addr, user, serial, _ = line.split()
            inverters.append(SimInverter(host, int(web), int(online), int(addr), user, serial))
    return inverters


@pytest.fixture(scope="session")
def plant(tool, tmp_path_factory) -> Plant:
    inventory = str(tmp_path_factory.mktemp("plant") / "inventory.txt")
    proc = subprocess.Popen(
        [tool, "simulate", "--inverters", "2", "--days", "2", "--ports-file", inventory],
        env=tool_env(),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    try:
        deadline = time.monotonic() + 20
        while not os.path.exists(inventory):
            if proc.poll() is not None or time.monotonic() > deadline:
                pytest.fail("the simulator did not start: " + proc.stderr.read().decode())
            time.sleep(0.05)
        yield Plant(inventory, read_inventory(inventory))
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stderr.close()


def run_tool_jsonl(tool: str, args: List[str]) -> List[dict]:
    """The tool's JSON lines, every number kept as the text the tool wrote."""
    done = subprocess.run(
        [tool] + args + ["--format", "jsonl", "--timeout", str(TIMEOUT_S)],
        env=tool_env(),
        capture_output=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr.decode()
    return [
        json.loads(line, parse_float=str, parse_int=str)
        for line in done.stdout.decode().splitlines()
    ]


def new_driver(inverters: List[SimInverter]) -> qid.driver_core:
    assert qid.driver_core.InitializeWinsock()
    driver = qid.driver_core(False)
    driver.setTimeout(TIMEOUT_S)
    for inverter in inverters:
        assert driver.AddInverterToActualGroup(inverter.data()) is not None
    driver.ClearErrors()
    return driver


@pytest.fixture
def driver(plant):
    d = new_driver(plant.inverters)
    yield d
    d.setProgressCallback(None)
    d.DisConnectOnline()
    d.ClearActualGroup()
    d.ClearErrors()
