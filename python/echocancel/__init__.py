"""Acoustic echo cancellation for voice calls.

echocancel removes the loudspeaker's echo from a microphone signal: every 10 ms it is handed the
far-end frame about to be played and the microphone frame (local talker plus echo), and returns the
microphone frame with the echo removed and residual echo replaced by comfort noise that matches the
room. It works on 16-bit mono at 8000 or 16000 Hz with bit-identical results on every build.

Classes
-------
Canceller
    One canceller: streaming (put_far, process_near) and whole recordings (process).
DelayEstimate
    What estimate_delay found.

Functions
---------
process
    Cancel the echo of whole recordings given as arrays, as the tool does for files.
estimate_delay
    The far-end-to-microphone delay of two recordings, as ``echocancel delay`` estimates it.
process_file
    Process two audio files into a third with the command-line tool and return its summary.
tool_path
    The command-line tool that process_file and echocancel.cluster run.

Exceptions and warnings
-----------------------
ToolError
    The command-line tool failed; carries its exit status and message.
DelayLimitedWarning
    A reported delay outside 10..1100 ms was limited.
FarQueueFullError
    put_far refused a block: far end fed without microphone frames filled the queue.

Samples are one-dimensional numpy arrays of int16, int32 (32-bit PCM, or 24-bit PCM in the upper
bytes), float32 or float64 (full scale 1.0), or lists; see Canceller.

Examples
--------
>>> import numpy as np, echocancel
>>> with echocancel.Canceller(16000) as canceller:
...     silence = np.zeros(160, dtype=np.int16)
...     canceller.put_far(silence)
...     out = canceller.process_near(silence, delay_ms=120)
>>> out.dtype, len(out)
(dtype('int16'), 160)

Corpora across a Dask cluster: echocancel.cluster.
"""
from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import tempfile
from typing import Any, NamedTuple, Optional, Union

from . import _echocancel
from ._echocancel import Canceller, DelayLimitedWarning, FarQueueFullError, __version__

Canceller.__module__ = __name__
DelayLimitedWarning.__module__ = __name__
FarQueueFullError.__module__ = __name__

__all__ = [
    "Canceller",
    "DelayEstimate",
    "DelayLimitedWarning",
    "FarQueueFullError",
    "ToolError",
    "estimate_delay",
    "process",
    "process_file",
    "tool_path",
    "__version__",
]

PathLike = Union[str, "os.PathLike[str]"]


class DelayEstimate(NamedTuple):
    """The bulk far-end-to-microphone delay of two recordings.

    Attributes
    ----------
    delay_ms : float
        The estimated delay in ms (the median peak of the windows that agree on the echo path).
    confidence : float
        0..1: the share of the windows that should hold the echo and peaked on the path.
    reliable : bool
        Whether the estimate can be used (an echo was found, confidence at least 0.5, at least
        three agreeing windows).
    found : bool
        Whether any window showed an echo.
    active_seconds : float
        Far-end-active audio the estimate rests on.
    windows : int
        Windows that should hold the path's echo.
    agreeing : int
        Of those, windows whose peak lies on the path.
    reason : str
        Why the estimate is not reliable ('' when it is).
    used_delay_ms : int
        The delay that ``delay_ms="auto"`` runs with: delay_ms less 2 ms, rounded down, within
        10..1100, or 100 when the estimate is unreliable.
    drift_ppm : float or None
        The clock drift between the recordings in parts per million, the slope of the delay
        through the first 5 minutes; positive: the echo arrives later and later (the microphone's
        clock runs fast). None when the call is too short to tell (the echo must show over at
        least 30 s). From 4 ppm either way the recordings come from two devices: process
        resamples the far end onto the microphone's clock, and delay_ms is the delay at the
        call's start.
    """

    delay_ms: float
    confidence: float
    reliable: bool
    found: bool
    active_seconds: float
    windows: int
    agreeing: int
    reason: str
    used_delay_ms: int
    drift_ppm: Optional[float] = None


