"""pip builds the package from a copy of the sources and installs it into a fresh virtual
environment that sees the system's packages; the package then imports there.

    pip_install_check.py SOURCE WORK
"""

import os
import shutil
import subprocess
import sys


def copy_sources(source: str, target: str) -> None:
    # Build folders and the repository stay behind; nothing of an earlier build gets in.
    def ignore(folder, names):
        if os.path.samefile(folder, source):
            return [n for n in names if n.startswith("build") or n.startswith(".")]
        return [n for n in names if n in ("__pycache__",) or n.endswith(".egg-info")]

    shutil.copytree(source, target, ignore=ignore)


def main() -> int:
    source, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    copy = os.path.join(work, "source")
    venv = os.path.join(work, "venv")
    copy_sources(source, copy)
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True)
    python = os.path.join(venv, "bin", "python")
    subprocess.run(
        [python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
         "--disable-pip-version-check", "-q", os.path.join(copy, "python")],
        check=True,
    )
    check = (
        "import os, sys, quor_inverter_driver as q\n"
        "folder = os.path.dirname(q.__file__)\n"
        "assert folder.startswith(sys.prefix), folder\n"
        "assert os.path.exists(os.path.join(folder, '_core.pyi'))\n"
        "assert os.path.exists(os.path.join(folder, 'py.typed'))\n"
        "print(q.driver_core(False).getVersion(), folder)\n"
    )
    subprocess.run([python, "-c", check], check=True, cwd=work)
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
