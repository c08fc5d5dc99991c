"""Rate control of wup.encode: the best stream within a size, the smallest reaching a PSNR."""
import numpy as np
import pytest

import wup
from wup_samples import picture

PIXELS = picture(96, 112)


def quality_of(stream):
    return stream[12]


@pytest.mark.parametrize("fraction", [0.3, 0.6, 0.9])
def test_max_bytes_gives_the_highest_quality_that_fits(fraction):
    limit = int(len(wup.encode(PIXELS, 100)) * fraction)
    stream = wup.encode(PIXELS, max_bytes=limit)
    q = quality_of(stream)
    assert len(stream) <= limit
    assert stream == wup.encode(PIXELS, q)
    assert len(wup.encode(PIXELS, q + 1)) > limit


def test_max_bytes_above_the_largest_stream_gives_quality_100():
    best = wup.encode(PIXELS, 100)
    assert wup.encode(PIXELS, max_bytes=len(best)) == best


@pytest.mark.parametrize("target", [26.0, 28.0, 29.5])
def test_min_psnr_gives_the_smallest_stream_that_reaches_it(target):
    grey = np.ascontiguousarray(PIXELS[:, :, 0])
    for image in (PIXELS, grey):
        stream = wup.encode(image, min_psnr=target)
        q = quality_of(stream)
        assert wup.psnr(image, wup.decode(stream)) >= target
        assert q == 0 or wup.psnr(image, wup.decode(wup.encode(image, q - 1))) < target


@pytest.mark.parametrize("opaque", [PIXELS, np.ascontiguousarray(PIXELS[:, :, 1])],
                         ids=["rgba", "grey_alpha"])
def test_min_psnr_measures_against_the_image_without_alpha(opaque):
    with_alpha = np.dstack([opaque, np.zeros(PIXELS.shape[:2], np.uint8)])
    assert wup.encode(with_alpha, min_psnr=28) == wup.encode(opaque, min_psnr=28)


def test_unreachable_targets_say_so():
    with pytest.raises(wup.RateError, match=r"no quality fits in 30 bytes: quality 0 needs \d+"):
        wup.encode(PIXELS, max_bytes=30)
    with pytest.raises(wup.RateError, match=r"no quality reaches 80 dB: quality 100 gives [\d.]+ dB"):
        wup.encode(PIXELS, min_psnr=80)
    assert issubclass(wup.RateError, ValueError)


@pytest.mark.parametrize("kwargs, words", [
    ({"quality": 50, "max_bytes": 1000}, "either quality or"),
    ({"quality": 50, "min_psnr": 30}, "either quality or"),
    ({"max_bytes": 1000, "min_psnr": 30}, "either max_bytes or min_psnr"),
    ({"max_bytes": 0}, "at least 1"),
    ({"min_psnr": float("nan")}, "got nan"),
])
def test_conflicting_or_bad_targets(kwargs, words):
    with pytest.raises(ValueError, match=words):
        wup.encode(PIXELS, **kwargs)


@pytest.mark.parametrize("kwargs, words", [
    ({"max_bytes": True}, "integer max_bytes, got bool"),
    ({"max_bytes": 1000.0}, "integer max_bytes, got float"),
    ({"min_psnr": True}, "dB for min_psnr, got bool"),
    ({"min_psnr": "30"}, "dB for min_psnr, got str"),
])
def test_targets_of_the_wrong_type(kwargs, words):
    with pytest.raises(TypeError, match=words):
        wup.encode(PIXELS, **kwargs)