def estimate_delay(far: Any, near: Any, rate: int) -> DelayEstimate:
    """Estimate the far-end-to-microphone delay of two recordings.

    The estimate is the one ``echocancel delay`` gives for the same samples: both signals are
    converted to the tool's processing rate (8000 Hz stays, other rates become 16000 Hz), the
    clock drift is measured over the first 5 minutes and, where it is found, the far end moved
    onto the microphone's clock, and the first 60 s are correlated window by window.

    Parameters
    ----------
    far, near : array_like
        The far end and the microphone signal, from the same instant, of the kinds Canceller
        accepts.
    rate : int
        Their sample rate in Hz, 8000 or more.

    Returns
    -------
    DelayEstimate

    Raises
    ------
    ValueError
        For an empty signal, an unsupported sample type or a rate below 8000 Hz.
    """
    return DelayEstimate(*_echocancel._estimate_delay(far, near, rate))


def process(far: Any, near: Any, delay_ms: Union[int, str] = "auto", rate: int = 16000,
            drift: str = "auto") -> Any:
    """Cancel the echo of whole recordings and return the output.

    The output is bit for bit what ``echocancel process`` writes for the same samples, delay and
    drift option: the signals are converted to the tool's processing rate (8000 Hz stays, other
    rates become 16000 Hz) and run through a fresh Canceller of that rate (see Canceller.process),
    the far end moved onto the microphone's clock where the recordings come from two devices.

    Parameters
    ----------
    far, near : array_like
        The far end (what the loudspeaker played) and the microphone signal, from the same
        instant, of the kinds Canceller accepts.
    delay_ms : int or "auto", optional
        Delay from the far end to its echo in ms; "auto" (the default) estimates it as the tool
        does (see estimate_delay).
    rate : int, optional
        Sample rate of far and near in Hz, 8000 or more (16000 by default).
    drift : "auto" or "off", optional
        "auto" (the default) measures the clock drift and compensates it from 4 ppm on, as the
        tool's ``--drift auto``; "off" leaves the far end as it is.

    Returns
    -------
    numpy.ndarray
        The output at the processing rate (8000 Hz for 8000 Hz signals, else 16000 Hz), as long as
        near once converted, of near's type.

    Raises
    ------
    ValueError
        For an unsupported sample type, samples out of range or a rate below 8000 Hz.
    TypeError
        For arguments of the wrong type.
    """
    with Canceller(_echocancel._processing_rate(rate)) as canceller:
        return canceller.process(far, near, delay_ms, rate=rate, drift=drift)


class ToolError(RuntimeError):
    """The command-line tool failed.

    Attributes
    ----------
    exit_status : int
        The tool's exit status: 1 canceller or machine failure, 2 bad command line, 3 bad input,
        4 output not writable, 130 interrupted; negative: ended by that signal.
    message : str
        What the tool said, without its 'echocancel: ' prefix.
    """

    def __init__(self, exit_status: int, message: str):
        super().__init__(message)
        self.exit_status = exit_status
        self.message = message


def tool_path() -> str:
    """The command-line tool ``echocancel`` that process_file and echocancel.cluster run.

    In this order: the file named by the environment variable ECHOCANCEL_TOOL, the tool installed
    with the package (``echocancel/bin/echocancel``), the first ``echocancel`` on PATH.

    Raises
    ------
    FileNotFoundError
        When none of these is an executable file.
    """
    named = os.environ.get("ECHOCANCEL_TOOL")
    if named:
        if os.path.isfile(named) and os.access(named, os.X_OK):
            return named
        raise FileNotFoundError(f"ECHOCANCEL_TOOL={named}: not an executable file")
    bundled = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", "echocancel")
    if os.path.isfile(bundled) and os.access(bundled, os.X_OK):
        return bundled
    found = shutil.which("echocancel")
    if found:
        return found
    raise FileNotFoundError("the echocancel tool was found neither beside the package nor on PATH; "
                            "install it or set ECHOCANCEL_TOOL")


# Options that process_file sets itself.
_RESERVED = {"far", "near", "output", "o", "json", "quiet", "q"}


def _keyword(flag: str) -> str:
    return "delay_ms" if flag == "--delay" else flag[2:].replace("-", "_")


