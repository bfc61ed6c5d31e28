# Types of the compiled part of echocancel.
from types import TracebackType
from typing import Literal, Optional, Sequence, Tuple, Type, Union

import numpy as np
import numpy.typing as npt

__version__: str

# What the canceller accepts: int16, int32, float32 or float64 arrays, or lists of samples.
Samples = Union[
    npt.NDArray[np.int16],
    npt.NDArray[np.int32],
    npt.NDArray[np.float32],
    npt.NDArray[np.float64],
    npt.NDArray[np.int64],
    Sequence[int],
    Sequence[float],
]

class DelayLimitedWarning(RuntimeWarning): ...

class Canceller:
    def __init__(self, rate: int) -> None: ...
    @property
    def rate(self) -> int: ...
    @property
    def frame_length(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    @property
    def filter_energy(self) -> float: ...
    @property
    def version(self) -> str: ...
    @property
    def last_delay_ms(self) -> Optional[int]: ...
    @property
    def latency_samples(self) -> int: ...
    def put_far(self, frame: Samples, tag: int = 1) -> None: ...
    def process_near(self, frame: Samples, delay_ms: int) -> np.ndarray: ...
    def process(
        self,
        far: Samples,
        near: Samples,
        delay_ms: Union[int, Literal["auto"]] = "auto",
        rate: Optional[int] = None,
    ) -> np.ndarray: ...
    def reset(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Canceller": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...

def _estimate_delay(
    far: Samples, near: Samples, rate: int
) -> Tuple[float, float, bool, bool, float, int, int, str, int]: ...
def _processing_rate(rate: int) -> int: ...
