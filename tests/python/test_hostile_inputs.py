"""Bad input of every kind through every function: each call ends in its documented result
or a Python exception of the documented kind, never in a crash.

Run as a script to print, per class of bad input, how many cases were tried and what the
callers got:  python3 tests/python/test_hostile_inputs.py
"""
import collections
import io
import os
import random
import struct
import sys
import tempfile

import numpy as np
import pytest
from PIL import Image

import wup_python

TOO_SMALL = "decodeImage: too small"
BAD_MAGIC = "decodeImage: bad magic (expect NC09)"
BAD_SIZE = "decodeImage: bad size"
ZERO_TUPLE = (0, 0, 0, [])


def header(width, height, quality=85, channels=3, magic=b"NC09"):
    return magic + struct.pack("<IIBB", width, height, quality, channels)


def small_picture(width, height, channels, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    base = (x * 3 + y * 5) % 256
    noise = rng.integers(0, 40, (height, width, channels))
    return np.clip(base[..., None] + noise, 0, 255).astype(np.uint8).squeeze()


def png_bytes(pixels):
    buf = io.BytesIO()
    Image.fromarray(pixels).save(buf, format="PNG")
    return buf.getvalue()


def base_streams():
    """Streams of a grey and a colour picture, small enough to decode thousands of times."""
    grey = bytes(wup_python.encode_bytes(list(png_bytes(small_picture(40, 30, 1, 1))), 85))
    colour = bytes(wup_python.encode_bytes(list(png_bytes(small_picture(70, 33, 3, 2))), 60))
    return {"grey": grey, "colour": colour}


def stream_cases(streams, rng):
    """Class name -> list of (label, stream bytes)."""
    cases = collections.defaultdict(list)
    for name, s in streams.items():
        for n in range(0, len(s), max(1, len(s) // 60)):
            cases["truncated stream"].append((f"{name}[:{n}]", s[:n]))
        for k in range(150):
            damaged = bytearray(s)
            for _ in range(1 + k % 4):
                pos = rng.randrange(14, len(s))
                damaged[pos] ^= 1 << rng.randrange(8)
            cases["bit-flipped payload"].append((f"{name} flip {k}", bytes(damaged)))
        for n in (1, 2, 7, 100, 5000):
            cases["extended stream"].append((f"{name}+{n}", s + bytes(rng.randrange(256)
                                                                    for _ in range(n))))
        for pos in range(4):
            for value in (0, 0x38, 0xFF):
                if s[pos] != value:
                    cases["wrong magic"].append((f"{name} byte {pos}={value}",
                                                 s[:pos] + bytes([value]) + s[pos + 1:]))
        for q in range(101, 256):
            cases["quality byte above 100"].append((f"{name} q{q}", s[:12] + bytes([q]) + s[13:]))
        # A payload of zero bytes announces a top bit plane of 2^23 - 1; random payloads
        # announce anything.
        for n in (0, 1, 5, 20):
            cases["damaged top bit plane"].append((f"{name} {n} zero bytes",
                                                   s[:14] + bytes(n)))
        for k in range(20):
            payload = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
            cases["damaged top bit plane"].append((f"{name} random payload {k}",
                                                   s[:14] + payload))
    payload = streams["grey"][14:]
    sizes = [(0, 1), (1, 0), (0, 0), (2**31, 1), (1, 2**31), (2**32 - 1, 2**32 - 1),
             (2**31 - 1, 2**31 - 1), (2**31 - 1, 1), (65536, 65536), (46336, 46336),
             (33554368, 64), (46337, 46336), (1, 1), (1500, 1), (1, 1500)]
    for w, h in sizes:
        for body in (b"", payload):
            cases["zero/huge/top-bit sizes"].append((f"{w}x{h}{' +payload' if body else ''}",
                                                     header(w, h) + body))
    return cases


def pnm_cases(rng):
    """PNM files with negative, huge or short headers."""
    raster = bytes(range(256)) * 4
    headers = []
    for w, h in [(-1, 1), (1, -1), (-2147483648, -2147483648), (0, 5), (5, 0),
                 (2147483647, 2147483647), (2147483647, 1), (65536, 65536), (4294967297, 1),
                 (99999999999999999999, 2), (3, 2), (30, 30)]:
        for magic in (b"P5", b"P6"):
            headers.append(magic + b" %d %d 255\n" % (w, h))
    headers += [b"P5", b"P5 3", b"P5 3 2", b"P5 3 2 255", b"P6\n# only a comment\n",
                b"P5 x y 255\n", b"P5 3 2 -1\n", b"P5 3 2 65535\n", b"P5\t3\r2\v255\f",
                b"P3 1 1 255\n", b"#P5 1 1 255\n", b"P55 1 1 255\n", b"P5#\n1 1 255\n"]
    cases = []
    for hd in headers:
        for body in (b"", raster[:5], raster):
            cases.append((f"{hd!r}+{len(body)}", hd + body))
    return cases


def nonimage_cases(rng, streams, pictures_png):
    cases = [("empty", b""), ("text", b"hello, not an image\n"),
             ("a stream", streams["colour"]), ("zeros", bytes(1000))]
    for k in range(40):
        cases.append((f"random {k}", bytes(rng.randrange(256) for _ in range(rng.randrange(1, 400)))))
    for magic in (b"\x89PNG\r\n\x1a\n", b"\xff\xd8\xff", b"BM", b"GIF89a", b"8BPS", b"#?RADIANCE\n",
                  b"\x53\x80\xf6\x34"):
        for k in range(6):
            tail = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 200)))
            cases.append((f"{magic[:4]!r} + random {k}", magic + tail))
    for k in range(30):  # damaged PNG
        png = bytearray(pictures_png)
        for _ in range(3):
            png[rng.randrange(len(png))] ^= 1 << rng.randrange(8)
        cases.append((f"damaged png {k}", bytes(png)))
    for n in (8, 33, 60, 100):
        cases.append((f"png cut at {n}", pictures_png[:n]))
    return cases


