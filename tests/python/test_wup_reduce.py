"""Decoding at a reduced size: wup.decode(reduce=k), imread, the Pillow plugin and the CLI."""
import io
import json
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import wup
from wup import _cli, _native
from conftest import photo_pixels
from wup_samples import picture


@pytest.fixture(scope="module")
def photo_stream():
    return wup.encode(photo_pixels(640, 480))


@pytest.mark.parametrize("width, height, k", [
    (90, 72, 2), (91, 73, 4), (333, 251, 8), (1, 1, 8), (65, 130, 16), (700, 650, 64), (640, 480, 16),
])
def test_reduced_size_is_the_size_divided_rounding_up(width, height, k):
    for channels in (1, 3):
        stream = wup.encode(picture(height, width, channels))
        shape = wup.decode(stream, reduce=k).shape
        assert shape[:2] == (-(-height // k), -(-width // k)), (channels, shape)
        assert shape[2:] == ((3,) if channels == 3 else ())


def test_reduce_1_is_the_full_decode(photo_stream):
    np.testing.assert_array_equal(wup.decode(photo_stream, reduce=1), wup.decode(photo_stream))


@pytest.mark.parametrize("pixels, effort", [
    (photo_pixels(640, 480), 1), (photo_pixels(333, 251, seed=3), 1),
    (photo_pixels(333, 251, seed=3), 0), (photo_pixels(508, 250, seed=4), 0),
], ids=["even", "odd", "odd_black_padding", "no_padding_column"])
def test_reduced_image_is_close_to_the_box_reduced_full_decode(pixels, effort):
    # Brightness (the transform's low-pass gain), chroma placement, the pixel grid and the last
    # partial block (black padding with effort 0) all show here: an error in any of them costs
    # far more than these margins.
    stream = wup.encode(pixels, effort=effort)
    full = Image.fromarray(wup.decode(stream))
    for k in (2, 4, 8):
        reduced = wup.decode(stream, reduce=k)
        expected = np.asarray(full.reduce(k))
        assert wup.psnr(expected, reduced) >= 30, k
        # The gain: the mean away from the edges, which black padding darkens a little.
        assert abs(reduced[:-1, :-1].mean() - expected[:-1, :-1].mean()) < 1.0, k


def test_grey_and_both_chroma_resolutions_are_reduced_alike():
    flat = np.full((128, 128, 3), (200, 40, 90), np.uint8)  # half-resolution chroma
    busy = picture(128, 128)  # detailed enough for full-resolution chroma
    for pixels in (flat, busy, busy[:, :, 0].copy()):
        stream = wup.encode(pixels, 95)
        expected = np.asarray(Image.fromarray(wup.decode(stream)).reduce(4))
        assert wup.psnr(expected, wup.decode(stream, reduce=4)) >= 30


@pytest.mark.parametrize("k, error, words", [
    (3, ValueError, "expected a reduce of 1, 2, 4, 8, ..., got 3"),
    (0, ValueError, "got 0"),
    (-2, ValueError, "got -2"),
    (128, ValueError, "decodeImage: reduce beyond the transform's levels"),
    (True, TypeError, "expected an integer reduce, got bool"),
    (2.0, TypeError, "expected an integer reduce, got float"),
])
def test_refused_reductions(k, error, words):
    stream = wup.encode(picture())  # 128 x 128 when padded: four levels
    assert wup.max_reduce(stream) == 16
    with pytest.raises(error, match=words.replace(".", r"\.")):
        wup.decode(stream, reduce=k)
    with pytest.raises(ValueError, match="beyond"):
        wup.decode(stream, reduce=32)


def test_imread_reduces(tmp_path, photo_stream):
    path = tmp_path / "a.wup"
    path.write_bytes(photo_stream)
    expected = wup.decode(photo_stream, reduce=4)
    np.testing.assert_array_equal(wup.imread(path, reduce=4), expected)
    with open(path, "rb") as f:
        np.testing.assert_array_equal(wup.imread(f, 4), expected)


@pytest.fixture
def decodes(monkeypatch):
    """The reduce of every native decode call."""
    calls = []
    real = _native.decode

    def recording(data, reduce=1, *limits):
        calls.append(reduce)
        return real(data, reduce, *limits)

    monkeypatch.setattr(_native, "decode", recording)
    return calls


def test_thumbnail_decodes_reduced(photo_stream, decodes):
    with Image.open(io.BytesIO(photo_stream)) as im:
        im.thumbnail((100, 100))
        assert im.size == (100, 75)
    # Pillow asks for at least twice the thumbnail's size: 640 / 4 = 160 >= 200 fails, so 2.
    assert decodes == [2]
    with Image.open(io.BytesIO(photo_stream)) as im:
        assert im.draft("RGB", (80, 60)) == ("RGB", (0, 0, 80.0, 60.0))
        assert im.size == (80, 60)
        np.testing.assert_array_equal(np.asarray(im), wup.decode(photo_stream, reduce=8))
        assert im.draft("RGB", (10, 10)) is None  # once only, as for other formats


def test_pillow_reduce_decodes_reduced_when_it_can(photo_stream, decodes):
    expected = wup.decode(photo_stream, reduce=4)
    decodes.clear()
    with Image.open(io.BytesIO(photo_stream)) as im:
        small = im.reduce(4)
        assert (im.size, small.size, small.mode) == ((640, 480), (160, 120), "RGB")
        np.testing.assert_array_equal(np.asarray(small), expected)
        assert decodes == [4]
        assert im.reduce(3).size == (214, 160)  # not a power of two: the full image, reduced
        assert decodes == [4, 1]
    with Image.open(io.BytesIO(photo_stream)) as im:
        im.reduce(2, box=(0, 0, 320, 240))  # part of the image: Pillow's own
        assert decodes == [4, 1, 1]
    with Image.open(io.BytesIO(photo_stream[:-100])) as im:  # refused as a load would be
        with pytest.raises(OSError, match="truncated"):
            im.reduce(4)


def test_cli_decompress_reduce(tmp_path, photo_stream):
    path = tmp_path / "a.wup"
    path.write_bytes(photo_stream)
    r = subprocess.run([sys.executable, "-m", "wup", "decompress", path, "--reduce", "4",
                        "--json"], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert {k: json.loads(r.stdout)[0][k] for k in ("width", "height")} == {
        "width": 160, "height": 120}
    with Image.open(tmp_path / "a.png") as im:
        np.testing.assert_array_equal(np.asarray(im), wup.decode(photo_stream, reduce=4))
    with pytest.raises(SystemExit):
        _cli._parser().parse_args(["decompress", "a.wup", "--reduce", "3"])
