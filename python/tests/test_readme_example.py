"""The Python example of the project's README runs against the simulated plant."""

import os
import re
import shutil
import subprocess
import sys

import quor_inverter_driver as qid
from conftest import tool_env

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def readme_example() -> str:
    with open(README) as f:
        text = f.read()
    section = text[text.index("\n## Python\n"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_readme_example_runs(plant, tmp_path):
    shutil.copy(plant.inventory, tmp_path / "inventory.txt")
    env = tool_env()
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(os.path.abspath(qid.__file__)))
    done = subprocess.run(
        [sys.executable, "-c", readme_example()],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 0, done.stderr
    lines = [l for l in done.stdout.splitlines() if l.endswith(" kWh")]
    assert len(lines) == 3, done.stdout
    row = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [0-9.]+ W [0-9.]+ kWh")
    assert all(row.fullmatch(line) for line in lines)
