"""The wup package's array and bytes interface: round trips, equivalence, refusals."""
import array
import csv
import dataclasses
import hashlib
import io
import mmap
import os
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pytest
from PIL import Image

import wup
import wup_python
from wup import _codec
from wup_samples import picture, png_bytes

CONFORMANCE = pathlib.Path(__file__).parents[1] / "data" / "conformance"


def conformance_rows():
    with open(CONFORMANCE / "MANIFEST.tsv", newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


@pytest.mark.parametrize("row", conformance_rows(), ids=lambda r: r["stream"])
def test_conformance_set(row):
    """Streams and pixels are those of the reference set, byte for byte."""
    stream = (CONFORMANCE / row["stream"]).read_bytes()
    truncated = row["stream"].endswith("_truncated.wup")
    if truncated:  # refused unless asked for, then the same partial pixels as ever
        with pytest.raises(wup.TruncatedStreamError):
            wup.decode(stream)
    decoded = wup.decode(stream, allow_truncated=truncated)
    assert decoded.shape[:2] == (int(row["height"]), int(row["width"]))
    assert (1 if decoded.ndim == 2 else decoded.shape[2]) == int(row["channels"])
    assert hashlib.sha256(decoded.tobytes()).hexdigest() == row["decoded_sha256"]
    if row["stream"].endswith(("_truncated.wup", "_extended.wup")):
        return
    with Image.open(CONFORMANCE / row["image"]) as im:
        pixels = np.asarray(im)
    quality = min(max(int(row["quality"]), 0), 100)  # the codec clamps; wup refuses
    assert hashlib.sha256(wup.encode(pixels, quality, effort=0)).hexdigest() == row["stream_sha256"]


def test_conformance_set_on_the_baseline_kernels():
    """The same with the codec held to its baseline instruction set, as on processors without
    the wider ones."""
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         f"{__file__}::test_conformance_set"],
        env=dict(os.environ, WUP_SIMD="baseline"), capture_output=True, text=True,
    )
    assert done.returncode == 0, done.stdout[-3000:]


@pytest.mark.parametrize("channels", [1, 3])
def test_same_bytes_as_wup_python(channels):
    pixels = picture(channels=channels)
    stream = wup.encode(pixels, 60, effort=0)
    assert list(stream) == wup_python.encode_bytes(list(png_bytes(pixels)), 60)
    w, h, c, samples = wup_python.decode_bytes(list(stream))
    assert wup.decode(stream).tobytes() == bytes(samples)
    assert (w, h, c) == (pixels.shape[1], pixels.shape[0], channels)


def test_shapes_and_channel_reduction():
    rgb = picture(channels=3)
    grey = rgb[:, :, 1].copy()
    rgba = np.dstack([rgb, np.full(grey.shape, 7, np.uint8)])
    grey_alpha = np.dstack([grey, np.full(grey.shape, 200, np.uint8)])
    grey_stream = wup.encode(grey)
    rgb_stream = wup.encode(rgb)
    assert wup.encode(grey[:, :, np.newaxis]) == grey_stream
    assert wup.encode(grey_alpha) == grey_stream
    assert wup.encode(rgba) == rgb_stream
    assert wup.decode(grey_stream).shape == grey.shape
    assert wup.decode(rgb_stream).shape == rgb.shape
    assert wup.info(grey_stream) == wup.StreamInfo(rgb.shape[1], rgb.shape[0], 85, 1)
    assert wup.info(rgb_stream).channels == 3
    assert wup.encode(rgb) == wup.encode(rgb, 85) != wup.encode(rgb, 84)


RGB = picture()
GREY = RGB[:, :, 1].copy()


def transparent_palette():
    """A palette image with an alpha byte per entry, as palette PNGs with transparency have."""
    im = Image.fromarray(RGB).quantize(16)
    im.info["transparency"] = bytes(range(0, 256, 16))
    return im


@pytest.mark.parametrize("make, expected", [
    (lambda: Image.fromarray(GREY), lambda im: GREY),
    (lambda: Image.fromarray(RGB), lambda im: RGB),
    (lambda: Image.fromarray(RGB).convert("RGBA"), lambda im: RGB),
    (lambda: Image.fromarray(GREY).convert("LA"), lambda im: GREY),
    (lambda: Image.fromarray(RGB).quantize(16), lambda im: np.asarray(im.convert("RGB"))),
    (lambda: transparent_palette(), lambda im: np.asarray(im.convert("RGBA"))[:, :, :3]),
    (lambda: Image.fromarray(GREY).convert("1"), lambda im: np.asarray(im.convert("L"))),
    (lambda: Image.fromarray(RGB).convert("CMYK"), lambda im: np.asarray(im.convert("RGB"))),
], ids=["L", "RGB", "RGBA", "LA", "P", "P_alpha", "1", "CMYK"])
def test_pil_images_encode_as_their_pixels(make, expected):
    im = make()
    assert wup.encode(im, 70) == wup.encode(np.ascontiguousarray(expected(im)), 70)


