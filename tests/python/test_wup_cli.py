"""The wup command line, run as a separate process the way a user runs it."""
import fcntl
import io
import json
import os
import pty
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import wup
import wup_python
from wup import _cli
from wup._cli import Runner, Task
from wup._files import atomic_output, atomic_write
from wup_samples import picture, write_png


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "wup", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


@pytest.fixture
def images(tmp_path):
    """Two PNGs, a grey and a colour one, and a file that is not an image."""
    colour, grey = picture(seed=2), picture(channels=1, seed=3)
    paths = [write_png(tmp_path / "colour.png", colour), write_png(tmp_path / "grey.png", grey)]
    (tmp_path / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n truncated")
    return {"colour": (paths[0], colour), "grey": (paths[1], grey),
            "broken": str(tmp_path / "broken.png")}


def test_compress_many_files_with_a_failure_on_two_jobs(tmp_path, images):
    colour, grey, broken = images["colour"][0], images["grey"][0], images["broken"]
    out = tmp_path / "out"
    r = run("compress", colour, broken, grey, "--jobs", "2", "-q", "70", "-o", out, "--json")
    assert r.returncode == 1
    assert r.stderr.splitlines() == [f"wup: {broken}: cannot read image: {broken}"]
    records = json.loads(r.stdout)
    assert [rec["input"] for rec in records] == [colour, broken, grey]
    assert "error" in records[1]
    for rec, name in [(records[0], "colour"), (records[2], "grey")]:
        data = (out / f"{name}.wup").read_bytes()
        assert rec["output"] == str(out / f"{name}.wup")
        assert data == wup.encode(images[name][1], 70)
        assert rec["bytes"] == len(data) and rec["quality"] == 70
    assert sorted(p.name for p in out.iterdir()) == ["colour.wup", "grey.wup"]


def test_unreadable_file_with_a_name_that_is_not_utf8(tmp_path):
    name = os.fsdecode(b"br\xffoken.png")
    (tmp_path / name).write_bytes(b"not an image")
    r = run("compress", name, cwd=tmp_path)
    assert r.returncode == 1
    shown = name.encode("utf-8", "backslashreplace").decode()  # as stderr writes it
    assert r.stderr.splitlines() == [f"wup: {shown}: cannot read image: {shown}"]


def test_compress_text_output_beside_the_inputs_and_no_bar_when_piped(images):
    r = run("compress", images["grey"][0])
    assert r.returncode == 0 and r.stderr == ""
    stream_path = images["grey"][0][:-4] + ".wup"
    assert r.stdout.startswith(f"{images['grey'][0]} -> {stream_path}: 90x72x1, quality 85, ")
    with open(stream_path, "rb") as f:
        assert f.read() == wup.encode(images["grey"][1])


def test_compress_writes_what_wup_python_writes(tmp_path):
    # A JPEG input: the pixels come from the same image reader as wup_python's, not Pillow's.
    Image.fromarray(picture()).save(tmp_path / "a.jpg", quality=80)
    r = run("compress", tmp_path / "a.jpg", "-q", "60", "--effort", "0")
    assert r.returncode == 0, r.stderr
    assert wup_python.compress(str(tmp_path / "a.jpg"), str(tmp_path / "b.wup"), 60)
    assert (tmp_path / "a.wup").read_bytes() == (tmp_path / "b.wup").read_bytes()


def test_rate_targets(tmp_path, images):
    path, pixels = images["colour"]
    r = run("compress", path, "--max-bytes", "2500", "--json")
    rec = json.loads(r.stdout)[0]
    assert rec["bytes"] <= 2500 and rec["quality"] == wup.encode(pixels, max_bytes=2500)[12]
    r = run("compress", path, "--min-psnr", "28", "--json")
    rec = json.loads(r.stdout)[0]
    assert rec["psnr"] >= 28
    r = run("compress", path, "--min-psnr", "90")
    assert r.returncode == 1 and "no quality reaches 90 dB" in r.stderr
    r = run("compress", path, "-q", "50", "--max-bytes", "100")
    assert r.returncode == 2 and "not allowed with" in r.stderr


def test_decompress_info_compare(tmp_path, images):
    path, pixels = images["colour"]
    assert run("compress", path, "--output-dir", tmp_path / "s").returncode == 0
    stream_path = tmp_path / "s" / "colour.wup"
    decoded = wup.decode(stream_path.read_bytes())

    r = run("decompress", stream_path, "--output-dir", tmp_path / "d", "--json")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)[0]["output"] == str(tmp_path / "d" / "colour.png")
    with Image.open(tmp_path / "d" / "colour.png") as im:
        np.testing.assert_array_equal(np.asarray(im), decoded)
    r = run("decompress", stream_path, "-f", "ppm")
    assert r.returncode == 0 and (tmp_path / "s" / "colour.ppm").exists()

    r = run("info", stream_path, images["broken"], "--json")
    assert r.returncode == 1
    info = json.loads(r.stdout)
    size = stream_path.stat().st_size
    assert {k: info[0][k] for k in ("width", "height", "channels", "quality", "bytes")} == {
        "width": 90, "height": 72, "channels": 3, "quality": 85, "bytes": size}
    assert info[1]["error"] == "not a WUP stream"

    r = run("compare", path, "-o", tmp_path / "s", "--json")
    rec = json.loads(r.stdout)[0]
    assert rec["wup_size"] == size and rec["original_size"] == os.path.getsize(path)
    assert rec["psnr"] == pytest.approx(wup.psnr(pixels, decoded))
    r = run("compare", path)  # no stream beside the image
    assert r.returncode == 1 and "colour.wup" in r.stderr


