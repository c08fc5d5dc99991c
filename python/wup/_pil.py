"""Pillow plugin: Image.open reads WUP streams and Image.save writes them."""

from __future__ import annotations

from typing import IO, Callable

import numpy as np
import numpy.typing as npt
from PIL import Image, ImageFile

from . import _codec, _native
from ._errors import TruncatedStreamError

FORMAT = "WUP"

# Threads that Pillow's decoding and saving of WUP streams use (set_pil_threads).
_threads = 1


def set_pil_threads(threads: int) -> None:
    """Sets the threads that Pillow's decoding and saving of WUP streams use (0: one per core;
    1 at import). ``Image.save(..., threads=n)`` overrides it for one save."""
    global _threads
    _threads = _codec._threads(threads)


def get_pil_threads() -> int:
    """The threads that Pillow's decoding and saving of WUP streams use."""
    return _threads


def _accept(prefix: bytes) -> bool:
    return prefix[:4] == _codec.MAGIC


class WupImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "WUP wavelet image stream"

    def _open(self) -> None:
        assert self.fp is not None
        head = self.fp.read(_codec.PROBE_SIZE)
        if not _accept(head):
            raise SyntaxError("not a WUP stream")
        try:
            info = _codec.info(head)
        except ValueError as e:
            raise SyntaxError(str(e)) from None
        self._size = (info.width, info.height)
        self._mode = "RGB" if info.channels == 3 else "L"
        self.info["quality"] = info.quality
        self._max_reduce = _native.max_reduce(head)
        self._reduce = 1
        self.tile = [ImageFile._Tile("wup", (0, 0, *self._size), 0, 1)]

    def _decode_reduced(self, k: int) -> None:
        # The stream decodes straight to 1/k of its size: the tile asks the decoder for that.
        self._reduce = k
        self._size = ((self.size[0] + k - 1) // k, (self.size[1] + k - 1) // k)
        self.tile = [ImageFile._Tile("wup", (0, 0, *self._size), 0, k)]

    def draft(
        self, mode: str | None, size: tuple[int, int] | None
    ) -> tuple[str, tuple[int, int, float, float]] | None:
        """Decode at the largest reduction (a power of two) that keeps the image at least
        ``size``; ``Image.thumbnail`` calls this. The mode is kept."""
        if self._reduce != 1 or not size or len(self.tile) != 1 or self._im is not None:
            return None
        original = self.size
        k = 1
        while (
            2 * k <= self._max_reduce
            and original[0] // (2 * k) >= size[0]
            and original[1] // (2 * k) >= size[1]
        ):
            k *= 2
        if k > 1:
            self._decode_reduced(k)
        return self.mode, (0, 0, original[0] / k, original[1] / k)

    def reduce(
        self, factor: int | tuple[int, int], box: tuple[int, int, int, int] | None = None
    ) -> Image.Image:
        """``Image.reduce``; a whole image not yet loaded, reduced by a power of two the stream
        allows in both directions, is decoded at that size instead of being decoded whole."""
        k = factor if isinstance(factor, int) else factor[0] if factor[0] == factor[1] else 0
        whole = box is None or tuple(box) == (0, 0, *self.size)
        if (
            self._im is None
            and self._reduce == 1
            and whole
            and 1 < k <= self._max_reduce
            and k & (k - 1) == 0
        ):
            assert self.fp is not None
            self.fp.seek(self.tile[0].offset)
            return self._new(Image.fromarray(_decode(self.fp.read, k)).im)
        return super().reduce(factor, box)


def _decode(read: Callable[[int], object], reduce: int) -> npt.NDArray[np.uint8]:
    # Pillow has checked the size against Image.MAX_IMAGE_PIXELS when the file was opened.
    data = _codec.read_bounded(read, "the stream")
    try:
        return _native.decode(
            data, reduce, -1, bool(ImageFile.LOAD_TRUNCATED_IMAGES), _threads
        )
    except TruncatedStreamError:
        raise OSError("image file is truncated") from None


class WupDecoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def decode(self, buffer: Image.DecoderInput) -> tuple[int, int]:
        assert self.fd is not None
        (reduce,) = self.args or (1,)
        pixels = _decode(self.fd.read, reduce)
        if pixels.shape[:2] != (self.state.ysize, self.state.xsize):
            raise ValueError("decoded size differs from the stream header")
        self.set_as_raw(pixels.tobytes())
        return -1, 0


def _save(im: Image.Image, fp: IO[bytes], filename: str | bytes) -> None:
    opts = im.encoderinfo
    fp.write(
        _codec.encode(
            im,
            opts.get("quality"),
            max_bytes=opts.get("max_bytes"),
            min_psnr=opts.get("min_psnr"),
            effort=opts.get("effort"),
            threads=opts.get("threads", _threads),
        )
    )


def register() -> None:
    Image.register_open(FORMAT, WupImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_extension(FORMAT, ".wup")
    Image.register_mime(FORMAT, "image/x-wup")
    Image.register_decoder("wup", WupDecoder)