@pytest.mark.parametrize("view", [
    lambda a: a[::2, ::3],
    lambda a: a[::-1],
    lambda a: np.asfortranarray(a[:, :, 0]),
    lambda a: a.transpose(1, 0, 2),
    lambda a: a[:, :, ::-1],
], ids=["slice", "flipped", "fortran", "transposed", "bgr"])
def test_strided_arrays_are_encoded_as_their_contiguous_copy(view):
    image = view(picture())
    assert not image.flags.c_contiguous
    assert wup.encode(image, 60) == wup.encode(np.ascontiguousarray(image), 60)


def test_contiguous_arrays_and_array_likes_are_not_copied():
    image = picture()
    assert np.shares_memory(_codec.pixels_of(image), image)
    grey = np.ascontiguousarray(image[:, :, 0])
    assert np.shares_memory(_codec.pixels_of(grey), grey)
    like = memoryview(image)  # a buffer, not an ndarray
    assert np.shares_memory(_codec.pixels_of(like), image)
    assert wup.encode(like) == wup.encode(image)


def test_decode_accepts_any_contiguous_buffer():
    stream = wup.encode(picture())
    expected = wup.decode(stream)
    for data in (bytearray(stream), memoryview(stream), memoryview(b"xx" + stream)[2:],
                 np.frombuffer(stream, np.uint8), array.array("B", stream)):
        np.testing.assert_array_equal(wup.decode(data), expected)
    out = wup.decode(stream)
    out[0, 0, 0] ^= 1  # the array is the caller's own
    assert not np.array_equal(out, expected)


@pytest.mark.parametrize("call, error, words", [
    (lambda: wup.encode(RGB.astype(np.float64)), TypeError, "dtype uint8, got dtype float64"),
    (lambda: wup.encode(RGB.tolist()), TypeError, "dtype uint8, got dtype int64"),
    (lambda: wup.encode(None), TypeError, "numpy.ndarray of dtype uint8"),
    (lambda: wup.encode(RGB.tobytes()), TypeError, "got bytes"),
    (lambda: wup.encode(np.zeros((4, 4, 5), np.uint8)), ValueError, "(H, W, 4), got shape (4, 4, 5)"),
    (lambda: wup.encode(np.zeros((2, 4, 4, 3), np.uint8)), ValueError, "shape (H, W)"),
    (lambda: wup.encode(np.zeros(7, np.uint8)), ValueError, "got shape (7,)"),
    (lambda: wup.encode(np.zeros((0, 5), np.uint8)), ValueError, "non-empty"),
    (lambda: wup.encode(np.zeros((5, 0, 3), np.uint8)), ValueError, "non-empty"),
    (lambda: wup.encode(Image.new("I;16", (4, 4))), TypeError, "8-bit PIL image"),
    (lambda: wup.encode(RGB, 101), ValueError, "quality from 0 to 100, got 101"),
    (lambda: wup.encode(RGB, -1), ValueError, "got -1"),
    (lambda: wup.encode(RGB, 85.0), TypeError, "integer quality"),
    (lambda: wup.encode(RGB, True), TypeError, "integer quality"),
    (lambda: wup.decode("NC09"), TypeError, "expected a bytes-like stream, got str"),
    (lambda: wup.decode([78, 67, 48, 57]), TypeError, "got list"),
    (lambda: wup.decode(memoryview(bytes(40))[::2]), ValueError, "C-contiguous"),
    (lambda: wup.decode(b""), ValueError, "decodeImage: too small"),
    (lambda: wup.decode(b"PNGx" + bytes(20)), ValueError, "decodeImage: bad magic (expect NC09)"),
    (lambda: wup.decode(b"NC09" + bytes(10)), ValueError, "decodeImage: bad size"),
    (lambda: wup.info(b"NC09"), ValueError, "decodeImage: too small"),
    (lambda: wup._native.squared_error(b"ab", b"abc"), ValueError, "buffers of the same size"),
])
def test_refusals_name_what_was_expected(call, error, words):
    with pytest.raises(error) as info:
        call()
    assert words in str(info.value)


