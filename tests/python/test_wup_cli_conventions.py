"""The command line's conventions: -o FILE, - for standard input and output, closed pipes,
Pillow's formats in and out, --quiet, messages in the user's terms, the rate-distortion plot."""
import io
import json
import math
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import wup
from wup import _bench, _cli
from wup_samples import picture, png_bytes, write_png

COLOUR = picture(seed=2)
GREY = picture(channels=1, seed=3)


def run(*args, cwd=None, stdin=b""):
    return subprocess.run([sys.executable, "-m", "wup", *map(str, args)], cwd=cwd, input=stdin,
                          capture_output=True, timeout=120)


@pytest.fixture
def png(tmp_path):
    return write_png(tmp_path / "colour.png", COLOUR)


@pytest.mark.parametrize("output, several, made", [
    ("out.wup", False, "out.wup"),                 # one input: the file named
    ("streams", False, "streams"),                 # even without an extension
    ("streams/", False, "streams/colour.wup"),     # a trailing separator names a folder
    ("existing", False, "existing/colour.wup"),    # so does an existing folder
    ("streams", True, "streams/colour.wup"),       # several inputs: a folder, made
], ids=["file", "file_no_ext", "slash", "folder", "several"])
def test_o_names_a_file_for_one_input_else_a_folder(tmp_path, png, output, several, made):
    (tmp_path / "existing").mkdir()
    inputs = [png, write_png(tmp_path / "grey.png", GREY)] if several else [png]
    r = run("compress", *inputs, "-o", output, "-q", "60", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / made).read_bytes() == wup.encode(COLOUR, 60)


def test_output_dir_is_a_folder_for_one_input(tmp_path, png):
    assert run("compress", png, "--output-dir", tmp_path / "d").returncode == 0
    assert (tmp_path / "d" / "colour.wup").is_file()


def test_standard_input_and_output(tmp_path, png):
    stream = wup.encode(COLOUR, 70)
    r = run("compress", "-", "-q", "70", stdin=png_bytes(COLOUR))
    assert r.returncode == 0 and r.stdout == stream
    assert b"- -> -: 90x72x3" in r.stderr  # the report keeps off the data
    r = run("compress", png, "-o", "-", "-q", "70", "--quiet")
    assert (r.returncode, r.stdout, r.stderr) == (0, stream, b"")

    r = run("decompress", "-", "-o", "-", stdin=stream)
    with Image.open(io.BytesIO(r.stdout)) as im:
        assert im.format == "PNG"
        np.testing.assert_array_equal(np.asarray(im), wup.decode(stream))
    r = run("decompress", "-", "-o", tmp_path / "back.jpg", "--jpeg-quality", "40", stdin=stream)
    with Image.open(tmp_path / "back.jpg") as im:
        assert im.format == "JPEG" and im.size == (90, 72)  # format by the name's extension

    r = run("info", "-", "--json", stdin=stream)
    assert json.loads(r.stdout)[0]["bytes"] == len(stream)


