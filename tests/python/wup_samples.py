"""Small pictures for the wup package's tests, made with numpy."""
import io

import numpy as np
from PIL import Image


def picture(height=72, width=90, channels=3, seed=1):
    """Smooth gradients, a hard-edged block and some noise; channels 1 gives shape (H, W)."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    planes = []
    for c in range(max(channels, 1)):
        p = 120 + 60 * np.sin(x / (9 + 3 * c) + y / 13) + rng.normal(0, 8, (height, width))
        p[height // 4 : height // 2, width // 3 : width // 2] = 40 + 70 * c
        planes.append(p)
    img = np.clip(np.rint(np.dstack(planes)), 0, 255).astype(np.uint8)
    return img[:, :, 0].copy() if channels == 1 else img


def png_bytes(pixels):
    buf = io.BytesIO()
    Image.fromarray(pixels).save(buf, format="PNG")
    return buf.getvalue()


def write_png(path, pixels):
    path.write_bytes(png_bytes(pixels))
    return str(path)
