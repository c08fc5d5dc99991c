"""Rate and distortion of WUP's encoder efforts against each other and against JPEG 2000, WebP
and AVIF, on photographs that scikit-image bundles (nothing is downloaded).

    pip install scikit-image imagecodecs matplotlib scipy   # measurement only, not runtime deps
    python bench/bench_rd.py [--plot bench/rd_efforts.png] [--quick]

Prints Markdown tables:
- the BD-rate (Bjontegaard delta rate: the mean difference of log rate at equal PSNR, by
  piecewise cubic interpolation of log rate against RGB PSNR over all samples, over the PSNRs
  from 28 to 42 dB that both curves reach) of each effort against effort 0 and of each effort
  against JPEG 2000 (OpenJPEG through imagecodecs, irreversible 9/7 with its colour transform,
  `level` = a PSNR target), WebP and AVIF (imagecodecs, `level` = quality, AVIF at speed 6);
  negative is fewer bits than the other codec;
- the PSNR of quality 100 of each effort;
- what one more row and column past a multiple of 64 costs: the aligned crop and the one a row
  and a column larger, stream size ratio at quality 85 and BD-rate over the qualities;
- encoding time of each effort relative to effort 0 at quality 85 (best of five).
"""
from __future__ import annotations

import argparse
import statistics
import sys
import time

import numpy as np

import wup

QUALITIES = list(range(0, 85, 5)) + [85, 88, 90, 92, 94, 96, 98, 100]
EFFORTS = list(range(0, wup.MAX_EFFORT + 1))
BD_RANGE = (28.0, 42.0)


def images(quick: bool) -> dict[str, np.ndarray]:
    import skimage.data as data

    made = {
        "astronaut": data.astronaut,
        "coffee": data.coffee,
        "chelsea": data.chelsea,
        "rocket": data.rocket,
        "hubble": data.hubble_deep_field,
        "immunohistochemistry": data.immunohistochemistry,
        "retina": data.retina,
    }
    if quick:
        made = dict(list(made.items())[:3])
    return {name: np.ascontiguousarray(make()[:, :, :3]) for name, make in made.items()}


def wup_codec(effort: int):
    return (lambda px, q: wup.encode(px, q, effort=effort)), wup.decode


def peers():
    import imagecodecs as ic

    return {
        "JPEG 2000": (
            lambda px, db: ic.jpeg2k_encode(px, level=db, reversible=False, mct=True),
            ic.jpeg2k_decode,
            [float(db) for db in range(22, 56, 2)],
        ),
        "WebP": (
            lambda px, q: ic.webp_encode(px, level=q, lossless=False),
            ic.webp_decode,
            list(range(0, 101, 10)) + [95],
        ),
        "AVIF": (
            lambda px, q: ic.avif_encode(px, level=q, speed=6),
            ic.avif_decode,
            list(range(10, 100, 10)) + [95],
        ),
    }


def curve(encode, decode, pixels, settings) -> list[tuple[float, float]]:
    """(bits per pixel, PSNR) of each setting."""
    points = []
    for s in settings:
        stream = encode(pixels, s)
        decoded = np.asarray(decode(stream))[..., : pixels.shape[2]]
        points.append((8.0 * len(stream) / (pixels.shape[0] * pixels.shape[1]),
                       wup.psnr(pixels, np.ascontiguousarray(decoded))))
    return points


def bd_rate(reference, test, lo=BD_RANGE[0], hi=BD_RANGE[1]) -> float:
    """Mean relative rate of `test` against `reference` at equal PSNR (-0.1: 10% fewer bits)."""
    from scipy.interpolate import PchipInterpolator

    def fitted(points):
        points = sorted((p for p in points if np.isfinite(p[1])), key=lambda p: p[1])
        psnr = np.array([p[1] for p in points])
        rate = np.log(np.array([p[0] for p in points]))
        keep = np.concatenate([[True], np.diff(psnr) > 1e-6])  # PCHIP needs rising PSNRs
        return psnr[keep], rate[keep]

    pa, ra = fitted(reference)
    pb, rb = fitted(test)
    lo, hi = max(lo, pa[0], pb[0]), min(hi, pa[-1], pb[-1])
    if hi - lo < 0.5:
        return float("nan")
    ia = PchipInterpolator(pa, ra).antiderivative()
    ib = PchipInterpolator(pb, rb).antiderivative()
    return float(np.exp(((ib(hi) - ib(lo)) - (ia(hi) - ia(lo))) / (hi - lo)) - 1.0)


def encode_seconds(pixels, effort, quality=85, repeat=5) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        wup.encode(pixels, quality, effort=effort)
        best = min(best, time.perf_counter() - start)
    return best


