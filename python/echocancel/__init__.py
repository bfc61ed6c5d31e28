"""Acoustic echo cancellation for voice calls.

echocancel removes the loudspeaker's echo from a microphone signal: every 10 ms it is handed the
far-end frame about to be played and the microphone frame (local talker plus echo), and returns the
microphone frame with the echo removed and residual echo replaced by comfort noise that matches the
room. It works on 16-bit mono at 8000 or 16000 Hz with bit-identical results on every build.

Classes
-------
Canceller
    One canceller: streaming (put_far, process_near) and whole recordings (process).

Exceptions and warnings
-----------------------
DelayLimitedWarning
    A reported delay outside 10..1100 ms was limited.

Examples
--------
>>> import numpy as np, echocancel
>>> with echocancel.Canceller(16000) as canceller:
...     far = np.zeros(160, dtype=np.int16)
...     canceller.put_far(far)
...     out = canceller.process_near(far, delay_ms=120)
>>> out.dtype, len(out)
(dtype('int16'), 160)
"""
from ._echocancel import Canceller, DelayLimitedWarning, __version__

Canceller.__module__ = __name__

__all__ = ["Canceller", "DelayLimitedWarning", "__version__"]
