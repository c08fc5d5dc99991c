"""Decoding at a reduced size: time against the full decode, and closeness to the full decode
reduced by Pillow.

    python bench/bench_reduce.py [--out bench/out] [--repeat 7] [--quick]

On the images of bench_peers.py (made there, from scikit-image's bundled data), coded at quality
85 by the default encoder and by the reference one (effort 0): for reduce k = 2, 4, 8 the time of
wup.decode(stream, reduce=k) against wup.decode(stream), best of --repeat rounds in which the two
take turns, and the PSNR of the reduced image against Image.reduce(k) of the full decode (the
whole image, edges included). Also the time of Image.thumbnail((256, 256)) on the opened stream
against the same on the loaded full image. Prints a Markdown table.
"""
from __future__ import annotations

import argparse
import io
import sys
import time
from pathlib import Path

import numpy as np
from PIL import Image

import wup

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_peers import make_images  # noqa: E402

KS = (2, 4, 8)


def best(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def thumbnail(stream: bytes, loaded: bool) -> None:
    with Image.open(io.BytesIO(stream)) as im:
        if loaded:
            im.load()
        im.thumbnail((256, 256))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default="bench/out")
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--quick", action="store_true", help="three small images only")
    args = ap.parse_args()
    paths = make_images(Path(args.out), args.quick)
    head = " | ".join(f"k={k} speed-up | k={k} PSNR" for k in KS)
    print(f"| image | effort | full decode ms | {head} | thumbnail speed-up |")
    print("|---" * (4 + 2 * len(KS)) + "|")
    for path in paths:
        pixels = np.asarray(Image.open(path))
        for effort in (1, 0):
            stream = wup.encode(pixels, 85, effort=effort)
            full = wup.decode(stream)
            cells = []
            times = {k: [] for k in (1, *KS)}
            for _ in range(args.repeat):  # turns, so that a busy moment hits all alike
                for k in times:
                    times[k].append(best(lambda: wup.decode(stream, reduce=k), 1))
            t_full = min(times[1])
            for k in KS:
                reduced = wup.decode(stream, reduce=k)
                expected = np.asarray(Image.fromarray(full).reduce(k))
                cells.append(f"{t_full / min(times[k]):.2f}x | {wup.psnr(expected, reduced):.1f}")
            t_thumb = best(lambda: thumbnail(stream, False), args.repeat)
            t_thumb_full = best(lambda: thumbnail(stream, True), args.repeat)
            print(f"| {path.stem} | {effort} | {t_full * 1e3:.1f} | {' | '.join(cells)} "
                  f"| {t_thumb_full / t_thumb:.2f}x |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
