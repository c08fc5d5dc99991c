"""batch_compress, benchmark and compare."""
import math
import shutil
import time

import numpy as np
import pytest
from conftest import png_bytes, psnr, read_pixels

import wup_python

BENCHMARK_KEYS = ["original_size", "compressed_size", "ratio", "time_ms", "width", "height",
                  "channels"]
COMPARE_KEYS = ["original_size", "wup_size", "ratio", "psnr"]


@pytest.fixture
def inputs(tmp_path, pictures):
    """Copies of the pictures under awkward names, in a folder of their own."""
    folder = tmp_path / "in"
    folder.mkdir()
    for name in ("photo.png", "grey.tar.png", "noext", ".png", "back\\slash.png"):
        source = pictures["grey" if "grey" in name else "photo"]["path"]
        shutil.copy(source, folder / name)
    out = tmp_path / "out"
    out.mkdir()
    return folder, out


class TestBatchCompress:
    def test_stems_and_output_names(self, inputs, photo):
        folder, out = inputs
        files = [str(folder / n) for n in ("photo.png", "grey.tar.png", "noext", ".png",
                                           "back\\slash.png")]
        result = wup_python.batch_compress(files, str(out))
        assert result == [("photo", True), ("grey.tar", True), ("noext", True), ("", True),
                          ("slash", True)]
        assert sorted(p.name for p in out.iterdir()) == [
            ".wup", "grey.tar.wup", "noext.wup", "photo.wup", "slash.wup"]
        assert (out / "photo.wup").read_bytes() == bytes(wup_python.encode(photo["path"]))

    @pytest.mark.parametrize("suffix", ["", "/", "\\"], ids=["none", "slash", "backslash"])
    def test_output_dir_separator(self, inputs, suffix, monkeypatch):
        folder, out = inputs
        monkeypatch.chdir(out.parent)
        # A trailing backslash is kept as the separator: on this system it is part of the name.
        assert wup_python.batch_compress([str(folder / "photo.png")], "out" + suffix, 30) == [
            ("photo", True)]
        written = out.parent / ("out" + suffix + "photo.wup" if suffix == "\\" else "out/photo.wup")
        assert wup_python.info(str(written))["quality"] == 30

    def test_empty_output_dir_is_the_current_folder(self, inputs, monkeypatch):
        folder, out = inputs
        monkeypatch.chdir(out)
        assert wup_python.batch_compress([str(folder / "noext")], "") == [("noext", True)]
        assert (out / "noext.wup").is_file()

    def test_missing_output_dir_gives_false_for_every_file(self, inputs):
        folder, out = inputs
        files = [str(folder / "photo.png"), str(folder / "noext")]
        missing = str(out / "missing")
        assert wup_python.batch_compress(files, missing) == [("photo", False), ("noext", False)]
        assert list(out.iterdir()) == []

    def test_zero_width_pnm_is_recorded_and_the_loop_goes_on(self, inputs):
        folder, out = inputs
        (folder / "zero.pgm").write_bytes(b"P5\n0 4\n255\n")
        files = [str(folder / "zero.pgm"), str(folder / "photo.png")]
        assert wup_python.batch_compress(files, str(out)) == [("zero", False), ("photo", True)]
        assert [p.name for p in out.iterdir()] == ["photo.wup"]

    def test_missing_second_file_ends_the_call_after_the_first_was_written(self, inputs):
        folder, out = inputs
        missing = str(folder / "missing.png")
        files = [str(folder / "photo.png"), missing, str(folder / "noext")]
        with pytest.raises(RuntimeError) as err:
            wup_python.batch_compress(files, str(out))
        assert str(err.value) == "cannot read image: " + missing
        assert [p.name for p in out.iterdir()] == ["photo.wup"]

    def test_same_stem_later_file_wins(self, inputs, pictures):
        folder, out = inputs
        other = folder / "sub"
        other.mkdir()
        shutil.copy(pictures["grey"]["path"], other / "photo.jpg")
        files = [str(folder / "photo.png"), str(other / "photo.jpg")]
        assert wup_python.batch_compress(files, str(out)) == [("photo", True), ("photo", True)]
        assert wup_python.info(str(out / "photo.wup"))["channels"] == 1

    def test_empty_list(self, tmp_path):
        assert wup_python.batch_compress([], str(tmp_path / "missing")) == []