def outcome(fn, *args):
    """What the caller got, in a few words."""
    try:
        r = fn(*args)
    except MemoryError:
        return "MemoryError"
    except RuntimeError as e:
        msg = str(e)
        for prefix in ("cannot read image: ", "writeImage: cannot write "):
            if msg.startswith(prefix):
                msg = prefix + "<path>"
        return f"RuntimeError {msg!r}"
    if isinstance(r, bool):
        return str(r)
    if isinstance(r, tuple):
        return "(0, 0, 0, [])" if r == ZERO_TUPLE else "image tuple"
    if isinstance(r, list):
        if r and isinstance(r[0], tuple):
            return "[" + ", ".join(f"(stem, {ok})" for _, ok in r) + "]"
        return "stream list" if r else "[]"
    if isinstance(r, dict):
        return "{}" if not r else f"dict of {len(r)} keys"
    return type(r).__name__


# What each function may answer; anything else (another exception, a crash) is a fault.
ALLOWED = {
    "decode_bytes": {"image tuple", "(0, 0, 0, [])"},
    "decode": {"True", "False"},
    "decompress": {"True", "False", "MemoryError", f"RuntimeError {TOO_SMALL!r}",
                   f"RuntimeError {BAD_MAGIC!r}", f"RuntimeError {BAD_SIZE!r}"},
    "info": {"{}", "dict of 4 keys"},
    "is_wup": {"True", "False"},
    "compare": {"{}", "dict of 4 keys"},
    "encode_bytes": {"stream list", "[]"},
    "encode": {"stream list", "[]"},
    "compress": {"True", "False", "RuntimeError 'cannot read image: <path>'"},
    "benchmark": {"{}", "dict of 7 keys"},
}


def allowed(fn, got):
    if got in ALLOWED[fn]:
        return True
    # The decoder's refusals of damaged payloads all start with its name.
    return fn == "decompress" and got.startswith("RuntimeError 'decodeImage: ")


