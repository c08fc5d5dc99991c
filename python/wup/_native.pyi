"""Buffer-level codec calls of the wup package (the extension module wup._native)."""

from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer

_Pixels: TypeAlias = npt.NDArray[np.uint8] | Buffer
# numpy's stubs give arrays the buffer protocol only from Python 3.12 on.
_Stream: TypeAlias = Buffer | npt.NDArray[Any]

def encode(pixels: _Pixels, quality: int, effort: int = 0) -> bytes: ...

DEFAULT_EFFORT: int
MAX_EFFORT: int
def decode(data: _Stream) -> npt.NDArray[np.uint8]: ...
MAGIC: bytes
HEADER_SIZE: int

def stream_info(data: _Stream) -> tuple[int, int, int, int]: ...
def load_image(path: str | bytes) -> npt.NDArray[np.uint8]: ...
def load_image_bytes(data: _Stream) -> npt.NDArray[np.uint8]: ...
def write_image(path: str | bytes, pixels: _Pixels) -> None: ...
def squared_error(a: _Pixels, b: _Pixels) -> int: ...
