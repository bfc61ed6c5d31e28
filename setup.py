"""Builds the compiled part of the Python package echocancel through the project's CMake build.

The library's arithmetic depends on per-file compiler flags that only the CMake build knows, so the
extension is not compiled by setuptools itself: build_ext configures CMake for the interpreter that
runs the build and for pybind11's CMake package, builds the module and the command-line tool, and
places both in the package. Everything comes from the machine; nothing is downloaded.
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

try:
    import pybind11
except ModuleNotFoundError:
    # A python3 of its own first on PATH (pyenv, conda, a venv made from one) lacks Debian's pybind11.
    sys.exit(f"echocancel: pybind11 is missing for {sys.executable}. Build with Debian's Python and its "
             "pybind11: apt install python3-pybind11 (scripts/install-deps.sh python), then make the venv with "
             "/usr/bin/python3 -m venv --system-site-packages VENV; or install pybind11 for this interpreter.")
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(echocancel VERSION ([0-9.]+)", text)
    if not found:
        raise RuntimeError("CMakeLists.txt: no project(echocancel VERSION ...) line")
    return found.group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("cmake is needed to build echocancel (Debian: cmake; scripts/install-deps.sh core)")
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            cmake, "-S", str(SOURCE), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DECHOCANCEL_BUILD_TESTS=OFF",
            "-DECHOCANCEL_BUILD_BENCH=OFF",
            "-DECHOCANCEL_BUILD_PYTHON=ON",
            "-DPython_EXECUTABLE=" + sys.executable,
            "-Dpybind11_DIR=" + pybind11.get_cmake_dir(),
        ]
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(8, os.cpu_count() or 1))
        subprocess.run([cmake, "--build", str(build_dir), "--parallel", jobs,
                        "--target", "echocancel_python", "echocancel_python_tool"], check=True)

        built = build_dir / "python" / "package" / "echocancel"
        modules = sorted(built.glob("_echocancel*" + (".pyd" if os.name == "nt" else ".so")))
        if len(modules) != 1:
            raise RuntimeError(f"expected one compiled module in {built}, found {modules}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(modules[0], target)
        tool_dir = target.parent / "bin"
        tool_dir.mkdir(exist_ok=True)
        shutil.copy2(built / "bin" / "echocancel", tool_dir / "echocancel")


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("echocancel._echocancel")],
    cmdclass={"build_ext": CMakeBuild},
)
