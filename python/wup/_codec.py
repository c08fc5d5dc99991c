"""Arrays and bytes in, streams and arrays out, with optional rate control."""

from __future__ import annotations

import contextlib
import math
import numbers
import operator
import os
import sys
from collections.abc import Callable
from dataclasses import dataclass
from typing import IO, Any, Protocol, TypeVar, Union

if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:
    from typing_extensions import Buffer

import numpy as np
import numpy.typing as npt
from PIL import Image as PILImage  # the package's plugin imports it anyway

from . import _native
from ._errors import PixelLimitError, TruncatedStreamError
from ._files import atomic_write

DEFAULT_QUALITY = _native.DEFAULT_QUALITY
DEFAULT_EFFORT = _native.DEFAULT_EFFORT
MAX_EFFORT = _native.MAX_EFFORT
MAGIC = _native.MAGIC
HEADER_SIZE = _native.HEADER_SIZE
HEADER_QUALITY_OFFSET = _native.HEADER_QUALITY_OFFSET
# Enough of a stream to read its header and its colour flag.
PROBE_SIZE = HEADER_SIZE + 8

# Arrays: numpy's, or anything numpy.asarray takes that gives uint8 (buffers, __array__ objects).
ImageInput = Union[npt.ArrayLike, "PILImage.Image"]
# Streams: any object with the buffer protocol, C-contiguous (bytes, bytearray, memoryview,
# numpy arrays, array.array, mmap, ...).
# (numpy's own stubs give arrays the buffer protocol only from Python 3.12 on.)
BytesLike = Union[Buffer, "np.ndarray[Any, Any]"]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# Where a file is read or written: a path or a binary file object.
FileLike = Union[PathLike, IO[bytes]]

_SHAPES = "(H, W), (H, W, 1), (H, W, 2), (H, W, 3) or (H, W, 4)"


class RateError(ValueError):
    """No quality from 0 to 100 meets the requested size or PSNR."""


class _PillowLimit:
    """The default pixel limit: Pillow's, read when the call is made."""

    def __repr__(self) -> str:
        return "PILLOW_LIMIT"


# Pillow refuses images of more than twice Image.MAX_IMAGE_PIXELS (and warns above it): the
# default limit follows that setting, and Image.MAX_IMAGE_PIXELS = None lifts it.
PILLOW_LIMIT = _PillowLimit()
MaxPixels = Union[int, None, _PillowLimit]


def pixel_limit(max_pixels: MaxPixels) -> int:
    """The limit as the native calls take it: a number of pixels, or -1 for none."""
    if isinstance(max_pixels, _PillowLimit):
        pillow = PILImage.MAX_IMAGE_PIXELS
        return -1 if pillow is None else 2 * int(pillow)
    if max_pixels is None:
        return -1
    limit = _integer(max_pixels, "max_pixels (or None)")
    if limit < 0:
        raise ValueError(f"expected max_pixels of at least 0 (or None), got {limit}")
    return limit


@dataclass(frozen=True)
class StreamInfo:
    """What the first bytes of a stream tell: size, quality and channels."""

    width: int
    height: int
    quality: int
    channels: int


def _pil_pixels(image: PILImage.Image) -> npt.NDArray[np.uint8]:
    mode = image.mode
    if mode in ("I", "I;16", "I;16L", "I;16B", "I;16N", "F"):
        raise TypeError(
            f"expected an 8-bit PIL image (mode L, LA, RGB, RGBA, P, 1, ...), got mode {mode}"
        )
    if mode == "1":
        image = image.convert("L")
    elif mode in ("P", "PA"):
        image = image.convert("RGBA")
    elif mode not in ("L", "LA", "RGB", "RGBA"):
        image = image.convert("RGB")
    # Alpha, where present, is dropped by the codec's channel reduction, as for image files.
    return np.asarray(image)


def pixels_of(image: ImageInput) -> npt.NDArray[np.uint8]:
    """The image as a C-contiguous uint8 array of shape (H, W, C), C from 1 to 4.

    A contiguous array is used as it is; a strided one (a slice, a transposed view) is copied
    once.
    """
    array: np.ndarray[Any, Any] | None
    if isinstance(image, PILImage.Image):
        array = _pil_pixels(image)
    elif isinstance(image, np.ndarray):
        array = image
    else:
        try:
            array = np.asarray(image)
        except Exception:
            array = None
        if array is None or array.ndim == 0 or array.dtype.kind in "OSU":
            raise TypeError(
                "expected a numpy.ndarray of dtype uint8 (or an array-like of uint8) or a "
                f"PIL.Image.Image, got {type(image).__name__}"
            ) from None
    if array.dtype != np.uint8:
        raise TypeError(f"expected an array of dtype uint8, got dtype {array.dtype}")
    if array.ndim == 2:
        array = array[:, :, np.newaxis]
    if array.ndim != 3 or not 1 <= array.shape[2] <= 4:
        raise ValueError(f"expected an array of shape {_SHAPES}, got shape {array.shape}")
    if array.size == 0:
        raise ValueError(f"expected a non-empty image, got shape {array.shape}")
    return np.ascontiguousarray(array)


