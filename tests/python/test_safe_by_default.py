"""Hostile inputs and hostile conditions through every entry point: decompression bombs,
streams cut short, endless files, pipes, a full disk, files left by a killed run, SIGTERM."""
import contextlib
import io
import os
import signal
import struct
import subprocess
import sys
import threading
import zlib

import numpy as np
import pytest
from PIL import Image, ImageFile

import wup
import wup_python
from wup import _cli, _codec
from wup_samples import picture, write_png

COLOUR = picture(seed=5)
HALF_CHROMA = np.full((40, 50, 3), (90, 120, 200), np.uint8)  # flat: half-resolution chroma


def header(width, height, quality=85, channels=3):
    return b"NC09" + struct.pack("<IIBB", width, height, quality, channels)


def png_header_only(width, height):
    """A PNG whose IHDR declares the size and whose pixels never come."""
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body)))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(bytes(1000))[:20]))


def run_cli(*args, timeout=60):
    return subprocess.run([sys.executable, "-m", "wup", *map(str, args)], capture_output=True,
                          timeout=timeout)


@contextlib.contextmanager
def fifo_sending(path, data):
    """A named pipe whose writer sends ``data`` once and goes away."""
    os.mkfifo(path)

    def writer():
        with open(path, "wb") as f:  # waits for the reader
            f.write(data)

    t = threading.Thread(target=writer, daemon=True)
    t.start()
    try:
        yield path
    finally:
        # If nobody opened it, the writer still waits: a reader lets it go. Opened without
        # blocking, since the writer may also be on its way out, and then no writer would come.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        try:
            t.join(5)
        finally:
            os.close(fd)


