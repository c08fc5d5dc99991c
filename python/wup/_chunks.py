"""One image per chunk: the shapes that array stores hand the codec, and the options it passes on."""

from __future__ import annotations

import inspect
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _codec

CHUNK_SHAPES = "(H, W), (H, W, 1) or (H, W, 3), optionally behind axes of length 1"


def chunk_image(chunk: Any) -> npt.NDArray[np.uint8]:
    """The chunk as one grey or colour image, a view of it where possible.

    Axes of length 1 in front are dropped, so a stack chunked one image at a time, (1, H, W) or
    (1, H, W, C), gives its image. Alpha is refused: the codec would drop it, and the chunk
    would no longer come back in its shape.
    """
    a = np.asarray(chunk)
    if a.dtype != np.uint8:
        raise TypeError(f"expected a chunk of dtype uint8, got dtype {a.dtype}")
    image = a
    while image.ndim > 3 and image.shape[0] == 1:
        image = image[0]
    if image.ndim == 3 and image.shape[0] == 1 and image.shape[2] not in (1, 3):
        image = image[0]  # (1, H, W): one grey image of a stack
    if not (image.ndim == 2 or (image.ndim == 3 and image.shape[2] in (1, 3))):
        raise ValueError(f"expected a chunk of shape {CHUNK_SHAPES}, got shape {a.shape}")
    if image.size == 0:
        raise ValueError(f"expected a non-empty chunk, got shape {a.shape}")
    return image


def codec_options(effort: int | None, threads: int | None) -> tuple[dict[str, Any], dict[str, Any]]:
    """The keyword arguments of wup.encode and wup.decode for the options that are set.

    An option this version of ``wup.encode`` lacks is refused; ``threads`` goes to
    ``wup.decode`` too where it takes it.
    """
    encode_names = inspect.signature(_codec.encode).parameters
    decode_names = inspect.signature(_codec.decode).parameters
    chosen = {k: v for k, v in (("effort", effort), ("threads", threads)) if v is not None}
    for name in chosen:
        if name not in encode_names:
            raise TypeError(f"this version of wup.encode has no {name} parameter")
    return chosen, {k: v for k, v in chosen.items() if k in decode_names}


def stored_options(quality: int, effort: int | None, threads: int | None) -> dict[str, Any]:
    """The configuration a store keeps: the quality, and the options that are set."""
    config: dict[str, Any] = {"quality": quality}
    config.update({k: v for k, v in (("effort", effort), ("threads", threads)) if v is not None})
    return config


def check_quality(quality: int) -> int:
    return _codec._quality(quality)
