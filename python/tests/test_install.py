"""The package as a user installs it: pip from the source tree with the system's build tools (no
download), into a fresh virtual environment that sees the system's packages, and as a wheel."""
import os
import pathlib
import subprocess
import sys
import venv

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]

CHECK = """
import sys, numpy as np, echocancel, echocancel._echocancel as compiled
assert echocancel.__file__.startswith(sys.prefix), echocancel.__file__
with echocancel.Canceller(8000) as c:
    c.put_far(np.zeros(80, dtype=np.int16))
    out = c.process_near(np.full(80, 5, dtype=np.int16), delay_ms=60)
assert out.tolist() == [5] * 80
import os, importlib.resources as r
files = {p.name for p in r.files("echocancel").iterdir()}
assert {"py.typed", "_echocancel.pyi", "bin"} <= files, files
print(echocancel.tool_path())
"""


def pip(python, *args):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_REQUIRE_VIRTUALENV")}
    env["PIP_NO_INDEX"] = "1"  # offline: everything must come from the machine
    run = subprocess.run([python, "-m", "pip", *args], capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    return run


def test_pip_installs_the_source_tree_and_its_wheel_into_fresh_environments(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    wheels = tmp_path / "wheels"
    pip(sys.executable, "wheel", "--no-build-isolation", "--no-deps", "-w", str(wheels), str(SOURCE))
    (wheel,) = wheels.glob("echocancel-*.whl")
    assert "-cp3" in wheel.name and "linux" in wheel.name

    for name, source in (("from-source", str(SOURCE)), ("from-wheel", str(wheel))):
        target = tmp_path / name
        venv.create(target, system_site_packages=True, with_pip=False)
        python = str(target / "bin" / "python")
        # The system's pip, run for the new environment's interpreter.
        run = subprocess.run([python, "-c", "import pip"], capture_output=True)
        assert run.returncode == 0, "the environment should see Debian's pip through the system site"
        pip(python, "install", "--no-build-isolation", source)
        run = subprocess.run([python, "-c", CHECK], capture_output=True, text=True, env=env, cwd=tmp_path,
                             timeout=120)
        assert run.returncode == 0, run.stderr
        tool = pathlib.Path(run.stdout.strip())
        assert tool.is_relative_to(target) and os.access(tool, os.X_OK)
        version = subprocess.run([str(tool), "--version"], capture_output=True, text=True)
        assert version.returncode == 0
