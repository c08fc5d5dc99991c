"""WUP against Pillow's JPEG, JPEG 2000 and WebP on the same images, at matched quality.

    python bench/bench_peers.py [--out bench/out] [--repeat 3] [--quick]

For every image WUP codes at quality 85; each peer then gets the lowest setting whose PSNR is at
least WUP's (JPEG and WebP quality 1..100 by bisection; JPEG 2000 irreversible 9/7, with its
colour transform on colour images, with a PSNR target raised until it is reached). Encode and decode run single-threaded, best of --repeat
rounds in which the codecs take turns (a turn makes as many calls as fill about 50 ms, at most
20), and give megapixels per second; peak memory is the rise of the resident set of a fresh
process over one encode and one decode, per pixel, beyond the input image. Prints a Markdown
table of ratios (WUP / peer) and writes the rate-distortion plot to OUT/rate_distortion.png.

Images come from scikit-image's bundled data, resampled with Pillow to 0.3 to 20 megapixels
(with a faint fixed grain on enlarged ones, so they are not unnaturally smooth); nothing is
downloaded.
"""
from __future__ import annotations

import argparse
import io
import json
import os
import resource
import subprocess
import sys
from pathlib import Path

os.environ.setdefault("OPJ_NUM_THREADS", "1")  # OpenJPEG decodes single-threaded like the rest

import numpy as np
from PIL import Image

import wup
from wup import _bench, _native

WUP_QUALITY = 85
# A turn of a codec repeats its call to fill about this long (at most MAX_CALLS calls), so that
# fast calls on small images are timed often enough to find the machine's quiet moments.
TURN_SECONDS = 0.05
MAX_CALLS = 20


def make_images(out: Path, quick: bool) -> list[Path]:
    import skimage.data as data

    def resized(arr: np.ndarray, size: tuple[int, int], seed: int) -> np.ndarray:
        img = Image.fromarray(arr).resize(size, Image.Resampling.LANCZOS)
        a = np.asarray(img).astype(np.float32)
        if size[0] * size[1] > arr.shape[0] * arr.shape[1]:
            rng = np.random.default_rng(seed)
            a += rng.normal(0.0, 2.0, a.shape).astype(np.float32)
        return np.clip(np.rint(a), 0, 255).astype(np.uint8)

    specs = [
        ("rocket_0.4mp", lambda: resized(data.rocket(), (800, 534), 1)),
        ("coffee_0.5mp", lambda: resized(data.coffee(), (900, 600), 2)),
        ("hubble_0.9mp", lambda: data.hubble_deep_field()),
        ("camera_grey_1mp", lambda: resized(data.camera(), (1024, 1024), 3)),
        ("moon_grey_0.6mp", lambda: resized(data.moon(), (768, 768), 4)),
        ("retina_2mp", lambda: data.retina()),
        ("astronaut_4mp", lambda: resized(data.astronaut(), (2048, 2048), 5)),
        ("retina_12mp", lambda: resized(data.retina(), (3456, 3456), 6)),
        ("coffee_20mp", lambda: resized(data.coffee(), (5472, 3648), 7)),
    ]
    if quick:
        specs = specs[:3]
    out.mkdir(parents=True, exist_ok=True)
    paths = []
    for name, make in specs:
        path = out / f"{name}.png"
        if not path.exists():
            Image.fromarray(make()).save(path)
        paths.append(path)
    return paths


# --- codecs: encode(pixels, setting) -> bytes, decode(bytes) -> pixels ---


def pillow_encode(fmt: str, options):
    def encode(pixels: np.ndarray, setting) -> bytes:
        buf = io.BytesIO()
        Image.fromarray(pixels).save(buf, format=fmt, **options(setting, pixels))
        return buf.getvalue()

    return encode


def pillow_decode(stream: bytes) -> np.ndarray:
    with Image.open(io.BytesIO(stream)) as img:
        img.load()
        return np.asarray(img)


CODECS = {
    "WUP": (lambda pixels, q: _native.encode(pixels, q), lambda s: _native.decode(s)),
    "JPEG": (pillow_encode("JPEG", lambda q, p: {"quality": q}), pillow_decode),
    "WebP": (pillow_encode("WEBP", lambda q, p: {"quality": q, "method": 4}), pillow_decode),
    "JPEG 2000": (
        pillow_encode(
            "JPEG2000",
            # With its colour transform on colour images, as JPEG 2000 is used: without it,
            # colour images take it about two thirds more bits.
            lambda db, p: {"quality_mode": "dB", "quality_layers": [db], "irreversible": True,
                           "mct": 1 if p.ndim == 3 else 0},
        ),
        pillow_decode,
    ),
}


def psnr_against(pixels: np.ndarray, decoded: np.ndarray) -> float:
    """PSNR of a decoded image in the original's mode (WebP gives grey images back as RGB)."""
    if decoded.shape != pixels.shape:
        decoded = np.asarray(Image.fromarray(decoded).convert(Image.fromarray(pixels).mode))
    return wup.psnr(pixels, decoded)


def psnr_of(codec: str, pixels: np.ndarray, setting) -> tuple[float, bytes]:
    encode, decode = CODECS[codec]
    stream = encode(pixels, setting)
    return psnr_against(pixels, decode(stream)), stream


def matched_setting(codec: str, pixels: np.ndarray, target: float):
    """The lowest setting whose PSNR reaches the target."""
    if codec == "JPEG 2000":
        db = target
        for _ in range(40):
            if psnr_of(codec, pixels, db)[0] >= target:
                return db
            db += 0.25
        return db
    lo, hi = 1, 100
    if psnr_of(codec, pixels, hi)[0] < target:
        return hi
    while lo < hi:
        mid = (lo + hi) // 2
        if psnr_of(codec, pixels, mid)[0] >= target:
            hi = mid
        else:
            lo = mid + 1
    return lo