@pytest.mark.parametrize("command", ["info", "compress"])
def test_a_closed_pipe_ends_quietly(tmp_path, command):
    sources = []
    for i in range(40):
        if command == "info":
            (tmp_path / f"s{i:02}.wup").write_bytes(wup.encode(GREY))
            sources.append(f"s{i:02}.wup")
        else:
            sources.append(write_png(tmp_path / f"i{i:02}.png", GREY))
    proc = subprocess.Popen([sys.executable, "-m", "wup", command, *sources], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = proc.stdout.readline()
    proc.stdout.close()  # as `| head -1` does
    err = proc.stderr.read()
    proc.stderr.close()
    assert proc.wait(timeout=60) == _cli.CLOSED_PIPE_STATUS
    assert first and err == b""
    assert not [p for p in tmp_path.iterdir() if ".part" in p.name]  # nothing half made


@pytest.mark.parametrize("fmt, options", [
    ("WEBP", {"lossless": True}),
    ("TIFF", {}),
    ("GIF", {}),  # a palette: its colours are encoded, not its indices
], ids=["webp", "tiff", "gif"])
def test_inputs_pillow_reads(tmp_path, fmt, options):
    path = tmp_path / f"image.{fmt.lower()}"
    Image.fromarray(COLOUR).save(path, format=fmt, **options)
    r = run("compress", path, "-o", tmp_path / "image.wup")
    assert r.returncode == 0, r.stderr
    with Image.open(path) as im:
        expected = wup.encode(im.convert("RGB"))
    assert (tmp_path / "image.wup").read_bytes() == expected


def test_png_and_jpeg_are_written_by_pillow(tmp_path):
    stream_path = tmp_path / "s.wup"
    stream_path.write_bytes(wup.encode(COLOUR))
    sizes = {}
    for q in ("30", "95"):
        out = tmp_path / f"q{q}.jpg"
        assert run("decompress", stream_path, "-o", out, "--jpeg-quality", q).returncode == 0
        sizes[q] = out.stat().st_size
    assert sizes["30"] < sizes["95"]
    assert run("decompress", stream_path, "-o", tmp_path / "raw.dat", "-f", "tga").returncode == 0
    with Image.open(tmp_path / "raw.dat") as im:  # -f wins over an unknown extension
        assert im.format == "TGA"
        np.testing.assert_array_equal(np.asarray(im), wup.decode(stream_path.read_bytes()))


def test_quiet_prints_only_errors(tmp_path, png):
    r = run("compress", png, tmp_path / "missing.png", "--output-dir", tmp_path, "--quiet")
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr.decode().splitlines() == [
        f"wup: {tmp_path / 'missing.png'}: cannot read image: {tmp_path / 'missing.png'}"]


def test_messages_in_the_users_terms(tmp_path, png):
    Image.fromarray(COLOUR).save(tmp_path / "photo.jpg")
    r = run("info", tmp_path / "photo.jpg")
    assert r.stderr.decode() == f"wup: {tmp_path / 'photo.jpg'}: not a WUP stream (a JPEG image)\n"
    stream = tmp_path / "elsewhere.wup"
    stream.write_bytes(wup.encode(COLOUR))
    for pair in ([png, stream], [stream, png]):  # IMAGE STREAM, either way round
        r = run("compare", *pair, "--json")
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout)[0]["stream"] == str(stream)
    r = run("compare", stream, png, png)
    assert r.returncode == 1 and "elsewhere.wup: is a WUP stream: give the image" in r.stderr.decode()


def test_matched_mean_averages_at_equal_rates():
    # PSNR linear in log2(bpp): image A 30 dB at 1 bpp, B 40 dB at 1 bpp, over different ranges.
    a = [(b, 30 + 6 * math.log2(b)) for b in (0.25, 0.5, 1, 2, 4)]
    b = [(b, 40 + 6 * math.log2(b)) for b in (0.5, 1, 2, 4, 8, 16)] + [(32, math.inf)]
    mean = _bench.matched_mean([a, b])
    assert mean[0, 0] == pytest.approx(0.5) and mean[-1, 0] == pytest.approx(4)
    np.testing.assert_allclose(mean[:, 1], 35 + 6 * np.log2(mean[:, 0]))
    assert len(_bench.matched_mean([[(0.1, 20), (0.2, 22)], [(1, 30), (2, 32)]])) == 0


def test_jpeg_2000_codes_colour_through_its_colour_transform(monkeypatch):
    seen = []
    monkeypatch.setattr(_bench, "_pillow_point",
                        lambda original, fmt, options: seen.append((fmt, options)) or (1.0, 30.0))
    for image, mct in ((COLOUR, 1), (GREY, 0)):
        seen.clear()
        sweep = _bench._sweeps(image).get("JPEG 2000")
        if sweep is None:
            pytest.skip("Pillow without JPEG 2000")
        sweep()
        assert seen and all(options["mct"] == mct for _, options in seen)


def test_plot_reports_progress_per_codec_and_image(tmp_path):
    pytest.importorskip("matplotlib")

    class Progress:
        total, done = None, 0

        def refresh(self):
            pass

        def update(self, n):
            self.done += n

    paths = [write_png(tmp_path / "a.png", COLOUR), write_png(tmp_path / "b.png", GREY)]
    progress = Progress()
    _bench.plot_rate_distortion(paths, str(tmp_path / "rd.png"), 2, progress=progress)
    codecs = len(_bench._sweeps(COLOUR))
    assert progress.total == progress.done == 2 * codecs
    assert Path(tmp_path / "rd.png").read_bytes()[:4] == b"\x89PNG"
