#!/usr/bin/env python3
"""Loads the dashboard in headless Chromium, driven over the DevTools protocol on a pipe (no port),
and reports what the page did as one JSON object on standard output: its console messages and
uncaught exceptions, every URL it requested, and the tooltip shown when the pointer rests on the
middle of the power chart.

    dashboard_probe.py CHROMIUM URL WIDTH HEIGHT
"""
import json
import os
import subprocess
import sys
import tempfile
import time


class Browser:
    def __init__(self, chromium, profile):
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()
        # Out of the way of 3 and 4, so that moving them there cannot overwrite one another.
        to_chrome_r, from_chrome_w = self._high(to_chrome_r), self._high(from_chrome_w)

        def child_fds():
            # The protocol pipe is fd 3 (commands in) and fd 4 (answers out).
            os.dup2(to_chrome_r, 3)
            os.dup2(from_chrome_w, 4)
            os.set_inheritable(3, True)
            os.set_inheritable(4, True)

        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage", "--hide-scrollbars",
                 "--remote-debugging-pipe", "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # the sandbox refuses to run as root
        self.process = subprocess.Popen([chromium] + flags + ["about:blank"], preexec_fn=child_fds,
                                        close_fds=False, stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(profile, "stderr"), "wb"))
        self.profile = profile
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.next_id = 0
        self.buffer = b""
        self.events = []

    @staticmethod
    def _high(fd):
        moved = os.dup2(fd, fd + 100)
        os.close(fd)
        return moved

    def read(self):
        while b"\0" not in self.buffer:
            chunk = os.read(self.from_chrome, 65536)
            if not chunk:
                with open(os.path.join(self.profile, "stderr"), "rb") as err:
                    raise RuntimeError("chromium closed the pipe: " +
                                       err.read().decode(errors="replace")[-2000:])
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_chrome, json.dumps(message).encode() + b"\0")
        while True:
            answer = self.read()
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(method + ": " + json.dumps(answer["error"]))
                return answer.get("result", {})
            self.events.append(answer)

    def close(self):
        try:
            self.call("Browser.close")
        except RuntimeError:
            pass
        self.process.wait(timeout=20)


def main():
    chromium, url, width, height = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    with tempfile.TemporaryDirectory() as profile:
        b = Browser(chromium, profile)
        target = b.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        s = b.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Runtime", "Log", "Network", "Page"):
            b.call(domain + ".enable", session=s)
        b.call("Emulation.setDeviceMetricsOverride",
               {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False},
               session=s)
        b.call("Page.navigate", {"url": url}, session=s)

        def evaluate(expression):
            r = b.call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                       session=s)
            return r.get("result", {}).get("value")

        deadline = time.time() + 20
        while not evaluate("document.documentElement.dataset.ready") and time.time() < deadline:
            time.sleep(0.1)
        # The middle of the power chart, in the page's coordinates.
        spot = evaluate("(() => { const r = document.querySelector('#chart-power .hit')"
                        ".getBoundingClientRect(); window.scrollTo(0, r.top + scrollY - 100);"
                        " const q = document.querySelector('#chart-power .hit')"
                        ".getBoundingClientRect(); return [q.left + q.width / 2,"
                        " q.top + q.height / 2]; })()")
        b.call("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": spot[0], "y": spot[1]},
               session=s)
        tip = evaluate("document.getElementById('tip').hidden ? null :"
                       " document.getElementById('tip').innerText")
        cross = evaluate("document.querySelector('#chart-power .cross')"
                         ".getAttribute('visibility')")
        # The heatmap's newest cell with a value, and the tooltip it shows.
        cell = evaluate("(() => { const all = [...document.querySelectorAll("
                        "'#chart-heatmap .cell:not([data-value=\"\"])')];"
                        " if (!all.length) return null; const c = all[all.length - 1];"
                        " c.scrollIntoView({block: 'center'}); const q = c.getBoundingClientRect();"
                        " return [q.left + q.width / 2, q.top + q.height / 2, c.dataset.serial,"
                        " c.dataset.date, c.dataset.value]; })()")
        heat_tip = None
        if cell:
            b.call("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": cell[0], "y": cell[1]},
                   session=s)
            heat_tip = evaluate("document.getElementById('tip').hidden ? null :"
                                " document.getElementById('tip').innerText")
        b.close()

    report = {"console": [], "exceptions": [], "log": [], "requests": [], "failed": [],
              "tip": tip, "crosshair": cross, "heat_cell": cell[2:] if cell else None,
              "heat_tip": heat_tip}
    for e in b.events:
        method, params = e.get("method"), e.get("params", {})
        if method == "Runtime.consoleAPICalled":
            report["console"].append(" ".join(str(a.get("value", a.get("description")))
                                              for a in params.get("args", [])))
        elif method == "Runtime.exceptionThrown":
            report["exceptions"].append(params["exceptionDetails"].get("text"))
        elif method == "Log.entryAdded":
            entry = params["entry"]
            report["log"].append(entry.get("level") + ": " + entry.get("text"))
        elif method == "Network.requestWillBeSent":
            report["requests"].append(params["request"]["url"])
        elif method == "Network.loadingFailed":
            report["failed"].append(params.get("errorText"))
    print(json.dumps(report))


if __name__ == "__main__":
    main()
