"""``wup bench``: speed table of the codec and a rate-distortion plot against Pillow's codecs."""

from __future__ import annotations

import importlib.util
import io
import os
import time
import warnings
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any, TextIO

import numpy as np
import numpy.typing as npt

from . import _codec, _native
from ._files import atomic_output

Record = dict[str, Any]

# Settings swept for the plot; each codec's own knob, ordered from small to large streams.
WUP_QUALITIES = (5, 15, 30, 45, 60, 70, 80, 85, 90, 95, 100)
JPEG_QUALITIES = (5, 15, 30, 45, 60, 70, 80, 85, 90, 95)
WEBP_QUALITIES = (5, 15, 30, 45, 60, 70, 80, 85, 90, 95)
J2K_BPP = (0.1, 0.2, 0.3, 0.5, 0.75, 1.0, 1.5, 2.0, 3.0)


def _best_time(fn: Callable[[], Any], repeat: int) -> tuple[float, Any]:
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def measure(path: str, quality: int, repeat: int) -> Record:
    """Size, bpp, PSNR and encode/decode megapixels per second of one image (best of repeat)."""
    original = _native.load_image(os.fsencode(path))
    pixels = _codec.pixels_of(original)
    h, w = original.shape[:2]
    encode_s, stream = _best_time(lambda: _native.encode(pixels, quality), repeat)
    decode_s, decoded = _best_time(lambda: _native.decode(stream), repeat)
    megapixels = w * h / 1e6
    return {
        "input": path,
        "width": w,
        "height": h,
        "channels": 1 if original.ndim == 2 else 3,
        "quality": quality,
        "bytes": len(stream),
        "bpp": 8.0 * len(stream) / (w * h),
        "psnr": _codec.psnr(original, decoded),
        "encode_mp_s": megapixels / encode_s,
        "decode_mp_s": megapixels / decode_s,
    }


def print_table(records: Sequence[Record], out: TextIO) -> None:
    if not records:
        return
    name_width = max(4, *(len(r["input"]) for r in records))
    head = (
        f"{'file':<{name_width}}  {'size':>11}  {'bytes':>10}  {'bpp':>6}  "
        f"{'PSNR dB':>7}  {'enc MP/s':>8}  {'dec MP/s':>8}"
    )
    print(head, file=out)
    print("-" * len(head), file=out)
    for r in records:
        size = f"{r['width']}x{r['height']}x{r['channels']}"
        print(
            f"{r['input']:<{name_width}}  {size:>11}  {r['bytes']:>10}  {r['bpp']:>6.3f}  "
            f"{r['psnr']:>7.2f}  {r['encode_mp_s']:>8.2f}  {r['decode_mp_s']:>8.2f}",
            file=out,
        )


# --- rate-distortion against Pillow's codecs ---


def _pillow_point(
    original: npt.NDArray[np.uint8], fmt: str, options: dict[str, Any]
) -> tuple[float, float]:
    from PIL import Image

    image = Image.fromarray(original)
    buf = io.BytesIO()
    image.save(buf, format=fmt, **options)
    buf.seek(0)
    with Image.open(buf) as decoded_image:
        decoded = np.asarray(decoded_image.convert(image.mode))
    h, w = original.shape[:2]
    return 8.0 * buf.getbuffer().nbytes / (w * h), _codec.psnr(original, decoded)


def _wup_point(original: npt.NDArray[np.uint8], quality: int) -> tuple[float, float]:
    stream = _native.encode(_codec.pixels_of(original), quality)
    h, w = original.shape[:2]
    return 8.0 * len(stream) / (w * h), _codec.psnr(original, _native.decode(stream))


def _curves(original: npt.NDArray[np.uint8]) -> dict[str, list[tuple[float, float]]]:
    """(bpp, PSNR) points of every codec and setting for one image."""
    from PIL import features

    channels = 1 if original.ndim == 2 else 3
    curves: dict[str, list[tuple[float, float]]] = {
        "WUP": [_wup_point(original, q) for q in WUP_QUALITIES],
        "JPEG": [_pillow_point(original, "JPEG", {"quality": q}) for q in JPEG_QUALITIES],
    }
    if features.check("jpg_2000"):
        curves["JPEG 2000"] = [
            _pillow_point(
                original,
                "JPEG2000",
                {
                    "quality_mode": "rates",
                    "quality_layers": [8.0 * channels / bpp],
                    "irreversible": True,
                },
            )
            for bpp in J2K_BPP
        ]
    if features.check("webp"):
        curves["WebP"] = [
            _pillow_point(original, "WEBP", {"quality": q}) for q in WEBP_QUALITIES
        ]
    return curves


PLOT_NEEDS = "the plot needs matplotlib: pip install matplotlib (or the package's [plot] extra)"


def can_plot() -> bool:
    return importlib.util.find_spec("matplotlib") is not None


def plot_rate_distortion(paths: Sequence[str], out_path: str, jobs: int = 1) -> None:
    """Writes a PNG of mean PSNR over mean bpp per setting, for WUP and Pillow's codecs."""
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise RuntimeError(PLOT_NEEDS) from None

    def load(p: str) -> npt.NDArray[np.uint8]:
        return _native.load_image(os.fsencode(p))

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        per_image = list(pool.map(lambda p: _curves(load(p)), paths))

    fig = Figure(figsize=(7, 5), dpi=100)
    ax = fig.add_subplot()
    for codec in per_image[0]:
        points = np.array([curves[codec] for curves in per_image])  # image, setting, (bpp, psnr)
        finite = np.where(np.isfinite(points), points, np.nan)
        with warnings.catch_warnings():  # a setting lossless on every image has no mean
            warnings.simplefilter("ignore", RuntimeWarning)
            mean = np.nanmean(finite, axis=0)
        ax.plot(mean[:, 0], mean[:, 1], marker="o", markersize=3, label=codec)
    ax.set_xlabel("bits per pixel")
    ax.set_ylabel("PSNR (dB)")
    n = len(paths)
    ax.set_title(f"Rate-distortion, mean over {n} image{'s' if n != 1 else ''}")
    ax.grid(True, alpha=0.3)
    ax.legend()
    with atomic_output(out_path) as temp:
        fig.savefig(temp, format="png")
