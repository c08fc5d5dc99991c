"""The errors of the wup package that the native module raises too (it imports this module)."""

from __future__ import annotations

from PIL import Image as PILImage


class PixelLimitError(ValueError, PILImage.DecompressionBombError):
    """An image of more pixels than the limit, refused before anything was allocated.

    A ``ValueError``, and Pillow's ``DecompressionBombError`` too, so that code written for
    either catches it.
    """

    def __init__(self, width: int, height: int, limit: int, lift: str = "max_pixels=None") -> None:
        self.width = width
        self.height = height
        self.limit = limit
        super().__init__(
            f"image of {width} x {height} = {width * height} pixels is over the limit of "
            f"{limit} pixels, a guard against decompression bombs; {lift} lifts it"
        )

    def __reduce__(self) -> tuple[type, tuple[int, int, int]]:
        return type(self), (self.width, self.height, self.limit)


class TruncatedStreamError(ValueError):
    """The stream ends before its image does: it was cut short (a full disk, an interrupted
    copy). ``allow_truncated=True`` decodes what it holds."""

    def __init__(self, message: str = "stream is truncated: it ends before its image does "
                 "(allow_truncated=True decodes what it holds)") -> None:
        super().__init__(message)
