"""The encoder efforts: effort 0 is wup_python's encoder, the others write streams that the
same decoder reads, smaller for the same picture."""
import numpy as np
import pytest
from PIL import Image

import wup
import wup_python
from conftest import photo_pixels
from wup_samples import picture


IMAGES = {
    "photo": photo_pixels(),
    "photo_grey": np.ascontiguousarray(photo_pixels()[:, :, 1]),
    "odd_colour": picture(height=37, width=101, channels=3, seed=4),
    "odd_grey": picture(height=65, width=1, channels=1, seed=5).reshape(65, 1),
    "one_pixel": np.full((1, 1, 3), (200, 30, 90), np.uint8),
}


@pytest.mark.parametrize("effort", range(1, wup.MAX_EFFORT + 1))
@pytest.mark.parametrize("name", IMAGES)
def test_streams_decode_alike_in_both_decoders(name, effort):
    pixels = IMAGES[name]
    for quality in (0, 50, 85, 100):
        stream = wup.encode(pixels, quality, effort=effort)
        w, h, c, samples = wup_python.decode_bytes(list(stream))
        decoded = wup.decode(stream)
        assert bytes(samples) == decoded.tobytes()
        assert (h, w) == decoded.shape[:2] == pixels.shape[:2]
        assert wup.info(stream).quality == quality


def test_default_effort_makes_smaller_streams_for_more_psnr():
    pixels = IMAGES["photo"]
    ref = wup.encode(pixels, 85, effort=0)
    new = wup.encode(pixels, 85)
    assert wup.psnr(pixels, wup.decode(new)) > wup.psnr(pixels, wup.decode(ref))
    # More PSNR from a stream at most as large as the reference's at a higher quality.
    assert len(new) < len(wup.encode(pixels, 95, effort=0))
    assert new == wup.encode(pixels, 85, effort=wup.DEFAULT_EFFORT)


@pytest.mark.parametrize("effort", range(1, wup.MAX_EFFORT + 1))
@pytest.mark.parametrize("name", ["photo", "photo_grey"])
def test_size_and_psnr_grow_with_quality(name, effort):
    pixels = IMAGES[name]
    sizes, psnrs = [], []
    for quality in range(0, 101, 5):
        stream = wup.encode(pixels, quality, effort=effort)
        sizes.append(len(stream))
        psnrs.append(wup.psnr(pixels, wup.decode(stream)))
    assert sizes == sorted(sizes)
    assert psnrs == sorted(psnrs)
    assert psnrs[-1] > 45.0


def test_one_more_row_and_column_costs_little():
    # 192 x 192 and 193 x 193 crops of one picture: the second pads 63 rows and columns.
    big = picture(height=200, width=200, channels=3, seed=3)
    aligned = np.ascontiguousarray(big[:192, :192])
    odd = np.ascontiguousarray(big[:193, :193])
    ratios = {}
    for effort in range(1, wup.MAX_EFFORT + 1):
        a, b = wup.encode(aligned, 85, effort=effort), wup.encode(odd, 85, effort=effort)
        ratios[effort] = len(b) / len(a)
        assert wup.psnr(odd, wup.decode(b)) > wup.psnr(aligned, wup.decode(a)) - 0.1
    # 1.002 and 0.94; the reference encoder's black padding: 1.4.
    assert ratios[1] < 1.05
    # The padding refilled from the coefficients centred on visible samples costs less.
    assert ratios[2] < ratios[1] - 0.02


def test_flat_grey_stays_flat():
    flat = np.full((16, 16), 128, np.uint8)
    decoded = wup.decode(wup.encode(flat, 85))
    assert np.abs(decoded.astype(int) - 128).max() <= 1
    assert len(wup.encode(flat, 85)) < len(wup.encode(flat, 85, effort=0)) / 4


def test_rate_control_uses_the_effort():
    pixels = IMAGES["photo"]
    ref = wup.encode(pixels, 60, effort=0)
    small = wup.encode(pixels, max_bytes=len(ref))
    assert len(small) <= len(ref)
    assert wup.psnr(pixels, wup.decode(small)) > wup.psnr(pixels, wup.decode(ref))
    good = wup.encode(pixels, min_psnr=34.0, effort=1)
    assert wup.psnr(pixels, wup.decode(good)) >= 34.0
    assert good == wup.encode(pixels, good[12], effort=1)
    assert wup.psnr(pixels, wup.decode(wup.encode(pixels, good[12] - 1))) < 34.0


def test_effort_through_imwrite_pillow_and_errors(tmp_path):
    pixels = IMAGES["odd_colour"]
    wup.imwrite(tmp_path / "a.wup", pixels, 70, effort=0)
    assert (tmp_path / "a.wup").read_bytes() == wup.encode(pixels, 70, effort=0)
    Image.fromarray(pixels).save(tmp_path / "b.wup", quality=70, effort=0)
    assert (tmp_path / "b.wup").read_bytes() == wup.encode(pixels, 70, effort=0)
    Image.fromarray(pixels).save(tmp_path / "c.wup", quality=70)
    assert (tmp_path / "c.wup").read_bytes() == wup.encode(pixels, 70)
    with pytest.raises(ValueError, match=f"effort from 0 to {wup.MAX_EFFORT}, got 3"):
        wup.encode(pixels, effort=3)
    with pytest.raises(TypeError, match="effort"):
        wup.encode(pixels, effort=True)