def _integer(value: int, what: str) -> int:
    """An int argument: anything with __index__ but bool, else a TypeError naming it."""
    if not isinstance(value, bool):
        with contextlib.suppress(TypeError):
            return operator.index(value)
    raise TypeError(f"expected an integer {what}, got {type(value).__name__}")


def _quality(quality: int) -> int:
    q = _integer(quality, "quality from 0 to 100")
    if not 0 <= q <= 100:
        raise ValueError(f"expected a quality from 0 to 100, got {q}")
    return q


def psnr(a: npt.NDArray[np.uint8], b: npt.NDArray[np.uint8]) -> float:
    """PSNR in dB of two uint8 arrays of one shape over all samples; inf when identical."""
    a = np.ascontiguousarray(a)
    b = np.ascontiguousarray(b)
    if a.dtype != np.uint8 or b.dtype != np.uint8:
        raise TypeError(f"expected uint8 arrays, got dtypes {a.dtype} and {b.dtype}")
    if a.shape != b.shape:
        raise ValueError(f"expected arrays of one shape, got {a.shape} and {b.shape}")
    if a.size == 0:
        raise ValueError("expected non-empty arrays")
    sse = _native.squared_error(a, b)
    if sse == 0:
        return math.inf
    return 10.0 * math.log10(65025.0 * a.size / sse)


def _decoded_shape(pixels: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]:
    """The original as the codec sees it: grey (H, W) or RGB (H, W, 3)."""
    c = pixels.shape[2]
    if c in (1, 2):
        return pixels[:, :, 0]
    return pixels[:, :, :3]


def _threads(threads: int) -> int:
    n = _integer(threads, "thread count")
    if n < 0:
        raise ValueError(f"expected a thread count of 0 (one per core) or more, got {n}")
    return n


class _Coder(Protocol):
    """What codes: a call's own threads (_OneCall) or a context kept between calls."""

    def encode(self, pixels: npt.NDArray[np.uint8], quality: int, effort: int) -> bytes: ...

    def decode(
        self, data: BytesLike, reduce: int, max_pixels: int, allow_truncated: bool
    ) -> npt.NDArray[np.uint8]: ...


class _OneCall:
    """Codes on threads of its own for each call, keeping nothing afterwards."""

    def __init__(self, threads: int) -> None:
        self.threads = _threads(threads)

    def encode(self, pixels: npt.NDArray[np.uint8], quality: int, effort: int) -> bytes:
        return _native.encode(pixels, quality, effort, self.threads)

    def decode(
        self, data: BytesLike, reduce: int, max_pixels: int, allow_truncated: bool
    ) -> npt.NDArray[np.uint8]:
        return _native.decode(data, reduce, max_pixels, allow_truncated, self.threads)


class _Search:
    """Encodes one image at chosen qualities, remembering each stream and its PSNR."""

    def __init__(self, pixels: npt.NDArray[np.uint8], effort: int, coder: _Coder) -> None:
        self.coder = coder
        self.pixels = pixels
        self.effort = effort
        self.streams: dict[int, bytes] = {}
        self.psnrs: dict[int, float] = {}
        self._reference: npt.NDArray[np.uint8] | None = None

    def stream(self, q: int) -> bytes:
        if q not in self.streams:
            self.streams[q] = self.coder.encode(self.pixels, q, self.effort)
        return self.streams[q]

    def psnr(self, q: int) -> float:
        if q not in self.psnrs:
            if self._reference is None:
                self._reference = np.ascontiguousarray(_decoded_shape(self.pixels))
            self.psnrs[q] = psnr(self._reference, self.coder.decode(self.stream(q), 1, -1, True))
        return self.psnrs[q]

    def lowest(self, meets: Callable[[int], bool]) -> int | None:
        """The lowest quality q in 0..100 for which meets(q) holds, taking meets as monotone."""
        if not meets(100):
            return None
        lo, hi = -1, 100  # meets(hi) holds; meets(lo) is taken as false
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if meets(mid):
                hi = mid
            else:
                lo = mid
        return hi


