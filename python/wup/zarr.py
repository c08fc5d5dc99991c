"""A zarr v3 codec for arrays of images: ``serializer=wup.zarr.WupCodec(quality=85)``.

The codec turns each chunk, one image (see :func:`wup._chunks.chunk_image`), into one WUP
stream; zarr finds it by its name "wup" through the ``zarr.codecs`` entry point when it opens an
array. Lossy: what reads back is the decoded image.
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
from zarr.abc.codec import ArrayBytesCodec

from . import _codec
from ._chunks import check_quality, chunk_image, codec_options, stored_options

if TYPE_CHECKING:
    from zarr.core.array_spec import ArraySpec
    from zarr.core.buffer import Buffer, NDBuffer

NAME = "wup"


@dataclass(frozen=True)
class WupCodec(ArrayBytesCodec):
    """Array-to-bytes codec: a uint8 chunk of shape (H, W), (H, W, 1) or (H, W, 3), possibly
    behind axes of length 1, as one WUP stream. ``quality`` is 0..100; ``effort`` and
    ``threads`` are passed on as for :class:`wup.numcodecs.Wup`."""

    is_fixed_size = False

    quality: int = _codec.DEFAULT_QUALITY
    effort: int | None = None
    threads: int | None = None
    _options: tuple[dict[str, Any], dict[str, Any]] = field(init=False, repr=False, compare=False)

    def __init__(
        self,
        *,
        quality: int = _codec.DEFAULT_QUALITY,
        effort: int | None = None,
        threads: int | None = None,
    ) -> None:
        object.__setattr__(self, "quality", check_quality(quality))
        object.__setattr__(self, "effort", effort)
        object.__setattr__(self, "threads", threads)
        object.__setattr__(self, "_options", codec_options(effort, threads))

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> WupCodec:
        if data.get("name") != NAME:
            raise ValueError(f"expected a codec named {NAME!r}, got {data.get('name')!r}")
        return cls(**dict(data.get("configuration") or {}))

    def to_dict(self) -> dict[str, Any]:
        config = stored_options(self.quality, self.effort, self.threads)
        return {"name": NAME, "configuration": config}

    def validate(self, *, shape: tuple[int, ...], dtype: Any, chunk_grid: Any) -> None:
        if np.dtype(dtype.to_native_dtype()) != np.uint8:
            raise TypeError(f"the wup codec stores uint8 images, not {dtype}")
        chunk_shape = getattr(chunk_grid, "chunk_shape", None)
        if chunk_shape is not None:  # a view of one byte: nothing is allocated
            chunk_image(np.broadcast_to(np.uint8(0), chunk_shape))

    async def _decode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        # The codec releases the interpreter lock: chunks on threads decode in parallel.
        pixels = await asyncio.to_thread(
            _codec.decode, chunk_bytes.as_numpy_array(), **self._options[1]
        )
        return chunk_spec.prototype.nd_buffer.from_numpy_array(pixels.reshape(chunk_spec.shape))

    async def _encode_single(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer:
        image = chunk_image(chunk_array.as_numpy_array())
        stream = await asyncio.to_thread(_codec.encode, image, self.quality, **self._options[0])
        return chunk_spec.prototype.buffer.from_bytes(stream)

    def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
        raise NotImplementedError  # streams vary in size
