"""The package installs and imports outside the build tree.

    install_check.py pip SOURCE WORK
        pip builds the package from a copy of the sources into a fresh virtual environment that
        sees the system's packages.
    install_check.py cmake CMAKE BUILD SITE WORK
        `cmake --install BUILD --component python` into the prefix WORK; SITE is the site
        folder below the prefix.
"""

import os
import shutil
import subprocess
import sys

# Run where the package was installed: every file of it is there and it is not the build tree's.
IMPORT_CHECK = """
import os, sys, quor_inverter_driver as q
folder = os.path.dirname(os.path.abspath(q.__file__))
assert folder.startswith(sys.argv[1]), folder
for name in ("_core.pyi", "py.typed", "typed.py"):
    assert os.path.exists(os.path.join(folder, name)), name
print(q.driver_core(False).getVersion(), folder)
"""


def copy_sources(source: str, target: str) -> None:
    # Build folders and the repository stay behind; nothing of an earlier build gets in.
    def ignore(folder, names):
        if os.path.samefile(folder, source):
            return [n for n in names if n.startswith("build") or n.startswith(".")]
        return [n for n in names if n == "__pycache__" or n.endswith(".egg-info")]

    shutil.copytree(source, target, ignore=ignore)


def pip_install(source: str, work: str) -> tuple:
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
    return python, os.path.abspath(venv), {}


def cmake_install(cmake: str, build: str, site: str, work: str) -> tuple:
    subprocess.run([cmake, "--install", build, "--component", "python", "--prefix", work],
                   check=True, stdout=subprocess.DEVNULL)
    folder = os.path.join(work, site)
    return sys.executable, os.path.abspath(folder), {"PYTHONPATH": folder}


def main() -> int:
    mode, args = sys.argv[1], sys.argv[2:]
    work = args[-1]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if mode == "pip":
        python, where, env = pip_install(args[0], work)
    else:
        python, where, env = cmake_install(args[0], args[1], args[2], work)
    # Nothing from the build tree on the path.
    run_env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    run_env.update(env)
    subprocess.run([python, "-c", IMPORT_CHECK, where], check=True, cwd=work, env=run_env)
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
