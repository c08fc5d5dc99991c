"""WUP on several threads per image: speed-ups, the serial share, the peers given the same threads,
and the memory idle threads hold afterwards.

    python bench/bench_threads.py [--out bench/out] [--rounds 5] [--quick] [--effort-one-only]

Images: the 20-megapixel and 4-megapixel colour photographs of bench_peers.py (scikit-image's
bundled data resampled). WUP codes at quality 85 with the reference encoder (effort 0) through
plain calls, wup.encode(..., threads=T) and wup.decode(..., threads=T),
for T = 1, 2, 4, 8 and all cores; medians of --rounds calls. The serial share is Amdahl's s from
the speed-up S at T threads, S = 1 / (s + (1 - s) / T). The default encoder (effort 1) is timed
likewise beside it (--effort-one-only: only the encoding times of both).

Peers (imagecodecs, each given the same threads through numthreads=): JPEG 2000, WebP and AVIF
at the lowest setting whose PSNR reaches WUP's, and Pillow's JPEG on one thread, likewise. The
table gives each one's wall time over WUP's at the same thread count (above 1: WUP is faster).

Memory: in a fresh process, four threads of a Python pool each code the 20-megapixel photo
(encode and decode, threads=2) and then stay idle: the growth of the resident set from before.
Small images: a 0.5-megapixel photo coded through wup.Encoder / wup.Decoder (threads=1), medians
of many calls, to set beside the same calls of a build from before contexts existed (run this
script's --small-only in that build's environment, where wup has no Encoder: it then times plain
calls, which kept their memory per thread there).
"""
from __future__ import annotations

import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from PIL import Image

import wup

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_peers import make_images  # noqa: E402  (the same photographs)

QUALITY = 85
CORES = os.cpu_count() or 1