def encode(
    image: ImageInput,
    quality: int | None = None,
    *,
    max_bytes: int | None = None,
    min_psnr: float | None = None,
    effort: int | None = None,
    threads: int = 1,
) -> bytes:
    """Encode an image to WUP stream bytes.

    ``image`` is a numpy uint8 array of shape (H, W), (H, W, 1), (H, W, 3), or (H, W, 2) /
    (H, W, 4) whose alpha is dropped; or a PIL image. ``quality`` is 0..100 (default 85).
    With ``max_bytes`` the result is the highest-quality stream of at most that many bytes; with
    ``min_psnr`` the smallest stream whose decoded PSNR reaches that many dB. Both searches take
    size and PSNR as growing with the quality and raise :class:`RateError` when no quality
    from 0 to 100 meets the bound. ``effort`` (default 1) chooses the encoder: 0 is the
    reference encoder (the streams of ``wup_python``), 1 spends the format's freedoms on fewer
    bytes for the same picture, more slowly, and 2 (slower still) also makes the padding of
    sizes that are not multiples of 64 again from the coefficients centred on visible pixels.
    ``threads`` (default 1; 0 is one per core) work on every effort, whose stream is the same
    for every count.
    """
    coder = _OneCall(threads)
    return encode_measured(pixels_of(image), quality, max_bytes, min_psnr, effort, coder)[0]


def _effort(effort: int | None) -> int:
    if effort is None:
        return DEFAULT_EFFORT
    e = _integer(effort, f"effort from 0 to {MAX_EFFORT}")
    if not 0 <= e <= MAX_EFFORT:
        raise ValueError(f"expected an effort from 0 to {MAX_EFFORT}, got {e}")
    return e


def encode_measured(
    pixels: npt.NDArray[np.uint8],
    quality: int | None,
    max_bytes: int | None,
    min_psnr: float | None,
    effort: int | None = None,
    coder: _Coder | None = None,
) -> tuple[bytes, float | None]:
    """:func:`encode` of checked pixels; also the stream's PSNR where the search measured it."""
    e = _effort(effort)
    if coder is None:
        coder = _OneCall(1)
    if max_bytes is not None or min_psnr is not None:
        if quality is not None:
            raise ValueError("give either quality or a max_bytes/min_psnr target, not both")
        if max_bytes is not None and min_psnr is not None:
            raise ValueError("give either max_bytes or min_psnr, not both")
    if max_bytes is not None:
        return _fit_size(pixels, max_bytes, e, coder), None
    if min_psnr is not None:
        return _reach_psnr(pixels, min_psnr, e, coder)
    q = DEFAULT_QUALITY if quality is None else _quality(quality)
    return coder.encode(pixels, q, e), None


def _fit_size(
    pixels: npt.NDArray[np.uint8], max_bytes: int, effort: int, coder: _Coder
) -> bytes:
    limit = _integer(max_bytes, "max_bytes")
    if limit < 1:
        raise ValueError(f"expected max_bytes of at least 1, got {limit}")
    search = _Search(pixels, effort, coder)
    # The highest quality that fits is one below the lowest quality that does not.
    too_big = search.lowest(lambda q: len(search.stream(q)) > limit)
    if too_big == 0:
        raise RateError(
            f"no quality fits in {limit} bytes: quality 0 needs {len(search.stream(0))} bytes"
        )
    return search.stream(100 if too_big is None else too_big - 1)


def _reach_psnr(
    pixels: npt.NDArray[np.uint8], min_psnr: float, effort: int, coder: _Coder
) -> tuple[bytes, float]:
    if isinstance(min_psnr, bool) or not isinstance(min_psnr, numbers.Real):
        raise TypeError(f"expected a number of dB for min_psnr, got {type(min_psnr).__name__}")
    target = float(min_psnr)
    if math.isnan(target):
        raise ValueError("expected a number of dB for min_psnr, got nan")
    search = _Search(pixels, effort, coder)
    q = search.lowest(lambda q: search.psnr(q) >= target)
    if q is None:
        raise RateError(
            f"no quality reaches {target:g} dB: quality 100 gives {search.psnr(100):.2f} dB"
        )
    return search.stream(q), search.psnr(q)


def _buffer(data: BytesLike) -> BytesLike:
    # A str has no bytes of its own; everything else is left to the buffer protocol.
    if isinstance(data, str):
        raise TypeError("expected a bytes-like stream, got str")
    return data