def padding_cost(pixels, effort) -> tuple[float, float]:
    """Stream size ratio at quality 85 and BD-rate of one more row and column past 64."""
    h, w = (pixels.shape[0] - 1) // 64 * 64, (pixels.shape[1] - 1) // 64 * 64
    aligned = np.ascontiguousarray(pixels[:h, :w])
    larger = np.ascontiguousarray(pixels[: h + 1, : w + 1])
    enc, dec = wup_codec(effort)
    ratio = len(enc(larger, 85)) / len(enc(aligned, 85))
    pa = curve(enc, dec, aligned, QUALITIES)
    pb = curve(enc, dec, larger, QUALITIES)
    # Bits of the whole stream, not per pixel: the larger crop has a row and a column more.
    scale = (h + 1) * (w + 1) / (h * w)
    return ratio - 1.0, bd_rate(pa, [(r * scale, p) for r, p in pb])


def pct(v: float) -> str:
    return "n/a" if v != v else f"{100 * v:+.1f}%"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--plot", help="write a rate-distortion plot (PNG) of every image here")
    ap.add_argument("--quick", action="store_true", help="three images only")
    args = ap.parse_args()

    imgs = images(args.quick)
    others = peers()
    curves: dict[str, dict[str, list]] = {}
    for name, px in imgs.items():
        c = {f"effort {e}": curve(*wup_codec(e), px, QUALITIES) for e in EFFORTS}
        for peer, (enc, dec, settings) in others.items():
            c[peer] = curve(enc, dec, px, settings)
        curves[name] = c
        print(f"measured {name} {px.shape[1]}x{px.shape[0]}", file=sys.stderr, flush=True)

    columns = [f"e{e} vs e0" for e in EFFORTS[1:]]
    columns += [f"e{e} vs {p}" for p in others for e in EFFORTS]
    print(f"BD-rate, RGB PSNR {BD_RANGE[0]:g} to {BD_RANGE[1]:g} dB (negative: fewer bits)\n")
    print("| image | " + " | ".join(columns) + " |")
    print("|---" * (len(columns) + 1) + "|")
    table: dict[str, list[float]] = {col: [] for col in columns}
    for name, c in curves.items():
        row = [bd_rate(c["effort 0"], c[f"effort {e}"]) for e in EFFORTS[1:]]
        row += [bd_rate(c[p], c[f"effort {e}"]) for p in others for e in EFFORTS]
        for col, v in zip(columns, row):
            table[col].append(v)
        print(f"| {name} | " + " | ".join(pct(v) for v in row) + " |")
    for label, fn in (("mean", statistics.fmean), ("median", statistics.median)):
        print(f"| **{label}** | "
              + " | ".join(pct(fn([v for v in table[col] if v == v])) for col in columns) + " |")

    print("\nPSNR (dB) at quality 100; encoding time at quality 85 relative to effort 0; "
          "one more row and column past a multiple of 64 (size at quality 85, BD-rate)\n")
    head = [f"e{e} q100" for e in EFFORTS] + [f"e{e} time" for e in EFFORTS[1:]]
    head += [f"e{e} +1 size" for e in EFFORTS] + [f"e{e} +1 BD" for e in EFFORTS]
    print("| image | " + " | ".join(head) + " |")
    print("|---" * (len(head) + 1) + "|")
    for name, px in imgs.items():
        c = curves[name]
        t0 = encode_seconds(px, 0)
        pad = [padding_cost(px, e) for e in EFFORTS]
        row = [f"{c[f'effort {e}'][-1][1]:.2f}" for e in EFFORTS]
        row += [f"{encode_seconds(px, e) / t0:.2f}x" for e in EFFORTS[1:]]
        row += [pct(p[0]) for p in pad] + [pct(p[1]) for p in pad]
        print(f"| {name} | " + " | ".join(row) + " |")

    if args.plot:
        plot(curves, args.plot)
    return 0


def plot(curves, path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    n = len(curves)
    cols = min(n, 4)
    rows = (n + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(4.2 * cols, 3.4 * rows), squeeze=False)
    for ax, (name, c) in zip(axes.flat, curves.items()):
        for label, points in c.items():
            points = sorted(points)
            style = "-" if label.startswith("effort") else "--"
            ax.plot([p[0] for p in points], [p[1] for p in points], style, label=label, lw=1.2)
        ax.set_xscale("log")
        ax.set_ylim(24, 50)
        ax.set_title(name, fontsize=9)
        ax.set_xlabel("bits per pixel", fontsize=8)
        ax.set_ylabel("RGB PSNR (dB)", fontsize=8)
        ax.grid(True, which="both", alpha=0.3)
    for ax in list(axes.flat)[n:]:
        ax.axis("off")
    axes.flat[0].legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=90)


if __name__ == "__main__":
    sys.exit(main())