def median_seconds(call, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        call()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    return wup.psnr(np.ascontiguousarray(a), np.ascontiguousarray(b))


# --- peers: encode(pixels, setting, threads) -> bytes, decode(bytes, threads) -> pixels ---


def peers():
    import imagecodecs

    def jpeg_encode(p, q, threads):
        buf = io.BytesIO()
        Image.fromarray(p).save(buf, format="JPEG", quality=int(q))
        return buf.getvalue()

    def jpeg_decode(s, threads):
        return np.asarray(Image.open(io.BytesIO(s)).convert("RGB"))

    return {
        # name: (encode, decode, settings low to high, threaded)
        "JPEG 2000": (
            lambda p, q, t: imagecodecs.jpeg2k_encode(p, level=float(q), numthreads=t),
            lambda s, t: imagecodecs.jpeg2k_decode(s, numthreads=t),
            [x / 4 for x in range(80, 241)],  # PSNR targets 20 to 60 dB
            True,
        ),
        "WebP": (
            lambda p, q, t: imagecodecs.webp_encode(p, level=int(q), lossless=False,
                                                    numthreads=t),
            lambda s, t: imagecodecs.webp_decode(s),
            list(range(1, 101)),
            True,
        ),
        "AVIF": (
            lambda p, q, t: imagecodecs.avif_encode(p, level=int(q), speed=6, numthreads=t),
            lambda s, t: imagecodecs.avif_decode(s, numthreads=t),
            list(range(1, 101)),
            True,
        ),
        "JPEG (Pillow, 1 thread)": (jpeg_encode, jpeg_decode, list(range(1, 101)), False),
    }


def matched(encode, decode, settings, pixels, target):
    """The lowest setting whose PSNR reaches target (PSNR taken to grow with the setting)."""
    lo, hi = -1, len(settings) - 1
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if psnr(pixels, decode(encode(pixels, settings[mid], 1), 1)) >= target:
            hi = mid
        else:
            lo = mid
    return settings[hi]


# --- memory of idle threads, in a process of its own ---

IDLE_SCRIPT = """
import json, sys
from concurrent.futures import ThreadPoolExecutor
import numpy as np
from PIL import Image
import wup
image = np.asarray(Image.open(sys.argv[1]))
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
start = resident()
with ThreadPoolExecutor(4) as pool:
    list(pool.map(lambda _: wup.decode(wup.encode(image, 85, effort=0, threads=2),
                                       threads=2).shape, range(4)))
    print(json.dumps({"grown": resident() - start}))
"""


def small_images(path: Path, rounds: int) -> dict:
    pixels = np.asarray(Image.open(path))
    if hasattr(wup, "Encoder"):
        encoder, decoder = wup.Encoder(), wup.Decoder()
        how = "wup.Encoder / wup.Decoder"
    else:  # a build from before contexts: plain calls kept their arrays per thread
        encoder, decoder = wup, wup
        how = "plain calls (arrays kept per thread)"
    kw = {"effort": 0} if hasattr(wup, "DEFAULT_EFFORT") else {}
    stream = encoder.encode(pixels, QUALITY, **kw)
    for _ in range(5):
        decoder.decode(stream)
    enc = median_seconds(lambda: encoder.encode(pixels, QUALITY, **kw), rounds)
    dec = median_seconds(lambda: decoder.decode(stream), rounds)
    plain_enc = median_seconds(lambda: wup.encode(pixels, QUALITY, **kw), rounds)
    plain_dec = median_seconds(lambda: wup.decode(stream), rounds)
    return {"how": how, "encode_ms": enc * 1e3, "decode_ms": dec * 1e3,
            "plain_encode_ms": plain_enc * 1e3, "plain_decode_ms": plain_dec * 1e3}


def effort_one_table(pixels: np.ndarray, counts: list[int], rounds: int,
                     effort_zero_encode: dict[int, float]) -> None:
    """The default encoder (effort 1) on the same thread counts: its streams (the same for every
    count), its speed-up and serial share, and its time over effort 0's at the same count."""
    stream = wup.encode(pixels, QUALITY, effort=1)
    same = all(wup.encode(pixels, QUALITY, effort=1, threads=t) == stream for t in counts)
    times = {t: median_seconds(lambda: wup.encode(pixels, QUALITY, effort=1, threads=t), rounds)
             for t in counts}
    print(f"\neffort 1: {len(stream)} bytes, PSNR {psnr(pixels, wup.decode(stream)):.2f} dB, "
          f"{'the same stream' if same else 'STREAMS DIFFER'} for every thread count")
    print("\n| threads | effort 1 encode ms | speed-up | serial share | time / effort 0's |")
    print("|---|---|---|---|---|")
    for t in counts:
        s = times[1] / times[t]
        share = f"{(t / s - 1) / (t - 1):.2f}" if t > 1 else ""
        ratio = f"{times[t] / effort_zero_encode[t]:.2f}" if t in effort_zero_encode else ""
        print(f"| {t} | {times[t] * 1e3:.0f} | {s:.2f} | {share} | {ratio} |")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", type=Path, default=Path("bench/out"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="the 4-megapixel photo only, no peers")
    ap.add_argument("--small-only", action="store_true", help="only the small-image timings")
    ap.add_argument("--effort-one-only", action="store_true",
                    help="only the encoding times of both efforts on the large photos")
    args = ap.parse_args()
    paths = {p.stem: p for p in make_images(args.out, False)}
    if args.effort_one_only:
        for name in ["coffee_20mp", "astronaut_4mp"]:
            pixels = np.asarray(Image.open(paths[name]))
            counts = sorted({1, 2, 4, 8, CORES})
            zero = {t: median_seconds(lambda: wup.encode(pixels, QUALITY, effort=0, threads=t),
                                      args.rounds) for t in counts}
            print(f"\n{name}: {pixels.shape[1]}x{pixels.shape[0]}, quality {QUALITY}; "
                  f"{CORES} cores")
            effort_one_table(pixels, counts, args.rounds, zero)
        return 0
    small = small_images(paths["coffee_0.5mp"], 101)
    print(f"0.5 MP colour, quality {QUALITY}, effort 0, {small['how']}: encode "
          f"{small['encode_ms']:.2f} ms, decode {small['decode_ms']:.2f} ms (plain calls "
          f"{small['plain_encode_ms']:.2f} / {small['plain_decode_ms']:.2f} ms)")
    if args.small_only:
        return 0

    counts = sorted({1, 2, 4, 8, CORES})
    names = ["astronaut_4mp"] if args.quick else ["coffee_20mp", "astronaut_4mp"]
    codecs = {} if args.quick else peers()
    for name in names:
        pixels = np.asarray(Image.open(paths[name]))
        mp = pixels.shape[0] * pixels.shape[1] / 1e6
        stream = wup.encode(pixels, QUALITY, effort=0)
        target = psnr(pixels, wup.decode(stream))
        print(f"\n{name}: {pixels.shape[1]}x{pixels.shape[0]} ({mp:.1f} MP), WUP quality "
              f"{QUALITY}, {len(stream)} bytes, PSNR {target:.2f} dB; {CORES} cores")
        wup_times = {}
        for t in counts:
            wup_times[t] = (
                median_seconds(lambda: wup.encode(pixels, QUALITY, effort=0, threads=t),
                               args.rounds),
                median_seconds(lambda: wup.decode(stream, threads=t), args.rounds),
            )
        e1, d1 = wup_times[1]
        print("\n| threads | encode ms | decode ms | encode speed-up | decode speed-up "
              "| serial share enc / dec |")
        print("|---|---|---|---|---|---|")
        for t in counts:
            e, d = wup_times[t]
            se, sd = e1 / e, d1 / d
            share = (f"{(t / se - 1) / (t - 1):.2f} / {(t / sd - 1) / (t - 1):.2f}"
                     if t > 1 else "")
            print(f"| {t} | {e * 1e3:.0f} | {d * 1e3:.0f} | {se:.2f} | {sd:.2f} | {share} |")
        effort_one_table(pixels, counts, args.rounds, {t: wup_times[t][0] for t in counts})
        if not codecs:
            continue
        print("\n| peer at matched PSNR | setting | bytes / WUP's | threads | peer encode / "
              "WUP's | peer decode / WUP's |")
        print("|---|---|---|---|---|---|")
        for peer, (enc, dec, settings, threaded) in codecs.items():
            setting = matched(enc, dec, settings, pixels, target)
            s = enc(pixels, setting, 1)
            for t in (counts if threaded else [1, 8]):
                pe = median_seconds(lambda: enc(pixels, setting, t), max(3, args.rounds // 2))
                pd = median_seconds(lambda: dec(s, t), max(3, args.rounds // 2))
                # Pillow's JPEG runs on one thread; it is set against WUP on 1 and on 8.
                peer_t = t if threaded else 1
                e, d = wup_times[t]
                print(f"| {peer} | {setting} | {len(s) / len(stream):.2f} | {peer_t} vs WUP {t} "
                      f"| {pe / e:.2f} | {pd / d:.2f} |")

    if not args.quick:
        out = subprocess.run([sys.executable, "-c", IDLE_SCRIPT, str(paths["coffee_20mp"])],
                             capture_output=True, text=True, check=True).stdout
        grown = json.loads(out)["grown"]
        print(f"\nfour idle pool threads after coding the 20 MP photo (threads=2 each): "
              f"{grown / 2**20:.0f} MiB more resident than before")
    return 0


if __name__ == "__main__":
    sys.exit(main())
