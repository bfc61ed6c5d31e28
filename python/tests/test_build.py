"""The build folder's view of the Python package: judged again at every configure."""
import pathlib
import shutil
import subprocess

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.skipif(shutil.which("cmake") is None, reason="cmake not installed")
def test_a_build_folder_configured_before_pybind11_builds_the_package_once_it_is_there(tmp_path):
    # What scripts/demo.sh and then scripts/test.sh do on a fresh machine: the first configure runs
    # before pybind11 is installed (here: hidden from it), the second after. A build folder of the
    # older scheme, which kept the first answer as an option, is started over too.
    def configure(*options):
        run = subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(tmp_path), "-G", "Ninja",
                              "-DECHOCANCEL_BUILD_TESTS=OFF", *options],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        targets = subprocess.run(["cmake", "--build", str(tmp_path), "--target", "help"],
                                 capture_output=True, text=True, timeout=60).stdout
        return run.stdout, "echocancel_python:" in targets

    out, built = configure("-DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON")
    assert not built and "the Python package: left out, it needs pybind11" in out
    out, built = configure("-DCMAKE_DISABLE_FIND_PACKAGE_pybind11=OFF")
    assert built and "the Python package: built" in out

    (tmp_path / "CMakeCache.txt").unlink()
    configure("-DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON", "-DECHOCANCEL_BUILD_PYTHON:BOOL=OFF")
    assert configure("-DCMAKE_DISABLE_FIND_PACKAGE_pybind11=OFF")[1]

    # Off stays off, and on without pybind11 says what is missing.
    assert not configure("-DECHOCANCEL_BUILD_PYTHON=OFF")[1]
    run = subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(tmp_path), "-DECHOCANCEL_BUILD_PYTHON=ON",
                          "-DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON"], capture_output=True, text=True, timeout=120)
    assert run.returncode != 0 and "python3-pybind11" in run.stderr