def test_bench_table_and_plot(tmp_path, images):
    plot = tmp_path / "rd.png"
    r = run("bench", images["colour"][0], images["grey"][0], "--repeat", "1", "--plot", plot)
    assert r.returncode == 0, r.stderr
    head, rule, *rows = r.stdout.splitlines()[:4]
    assert head.split() == ["file", "size", "bytes", "bpp", "PSNR", "dB", "enc", "MP/s",
                            "dec", "MP/s"]
    assert rows[0].split()[:2] == [images["colour"][0], "90x72x3"]
    with Image.open(plot) as im:
        assert im.format == "PNG" and im.size[0] > 300
    r = run("bench", images["grey"][0], "--repeat", "1", "--json")
    rec = json.loads(r.stdout)[0]
    assert rec["encode_mp_s"] > 0 and rec["bytes"] == len(wup.encode(images["grey"][1]))


def test_failed_outputs_never_replace_existing_files(tmp_path, images):
    old = tmp_path / "broken.wup"
    old.write_bytes(b"old stream")
    r = run("compress", images["broken"])
    assert r.returncode == 1
    assert old.read_bytes() == b"old stream"
    # Two inputs of one stem would write one output: the later one is refused.
    write_png(tmp_path / "colour.bmp", picture())
    os.replace(tmp_path / "colour.bmp", tmp_path / "colour.tga")
    r = run("compress", images["colour"][0], tmp_path / "colour.tga")
    assert r.returncode == 1 and "is also the output of" in r.stderr
    assert not [p for p in os.listdir(tmp_path) if p.startswith(".")]


def test_bench_plot_without_matplotlib_is_refused_before_the_benchmark(monkeypatch, capsys, images):
    from wup import _bench

    monkeypatch.setattr(_bench, "can_plot", lambda: False)
    monkeypatch.setattr(_bench, "measure", lambda *a: pytest.fail("benchmark ran"))
    with pytest.raises(SystemExit) as exit_:
        _cli.main(["bench", images["grey"][0], "--plot", "rd.png"])
    assert exit_.value.code == 2
    assert _bench.PLOT_NEEDS in capsys.readouterr().err


def test_atomic_output_removes_the_temporary_file_on_failure(tmp_path):
    target = tmp_path / "a.png"
    target.write_bytes(b"before")
    with pytest.raises(KeyboardInterrupt):
        with atomic_output(target) as temp:
            assert temp.endswith(".png") and os.path.dirname(temp) == str(tmp_path)
            with open(temp, "wb") as f:
                f.write(b"half")
            raise KeyboardInterrupt
    assert target.read_bytes() == b"before"
    assert os.listdir(tmp_path) == ["a.png"]


def test_interrupt_drops_the_outputs_still_being_made(tmp_path):
    # A file finished after the interrupt is not renamed over the one it would replace.
    target = tmp_path / "photo.wup"
    target.write_bytes(b"before")
    runner = Runner(2, False, io.StringIO(), io.StringIO())

    def interrupted():
        raise KeyboardInterrupt

    def finishing_late():
        assert runner.stopping.wait(10)
        atomic_write(target, b"after", runner.stopping.is_set)
        return {}

    with pytest.raises(KeyboardInterrupt):
        runner.run([Task("a", interrupted), Task("b", finishing_late)], None)
    assert target.read_bytes() == b"before"
    assert os.listdir(tmp_path) == ["photo.wup"]


def test_decompress_keeps_existing_images_unless_told(tmp_path, images):
    path = images["colour"][0]  # colour.png, the original
    stream = path[:-4] + ".wup"
    assert run("compress", path).returncode == 0
    original = Path(path).read_bytes()
    r = run("decompress", stream)
    assert r.returncode == 1
    assert r.stderr.splitlines() == [f"wup: {stream}: {path} exists (--overwrite replaces it)"]
    assert Path(path).read_bytes() == original
    assert run("decompress", stream, "--overwrite").returncode == 0
    with Image.open(path) as im:
        np.testing.assert_array_equal(np.asarray(im), wup.decode(Path(stream).read_bytes()))


