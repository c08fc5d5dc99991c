"""Threads and contexts: the same bytes for every thread count, errors that reach the caller, and
no memory kept once a call (or a context) is done."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PIL import Image

import wup
from wup import _cli
from wup_samples import picture

CORES = os.cpu_count() or 1
THREADS = [2, 3, 4, CORES + 3, 0]


def smooth(h, w, channels=3):
    """Gradients: the encoder halves the chroma."""
    y, x = np.mgrid[0:h, 0:w]
    planes = [(x * (1 + c) + y * 2) % 256 for c in range(channels)]
    img = np.dstack(planes).astype(np.uint8)
    return img[:, :, 0] if channels == 1 else img


def noisy(h, w, channels=3, seed=4):
    """Noise: full-resolution chroma."""
    shape = (h, w) if channels == 1 else (h, w, channels)
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


def stripes_at_threshold(h=700, w=301):
    """Columns alternating by 21 grey levels, with colour: a detail measure just above the
    threshold of full-resolution chroma, which a band of rows left out would bring below it."""
    odd = np.arange(w) % 2 == 1
    img = np.zeros((h, w, 3), np.uint8)
    for c, shift in enumerate((30, 0, -30)):
        img[:, :, c] = np.where(odd, 121 + shift, 100)
    return img


IMAGES = {
    "grey_odd": picture(301, 203, channels=1),
    "colour_half_chroma": smooth(333, 700),
    "colour_full_chroma": noisy(129, 250),
    "colour_photo_like": picture(515, 389, seed=7),
    "one_pixel": noisy(1, 1),
    "one_row": smooth(1, 300, channels=1),
    "one_column": noisy(257, 1),
    "detail_at_threshold": stripes_at_threshold(),
    "large": smooth(1025, 1536),  # planes past 2 MiB, many row bands
}


# Threads work on the reference encoder (effort 0).
@pytest.fixture(scope="module")
def references():
    streams = {name: wup.encode(img, 70, effort=0) for name, img in IMAGES.items()}
    return {name: (s, wup.decode(s)) for name, s in streams.items()}


@pytest.mark.parametrize("name", IMAGES)
def test_every_thread_count_gives_the_bytes_of_one(name, references):
    stream, decoded = references[name]
    for threads in THREADS:
        assert wup.encode(IMAGES[name], 70, effort=0, threads=threads) == stream, threads
        np.testing.assert_array_equal(wup.decode(stream, threads=threads), decoded)
    with wup.Encoder(threads=4) as encoder, wup.Decoder(threads=4) as decoder:
        for _ in range(2):  # the second call on the memory the first left
            assert encoder.encode(IMAGES[name], 70, effort=0) == stream
            np.testing.assert_array_equal(decoder.decode(stream), decoded)
        # Reduced decodes run on the calling thread, through the context.
        assert encoder.encode(IMAGES[name], 70) == wup.encode(IMAGES[name], 70)
        np.testing.assert_array_equal(decoder.decode(stream, 2), wup.decode(stream, 2))


@pytest.mark.parametrize("quality", [30, 85])  # half- and full-resolution chroma
@pytest.mark.parametrize("name", IMAGES)
def test_effort_one_gives_the_bytes_of_one_thread_on_every_count(name, quality):
    image = IMAGES[name]
    stream = wup.encode(image, quality, effort=1)
    for threads in THREADS:
        assert wup.encode(image, quality, effort=1, threads=threads) == stream, threads
    with wup.Encoder(threads=3) as encoder:
        for _ in range(2):
            assert encoder.encode(image, quality, effort=1) == stream


def test_damaged_and_cut_streams_decode_alike_on_threads(references):
    stream, _ = references["colour_photo_like"]
    cut = stream[: len(stream) // 2]
    flipped = bytearray(stream)
    flipped[20::37] = bytes(b ^ 0x5A for b in flipped[20::37])
    bad_top = stream[:14] + bytes(8)  # a top bit plane out of range
    for data in (cut, bytes(flipped)):
        expected = wup.decode(data, allow_truncated=True)
        for threads in (2, 5):
            np.testing.assert_array_equal(
                wup.decode(data, allow_truncated=True, threads=threads), expected)
    with wup.Decoder(threads=3) as decoder:
        for _ in range(2):
            with pytest.raises(ValueError, match="top bit plane out of range"):
                decoder.decode(bad_top, allow_truncated=True)
            with pytest.raises(wup.TruncatedStreamError):
                decoder.decode(cut)
        np.testing.assert_array_equal(decoder.decode(cut, allow_truncated=True),
                                      wup.decode(cut, allow_truncated=True))


def test_rate_targets_and_files_through_threads(tmp_path):
    pixels = IMAGES["colour_photo_like"]
    assert (wup.encode(pixels, max_bytes=9000, effort=0, threads=3)
            == wup.encode(pixels, max_bytes=9000, effort=0))
    with wup.Encoder(threads=2) as encoder:
        assert (encoder.encode(pixels, min_psnr=28.0, effort=0)
                == wup.encode(pixels, min_psnr=28.0, effort=0))
    path = tmp_path / "a.wup"
    wup.imwrite(path, pixels, 60, effort=0, threads=4)
    assert path.read_bytes() == wup.encode(pixels, 60, effort=0)
    np.testing.assert_array_equal(wup.imread(path, threads=4), wup.imread(path))


def test_one_context_shared_by_python_threads_codes_each_call_whole(references):
    from concurrent.futures import ThreadPoolExecutor

    names = list(IMAGES) * 3
    with wup.Encoder(threads=3) as encoder, wup.Decoder(threads=2) as decoder, \
            ThreadPoolExecutor(4) as pool:
        streams = list(pool.map(lambda n: encoder.encode(IMAGES[n], 70, effort=0), names))
        decoded = list(pool.map(decoder.decode, streams))
    for name, stream, pixels in zip(names, streams, decoded):
        assert stream == references[name][0]
        np.testing.assert_array_equal(pixels, references[name][1])


@pytest.mark.parametrize("bad, error", [(-1, ValueError), (1.5, TypeError), ("2", TypeError),
                                        (True, TypeError)])
def test_thread_counts_refused(bad, error):
    pixels = picture(16, 16)
    with pytest.raises(error, match="thread count"):
        wup.encode(pixels, threads=bad)
    with pytest.raises(error, match="thread count"):
        wup.decode(wup.encode(pixels), threads=bad)
    with pytest.raises(error, match="thread count"):
        wup.Encoder(threads=bad)
    with pytest.raises(error, match="thread count"):
        wup.set_pil_threads(bad)


def test_a_closed_context_refuses_calls_and_holds_nothing():
    encoder = wup.Encoder(threads=3)
    assert encoder.threads == 3 and not encoder.closed
    stream = encoder.encode(IMAGES["large"], effort=0)
    assert encoder.kept_bytes > 1 << 20  # the arrays of the call, for the next one
    encoder.close()
    encoder.close()  # twice is fine
    assert encoder.closed and encoder.kept_bytes == 0 and encoder.threads == 0
    with pytest.raises(ValueError, match="Encoder is closed"):
        encoder.encode(IMAGES["large"])
    decoder = wup.Decoder(threads=0)
    assert decoder.threads == CORES
    with decoder:
        decoder.decode(stream)
    with pytest.raises(ValueError, match="Decoder is closed"):
        decoder.decode(stream)


def test_pillow_plugin_threads(tmp_path):
    pixels = IMAGES["colour_photo_like"]
    stream = wup.encode(pixels, 85, effort=0)
    path = tmp_path / "a.wup"
    path.write_bytes(stream)
    assert wup.get_pil_threads() == 1
    try:
        wup.set_pil_threads(4)
        assert wup.get_pil_threads() == 4
        with Image.open(path) as im:
            np.testing.assert_array_equal(np.asarray(im), wup.decode(stream))
        Image.fromarray(pixels).save(tmp_path / "b.wup", effort=0)
        Image.fromarray(pixels).save(tmp_path / "c.wup", effort=0, threads=2)
    finally:
        wup.set_pil_threads(1)
    assert (tmp_path / "b.wup").read_bytes() == stream == (tmp_path / "c.wup").read_bytes()


@pytest.mark.parametrize("threads, jobs, expected", [
    (1, 1, 1),
    (4, 1, min(4, CORES)),
    (0, 1, CORES),
    (0, 2, max(1, CORES // 2)),
    (CORES, 2, max(1, CORES // 2)),  # jobs x threads stays within the cores
    (3, CORES * 2, 1),  # at least one each
])
def test_cli_threads_share_the_cores_with_jobs(threads, jobs, expected):
    assert _cli._threads_per_file(threads, jobs) == expected


def test_cli_threads_write_the_same_streams(tmp_path):
    Image.fromarray(IMAGES["colour_photo_like"]).save(tmp_path / "a.png")
    for threads in ("1", "3"):
        out = tmp_path / threads
        assert _cli.main(["compress", str(tmp_path / "a.png"), "--output-dir", str(out),
                          "--effort", "0", "--threads", threads, "--quiet"]) == 0
        assert _cli.main(["decompress", str(out / "a.wup"), "--output-dir", str(out), "-t",
                          threads, "--quiet", "-f", "png"]) == 0
    assert (tmp_path / "1" / "a.wup").read_bytes() == (tmp_path / "3" / "a.wup").read_bytes()
    assert (tmp_path / "1" / "a.png").read_bytes() == (tmp_path / "3" / "a.png").read_bytes()


# Run in a process of its own, so that other tests' memory does not count: four threads of a
# Python pool code a 20-megapixel picture each (on two codec threads), then stay idle. What the
# resident memory then holds beyond the start must be a small part of one call's working memory
# (about 200 to 400 MiB here); an Encoder keeps its arrays until closed.
MEMORY_SCRIPT = textwrap.dedent("""
    import json
    from concurrent.futures import ThreadPoolExecutor
    import numpy as np
    import wup

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    y, x = np.mgrid[0:3648, 0:5472]
    grain = np.random.default_rng(1).integers(0, 16, x.shape)
    image = np.dstack([(x + y) % 256, (x // 3) % 256, 128 + grain]).astype(np.uint8)
    del x, y, grain
    start = resident()
    with ThreadPoolExecutor(4) as pool:
        list(pool.map(
            lambda _: len(wup.decode(wup.encode(image, effort=0, threads=2), threads=2)),
            range(4)))
        idle = resident() - start   # the four threads are still there
    encoder = wup.Encoder(threads=2)
    encoder.encode(image, effort=0)
    kept = resident() - start
    encoder.close()
    closed = resident() - start
    print(json.dumps({"idle": idle, "kept": kept, "closed": closed}))
""")


def test_idle_threads_and_closed_contexts_hold_no_working_memory():
    out = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT], capture_output=True, text=True,
                         timeout=300, check=True).stdout
    grown = json.loads(out)
    mib = 1 << 20
    assert grown["idle"] < 32 * mib, grown
    assert grown["kept"] > grown["closed"] + 32 * mib, grown
    assert grown["closed"] < 32 * mib, grown
