"""The native codec against the plain Python model in reference_codec.py.

The model is first checked on conformance streams, so that a fault found by the
comparison is the native codec's and not the model's."""
import hashlib
from pathlib import Path

import numpy as np
import pytest

import reference_codec as ref
from wup import _native

CONFORMANCE = Path(__file__).resolve().parents[1] / "data" / "conformance"


def _pnm(path):
    data = path.read_bytes()
    magic, w, h, _maxval = data.split(maxsplit=4)[:4]
    c = 3 if magic == b"P6" else 1
    w, h = int(w), int(h)
    px = np.frombuffer(data[len(data) - w * h * c :], np.uint8)
    return px.reshape((h, w, 3) if c == 3 else (h, w))


def _manifest(max_pixels):
    lines = (CONFORMANCE / "MANIFEST.tsv").read_text().splitlines()
    keys = lines[0].split("\t")
    rows = [dict(zip(keys, line.split("\t"))) for line in lines[1:]]
    return [r for r in rows if int(r["width"]) * int(r["height"]) <= max_pixels]


@pytest.mark.parametrize("row", _manifest(65 * 65), ids=lambda r: r["stream"])
def test_model_reproduces_conformance_rows(row):
    stream = (CONFORMANCE / row["stream"]).read_bytes()
    decoded = ref.decode(stream)
    assert hashlib.sha256(decoded.tobytes()).hexdigest() == row["decoded_sha256"]
    if not row["stream"].endswith(("_truncated.wup", "_extended.wup")):
        encoded = ref.encode(_pnm(CONFORMANCE / row["image"]), int(row["quality"]))
        assert hashlib.sha256(encoded).hexdigest() == row["stream_sha256"]


def _picture(kind, h, w, colour, seed):
    rng = np.random.default_rng(seed)
    c = 3 if colour else 1
    y, x = np.mgrid[0:h, 0:w]
    if kind == "noise":
        img = rng.integers(0, 256, (h, w, c))
    elif kind == "edges":  # hard black/white blocks: large detail, many carries
        img = np.repeat((((x // 3 + y // 2) % 2) * 255)[:, :, None], c, axis=2)
    elif kind == "ramp":  # smooth, low detail: half-resolution chroma
        img = np.stack([(x * 7 + y * 3 + 40 * i) % 256 for i in range(c)], axis=2)
    else:  # flat
        img = np.full((h, w, c), 200)
    img = img.astype(np.uint8)
    return np.ascontiguousarray(img[:, :, 0] if c == 1 else img)


# (height, width, colour, kind, quality): single rows and columns, sizes just
# below and above the 64 padding, odd sizes, and clamped qualities.
CASES = [
    (1, 1, False, "flat", 85),
    (1, 1, True, "noise", 100),
    (1, 17, False, "noise", 0),
    (17, 1, True, "ramp", 250),
    (2, 3, True, "noise", -5),
    (2, 2, True, "edges", 100),
    (9, 9, False, "edges", 50),
    (33, 17, True, "noise", 85),
    (33, 17, True, "ramp", 100),
    (65, 3, False, "ramp", 100),
    (3, 65, True, "edges", 99),
    (63, 64, True, "noise", 100),
    (64, 65, False, "noise", 1),
]


@pytest.mark.parametrize("h,w,colour,kind,quality", CASES)
def test_native_matches_model(h, w, colour, kind, quality):
    pixels = _picture(kind, h, w, colour, seed=h * 131 + w)
    stream = _native.encode(pixels, quality)
    assert stream == ref.encode(pixels, quality)
    np.testing.assert_array_equal(_native.decode(stream), ref.decode(stream))
    # Missing payload bytes read as zero and appended bytes are ignored.
    payload = len(stream) - 14
    for damaged in (stream[: 14 + payload // 2], stream[: 14 + payload // 5], stream + b"\x5a" * 9):
        try:
            expected, defined = ref.decode_checked(damaged)
        except ref.Undetermined:
            continue
        if defined:
            np.testing.assert_array_equal(_native.decode(damaged), expected)


def test_native_decodes_top_bit_plane_30():
    """A damaged payload may announce top bit plane 30: thresholds and values
    still fit 32 bits, so the stream decodes like any other."""
    enc = ref.RangeEncoder()
    probs = [1024] * ref.SLOTS
    enc.encode_bit(probs, 48, 0)
    coeffs = [0] * (64 * 64)
    coeffs[0] = 1 << 30  # one LL coefficient: the top-left corner saturates

    def put(slot, bit):
        enc.encode_bit(probs, slot, bit)
        return bit

    ref._code_coefficients(put, ref.build_layout(64, 64, 3), coeffs)
    enc.flush()
    stream = ref.MAGIC + (64).to_bytes(4, "little") * 2 + bytes([100, 1]) + bytes(enc.output)
    expected, defined = ref.decode_checked(stream)
    assert defined and expected[0, 0] == 255
    np.testing.assert_array_equal(_native.decode(stream), expected)


def _columns_near_ten(seed):
    """A 64 x 64 colour image of columns whose grey values step by exactly 20
    up and down: the detail measure is 10 up to single-precision rounding of
    the thirds, a little above or below it depending on the walk."""
    rng = np.random.default_rng(seed)
    sums = [int(rng.integers(0, 766))]
    while len(sums) < 64:
        nxt = sums[-1] + int(rng.choice([-60, 60]))
        sums.append(nxt if 0 <= nxt <= 765 else 2 * sums[-1] - nxt)
    sums = np.array(sums)
    img = np.empty((64, 64, 3), np.uint8)
    for c in range(3):
        img[:, :, c] = np.clip(sums - 255 * c, 0, 255)[None, :]
    return img


def _measure_in_double(img):
    g = img.astype(np.int32).sum(axis=2).astype(np.float32) / np.float32(3.0)
    terms = np.abs(g[1:, 1:] - g[1:, :-1]) + np.abs(g[1:, 1:] - g[:-1, 1:])
    return float(np.cumsum(terms.ravel().astype(np.float64))[-1]) / (2 * terms.size)


@pytest.mark.parametrize(
    "wanted",
    [
        pytest.param(lambda m: m > 10.0 and np.float32(m) == 10.0, id="above-10-in-double-10-in-single"),
        pytest.param(lambda m: np.float32(m) > 10.0, id="just-above-10-in-single"),
    ],
)
def test_chroma_choice_at_the_detail_threshold(wanted):
    img = next(
        im for im in map(_columns_near_ten, range(200)) if wanted(_measure_in_double(im))
    )
    stream = _native.encode(img, 85)
    assert stream == ref.encode(img, 85)


def test_native_matches_model_on_random_images():
    """A fixed slice of the sweep: random shapes, pictures and qualities, with truncated,
    extended and bit-flipped copies of every stream."""
    failures = []
    for i in range(150):
        case_seed = 2027 * 1_000_003 + i
        pixels, quality = ref.case_from_seed(case_seed, 40)
        problems = ref.check_case(_native, pixels, quality, case_seed)
        if problems:
            failures.append(f"case_seed={case_seed} shape={pixels.shape} q={quality}: {problems}")
    assert failures == []
