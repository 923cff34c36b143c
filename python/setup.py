"""Builds the compiled part of the package with the project's CMake (the folder above this one)
and the interpreter that runs the build."""

import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
MAX_JOBS = 8


def project_version() -> str:
    with open(os.path.join(PROJECT, "CMakeLists.txt")) as f:
        return re.search(r"project\(\w+ VERSION ([0-9.]+)", f.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.join(os.path.abspath(self.build_temp), "cmake")
        cmake = os.environ.get("CMAKE", "cmake")
        subprocess.run(
            [
                cmake, "-S", PROJECT, "-B", build,
                "-DCMAKE_BUILD_TYPE=Release",
                "-DQUOR_BUILD_PYTHON=ON",
                "-DQUOR_SANITIZE=OFF",
                "-DQUOR_BUILD_TESTS=OFF",
                "-DQUOR_BUILD_TOOLS=OFF",
                "-DQUOR_BUILD_BENCHMARKS=OFF",
                "-DQUOR_INSTALL=OFF",
                "-DPython_EXECUTABLE=" + sys.executable,
            ],
            check=True,
        )
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(
            min(os.cpu_count() or 1, MAX_JOBS))
        subprocess.run(
            [cmake, "--build", build, "--target", "_core", "--parallel", jobs], check=True)
        package = os.path.join(build, "python", "quor_inverter_driver")
        built = [p for p in glob.glob(os.path.join(package, "_core.*")) if not p.endswith(".pyi")]
        if len(built) != 1:
            raise RuntimeError("CMake built no single _core module: %r" % built)
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built[0], target)


# The package list lives here rather than in pyproject.toml, where setuptools 66 still calls it
# experimental.
setup(
    version=project_version(),
    packages=["quor_inverter_driver"],
    package_data={"quor_inverter_driver": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("quor_inverter_driver._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
