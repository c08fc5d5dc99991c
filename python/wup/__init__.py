"""WUP streams for numpy and Pillow users: arrays and bytes in and out, rate control, a Pillow
plugin and the ``wup`` command line, over the same C++ codec as ``wup_python``.

Coding runs with the interpreter lock released, so threads encode and decode in parallel.
"""

from __future__ import annotations

from ._codec import (
    DEFAULT_EFFORT,
    DEFAULT_QUALITY,
    MAX_EFFORT,
    MAX_FILE_BYTES,
    PILLOW_LIMIT,
    Decoder,
    Encoder,
    RateError,
    StreamInfo,
    decode,
    encode,
    imread,
    imwrite,
    info,
    max_reduce,
    psnr,
)
from ._errors import PixelLimitError, TruncatedStreamError
from ._native import VERSION as __version__
from ._pil import get_pil_threads, set_pil_threads
from ._pil import register as _register_pil

__all__ = [
    "DEFAULT_EFFORT",
    "DEFAULT_QUALITY",
    "MAX_EFFORT",
    "MAX_FILE_BYTES",
    "PILLOW_LIMIT",
    "Decoder",
    "Encoder",
    "PixelLimitError",
    "RateError",
    "StreamInfo",
    "TruncatedStreamError",
    "decode",
    "encode",
    "get_pil_threads",
    "imread",
    "imwrite",
    "info",
    "max_reduce",
    "psnr",
    "set_pil_threads",
]

_register_pil()
