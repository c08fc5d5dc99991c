"""Pictures made with numpy and Pillow, shared by the tests of the module's functions."""
import io

import numpy as np
import pytest
from PIL import Image


def photo_pixels(width=320, height=240, seed=7):
    """A colour picture with what photographs have: smooth sky, hard edges, fine texture."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    img = np.empty((height, width, 3))
    # Sky: a smooth vertical and horizontal gradient.
    img[..., 0] = 90 + 80 * y / height
    img[..., 1] = 140 + 40 * x / width
    img[..., 2] = 230 - 60 * y / height
    # Ground in the lower third: grass-like texture of stripes and noise.
    ground = y > height * 2 / 3
    texture = 25 * np.sin(x * 0.9) * np.cos(y * 0.7) + rng.normal(0, 12, (height, width))
    img[ground, 0] = 70 + texture[ground]
    img[ground, 1] = 120 + texture[ground]
    img[ground, 2] = 40 + 0.5 * texture[ground]
    # A house: a flat block with a sharp outline, and a round sun.
    img[height // 3 : height * 2 // 3 + 10, width // 5 : width // 2] = (170, 60, 50)
    sun = (x - width * 0.8) ** 2 + (y - height * 0.2) ** 2 < (height * 0.1) ** 2
    img[sun] = (250, 220, 90)
    return np.clip(np.rint(img), 0, 255).astype(np.uint8)


def grey_pixels(width=200, height=150):
    """A grey picture: a radial gradient crossed by a checker of fine lines."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    img = 128 + 90 * np.cos(np.hypot(x - width / 2, y - height / 2) / 25)
    img += np.where((x // 4 + y // 4) % 2 == 0, 15, -15)
    return np.clip(np.rint(img), 0, 255).astype(np.uint8)


def png_bytes(pixels) -> bytes:
    buf = io.BytesIO()
    Image.fromarray(pixels).save(buf, format="PNG")
    return buf.getvalue()


def read_pixels(path) -> np.ndarray:
    with Image.open(path) as im:
        return np.asarray(im)


def psnr(a, b) -> float:
    mse = np.mean((np.asarray(a, np.float64) - np.asarray(b, np.float64)) ** 2)
    return 999.0 if mse == 0 else float(10 * np.log10(65025 / mse))


@pytest.fixture(scope="session")
def pictures(tmp_path_factory):
    """Input files, written once: the photo as PNG (and RGBA), the grey picture, a text file."""
    folder = tmp_path_factory.mktemp("pictures")
    photo = photo_pixels()
    grey = grey_pixels()
    alpha = np.linspace(0, 255, photo.shape[1], dtype=np.uint8)[None, :].repeat(photo.shape[0], 0)
    files = {
        "photo": (photo, png_bytes(photo)),
        "grey": (grey, png_bytes(grey)),
        "rgba": (photo, png_bytes(np.dstack([photo, alpha]))),
        "grey_alpha": (grey, png_bytes(np.dstack([grey, np.full_like(grey, 99)]))),
    }
    paths = {}
    for name, (_, data) in files.items():
        paths[name] = folder / f"{name}.png"
        paths[name].write_bytes(data)
    paths["text"] = folder / "notes.txt"
    paths["text"].write_text("not an image\n")
    return {
        name: {"path": str(p), "pixels": files[name][0] if name in files else None,
               "bytes": p.read_bytes()}
        for name, p in paths.items()
    }


@pytest.fixture(scope="session")
def photo(pictures):
    return pictures["photo"]


@pytest.fixture(scope="session")
def grey(pictures):
    return pictures["grey"]


@pytest.fixture(scope="session")
def photo_stream(photo):
    """The stream of the photo at the default quality, as a list of ints."""
    import wup_python

    stream = wup_python.encode(photo["path"])
    assert stream[:4] == list(b"NC09")
    return stream
