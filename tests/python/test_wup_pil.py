"""The Pillow plugin: Image.open reads streams by their first bytes, Image.save writes them."""
import io

import numpy as np
import pytest
from PIL import Image

import wup
from wup_samples import picture


@pytest.mark.parametrize("channels, mode", [(1, "L"), (3, "RGB")])
def test_open_by_content_whatever_the_name(tmp_path, channels, mode):
    pixels = picture(channels=channels)
    stream = wup.encode(pixels, 60)
    path = tmp_path / "photo.bin"
    path.write_bytes(stream)
    with Image.open(path) as im:
        assert (im.format, im.size, im.mode) == ("WUP", (pixels.shape[1], pixels.shape[0]), mode)
        assert im.info["quality"] == 60
        np.testing.assert_array_equal(np.asarray(im), wup.decode(stream))
    with Image.open(io.BytesIO(stream)) as im:
        assert im.format == "WUP"


def test_open_reports_size_and_mode_without_decoding(tmp_path, monkeypatch):
    from wup import _native

    path = tmp_path / "a.wup"
    path.write_bytes(wup.encode(picture()))

    def refuse(data):
        raise AssertionError("decoded while opening")

    monkeypatch.setattr(_native, "decode", refuse)
    with Image.open(path) as im:
        assert (im.size, im.mode) == ((90, 72), "RGB")


def test_save_writes_what_wup_encode_gives(tmp_path):
    pixels = picture()
    for name, options, expected in [
        ("default.wup", {}, wup.encode(pixels)),
        ("q40.wup", {"quality": 40}, wup.encode(pixels, 40)),
        ("small.wup", {"max_bytes": 2000}, wup.encode(pixels, max_bytes=2000)),
    ]:
        Image.fromarray(pixels).save(tmp_path / name, **options)
        assert (tmp_path / name).read_bytes() == expected, name
    buf = io.BytesIO()
    Image.fromarray(pixels).convert("RGBA").save(buf, format="WUP", quality=40)
    assert buf.getvalue() == wup.encode(pixels, 40)


def test_round_trip_through_pillow(tmp_path):
    grey = picture(channels=1)
    Image.fromarray(grey).save(tmp_path / "g.wup", quality=90)
    with Image.open(tmp_path / "g.wup") as im:
        im.load()
        copy = im.copy()
    assert copy.mode == "L"
    assert wup.psnr(grey, np.asarray(copy)) > 25


@pytest.mark.parametrize("data", [b"NC09" + bytes(10), b"NC09\x01\0\0\0", b"NC08" + bytes(30)],
                         ids=["zero size", "short header", "other magic"])
def test_not_a_readable_stream(data):
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(io.BytesIO(data))