BOMB = header(20000, 20000) + b"\x01\x02\x03"  # 17 bytes declaring 400 megapixels
FULL = wup.encode(COLOUR)
CUT = FULL[: len(FULL) // 2]


@pytest.fixture
def files(tmp_path):
    paths = {"bomb": tmp_path / "bomb.wup", "cut": tmp_path / "cut.wup",
             "huge_png": tmp_path / "huge.png"}
    paths["bomb"].write_bytes(BOMB)
    paths["cut"].write_bytes(CUT)
    paths["huge_png"].write_bytes(png_header_only(25000, 25000))
    return paths


def pillow_load(path):
    with Image.open(path) as im:
        im.load()
        return np.asarray(im)


def partial():
    return wup.decode(CUT, allow_truncated=True)


# (input, entry point, how it is called, what it must answer). An answer is an exception type
# and a piece of its message, or a function of the result that must hold.
TABLE = [
    ("bomb", "wup.decode", lambda p: wup.decode(p.read_bytes()),
     (wup.PixelLimitError, "20000 x 20000 = 400000000 pixels")),
    ("bomb", "wup.imread", lambda p: wup.imread(p), (wup.PixelLimitError, "max_pixels=None")),
    ("bomb", "pillow", pillow_load, (Image.DecompressionBombError, "")),
    ("bomb", "wup_python.info", lambda p: wup_python.info(str(p)),
     lambda r: r["width"] == 20000),  # the header as stored, as documented
    ("cut", "wup.decode", lambda p: wup.decode(p.read_bytes()),
     (wup.TruncatedStreamError, "allow_truncated=True")),
    ("cut", "wup.decode allow_truncated", lambda p: wup.decode(p.read_bytes(),
                                                               allow_truncated=True),
     lambda r: r.shape == COLOUR.shape),
    ("cut", "wup.imread", lambda p: wup.imread(p), (wup.TruncatedStreamError, "")),
    ("cut", "pillow", pillow_load, (OSError, "image file is truncated")),
    ("cut", "wup_python.decode_bytes", lambda p: wup_python.decode_bytes(list(p.read_bytes())),
     lambda r: bytes(r[3]) == partial().tobytes()),  # its partial decode, as ever
    ("cut", "wup_python.decompress", lambda p: wup_python.decompress(str(p), str(p) + ".ppm"),
     lambda r: r is True),
    ("huge_png", "pillow", pillow_load, (Image.DecompressionBombError, "")),
    ("huge_png", "wup_python.compress", lambda p: wup_python.compress(str(p), str(p) + ".wup"),
     (RuntimeError, "cannot read image: ")),
]


@pytest.mark.parametrize("name, entry, call, answer", TABLE,
                         ids=[f"{t[0]}-{t[1]}" for t in TABLE])
def test_hostile_inputs_through_the_library(files, name, entry, call, answer):
    if isinstance(answer, tuple):
        kind, fragment = answer
        with pytest.raises(kind) as caught:
            call(files[name])
        assert fragment in str(caught.value)
    else:
        assert answer(call(files[name]))


def test_pillow_loads_a_cut_stream_when_asked(files, monkeypatch):
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    np.testing.assert_array_equal(pillow_load(files["cut"]), partial())


CLI_TABLE = [
    # (command, input, exit status, a piece of stderr, an output file that must not exist)
    (["decompress"], "bomb", 1, "is over the limit of 178956970 pixels", "bomb.png"),
    (["decompress"], "cut", 1, "stream is truncated", "cut.png"),
    (["compress"], "huge_png", 1, "--max-pixels none lifts it", "huge.wup"),
    (["compress", "--max-pixels", "none"], "huge_png", 1, "cannot read image", "huge.wup"),
    (["decompress", "--max-pixels", "1000"], "cut", 1, "limit of 1000 pixels", "cut.png"),
    (["decompress", "--max-pixels", "none"], "cut", 1, "stream is truncated", "cut.png"),
]


@pytest.mark.parametrize("command, name, status, says, absent", CLI_TABLE)
def test_hostile_inputs_through_the_command_line(files, command, name, status, says, absent):
    r = run_cli(*command, files[name])
    assert r.returncode == status
    assert says in r.stderr.decode()
    assert not (files[name].parent / absent).exists()


def test_info_says_which_streams_are_cut_short(files, tmp_path):
    whole = tmp_path / "whole.wup"
    whole.write_bytes(FULL)
    r = run_cli("info", files["cut"], whole)
    lines = r.stdout.decode().splitlines()
    assert lines[0].endswith(", truncated") and not lines[1].endswith(", truncated")
    out = io.StringIO()
    assert _cli.main(["info", str(files["cut"]), str(whole), "--json"], out, io.StringIO()) == 0
    assert '"truncated": true' in out.getvalue() and '"truncated": false' in out.getvalue()


# --- the pixel limit ---


def test_the_default_limit_follows_pillows_setting(monkeypatch):
    stream = wup.encode(np.zeros((10, 20), np.uint8))  # 200 pixels
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 100)  # Pillow refuses beyond twice this
    assert wup.decode(stream).shape == (10, 20)
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 99)
    with pytest.raises(wup.PixelLimitError, match="limit of 198 pixels") as caught:
        wup.decode(stream)
    assert isinstance(caught.value, ValueError)
    assert isinstance(caught.value, Image.DecompressionBombError)
    assert wup.decode(stream, max_pixels=None).shape == (10, 20)
    assert wup.decode(stream, max_pixels=200).shape == (10, 20)
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", None)
    assert wup.decode(stream).shape == (10, 20)
    with pytest.raises(wup.PixelLimitError):
        wup.decode(stream, max_pixels=199)
    with pytest.raises(ValueError, match="at least 0"):
        wup.decode(stream, max_pixels=-1)
    with pytest.raises(TypeError):
        wup.decode(stream, max_pixels=1.5)


def test_the_command_line_refuses_before_decoding(tmp_path):
    png = write_png(tmp_path / "small.png", COLOUR)  # 90 x 72
    r = run_cli("compress", png, "--max-pixels", "6479")
    assert r.returncode == 1 and "90 x 72 = 6480 pixels" in r.stderr.decode()
    assert run_cli("compress", png, "--max-pixels", "6480").returncode == 0
    r = run_cli("compress", png, "--max-pixels", "-3")
    assert r.returncode == 2


