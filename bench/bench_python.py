"""Speed of the wup package against the C++ micro-benchmarks, and of `wup compress --jobs N`.

    python bench/bench_python.py [--runs 15] [--files 8] [--jobs 1 2]

Part 1 times wup.encode / wup.decode on the 1920 x 1080 colour test card of bench_codec.cpp
(built again here with numpy, same formula) at quality 85; compare with BM_Encode/3 and
BM_Decode/3 of the wup_bench binary. Part 2 writes a folder of 1920 x 1080 PNGs and times
the command line over it with each --jobs value (wall clock, best of three).
"""
from __future__ import annotations

import argparse
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from PIL import Image

import wup


def test_card(width: int, height: int, channels: int, seed: int = 12345) -> np.ndarray:
    """The photograph-like test card of bench_codec.cpp: gradients, edges, grain."""
    n = width * height
    noise = np.empty(n, np.uint32)
    state = seed
    for i in range(n):  # the same 32-bit LCG, one step per pixel
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        noise[i] = state
    grain = (noise >> 27).astype(np.float32).reshape(height, width) - np.float32(16)
    y, x = np.mgrid[0:height, 0:width]
    fx = x.astype(np.float32) / np.float32(width)
    fy = y.astype(np.float32) / np.float32(height)
    base = np.float32(110) + np.float32(70) * np.sin(fx * np.float32(7) + fy * np.float32(3)) * np.cos(
        fy * np.float32(5)
    )
    edge = np.where((x // 97 + y // 61) % 2 == 1, np.float32(35), np.float32(-35))
    planes = []
    for c in range(channels):
        v = base + edge * np.float32(0.5 if c == 1 else 1.0) + grain + np.float32(20 * c) * fx
        planes.append(np.clip(v, 0, 255).astype(np.uint8))
    return np.dstack(planes) if channels > 1 else planes[0]


def time_calls(fn, runs: int) -> dict[str, float]:
    """Best and median wall-clock and CPU seconds of fn (the codec runs on the calling thread)."""
    fn()  # warm-up
    wall, cpu = [], []
    for _ in range(runs):
        w, c = time.perf_counter(), time.thread_time()
        fn()
        cpu.append(time.thread_time() - c)
        wall.append(time.perf_counter() - w)
    return {"wall_best": min(wall), "wall_median": statistics.median(wall),
            "cpu_best": min(cpu), "cpu_median": statistics.median(cpu)}


def bench_calls(runs: int) -> None:
    image = test_card(1920, 1080, 3)
    stream = wup.encode(image, 85)
    mp = 1920 * 1080 / 1e6
    print(f"1920x1080x3 quality 85: {len(stream)} bytes")
    print(f"{'':<11} {'wall best':>10} {'wall median':>12} {'CPU best':>9} {'CPU median':>11}"
          f" {'MP/s (CPU best)':>16}")
    for name, fn in [("wup.encode", lambda: wup.encode(image, 85)),
                     ("wup.decode", lambda: wup.decode(stream))]:
        t = time_calls(fn, runs)
        print(f"{name:<11} {t['wall_best'] * 1e3:8.1f}ms {t['wall_median'] * 1e3:10.1f}ms "
              f"{t['cpu_best'] * 1e3:7.1f}ms {t['cpu_median'] * 1e3:9.1f}ms "
              f"{mp / t['cpu_best']:16.2f}")


def bench_jobs(files: int, jobs: list[int]) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        base = test_card(1920, 1080, 3)
        paths = []
        for i in range(files):
            path = folder / f"img{i:03d}.png"
            Image.fromarray(np.roll(base, 53 * i, axis=1)).save(path, compress_level=1)
            paths.append(str(path))
        print(f"\nwup compress of {files} PNGs of 1920x1080 (best of 3 by wall clock; CPU is the"
              " command's user + system time, so CPU / wall shows how many cores it kept busy)")
        results = {}
        for j in jobs:
            best = (float("inf"), 0.0)
            for _ in range(3):
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                start = time.perf_counter()
                subprocess.run([sys.executable, "-m", "wup", "compress", *paths,
                                "-o", str(folder / "out"), "--jobs", str(j)],
                               check=True, stdout=subprocess.DEVNULL)
                wall = time.perf_counter() - start
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
                best = min(best, (wall, cpu))
            results[j] = best[0]
            print(f"--jobs {j}: wall {best[0]:6.2f} s  CPU {best[1]:6.2f} s  "
                  f"CPU/wall {best[1] / best[0]:4.2f}  {files / best[0]:5.2f} files/s"
                  + (f"  speed-up {results[jobs[0]] / best[0]:4.2f}x" if j != jobs[0] else ""))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--jobs", type=int, nargs="+", default=[1, 2])
    args = parser.parse_args()
    bench_calls(args.runs)
    bench_jobs(args.files, args.jobs)


if __name__ == "__main__":
    main()