class Runner:
    def __init__(self, folder):
        self.folder = folder
        self.original = os.path.join(folder, "original.png")

    def path(self, name, data):
        p = os.path.join(self.folder, name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def stream(self, data):
        """Every function that takes a stream or a stream file."""
        p = self.path("in.wup", data)
        out = os.path.join(self.folder, "out.png")
        got = {
            "decode_bytes": outcome(wup_python.decode_bytes, list(data)),
            "decode": outcome(wup_python.decode, list(data), os.path.join(self.folder, "d.pgm")),
            "decompress": outcome(wup_python.decompress, p, out),
            "info": outcome(wup_python.info, p),
            "is_wup": outcome(wup_python.is_wup, p),
            "compare": outcome(wup_python.compare, self.original, p),
        }
        return got

    def image(self, data):
        """Every function that takes image bytes or an image file."""
        p = self.path("in.img", data)
        return {
            "encode_bytes": outcome(wup_python.encode_bytes, list(data)),
            "encode": outcome(wup_python.encode, p),
            "compress": outcome(wup_python.compress, p, os.path.join(self.folder, "c.wup")),
            "benchmark": outcome(wup_python.benchmark, p),
        }


def check_decoded(data, result):
    """A decoded tuple states the header's size and holds exactly its samples."""
    if result == ZERO_TUPLE:
        return
    w, h, c, pixels = result
    assert (w, h) == struct.unpack("<II", data[4:12])
    assert c in (1, 3) and len(pixels) == w * h * c


def run_all(folder, seed=1234):
    """Class -> (cases, Counter of (function, outcome)); also checks each result's shape."""
    rng = random.Random(seed)
    streams = base_streams()
    pictures_png = png_bytes(small_picture(48, 40, 3, 3))
    runner = Runner(folder)
    runner.path("original.png", pictures_png)
    table = {}
    for cls, cases in stream_cases(streams, rng).items():
        tally = collections.Counter()
        for label, data in cases:
            got = runner.stream(data)
            for fn, g in got.items():
                assert allowed(fn, g), (cls, label, fn, g)
                tally[fn, g] += 1
            if got["decode_bytes"] == "image tuple":
                check_decoded(data, wup_python.decode_bytes(list(data)))
        table[cls] = (len(cases), tally)
    for cls, cases in (("PNM negative/huge/short headers", pnm_cases(rng)),
                       ("non-image bytes", nonimage_cases(rng, streams, pictures_png))):
        tally = collections.Counter()
        for label, data in cases:
            for fn, g in runner.image(data).items():
                assert allowed(fn, g), (cls, label, fn, g)
                tally[fn, g] += 1
        table[cls] = (len(cases), tally)
    table["unwritable outputs"] = unwritable_outputs(folder, streams, pictures_png)
    return table


def unwritable_outputs(folder, streams, png):
    src = os.path.join(folder, "src.png")
    with open(src, "wb") as f:
        f.write(png)
    wup = os.path.join(folder, "src.wup")
    with open(wup, "wb") as f:
        f.write(streams["colour"])
    outputs = [("", False)]  # (path, whether batch_compress may use it as its folder)
    for ext in (".png", ".jpg", ".bmp", ".tga", ".pgm", ".ppm", ""):
        outputs.append((os.path.join(folder, "missing", "out" + ext), True))  # no such folder
        outputs.append(("/proc/version/out" + ext, True))  # a file where a folder should be
        directory = os.path.join(folder, "dir" + ext)  # a folder where the file should be
        os.mkdir(directory)
        outputs.append((directory, False))
    tally = collections.Counter()
    for out, as_folder in outputs:
        got = [("compress", outcome(wup_python.compress, src, out)),
               ("decompress", outcome(wup_python.decompress, wup, out)),
               ("decode", outcome(wup_python.decode, list(streams["colour"]), out))]
        if as_folder:
            got.append(("batch_compress", outcome(wup_python.batch_compress, [src], out)))
        for fn, g in got:
            assert g in {"True", "False", "[(stem, False)]",
                         "RuntimeError 'writeImage: cannot write <path>'"}, (out, fn, g)
            tally[fn, g] += 1
    cases = len(outputs)
    return cases, tally


def test_every_bad_input_ends_in_a_documented_answer(tmp_path):
    table = run_all(str(tmp_path))
    # Classes whose answer is fixed, whatever the case.
    assert table["wrong magic"][1]["decode_bytes", "(0, 0, 0, [])"] == table["wrong magic"][0]
    assert table["quality byte above 100"][1]["decode_bytes", "image tuple"] == \
        table["quality byte above 100"][0]
    extended = table["extended stream"]
    assert extended[1]["decode_bytes", "image tuple"] == extended[0]


def test_extra_bytes_and_quality_above_100_do_not_change_the_image():
    streams = base_streams()
    for s in streams.values():
        decoded = wup_python.decode_bytes(list(s))
        assert wup_python.decode_bytes(list(s + bytes(range(256)))) == decoded
        at_100 = wup_python.decode_bytes(list(s[:12] + b"\x64" + s[13:]))
        for q in (101, 200, 255):
            assert wup_python.decode_bytes(list(s[:12] + bytes([q]) + s[13:])) == at_100


@pytest.mark.parametrize(
    "width, height, decompress_raises",
    [
        (46336, 46336, MemoryError),  # fits 32-bit positions, not the machine
        (33554368, 64, MemoryError),
        (2**31 - 1, 2**31 - 1, RuntimeError),  # padded plane beyond 32-bit positions
        (2**31, 1, RuntimeError),
        (0, 7, RuntimeError),
    ],
)
def test_stream_declaring_a_hostile_size_fails_at_once(tmp_path, width, height,
                                                       decompress_raises):
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    padded = (width + 63) // 64 * 64 * ((height + 63) // 64 * 64)
    if decompress_raises is MemoryError and padded * 32 < memory:
        pytest.skip("this machine has the memory to decode it")
    payload = base_streams()["grey"][14:]
    for data in (header(width, height), header(width, height) + payload):
        path = tmp_path / "huge.wup"
        path.write_bytes(data)
        with pytest.raises(decompress_raises) as err:
            wup_python.decompress(str(path), str(tmp_path / "out.pgm"))
        if decompress_raises is RuntimeError:
            assert str(err.value) == BAD_SIZE
        assert wup_python.decode_bytes(list(data)) == ZERO_TUPLE
        assert wup_python.decode(list(data), str(tmp_path / "out.pgm")) is False
        assert not (tmp_path / "out.pgm").exists()
        assert wup_python.info(str(path))["width"] == width


def test_stream_that_fits_decodes_to_its_size_however_short_its_payload():
    payload = base_streams()["colour"][14:40]
    w, h, c, pixels = wup_python.decode_bytes(list(header(700, 300) + payload))
    assert (w, h) == (700, 300) and len(pixels) == w * h * c


def format_table(table):
    lines = ["| class of bad input | cases | what the callers got |", "|---|---|---|"]
    for cls, (n, tally) in table.items():
        by_fn = collections.defaultdict(list)
        for (fn, got), count in sorted(tally.items()):
            by_fn[fn].append(f"{got} {count}")
        answers = "; ".join(f"`{fn}`: " + ", ".join(v) for fn, v in by_fn.items())
        lines.append(f"| {cls} | {n} | {answers} |")
    return "\n".join(lines)


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        print(format_table(run_all(folder)))
    sys.exit(0)