# --- truncation: every cut is reported, nothing else is ---


def streams_of_many_kinds():
    rng = np.random.default_rng(3)
    for shape in [(1, 1), (3, 200), (64, 64), (65, 33), (97, 130, 3), (8, 8, 3)]:
        noisy = rng.integers(0, 256, shape, dtype=np.uint8)
        for q in (0, 50, 100):
            yield f"{shape} q{q} noise", wup.encode(noisy, q, effort=0)
    for q in (10, 85):
        yield f"half chroma q{q}", wup.encode(HALF_CHROMA, q, effort=0)
    yield "tuned encoder", wup.encode(COLOUR)


@pytest.mark.parametrize("name, stream", list(streams_of_many_kinds()),
                         ids=[n for n, _ in streams_of_many_kinds()])
def test_truncation_is_reported_and_complete_streams_never_are(name, stream):
    whole = wup.decode(stream)
    for tail in (b"\0", b"\xff" * 7, bytes(range(256)) * 4):
        np.testing.assert_array_equal(wup.decode(stream + tail), whole)
    for keep in sorted({len(stream) - 1, (len(stream) + 14) // 2, 16}):
        if keep <= 15:
            continue
        try:
            wup.decode(stream[:keep])
        except wup.TruncatedStreamError:
            continue
        except ValueError as e:  # too short to name its top bit plane
            assert "top bit plane" in str(e)
            continue
        pytest.fail(f"{name} cut to {keep} bytes decoded without complaint")


# --- reads: opened once, bounded ---


def test_a_pipe_is_opened_once_and_nothing_hangs(tmp_path):
    junk = b"these bytes are not an image\n" * 10
    with fifo_sending(tmp_path / "p1", junk) as fifo:
        code = ("import wup_python, sys\n"
                "try:\n    wup_python.compress(sys.argv[1], sys.argv[1] + '.wup')\n"
                "except RuntimeError as e:\n    print(e)\n")
        r = subprocess.run([sys.executable, "-c", code, str(fifo)], capture_output=True,
                           timeout=60)
        assert r.stdout.decode().startswith("cannot read image: ")
    with fifo_sending(tmp_path / "p2", junk) as fifo:
        r = run_cli("compress", fifo, "-o", tmp_path / "out.wup")
        assert r.returncode == 1 and "cannot read image" in r.stderr.decode()
    with fifo_sending(tmp_path / "p3", FULL) as fifo:  # a stream through a pipe decodes
        np.testing.assert_array_equal(wup.imread(fifo), wup.decode(FULL))


def test_endless_inputs_end(tmp_path):
    with pytest.raises(ValueError, match="bad magic"):
        wup.imread("/dev/zero")
    r = run_cli("decompress", "/dev/zero", "-o", tmp_path / "zero.png")
    assert r.returncode == 1 and "not a WUP stream" in r.stderr.decode()
    # Beyond the limit a file is refused, not cut short: shown with a small limit.
    endless = io.BytesIO(FULL + bytes(5000))
    with pytest.raises(_codec.FileTooLongError, match="longer than 4096 bytes"):
        _codec.read_bounded(endless.read, "the file", 4096)
    assert _codec.read_bounded(io.BytesIO(FULL).read, "x", len(FULL)) == FULL


# --- writes that never cost the old file ---


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a tmpfs of 256 KiB, where the test can mount one."""
    mount = tmp_path / "disk"
    mount.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount)],
                          capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.decode().strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


def test_a_full_disk_keeps_every_old_file(small_disk, tmp_path):
    big = np.random.default_rng(1).integers(0, 256, (400, 400, 3), dtype=np.uint8)
    png = write_png(tmp_path / "big.png", big)  # its stream and its image exceed the disk
    stream = wup.encode(big, 100, effort=0)
    wup_path = tmp_path / "big.wup"
    wup_path.write_bytes(stream)
    old = b"the file that was there"
    targets = {name: small_disk / name for name in
               ("c.wup", "d.pgm", "e.wup", "big.wup", "f.png", "g.wup", "h.png")}
    for t in targets.values():
        t.write_bytes(old)

    assert wup_python.compress(str(png), str(targets["c.wup"]), 100) is False
    with pytest.raises(RuntimeError, match="writeImage: cannot write .*d.pgm$"):
        wup_python.decompress(str(wup_path), str(targets["d.pgm"]))
    assert wup_python.decode(list(stream), str(targets["f.png"])) is False
    with pytest.raises(OSError) as caught:
        wup.imwrite(targets["e.wup"], big, 100)
    assert caught.value.filename == str(targets["e.wup"])
    assert wup_python.batch_compress([str(png)], str(small_disk), 100) == [("big", False)]
    r = run_cli("compress", png, "-o", targets["g.wup"], "-q", "100")
    assert r.returncode == 1 and f"{targets['g.wup']}\n" in r.stderr.decode()
    r = run_cli("decompress", wup_path, "-o", targets["h.png"], "--overwrite")
    assert r.returncode == 1

    for t in targets.values():
        assert t.read_bytes() == old, t.name
    assert sorted(p.name for p in small_disk.iterdir()) == sorted(targets)  # no part files


def test_files_left_by_a_killed_run_go_with_the_next_write(tmp_path):
    png = write_png(tmp_path / "a.png", COLOUR)
    out = tmp_path / "out"
    out.mkdir()
    leftovers = [out / ".a.wup.part.wup", out / ".b.png.part.png", out / ".c.wup.part.wup"]
    for f in leftovers:
        f.write_bytes(b"left by a run that was killed")
    assert wup_python.batch_compress([str(png)], str(out)) == [("a", True)]
    assert wup_python.decompress(str(out / "a.wup"), str(out / "b.png")) is True
    wup.imwrite(out / "c.wup", COLOUR)
    assert sorted(p.name for p in out.iterdir()) == ["a.wup", "b.png", "c.wup"]


def test_sigterm_drops_the_files_being_made(tmp_path):
    png = write_png(tmp_path / "a.png", COLOUR)
    fifo = tmp_path / "b.png"
    os.mkfifo(fifo)
    proc = subprocess.Popen([sys.executable, "-m", "wup", "compress", str(fifo), str(png),
                             "--jobs", "2"], stderr=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        with open(fifo, "wb") as writer:  # returns once the run is reading its first input
            with open(png, "rb") as f:
                writer.write(f.read(100))
            proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 128 + signal.SIGTERM, err.decode()
    assert "wup: terminated" in err.decode()
    assert not [p.name for p in tmp_path.iterdir() if ".part" in p.name]


def test_memory_the_machine_lacks_is_said_in_the_users_words(tmp_path):
    side = 46336  # the largest square plane: 32 bytes a pixel need 68.7 GB
    if os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") >= 32 * side * side:
        pytest.skip("this machine has the memory")
    stream = tmp_path / "vast.wup"
    stream.write_bytes(header(side, side, channels=1) + bytes(8))
    r = run_cli("decompress", stream, "--max-pixels", "none")
    assert r.returncode == 1
    assert r.stderr.decode() == f"wup: {stream}: not enough memory for this image\n"


def test_jobs_share_the_memory_budget():
    budget = _cli.MemoryBudget(100, threading.Event())
    order = []

    def second():
        with budget.reserve(60):
            order.append(2)

    with budget.reserve(60):
        waiting = threading.Thread(target=second)
        waiting.start()
        waiting.join(0.3)
        assert waiting.is_alive()  # 60 + 60 would pass the budget: it waits
        with budget.reserve(40):  # what fits beside starts at once
            order.append(1)
    waiting.join(5)
    assert order == [1, 2] and budget.used == 0
    with budget.reserve(500):  # more than the whole budget, alone: it starts
        assert budget.used == 500
    assert _cli.MemoryBudget.need(65, 1) == 128 * 64 * 32