def _reduce(reduce: int) -> int:
    k = _integer(reduce, "reduce")
    if k < 1 or k & (k - 1):
        raise ValueError(f"expected a reduce of 1, 2, 4, 8, ..., got {k}")
    return k


def decode(
    data: BytesLike,
    reduce: int = 1,
    *,
    max_pixels: MaxPixels = PILLOW_LIMIT,
    allow_truncated: bool = False,
    threads: int = 1,
) -> npt.NDArray[np.uint8]:
    """Decode WUP stream bytes to a uint8 array of shape (H, W) or (H, W, 3).

    ``data`` is any C-contiguous object with the buffer protocol (bytes, bytearray, memoryview,
    a numpy array, mmap, ...). Raises ValueError with the decoder's message for data that is not
    a stream; :class:`PixelLimitError` (a ValueError) before anything is decoded for a stream of
    more than ``max_pixels`` pixels (by default twice ``PIL.Image.MAX_IMAGE_PIXELS``, as Pillow
    refuses images; None for no limit); :class:`TruncatedStreamError` (a ValueError) for a
    stream cut short, unless ``allow_truncated``, which returns what its bytes hold.

    ``reduce`` k, a power of two up to :func:`max_reduce`, gives the image at 1/k of the size,
    ceil(W / k) x ceil(H / k), for a fraction of the time: the transform's finest levels are not
    undone. Each pixel stands for its k x k block, as with ``Image.reduce(k)`` of the full decode.

    ``threads`` (default 1; 0 is one per core) work on a full decode, whose pixels are the same
    for every count; a reduced one runs on the calling thread.
    """
    return _decode_with(_OneCall(threads), data, reduce, max_pixels, allow_truncated)


def _decode_with(
    coder: _Coder, data: BytesLike, reduce: int, max_pixels: MaxPixels, allow_truncated: bool
) -> npt.NDArray[np.uint8]:
    return coder.decode(
        _buffer(data), _reduce(reduce), pixel_limit(max_pixels), bool(allow_truncated)
    )


def max_reduce(data: BytesLike) -> int:
    """The largest ``reduce`` a stream allows (2 ** its transform's levels), from its header."""
    return _native.max_reduce(_buffer(data))


def _is_path(target: object) -> bool:
    # bytes name files here as they did; only info() takes bytes as the stream itself.
    return isinstance(target, (str, bytes, os.PathLike))


# The most bytes a file is read for: what the image loaders take (an int's worth), so that an
# endless input (/dev/zero, a pipe that never closes) ends there instead of filling the memory.
MAX_FILE_BYTES: int = _native.MAX_FILE_BYTES
_CHUNK = 1 << 20


class FileTooLongError(ValueError):
    """A file longer than MAX_FILE_BYTES, refused once that much has been read."""


def read_bounded(read: Callable[[int], object], what: str, limit: int = MAX_FILE_BYTES) -> bytes:
    """Everything ``read`` gives up to its end, refused beyond ``limit`` bytes."""
    chunks: list[bytes] = []
    total = 0
    while True:
        chunk = read(min(_CHUNK, limit + 1 - total))
        if not isinstance(chunk, (bytes, bytearray)):
            raise TypeError(
                f"expected a binary file object, got one that reads {type(chunk).__name__}"
            )
        if not chunk:
            return b"".join(chunks)
        chunks.append(bytes(chunk))
        total += len(chunk)
        if total > limit:
            raise FileTooLongError(f"{what} is longer than {limit} bytes")


def _name_of(source: object) -> str:
    name = getattr(source, "name", None)
    return os.fsdecode(name) if isinstance(name, (str, bytes)) else "the file"


def _read(source: FileLike, size: int = -1) -> bytes:
    """The bytes of a file named by a path, or read from a binary file object: ``size`` of
    them, or all of them up to MAX_FILE_BYTES."""
    if isinstance(source, (str, bytes, os.PathLike)):
        # A path only: open() would take an int (or a bool) as a file descriptor, and close it.
        with open(os.fspath(source), "rb") as f:
            return _read(f, size)
    read = getattr(source, "read", None)
    if read is None:
        raise TypeError(
            f"expected a path or a binary file object, got {type(source).__name__}"
        )
    if size < 0:
        return read_bounded(read, _name_of(source))
    data: object = read(size)
    if not isinstance(data, (bytes, bytearray)):
        raise TypeError(f"expected a binary file object, got one that reads {type(data).__name__}")
    return bytes(data)


