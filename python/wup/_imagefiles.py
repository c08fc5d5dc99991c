"""Image files for the command line: read with the codec's own reader where it can (so the
pixels are those wup_python reads), else with Pillow (WebP, TIFF, GIF, ...); PNG and JPEG written
with Pillow, the other formats with the codec's writer."""

from __future__ import annotations

import io
import os
from typing import IO

import numpy as np
import numpy.typing as npt

from . import _codec, _native

# The formats the command line writes; PNG and JPEG through Pillow (PNGs of about half the
# codec's own writer's size, and a JPEG quality to choose).
OUTPUT_FORMATS = ("png", "bmp", "tga", "jpg", "pgm", "ppm")
PILLOW_FORMATS = {"png": "PNG", "jpg": "JPEG"}
DEFAULT_JPEG_QUALITY = 95  # what the codec's own JPEG writer uses
STDIO = "-"


def _with_pillow(source: str | io.BytesIO) -> npt.NDArray[np.uint8]:
    from PIL import Image

    with Image.open(source) as im:
        im.load()
        # Grey or RGB, alpha dropped, as the codec's reader reduces channels.
        pixels = _codec._decoded_shape(_codec.pixels_of(im))
    return np.ascontiguousarray(pixels)


def read_file(source: str, stdin: IO[bytes] | None = None) -> bytes:
    """The bytes of an image file, or of standard input for "-": read once (a pipe gives its
    bytes only once), up to the loaders' limit (an endless input ends there)."""
    if source == STDIO:
        assert stdin is not None
        return _codec.read_bounded(stdin.read, "standard input")
    try:
        with open(source, "rb") as f:
            return _codec.read_bounded(f.read, source)
    except OSError:  # as the codec's loader says it
        raise ValueError(f"cannot read image: {source}") from None


def image_size(data: bytes) -> tuple[int, int] | None:
    """(width, height) that an image file's header declares, nothing decoded; None when
    neither the codec's reader nor Pillow finds one."""
    size = _native.image_file_size(data)
    if size is not None:
        return size
    from PIL import Image

    try:
        with Image.open(io.BytesIO(data)) as im:
            return im.size
    except Exception:
        return None


def decode_image_file(data: bytes, name: str) -> npt.NDArray[np.uint8]:
    """Pixels, (H, W) or (H, W, 3), of an image file's bytes: the codec's reader, else Pillow;
    ``name`` goes into the error."""
    try:
        return _native.load_image_file(data, os.fsencode(name))
    except (RuntimeError, ValueError) as first:
        try:
            return _with_pillow(io.BytesIO(data))
        except Exception:
            if name == STDIO:
                raise ValueError("cannot read image from standard input") from None
            raise first from None


def read_image(source: str, stdin: IO[bytes] | None = None) -> npt.NDArray[np.uint8]:
    """Pixels, (H, W) or (H, W, 3), of an image file, or of standard input for "-"."""
    return decode_image_file(read_file(source, stdin), source)


def output_format(path: str) -> str | None:
    """The output format a file name asks for, if it is one the command line writes."""
    ext = os.path.splitext(path)[1].lower().lstrip(".")
    ext = "jpg" if ext == "jpeg" else ext
    return ext if ext in OUTPUT_FORMATS else None


def encode_image(pixels: npt.NDArray[np.uint8], fmt: str, jpeg_quality: int) -> bytes:
    """The bytes of an image file of format ``fmt``, made with Pillow."""
    from PIL import Image

    buf = io.BytesIO()
    image = Image.fromarray(pixels)
    if fmt == "jpg":
        image.save(buf, format="JPEG", quality=jpeg_quality)
    elif fmt == "png":
        image.save(buf, format="PNG")
    elif fmt == "tga":
        image.save(buf, format="TGA", compression="tga_rle")
    else:
        image.save(buf, format="BMP" if fmt == "bmp" else "PPM")
    return buf.getvalue()


def write_image(path: str, pixels: npt.NDArray[np.uint8], fmt: str, jpeg_quality: int) -> None:
    """Writes ``pixels`` to ``path`` (a temporary file the caller renames) as ``fmt``."""
    if fmt in PILLOW_FORMATS or output_format(path) != fmt:
        with open(path, "wb") as f:
            f.write(encode_image(pixels, fmt, jpeg_quality))
        return
    # The codec's writer picks the format by the extension, here the one asked for.
    _native.write_image(os.fsencode(path), pixels)
    if os.path.getsize(path) == 0:
        raise OSError(0, f"cannot write {path}")


def kind_of(source: str | bytes) -> str | None:
    """What a file (a path, or its bytes) that is not a stream seems to be: "a JPEG image"."""
    from PIL import Image

    try:
        with Image.open(io.BytesIO(source) if isinstance(source, bytes) else source) as im:
            return f"a {im.format} image" if im.format else None
    except Exception:
        return None