def test_too_large_for_the_codec_is_refused_before_coding():
    # 33000 x 66000 pads to more samples than 32-bit plane sizes hold. The mapping is never
    # touched when the size is refused first.
    with mmap.mmap(-1, 33000 * 66000) as mapped:
        huge = np.frombuffer(mapped, np.uint8).reshape(33000, 66000)
        with pytest.raises(ValueError, match="too large for the codec: 33000x66000"):
            wup.encode(huge)
        del huge


def test_info_reads_the_colour_flag_not_the_channels_byte():
    stream = bytearray(wup.encode(picture(channels=1)))
    stream[13] = 3
    assert wup.info(stream).channels == 1
    assert wup.decode(stream).ndim == 2


def test_threads_give_the_same_streams():
    images = [picture(seed=s, channels=1 + 2 * (s % 2)) for s in range(6)]
    serial = [wup.encode(im, 40) for im in images]
    results = [None] * len(images)

    def work(i):
        results[i] = wup.decode(wup.encode(images[i], 40))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(images))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for stream, decoded in zip(serial, results):
        np.testing.assert_array_equal(decoded, wup.decode(stream))


def test_file_objects_and_path_objects(tmp_path):
    pixels = picture()
    buffer = io.BytesIO(b"head")
    buffer.seek(4)
    size = wup.imwrite(buffer, pixels, 50)  # written at the position
    assert buffer.getvalue() == b"head" + wup.encode(pixels, 50) and size == len(buffer.getvalue()) - 4
    buffer.seek(4)
    np.testing.assert_array_equal(wup.imread(buffer), wup.decode(wup.encode(pixels, 50)))
    path = tmp_path / "a.wup"
    wup.imwrite(path, pixels, 50)
    expected = wup.StreamInfo(pixels.shape[1], pixels.shape[0], 50, 3)
    with open(path, "rb") as f:
        assert wup.info(path) == wup.info(str(path)) == wup.info(f) == expected
        assert f.tell() == _codec.PROBE_SIZE  # the header and the colour flag only
    assert wup.info(path.read_bytes()) == expected  # bytes are the stream itself
    assert wup_python.info(str(path)) == dataclasses.asdict(expected)  # the same answer
    with pytest.raises(TypeError, match="binary file object"):
        wup.imread(io.StringIO("NC09"))


def test_imread_imwrite(tmp_path):
    pixels = picture()
    path = tmp_path / "a.wup"
    size = wup.imwrite(path, pixels, 50)
    assert path.read_bytes() == wup.encode(pixels, 50) and size == path.stat().st_size
    np.testing.assert_array_equal(wup.imread(str(path)), wup.decode(path.read_bytes()))
    assert oct(path.stat().st_mode & 0o777) != oct(0o600)  # not the temporary file's mode
    path.chmod(0o640)
    wup.imwrite(path, pixels, 40)
    assert oct(path.stat().st_mode & 0o777) == oct(0o640)  # a replaced file keeps its mode


@pytest.mark.parametrize("call", [wup.imread, lambda fd: wup.imwrite(fd, picture())])
def test_file_functions_refuse_descriptors(tmp_path, call):
    fd = os.open(tmp_path / "a.wup", os.O_RDWR | os.O_CREAT)
    try:
        for not_a_path in (fd, True):  # True is descriptor 1
            with pytest.raises(TypeError, match="expected a path or a binary file object"):
                call(not_a_path)
        os.fstat(fd)  # still open
    finally:
        os.close(fd)


def test_imwrite_failure_keeps_the_existing_file(tmp_path):
    path = tmp_path / "a.wup"
    path.write_bytes(b"old")
    with pytest.raises(ValueError):
        wup.imwrite(path, np.zeros((0, 3), np.uint8))
    with pytest.raises(wup.RateError):
        wup.imwrite(path, picture(), max_bytes=20)
    assert path.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.wup"]
    with pytest.raises(FileNotFoundError):
        wup.imwrite(tmp_path / "missing" / "b.wup", picture())


def test_psnr():
    a = picture()
    assert wup.psnr(a, a) == float("inf")
    b = a.copy()
    b[0, 0, 0] ^= 0x10
    expected = 10 * np.log10(65025 / (256 / a.size))
    assert wup.psnr(a, b) == pytest.approx(expected)
    with pytest.raises(ValueError, match="one shape"):
        wup.psnr(a, a[:, :, 0])