def test_interrupted_run_leaves_only_complete_files(tmp_path):
    base = picture(1024, 1024)
    pixels = [np.roll(base, 37 * i, axis=1) for i in range(12)]
    inputs = []
    for i, p in enumerate(pixels):  # PPM inputs: quick to write, slow enough to code
        (tmp_path / f"p{i}.ppm").write_bytes(b"P6\n1024 1024\n255\n" + p.tobytes())
        inputs.append(str(tmp_path / f"p{i}.ppm"))
    out = tmp_path / "out"
    proc = subprocess.Popen([sys.executable, "-m", "wup", "compress", *inputs, "-o", str(out)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    deadline = time.monotonic() + 60
    while not (out.exists() and os.listdir(out)) and proc.poll() is None:
        assert time.monotonic() < deadline
        time.sleep(0.005)
    proc.send_signal(signal.SIGINT)  # as soon as the first (temporary) file appears
    _, err = proc.communicate(timeout=60)
    assert proc.returncode in (0, 130), err
    written = sorted(out.iterdir())
    assert all(not p.name.startswith(".") for p in written)  # no temporary files
    for p in written:
        assert p.read_bytes() == wup.encode(pixels[int(p.stem[1:])])


def test_progress_bar_on_a_terminal(images):
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    proc = subprocess.Popen([sys.executable, "-m", "wup", "info", images["broken"]],
                            stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    chunks = []
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the terminal closes with the process
            break
        if not chunk:
            break
        chunks.append(chunk)
    proc.wait(timeout=60)
    os.close(leader)
    err = b"".join(chunks).decode()
    assert "%|" in err and "wup: " in err


def test_console_script_and_usage_errors():
    script = shutil.which("wup", path=os.pathsep.join(
        [os.path.dirname(sys.executable)] + [os.path.join(p, "bin") for p in sys.path if p]))
    if script is None:
        pytest.skip("the wup console script is not installed beside this interpreter")
    r = subprocess.run([script, "--version"], capture_output=True, text=True, timeout=60)
    assert r.stdout.strip() == f"wup {wup.__version__}"
    r = run("compress")
    assert r.returncode == 2 and "required" in r.stderr
    r = run("compress", "x.png", "--jobs", "-1")
    assert r.returncode == 2


@pytest.mark.parametrize("options, name, value", [
    (["-q", "0"], "quality", 0),
    (["-q", "100"], "quality", 100),
    (["--max-bytes", "1"], "max_bytes", 1),
    (["-j", "0"], "jobs", os.cpu_count() or 1),
], ids=["quality_0", "quality_100", "max_bytes_1", "jobs_0"])
def test_option_bounds_are_accepted(options, name, value):
    assert getattr(_cli._parser().parse_args(["compress", "x.png", *options]), name) == value


@pytest.mark.parametrize("options, words", [
    (["-q", "101"], "expected a quality from 0 to 100, got 101"),
    (["-q", "-1"], "got -1"),
    (["--max-bytes", "0"], "expected a positive integer, got 0"),
    (["--min-psnr", "inf"], "expected a finite number of dB, got inf"),
    (["-j", "-1"], "expected 0 (one per core) or more, got -1"),
    (["--output-dir", __file__], f"--output-dir {__file__} is not a folder"),
    (["y.png", "-o", "-"], "-o - (standard output) takes one input"),
    (["--json", "-o", "-"], "--json writes to standard output"),
    (["-o", "a.wup", "--output-dir", "d"], "give -o or --output-dir, not both"),
], ids=["quality_101", "quality_-1", "max_bytes_0", "psnr_inf", "jobs_-1", "output_dir_file",
        "stdout_many", "stdout_json", "output_twice"])
def test_usage_errors(options, words, capsys):
    with pytest.raises(SystemExit) as exit_:
        _cli.main(["compress", "x.png", *options])
    assert exit_.value.code == 2
    assert words in capsys.readouterr().err


def test_inputs_refused_without_writing(tmp_path, images, monkeypatch):
    # An image whose name already ends in .wup would be replaced by its own stream, however
    # the two paths are spelt; an image without pixels has nothing to encode.
    shutil.copy(images["grey"][0], tmp_path / "grey.wup")
    (tmp_path / "zero.pgm").write_bytes(b"P5\n0 4\n255\n")
    monkeypatch.chdir(tmp_path)
    err = io.StringIO()
    assert _cli.main(["compress", "grey.wup", "zero.pgm", "-o", str(tmp_path)], io.StringIO(),
                     err) == 1
    assert err.getvalue().splitlines() == [
        f"wup: grey.wup: output {tmp_path / 'grey.wup'} would replace the input",
        "wup: zero.pgm: image has no pixels: zero.pgm",
    ]
    assert (tmp_path / "grey.wup").read_bytes() == Path(images["grey"][0]).read_bytes()
    assert not (tmp_path / "zero.wup").exists()


def test_exact_reconstruction_has_a_null_psnr_in_json(tmp_path):
    black = write_png(tmp_path / "black.png", np.zeros((64, 64), np.uint8))
    out = io.StringIO()
    assert _cli.main(["compress", black], io.StringIO(), io.StringIO()) == 0
    assert _cli.main(["compare", black, "--json"], out, io.StringIO()) == 0
    assert json.loads(out.getvalue())[0]["psnr"] is None  # JSON has no infinity
