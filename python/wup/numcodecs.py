"""A numcodecs codec for zarr arrays of images: ``numcodecs.get_codec({"id": "wup"})``.

Each chunk is one image (see :func:`wup._chunks.chunk_image`) and is stored as one WUP stream.
The codec is lossy: what reads back is the decoded image, not the samples written.
"""

from __future__ import annotations

from typing import Any

import numpy as np
# numcodecs ships no type information.
from numcodecs.abc import Codec  # type: ignore[import-untyped]
from numcodecs.compat import ensure_contiguous_ndarray, ndarray_copy  # type: ignore[import-untyped]

from . import _codec
from ._chunks import check_quality, chunk_image, codec_options, stored_options


class Wup(Codec):  # type: ignore[misc]
    """WUP streams of uint8 chunks of shape (H, W), (H, W, 1) or (H, W, 3).

    ``quality`` is 0..100 (default 85); ``effort`` and ``threads`` are passed to
    :func:`wup.encode` (and ``threads`` to :func:`wup.decode`) when set, where this version of
    ``wup`` has them.
    """

    codec_id = "wup"

    def __init__(
        self,
        quality: int = _codec.DEFAULT_QUALITY,
        effort: int | None = None,
        threads: int | None = None,
    ) -> None:
        self.quality = check_quality(quality)
        self.effort = effort
        self.threads = threads
        self._encode_options, self._decode_options = codec_options(effort, threads)

    def encode(self, buf: Any) -> bytes:
        return _codec.encode(chunk_image(buf), self.quality, **self._encode_options)

    def decode(self, buf: Any, out: Any = None) -> Any:
        stream = ensure_contiguous_ndarray(buf).view(np.uint8)
        pixels = _codec.decode(stream, **self._decode_options)
        return ndarray_copy(pixels, out)

    def get_config(self) -> dict[str, Any]:
        return {"id": self.codec_id, **stored_options(self.quality, self.effort, self.threads)}

    def __repr__(self) -> str:
        options = ", ".join(f"{k}={v!r}" for k, v in self.get_config().items() if k != "id")
        return f"{type(self).__name__}({options})"

