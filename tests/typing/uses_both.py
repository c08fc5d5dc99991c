"""A user's script, type-checked with mypy --strict (never run): the types both modules declare.

Each assert_type fails the check when a call's type is lost (to Any) or wrong; each
`type: ignore[...]` fails it (as unused) when the stubs stop refusing what the module refuses.
"""

from __future__ import annotations

import io
import pathlib
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt
from typing_extensions import assert_type

import wup
import wup_python

if TYPE_CHECKING:
    from wup_python import Benchmark, Comparison, Info


def module_calls(image: str) -> None:
    assert_type(wup_python.compress(image, "out.wup"), bool)
    assert_type(wup_python.encode(image, quality=70), list[int])
    width, height, channels, pixels = wup_python.decode_bytes(wup_python.encode(image))
    assert_type(pixels, list[int])
    header = wup_python.info("out.wup")
    assert_type(header, "Info")
    if "width" in header:
        assert_type(header["width"], int)
    assert_type(wup_python.benchmark(image), "Benchmark")
    comparison: Comparison = wup_python.compare(image, "out.wup")
    assert_type(comparison.get("psnr"), float | None)
    assert_type(wup_python.batch_compress([image, b"b.png"], "out"), list[tuple[str, bool]])
    wup_python.compress(pathlib.Path(image), "out.wup")  # type: ignore[arg-type]
    header["size"]  # type: ignore[typeddict-item]


def package_calls(pixels: npt.NDArray[np.uint8]) -> None:
    stream = wup.encode(pixels, 80)
    assert_type(stream, bytes)
    assert_type(wup.decode(memoryview(stream)), npt.NDArray[np.uint8])
    assert_type(wup.decode(np.frombuffer(stream, np.uint8)), npt.NDArray[np.uint8])
    assert_type(wup.info(pathlib.Path("a.wup")), wup.StreamInfo)
    assert_type(wup.info(stream).channels, int)
    assert_type(wup.imwrite(io.BytesIO(), pixels, max_bytes=1000), int)
    assert_type(wup.imread("a.wup"), npt.NDArray[np.uint8])
    assert_type(wup.psnr(pixels, wup.decode(stream)), float)
    wup.decode("NC09")  # type: ignore[arg-type]
    wup.encode(pixels, quality="85")  # type: ignore[arg-type]