def _unknown_keyword(run: subprocess.CompletedProcess, options: dict[str, Any]) -> Union[TypeError, None]:
    """The TypeError for a keyword the tool does not know, as Python reports an unexpected one."""
    if run.returncode != 2:
        return None
    found = re.search(r"unknown option '(--[A-Za-z0-9-]+)(?:=[^']*)?'(?:; did you mean (--[A-Za-z0-9-]+)\?)?", run.stderr)
    if not found or _keyword(found.group(1)) not in options:
        return None
    hint = f"; did you mean {_keyword(found.group(2))!r}?" if found.group(2) else ""
    return TypeError(f"process_file() got an unexpected keyword argument {_keyword(found.group(1))!r}{hint}")


def _tool_arguments(far: PathLike, near: PathLike, out: PathLike, json_path: str,
                    options: dict[str, Any]) -> list[str]:
    def path(name: str, value: PathLike) -> str:
        text = os.fspath(value)
        if not isinstance(text, str) or text in ("", "-"):
            raise ValueError(f"{name} must name a file, got {text!r}")
        return text

    args = ["process", "--far=" + path("far", far), "--near=" + path("near", near),
            "--output=" + path("out", out), "--json=" + json_path, "--quiet"]
    for name, value in options.items():
        if name in _RESERVED:
            raise TypeError(f"process_file() sets {name!r} itself")
        flag = "--delay" if name == "delay_ms" else "--" + name.replace("_", "-")
        if value is None or value is False:
            continue
        if value is True:
            args.append(flag)
        else:
            if isinstance(value, (bytes, bytearray)) or not isinstance(value, (str, int, os.PathLike)):
                raise TypeError(f"{name} must be a str, an int or a path, not {type(value).__name__}")
            args.append(flag + "=" + (os.fspath(value) if isinstance(value, os.PathLike) else str(value)))
    return args


def _tool_error(run: subprocess.CompletedProcess) -> ToolError:
    lines = [line for line in run.stderr.splitlines() if line.strip()]
    message = lines[-1] if lines else f"exited with status {run.returncode} without a message"
    if message.startswith("echocancel: "):
        message = message[len("echocancel: "):]
    return ToolError(run.returncode, message)


def process_file(far: PathLike, near: PathLike, out: PathLike, **options: Any) -> dict[str, Any]:
    """Cancel the echo of one recording pair with the command-line tool and return its summary.

    Runs ``echocancel process --far FAR --near NEAR -o OUT --json ... -q`` (see tool_path), so the
    output file is byte for byte what the tool writes, and appears only when complete.

    Parameters
    ----------
    far, near, out : str or os.PathLike
        The far-end recording, the microphone recording and the output file (any format the tool
        reads; the output's type follows its extension).
    **options
        The tool's process options, named with underscores: ``delay_ms`` (an int, "auto" (the
        tool's default) or "track"), ``tag``, ``channel``, ``raw_rate``, ``raw_format``,
        ``raw_channels``, ``out_rate``, ``out_type``, ``report`` (an HTML file), and any other
        ``--name value`` option as ``name=value`` (True for a flag alone; None or False leaves
        it out).

    Returns
    -------
    dict
        The run's summary as ``--json`` writes it: version, files, rates, delay, summary (duration,
        echo attenuation, filter energy, talk-state and suppression shares, ...), notes, the
        per-second series and the final taps.

    Raises
    ------
    TypeError
        For a keyword that is not one of the tool's options, or a value of the wrong type.
    ToolError
        When the tool fails (missing or unreadable input, bad option, unwritable output, ...),
        with its exit status and message.
    FileNotFoundError
        When the tool cannot be found.
    """
    tool = tool_path()
    with tempfile.TemporaryDirectory(prefix="echocancel-") as scratch:
        json_path = os.path.join(scratch, "run.json")
        run = subprocess.run([tool, *_tool_arguments(far, near, out, json_path, options)],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if run.returncode != 0:
            unknown = _unknown_keyword(run, options)
            if unknown is not None:
                raise unknown
            raise _tool_error(run)
        with open(json_path, encoding="utf-8") as summary:
            return json.load(summary)
