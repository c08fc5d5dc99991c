"""Thousands of calls of every function, the failing ones included, in one process: the
resident memory stays flat, so no path leaks what it allocated."""
import io
import os
import pathlib
import tempfile

import numpy as np
import pytest
from PIL import Image

import wup_python

ROUNDS = 1000
WARM_UP = 200
# Allowed growth after the warm-up. One leaked 64 x 64 image or pixel list per round would add
# several megabytes over the rounds.
MARGIN_BYTES = 2 * 1024 * 1024


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def png(pixels):
    buf = io.BytesIO()
    Image.fromarray(pixels).save(buf, format="PNG")
    return buf.getvalue()


@pytest.fixture
def folder(tmp_path):
    """A folder in memory where the system offers one: the calls write files safely (synced to
    disk), which on a disk takes most of the test's time, and where the files land does not
    change what the process keeps."""
    shm = pathlib.Path("/dev/shm")
    if not (shm.is_dir() and os.access(shm, os.W_OK)):
        yield tmp_path
        return
    with tempfile.TemporaryDirectory(dir=shm) as d:
        yield pathlib.Path(d)


def test_resident_memory_stays_flat_over_thousands_of_calls(folder):
    rng = np.random.default_rng(5)
    colour = png(rng.integers(0, 256, (48, 64, 3), dtype=np.uint8))
    grey = png(np.tile(np.arange(64, dtype=np.uint8), (40, 1)))
    image_path = folder / "in.png"
    image_path.write_bytes(colour)
    stream = wup_python.encode_bytes(list(colour), 85)
    stream_path = folder / "in.wup"
    stream_path.write_bytes(bytes(stream))
    bad_stream = list(b"NC09" + bytes(10) + bytes(20))  # size 0 x 0: refused
    damaged = list(bytes(stream[:14]) + bytes(8))  # top bit plane out of range
    huge = list(b"NC09" + (46336).to_bytes(4, "little") * 2 + bytes([85, 1]) + bytes(stream[14:]))
    (folder / "bad.wup").write_bytes(bytes(damaged))
    out = str(folder / "out.pgm")
    missing = str(folder / "missing.png")
    unwritable = str(folder / "no" / "such" / "folder.pgm")

    def one_round():
        wup_python.encode_bytes(list(colour), 85)
        wup_python.encode_bytes(list(grey), 20)
        wup_python.encode_bytes([1, 2, 3], 85)  # not an image
        wup_python.decode_bytes(stream)
        wup_python.decode_bytes(bad_stream)
        wup_python.decode_bytes(damaged)
        wup_python.decode_bytes(huge)  # allocation failure, caught
        wup_python.decode(stream, out)
        wup_python.decode(damaged, out)
        wup_python.decode(stream, unwritable)
        wup_python.compress(str(image_path), str(folder / "c.wup"))
        wup_python.compress(str(image_path), unwritable)
        wup_python.decompress(str(stream_path), out)
        wup_python.encode(str(image_path))
        wup_python.encode(missing)
        wup_python.info(str(stream_path))
        wup_python.is_wup(str(image_path))
        wup_python.benchmark(str(image_path))
        wup_python.compare(str(image_path), str(stream_path))
        wup_python.compare(str(image_path), str(folder / "bad.wup"))
        for call in (lambda: wup_python.compress(missing, out),
                     lambda: wup_python.decompress(str(folder / "bad.wup"), out),
                     lambda: wup_python.decompress(str(stream_path), unwritable),
                     lambda: wup_python.batch_compress([str(image_path), missing], str(folder))):
            try:
                call()
            except RuntimeError:
                pass
        try:
            wup_python.decode_bytes([256])
        except TypeError:
            pass

    for _ in range(WARM_UP):
        one_round()
    before = resident_bytes()
    for _ in range(ROUNDS):
        one_round()
    grown = resident_bytes() - before
    assert grown < MARGIN_BYTES, f"resident memory grew by {grown} bytes over {ROUNDS} rounds"
