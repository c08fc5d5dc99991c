"""Cost of the Python bindings beside the codec: converting byte lists in and out.

Runs on the installed module: python bench/bench_bindings.py [repeats]
Each figure is the best of `repeats` runs (default 5), in milliseconds. A "difference" row
subtracts a call doing the same work from a file from the call taking or returning a list; the
two are run alternately, but on a busy machine differences stay noisy: the "alone" rows, calls
that are refused right after converting their argument, measure the conversion directly.
"""
import os
import random
import sys
import tempfile
import time

import wup_python

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STREAM_1080P = os.path.join(ROOT, "tests", "data", "conformance", "rgb_1920x1080_smooth_q85.wup")


def best_ms(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times) * 1000.0


def best_pair_ms(with_binding, without, repeats):
    """Best times of two calls, run alternately so that both see the same machine load."""
    a, b = [], []
    for _ in range(repeats):
        a.append(best_ms(with_binding, 1))
        b.append(best_ms(without, 1))
    return min(a), min(b)


def noisy_ppm(width, height, seed=3):
    """Smooth gradients under strong noise: a picture whose stream is large at high quality."""
    rng = random.Random(seed)
    noise = bytes(rng.getrandbits(8) for _ in range(4096))
    pixels = bytearray(width * height * 3)
    for i in range(len(pixels)):
        pixels[i] = (i // 3 % width // 4 + i // (3 * width) // 3 + noise[i % 4093] // 2) & 0xFF
    return b"P6\n%d %d\n255\n" % (width, height) + bytes(pixels)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    rows = []

    def row(what, n, ms, note=""):
        rows.append((what, n, ms, note))

    with tempfile.TemporaryDirectory() as tmp:
        # --- result conversion: decode_bytes of a 1920 x 1080 colour stream ---
        stream_file = STREAM_1080P
        with open(stream_file, "rb") as f:
            stream = list(f.read())
        width, height, channels, pixels = wup_python.decode_bytes(stream)
        n_pixels = len(pixels)
        assert n_pixels == 1920 * 1080 * 3, (width, height, channels)
        pixel_bytes = bytes(pixels)
        del pixels
        floor_build = best_ms(lambda: list(pixel_bytes), repeats)
        total, codec = best_pair_ms(lambda: wup_python.decode_bytes(stream),
                                    lambda: wup_python.decompress(stream_file, "/dev/null"),
                                    repeats)
        row("floor: list(bytes) of the samples", n_pixels, floor_build)
        row("decode_bytes(1080p stream)", n_pixels, total, "conversion + codec")
        row("decompress(1080p file, /dev/null)", n_pixels, codec, "codec + file I/O")
        row("  -> result conversion", n_pixels, total - codec, "difference")

        # --- argument conversion: ~1 MB byte lists ---
        ppm = noisy_ppm(640, 520)
        ppm_path = os.path.join(tmp, "noisy.ppm")
        with open(ppm_path, "wb") as f:
            f.write(ppm)
        big_stream = wup_python.encode(ppm_path, 100)
        big_path = os.path.join(tmp, "noisy.wup")
        with open(big_path, "wb") as f:
            f.write(bytes(big_stream))
        ppm_list = list(ppm)
        # Refused at once after conversion: the call costs the conversion alone.
        not_a_stream = [0] * len(big_stream)
        not_an_image = [0] * len(ppm_list)
        row("floor: bytes(list) of the stream", len(big_stream),
            best_ms(lambda: bytes(big_stream), repeats))
        row("decode_bytes(list that is no stream)", len(big_stream),
            best_ms(lambda: wup_python.decode_bytes(not_a_stream), repeats),
            "argument conversion alone")
        total, codec = best_pair_ms(lambda: wup_python.decode(big_stream, "/dev/null"),
                                    lambda: wup_python.decompress(big_path, "/dev/null"),
                                    repeats)
        row("decode(stream list, /dev/null)", len(big_stream), total, "conversion + codec")
        row("decompress(stream file, /dev/null)", len(big_stream), codec, "codec + file I/O")
        row("  -> argument conversion", len(big_stream), total - codec, "difference")
        row("floor: bytes(list) of the PPM", len(ppm_list),
            best_ms(lambda: bytes(ppm_list), repeats))
        row("encode_bytes(list that is no image)", len(ppm_list),
            best_ms(lambda: wup_python.encode_bytes(not_an_image), repeats),
            "argument conversion alone")
        total, codec = best_pair_ms(lambda: wup_python.encode_bytes(ppm_list, 100),
                                    lambda: wup_python.encode(ppm_path, 100), repeats)
        row("encode_bytes(PPM list, 100)", len(ppm_list), total, "conversion + codec + result")
        row("encode(PPM file, 100)", len(ppm_list), codec, "codec + file I/O + result")
        row("  -> argument conversion", len(ppm_list), total - codec, "difference")
        row("encoder alone (benchmark time_ms)", len(ppm_list),
            min(wup_python.benchmark(ppm_path, 100)["time_ms"] for _ in range(repeats)))

    print(f"{'measurement':40} {'elements':>10} {'ms':>9} {'ns/elem':>8}  note")
    for what, n, ms, note in rows:
        print(f"{what:40} {n:>10} {ms:>9.2f} {ms * 1e6 / n:>8.2f}  {note}")


if __name__ == "__main__":
    main()
