"""Pillow plugin: Image.open reads WUP streams and Image.save writes them."""

from __future__ import annotations

from typing import IO

from PIL import Image, ImageFile

from . import _codec, _native

FORMAT = "WUP"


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
        self.tile = [ImageFile._Tile("wup", (0, 0, *self._size), 0, None)]


class WupDecoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def decode(self, buffer: Image.DecoderInput) -> tuple[int, int]:
        assert self.fd is not None
        pixels = _native.decode(self.fd.read())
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
        )
    )


def register() -> None:
    Image.register_open(FORMAT, WupImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_extension(FORMAT, ".wup")
    Image.register_mime(FORMAT, "image/x-wup")
    Image.register_decoder("wup", WupDecoder)