def read_stream(source: FileLike) -> bytes:
    """A stream file's bytes, read once; what does not begin like a stream is not read on."""
    if isinstance(source, (str, bytes, os.PathLike)):
        with open(os.fspath(source), "rb") as f:
            return read_stream(f)
    head = _read(source, HEADER_SIZE)
    if len(head) < HEADER_SIZE or head[:4] != MAGIC:
        return head  # decode says what is wrong with it
    return head + _read(source)


def info(source: BytesLike | PathLike | IO[bytes]) -> StreamInfo:
    """Size, quality and channels of a stream from its first bytes, without decoding it.

    ``source`` is the stream's bytes (any buffer), a path of a stream file or a binary file
    object, of which only the first bytes are read. ``channels`` is what the stream decodes to
    (1 or 3), read from its payload's colour flag. Raises ValueError when it is not a stream.
    """
    if isinstance(source, (str, os.PathLike)) or hasattr(source, "read"):
        source = _read(source, PROBE_SIZE)  # type: ignore[arg-type]
    return StreamInfo(*_native.stream_info(_buffer(source)))


def imread(
    source: FileLike,
    reduce: int = 1,
    *,
    max_pixels: MaxPixels = PILLOW_LIMIT,
    allow_truncated: bool = False,
    threads: int = 1,
) -> npt.NDArray[np.uint8]:
    """Read a WUP stream file (a path or a binary file object) into a uint8 array of shape
    (H, W) or (H, W, 3); ``reduce``, ``max_pixels``, ``allow_truncated`` and ``threads`` as for
    :func:`decode`. A file is read once, up to MAX_FILE_BYTES."""
    coder = _OneCall(threads)
    return _decode_with(coder, read_stream(source), reduce, max_pixels, allow_truncated)


def imwrite(
    target: FileLike,
    image: ImageInput,
    quality: int | None = None,
    *,
    max_bytes: int | None = None,
    min_psnr: float | None = None,
    effort: int | None = None,
    threads: int = 1,
) -> int:
    """Encode an image (as :func:`encode`) and write the stream file; returns its size.

    ``target`` is a path or a binary file object. A path is written through a temporary file in
    the same folder, renamed into place, so a failure never leaves a partial file nor destroys an
    existing one; a file object is written at its position, as it is.
    """
    stream = encode(
        image, quality, max_bytes=max_bytes, min_psnr=min_psnr, effort=effort, threads=threads
    )
    if _is_path(target):
        atomic_write(os.fsdecode(target), stream)  # type: ignore[arg-type]
    else:
        write = getattr(target, "write", None)
        if write is None:
            raise TypeError(
                f"expected a path or a binary file object, got {type(target).__name__}"
            )
        write(stream)
    return len(stream)


class _Context:
    """Threads and working memory kept from one call to the next, until closed."""

    def __init__(self, threads: int = 1) -> None:
        self._native = _native.Context(_threads(threads))

    def _coder(self) -> _native.Context:
        if self._native.closed:
            raise ValueError(f"{type(self).__name__} is closed")
        return self._native

    @property
    def threads(self) -> int:
        """Threads that work on each call (0 once closed)."""
        return self._native.threads

    @property
    def kept_bytes(self) -> int:
        """Working memory kept for the next call (the pages written in it), in bytes."""
        return self._native.kept_bytes

    @property
    def closed(self) -> bool:
        return self._native.closed

    def close(self) -> None:
        """Stops the threads and returns the kept memory; later calls raise ValueError."""
        self._native.close()

    def __enter__(self: _C) -> _C:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


_C = TypeVar("_C", bound=_Context)


class Encoder(_Context):
    """Encodes many images in a row with ``threads`` threads (0: one per core), keeping the
    threads and the working memory between calls until closed (or collected). One call at a
    time: calls from other threads wait for the one running. Streams are those of
    :func:`encode`, for every effort."""

    def encode(
        self,
        image: ImageInput,
        quality: int | None = None,
        *,
        max_bytes: int | None = None,
        min_psnr: float | None = None,
        effort: int | None = None,
    ) -> bytes:
        """:func:`encode` through this encoder."""
        coder = self._coder()
        return encode_measured(pixels_of(image), quality, max_bytes, min_psnr, effort, coder)[0]


class Decoder(_Context):
    """Decodes many streams in a row, as :class:`Encoder` encodes: the pixels are those of
    :func:`decode`."""

    def decode(
        self,
        data: BytesLike,
        reduce: int = 1,
        *,
        max_pixels: MaxPixels = PILLOW_LIMIT,
        allow_truncated: bool = False,
    ) -> npt.NDArray[np.uint8]:
        """:func:`decode` through this decoder."""
        return _decode_with(self._coder(), data, reduce, max_pixels, allow_truncated)
