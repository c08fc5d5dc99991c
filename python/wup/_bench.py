"""``wup bench``: speed table of the codec and a rate-distortion plot against Pillow's codecs."""

from __future__ import annotations

import importlib.util
import io
import math
import os
import time
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any, TextIO

import numpy as np
import numpy.typing as npt

from . import _codec, _imagefiles, _native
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


def measure(path: str, quality: int, repeat: int, effort: int = _codec.DEFAULT_EFFORT) -> Record:
    """Size, bpp, PSNR and encode/decode megapixels per second of one image (best of repeat)."""
    original = _imagefiles.read_image(path)
    pixels = _codec.pixels_of(original)
    h, w = original.shape[:2]
    encode_s, stream = _best_time(lambda: _native.encode(pixels, quality, effort), repeat)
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
    stream = _native.encode(_codec.pixels_of(original), quality, _codec.DEFAULT_EFFORT)
    h, w = original.shape[:2]
    return 8.0 * len(stream) / (w * h), _codec.psnr(original, _native.decode(stream))


def _sweeps(original: npt.NDArray[np.uint8]) -> dict[str, Callable[[], list[tuple[float, float]]]]:
    """For each codec, a function giving its (bpp, PSNR) points on one image."""
    from PIL import features

    colour = original.ndim == 3
    sweeps: dict[str, Callable[[], list[tuple[float, float]]]] = {
        "WUP": lambda: [_wup_point(original, q) for q in WUP_QUALITIES],
        "JPEG": lambda: [_pillow_point(original, "JPEG", {"quality": q}) for q in JPEG_QUALITIES],
    }
    if features.check("jpg_2000"):
        # Rates are compression ratios of the raw samples. Colour goes through the codec's
        # colour transform (mct), as JPEG's and WUP's do; without it, JPEG 2000 codes R, G and
        # B apart and loses several dB.
        options = {"quality_mode": "rates", "irreversible": True, "mct": 1 if colour else 0}
        channels = 3 if colour else 1
        sweeps["JPEG 2000"] = lambda: [
            _pillow_point(
                original, "JPEG2000", {**options, "quality_layers": [8.0 * channels / bpp]}
            )
            for bpp in J2K_BPP
        ]
    if features.check("webp"):
        sweeps["WebP"] = lambda: [
            _pillow_point(original, "WEBP", {"quality": q}) for q in WEBP_QUALITIES
        ]
    return sweeps


# Points of the averaged curves: PSNR interpolated at these many rates, evenly spaced in log bpp.
MATCHED_RATES = 25


def matched_mean(curves: Sequence[Sequence[tuple[float, float]]]) -> npt.NDArray[np.float64]:
    """The mean PSNR over images at equal rates: each image's curve interpolated (linearly in
    log bpp) at rates that every image's curve reaches, shape (rates, 2) of (bpp, PSNR).

    Averaging per setting instead would average different rates, and one image of a very
    different size of stream would bend the curve. Lossless points (infinite PSNR) are left
    out; empty when the curves share no range of rates.
    """
    sorted_curves = []
    for points in curves:
        finite = sorted((b, p) for b, p in points if math.isfinite(p) and b > 0)
        if len(finite) < 2:
            return np.empty((0, 2))
        sorted_curves.append(np.array(finite))
    low = max(c[0, 0] for c in sorted_curves)
    high = min(c[-1, 0] for c in sorted_curves)
    if not low < high:
        return np.empty((0, 2))
    rates = np.geomspace(low, high, MATCHED_RATES)
    psnrs = [np.interp(np.log(rates), np.log(c[:, 0]), c[:, 1]) for c in sorted_curves]
    return np.column_stack([rates, np.mean(psnrs, axis=0)])


PLOT_NEEDS = "the plot needs matplotlib: pip install matplotlib (or the package's [plot] extra)"


def can_plot() -> bool:
    return importlib.util.find_spec("matplotlib") is not None


def plot_rate_distortion(
    paths: Sequence[str], out_path: str, jobs: int = 1, progress: Any = None
) -> None:
    """Writes a PNG of PSNR over bits per pixel (log scale) for WUP and Pillow's codecs: the
    points of one image, or for several the mean PSNR at matched rates (:func:`matched_mean`).

    ``progress``, if given, has its ``total`` set and ``update(1)`` called per codec and image.
    """
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise RuntimeError(PLOT_NEEDS) from None

    sweeps = [_sweeps(_imagefiles.read_image(p)) for p in paths]
    codecs = list(sweeps[0])
    work = [(i, codec) for i in range(len(paths)) for codec in codecs]
    if progress is not None:
        progress.total = len(work)
        progress.refresh()

    def run(item: tuple[int, str]) -> list[tuple[float, float]]:
        points = sweeps[item[0]][item[1]]()
        if progress is not None:
            progress.update(1)
        return points

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        results = dict(zip(work, pool.map(run, work)))

    fig = Figure(figsize=(7, 5), dpi=100)
    ax = fig.add_subplot()
    n = len(paths)
    for codec in codecs:
        curves = [results[(i, codec)] for i in range(n)]
        if n == 1:
            points = np.array([p for p in curves[0] if math.isfinite(p[1])])
            ax.plot(points[:, 0], points[:, 1], marker="o", markersize=3, label=codec)
        else:
            mean = matched_mean(curves)
            if len(mean):
                ax.plot(mean[:, 0], mean[:, 1], label=codec)
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullFormatter

    ax.set_xscale("log")
    ax.xaxis.set_major_locator(FixedLocator([0.05, 0.1, 0.2, 0.5, 1, 2, 4, 8, 16]))
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.set_xlabel("bits per pixel")
    ax.set_ylabel("PSNR (dB)")
    if n == 1:
        ax.set_title(f"Rate-distortion of {os.path.basename(paths[0])}")
    else:
        ax.set_title(f"Rate-distortion, mean PSNR at equal bpp over {n} images")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    with atomic_output(out_path) as temp:
        fig.savefig(temp, format="png")
