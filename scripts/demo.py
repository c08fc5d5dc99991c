"""Main job on a small sample: make a picture, compress it, decompress it, print sizes and PSNR."""
import math
import os
import random
import sys
import tempfile

import wup_python

WIDTH, HEIGHT = 256, 192


def sample_ppm() -> bytes:
    """A 256 x 192 colour picture: smooth gradients above, a noisy texture below, a red block."""
    rng = random.Random(5)
    pixels = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            if 60 <= x < 120 and 50 <= y < 130:
                r, g, b = 180, 50, 40
            elif y < HEIGHT * 2 // 3:
                r, g, b = 80 + y * 0.6, 120 + x * 0.3, 220 - y * 0.4
            else:
                t = 30 * math.sin(x * 0.8) * math.cos(y * 0.6) + rng.gauss(0, 10)
                r, g, b = 70 + t, 120 + t, 40 + t / 2
            pixels += bytes(max(0, min(255, round(v))) for v in (r, g, b))
    return b"P6\n%d %d\n255\n" % (WIDTH, HEIGHT) + bytes(pixels)


def main() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        original, stream, restored = (os.path.join(tmp, n) for n in
                                      ("sample.ppm", "sample.wup", "restored.png"))
        with open(original, "wb") as f:
            f.write(sample_ppm())
        quality = wup_python.get_default_quality()
        if not wup_python.compress(original, stream, quality):
            sys.exit("compress failed")
        if not wup_python.decompress(stream, restored):
            sys.exit("decompress failed")
        result = wup_python.compare(original, stream)
        print(f"wup_python {wup_python.version()}, quality {quality}")
        print(f"stream header:  {wup_python.info(stream)}")
        print(f"original (PPM): {result['original_size']} bytes")
        print(f"stream:         {result['wup_size']} bytes")
        print(f"ratio:          {result['ratio']:.2f}")
        print(f"PSNR:           {result['psnr']:.2f} dB")
        print(f"restored PNG:   {os.path.getsize(restored)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