def peak_bytes_per_pixel(codec: str, pixels_npy: Path, setting) -> float:
    """Rise of the peak resident set over one encode and decode, in a fresh process that holds
    only the input pixels: bytes per pixel beyond the input image."""
    out = subprocess.run(
        [sys.executable, __file__, "--child", codec, str(pixels_npy), json.dumps(setting)],
        check=True, capture_output=True, text=True,
    )
    return float(out.stdout.strip())


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak_resident() -> bool:
    """Starts the peak resident set (VmHWM) afresh from the current one, where the system can.

    Without this the peak would include that of the benchmark process this one was forked from:
    Linux carries the peak across fork and exec."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_resident_bytes() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def child(codec: str, pixels_npy: str, setting) -> None:
    pixels = np.load(pixels_npy)
    encode, decode = CODECS[codec]
    decode(encode(pixels[:16, :16].copy(), setting))  # load the codec's libraries first
    before = resident_bytes()
    if not reset_peak_resident():
        print("nan")
        return
    stream = encode(pixels, setting)
    decoded = decode(stream)
    peak = peak_resident_bytes()
    del decoded
    print(max(0, peak - before) / (pixels.shape[0] * pixels.shape[1]))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default="bench/out")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="three small images only")
    ap.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], args.child[1], json.loads(args.child[2]))
        return 0

    out = Path(args.out)
    paths = make_images(out, args.quick)
    rows = []
    for path in paths:
        pixels = np.ascontiguousarray(np.asarray(Image.open(path)))
        pixels_npy = out / f"{path.stem}.npy"
        np.save(pixels_npy, pixels)
        h, w = pixels.shape[:2]
        mp = w * h / 1e6
        target, _ = psnr_of("WUP", pixels, WUP_QUALITY)
        row = {"image": path.stem, "mp": mp, "channels": 1 if pixels.ndim == 2 else 3}
        settings = {c: WUP_QUALITY if c == "WUP" else matched_setting(c, pixels, target)
                    for c in CODECS}
        streams = {c: CODECS[c][0](pixels, settings[c]) for c in CODECS}

        def turn(codec: str, calls: tuple[int, int]) -> tuple[float, float]:
            """Best encode and decode seconds of a codec over that many calls of each."""
            encode, decode = CODECS[codec]
            enc, _ = _bench._best_time(lambda: encode(pixels, settings[codec]), calls[0])
            dec, _ = _bench._best_time(lambda: decode(streams[codec]), calls[1])
            return enc, dec

        # The codecs take turns within each round, so that a slow spell of a shared machine
        # falls on all of them alike instead of on whichever was being timed.
        # A first call of each sizes its turns, and counts as one of its timings.
        best = {codec: turn(codec, (1, 1)) for codec in CODECS}
        calls = {codec: tuple(max(1, min(MAX_CALLS, int(TURN_SECONDS / t))) for t in best[codec])
                 for codec in CODECS}
        for _ in range(args.repeat):
            for codec in CODECS:
                best[codec] = tuple(map(min, best[codec], turn(codec, calls[codec])))
        for codec, (_, decode) in CODECS.items():
            stream = streams[codec]
            row[codec] = {
                "setting": settings[codec],
                "bpp": 8.0 * len(stream) / (w * h),
                "psnr": psnr_against(pixels, decode(stream)),
                "enc": mp / best[codec][0],
                "dec": mp / best[codec][1],
                "mem": peak_bytes_per_pixel(codec, pixels_npy, settings[codec]),
            }
        rows.append(row)
        pixels_npy.unlink()
        print(f"done {path.stem}", file=sys.stderr, flush=True)

    print_tables(rows)
    _bench.plot_rate_distortion([str(p) for p in paths if "mp" in p.stem],
                                str(out / "rate_distortion.png"))
    (out / "results.json").write_text(json.dumps(rows, indent=1))
    return 0


def print_tables(rows) -> None:
    peers = [c for c in CODECS if c != "WUP"]
    print("| image | MP | ch | WUP bpp | WUP PSNR | WUP enc MP/s | WUP dec MP/s | WUP peak B/px |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        u = r["WUP"]
        print(f"| {r['image']} | {r['mp']:.2f} | {r['channels']} | {u['bpp']:.3f} | "
              f"{u['psnr']:.2f} | {u['enc']:.1f} | {u['dec']:.1f} | {u['mem']:.1f} |")
    print()
    print("| image | peer | setting | bpp | PSNR | enc MP/s | dec MP/s | peak B/px "
          "| WUP/peer enc | WUP/peer dec |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        u = r["WUP"]
        for p in peers:
            v = r[p]
            setting = f"{v['setting']:.2f} dB" if p == "JPEG 2000" else f"q{v['setting']}"
            print(f"| {r['image']} | {p} | {setting} | {v['bpp']:.3f} | {v['psnr']:.2f} | "
                  f"{v['enc']:.1f} | {v['dec']:.1f} | {v['mem']:.1f} | "
                  f"{u['enc'] / v['enc']:.2f} | {u['dec'] / v['dec']:.2f} |")
    print()
    print("| peer | WUP/peer encode (min .. geo-mean) | WUP/peer decode (min .. geo-mean) |")
    print("|---|---|---|")
    for p in peers:
        enc = np.array([r["WUP"]["enc"] / r[p]["enc"] for r in rows])
        dec = np.array([r["WUP"]["dec"] / r[p]["dec"] for r in rows])
        gm = lambda a: float(np.exp(np.mean(np.log(a))))
        print(f"| {p} | {enc.min():.2f} .. {gm(enc):.2f} | {dec.min():.2f} .. {gm(dec):.2f} |")


if __name__ == "__main__":
    sys.exit(main())
