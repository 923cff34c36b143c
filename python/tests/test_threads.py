"""The GIL is released while the library blocks: BreakDownload from another thread ends a download
against a slow peer; exceptions of the progress callback reach the caller."""

import base64
import os
import signal
import socket
import threading
import time

import pytest

from conftest import PASSWORD, SimInverter, new_driver

TRICKLE_S = 0.5
TRICKLE_LIMIT_S = 20  # the peer gives up after this, so a broken break cannot hang the suite


def fetch_answer(inverter: SimInverter) -> bytes:
    """The simulated inverter's whole answer to the log request, header included."""
    auth = base64.b64encode(f"{inverter.user}:{PASSWORD}".encode()).decode()
    with socket.create_connection((inverter.host, inverter.web_port), timeout=5) as s:
        s.sendall(f"GET /LogDaten.dat HTTP/1.0\r\nAuthorization: Basic {auth}\r\n\r\n".encode())
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


class SlowPeer:
    """A web server on 127.0.0.1 that sends an answer one line per TRICKLE_S."""

    def __init__(self, answer: bytes):
        self.lines = answer.splitlines(keepends=True)
        self.sent = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(TRICKLE_LIMIT_S)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.recv(4096)
            deadline = time.monotonic() + TRICKLE_LIMIT_S
            for line in self.lines:
                if self.stop.is_set() or time.monotonic() > deadline:
                    break
                try:
                    conn.sendall(line)
                except OSError:
                    break  # the driver closed the connection
                self.sent += 1
                self.stop.wait(TRICKLE_S)

    def close(self):
        self.stop.set()
        self.listener.close()
        self.thread.join()


@pytest.fixture
def slow_peer(plant):
    peer = SlowPeer(fetch_answer(plant.inverters[0]))
    yield peer
    peer.close()


@pytest.mark.parametrize("how", ["BreakDownload", "SIGINT"])
def test_a_download_against_a_slow_peer_ends_early(plant, slow_peer, how):
    inverter = plant.inverters[0]
    inverter = SimInverter(inverter.host, slow_peer.port, inverter.online_port, inverter.addr,
                           inverter.user, inverter.serial)
    driver = new_driver([inverter])
    progress = []
    driver.setProgressCallback(lambda serial, lines: progress.append((serial, lines)))
    done = threading.Event()

    def breaker():
        # Only once the download reads (a break before its pass starts would be forgotten).
        while not done.is_set():
            if slow_peer.sent >= 3:
                if how == "SIGINT":
                    # Ctrl-C: seen by the next callback, which the main thread runs.
                    os.kill(os.getpid(), signal.SIGINT)
                    return
                driver.BreakDownload()
            time.sleep(0.1)

    thread = threading.Thread(target=breaker)
    thread.start()
    started = time.monotonic()
    try:
        if how == "SIGINT":
            with pytest.raises(KeyboardInterrupt):
                driver.downloadData()
        else:
            driver.downloadData()
    finally:
        done.set()
        thread.join()
    elapsed = time.monotonic() - started
    assert elapsed < 5, f"the download ran {elapsed:.1f} s"
    assert len(slow_peer.lines) > 50 and slow_peer.sent < 15
    assert progress and progress[0][0] == inverter.serial
    assert [n for _, n in progress] == list(range(1, len(progress) + 1))
    driver.ClearActualGroup()


class Stop(Exception):
    pass


def raise_on_third(calls, driver):
    def callback(serial, lines):
        calls.append(lines)
        if len(calls) == 3:
            raise Stop("from the callback")
    return callback


def call_driver_on_third(calls, driver):
    def callback(serial, lines):
        calls.append(lines)
        if len(calls) == 3:
            driver.GetErrors()
    return callback


@pytest.mark.parametrize(
    "make_callback, error",
    [(raise_on_third, Stop), (call_driver_on_third, RuntimeError)],
    ids=["raises", "calls-the-driver"],
)
def test_callback_exception_breaks_off_and_reaches_the_caller(driver, plant, make_callback, error):
    assert driver.downloadData()
    full = len(driver.DetailDataDownload(plant.inverters[0].serial))
    calls = []
    driver.setProgressCallback(make_callback(calls, driver))
    with pytest.raises(error):
        driver.downloadData()
    assert len(calls) == 3, "the callback was called again after it raised"
    # None when the inverter delivered no row before the break.
    assert len(driver.DetailDataDownload(plant.inverters[0].serial) or []) < full
    # The exception is raised once; the next download runs normally.
    driver.setProgressCallback(None)
    driver.ClearErrors()
    assert driver.downloadData()
    assert len(driver.DetailDataDownload(plant.inverters[0].serial)) >= full


def test_break_download_from_the_callback(driver, plant):
    calls = []

    def callback(serial, lines):
        calls.append(lines)
        driver.BreakDownload()

    driver.setProgressCallback(callback)
    driver.downloadData()
    assert len(calls) <= len(plant.inverters)


def test_other_threads_wait_for_a_running_operation(driver):
    # The library runs one operation at a time: a second thread's call waits for the download.
    last_progress = []
    finished = []
    thread = threading.Thread(
        target=lambda: finished.append((driver.GetErrors(), time.monotonic())))

    def callback(serial, lines):
        if not thread.is_alive() and not finished:
            thread.start()
        last_progress[:] = [time.monotonic()]

    driver.setProgressCallback(callback)
    assert driver.downloadData()
    thread.join()
    errors, when = finished[0]
    assert errors == [] and when > last_progress[0]
