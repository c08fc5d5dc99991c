"""A stack of images written to a zarr store and read back on a Dask cluster of worker processes.

Each image is one chunk, stored as one WUP stream; the workers encode and decode the chunks, and
the codec is found by its name in the store's metadata. Run: python examples/zarr_dask.py [STORE]
"""

from __future__ import annotations

import sys
import tempfile

import dask.array as da
import numpy as np
import zarr
from dask.distributed import Client, LocalCluster

import wup
from wup.zarr import WupCodec


def make_stack(count: int, height: int, width: int) -> np.ndarray:
    """Smooth colour pictures with some grain, one per index."""
    y, x = np.mgrid[0:height, 0:width]
    rng = np.random.default_rng(7)
    images = []
    for i in range(count):
        r = 128 + 90 * np.sin(x / (17 + i) + y / 29)
        g = 128 + 90 * np.cos(y / (13 + i))
        b = (x + y + 9 * i) % 256
        image = np.stack([r, g, b], axis=-1) + rng.normal(0, 4, (height, width, 3))
        images.append(np.clip(np.rint(image), 0, 255).astype(np.uint8))
    return np.stack(images)


def write_and_read(store: str, stack: np.ndarray, quality: int = 85) -> np.ndarray:
    """Writes ``stack`` (N, H, W, 3) to ``store`` one image per chunk and reads it back, the
    chunks coded on the cluster's workers."""
    chunks = (1, *stack.shape[1:])
    array = zarr.create_array(
        store, shape=stack.shape, chunks=chunks, dtype="uint8",
        serializer=WupCodec(quality=quality), compressors=None, overwrite=True,
    )
    da.from_array(stack, chunks=chunks).to_zarr(array)
    return da.from_zarr(store).compute()


def main() -> int:
    stack = make_stack(8, 240, 320)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True) as cluster, Client(
        cluster
    ), tempfile.TemporaryDirectory() as tmp:
        store = sys.argv[1] if len(sys.argv) > 1 else f"{tmp}/images.zarr"
        restored = write_and_read(store, stack)
        print(f"{len(stack)} images of {stack.shape[1:]} through {store}: "
              f"PSNR {wup.psnr(stack, restored):.2f} dB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