class TestBenchmark:
    @pytest.mark.parametrize("name, channels", [("photo", 3), ("grey", 1), ("rgba", 3)])
    def test_reports_sizes_ratio_and_time(self, pictures, name, channels):
        picture = pictures[name]
        start = time.perf_counter()
        result = wup_python.benchmark(picture["path"])
        elapsed_ms = (time.perf_counter() - start) * 1000
        assert list(result) == BENCHMARK_KEYS
        height, width = picture["pixels"].shape[:2]
        assert result["original_size"] == len(picture["bytes"])
        assert result["compressed_size"] == len(wup_python.encode(picture["path"]))
        assert result["ratio"] == result["original_size"] / result["compressed_size"]
        assert type(result["time_ms"]) is float
        assert 0 <= result["time_ms"] <= elapsed_ms  # milliseconds, within the call
        assert (result["width"], result["height"], result["channels"]) == (width, height, channels)

    def test_quality_is_passed_on(self, photo):
        low, high = wup_python.benchmark(photo["path"], 10), wup_python.benchmark(photo["path"], 99)
        assert low["compressed_size"] == len(wup_python.encode(photo["path"], 10))
        assert low["compressed_size"] < high["compressed_size"]

    def test_unreadable_inputs_give_an_empty_dict(self, pictures, tmp_path):
        zero = tmp_path / "zero.pgm"
        zero.write_bytes(b"P5\n0 4\n255\n")
        for path in (str(tmp_path / "missing.png"), pictures["text"]["path"], str(tmp_path),
                     str(zero)):
            assert wup_python.benchmark(path) == {}


class TestCompare:
    def test_image_with_its_own_stream(self, pictures, tmp_path):
        for name in ("photo", "grey", "rgba"):
            picture = pictures[name]
            stream, back = tmp_path / f"{name}.wup", tmp_path / f"{name}.png"
            assert wup_python.compress(picture["path"], str(stream))
            result = wup_python.compare(picture["path"], str(stream))
            assert list(result) == COMPARE_KEYS
            assert result["original_size"] == len(picture["bytes"])
            assert result["wup_size"] == stream.stat().st_size
            assert result["ratio"] == result["original_size"] / result["wup_size"]
            # The same PSNR as measured independently on the decompressed picture.
            assert wup_python.decompress(str(stream), str(back))
            assert result["psnr"] == pytest.approx(psnr(read_pixels(back), picture["pixels"]),
                                                   abs=1e-9)
            assert math.isfinite(result["psnr"]) and 30 < result["psnr"] < 999

    def test_identical_samples_give_999(self, tmp_path):
        flat = tmp_path / "flat.png"
        flat.write_bytes(png_bytes(np.full((64, 64), 128, np.uint8)))
        stream = tmp_path / "flat.wup"
        assert wup_python.compress(str(flat), str(stream), 100)
        _, _, _, pixels = wup_python.decode_bytes(list(stream.read_bytes()))
        assert (wup_python.compare(str(flat), str(stream))["psnr"] == 999.0) == (
            set(pixels) == {128})

    @pytest.mark.parametrize("other", ["smaller", "grey"])
    def test_stream_of_another_size_or_channel_count(self, photo, pictures, tmp_path, other):
        other_path = tmp_path / "other.png"
        if other == "smaller":
            other_path.write_bytes(png_bytes(photo["pixels"][:100, :100]))
        else:
            other_path.write_bytes(png_bytes(photo["pixels"][..., 1]))
        stream = tmp_path / "other.wup"
        assert wup_python.compress(str(other_path), str(stream))
        result = wup_python.compare(photo["path"], str(stream))
        assert list(result) == COMPARE_KEYS
        assert result["psnr"] == -1.0
        assert result["wup_size"] == stream.stat().st_size
        assert result["ratio"] == len(photo["bytes"]) / stream.stat().st_size

    def test_failures_give_an_empty_dict(self, photo, pictures, tmp_path, photo_stream):
        stream = tmp_path / "a.wup"
        stream.write_bytes(bytes(photo_stream))
        broken = tmp_path / "broken.wup"
        broken.write_bytes(b"NC09" + b"\xff" * 10)  # width with its top bit set
        cases = [
            (str(tmp_path / "missing.png"), str(stream)),  # original missing
            (pictures["text"]["path"], str(stream)),  # original not an image
            (photo["path"], str(tmp_path / "missing.wup")),  # stream missing
            (photo["path"], photo["path"]),  # not a stream
            (photo["path"], pictures["text"]["path"]),  # too small
            (photo["path"], str(broken)),  # refused header
        ]
        for original, wup in cases:
            assert wup_python.compare(original, wup) == {}, (original, wup)
