"""Atomic file output: write beside the target, then rename into place."""

from __future__ import annotations

import contextlib
import errno
import os
from collections.abc import Callable, Iterator
from typing import Union

from . import _native

PathLike = Union[str, "os.PathLike[str]"]


def _naming(target: str, e: OSError) -> OSError:
    """The error with the file asked for in it, not the temporary one."""
    return type(e)(e.errno, e.strerror, target)


@contextlib.contextmanager
def atomic_output(path: PathLike, abandoned: Callable[[], bool] | None = None) -> Iterator[str]:
    """Yields the path of a part file in the target's folder that ends in the target's
    extension (``.NAME.part.EXT``, the name a killed run leaves and the next write of the same
    target takes over; see ``PartFile`` in the C++ file layer).

    When the block completes, the part file is synced and renamed over ``path`` (given the mode
    an existing target had, else the usual mode for new files); when the block fails or is
    interrupted, or ``abandoned()`` is true by then (another thread was interrupted), it is
    removed and an existing target stays as it was. Errors name ``path``. A target that is a
    device or a pipe is written directly; a symbolic link is followed.
    """
    target = os.fspath(path)
    part = _native.PartFile(target)
    try:
        try:
            yield part.path
        except OSError as e:  # a write that names no file, or the part file
            if e.filename is None or e.filename == part.path:
                raise _naming(target, e) from None
            raise
        if abandoned is not None and abandoned():
            raise InterruptedError(errno.EINTR, "interrupted before it was complete", target)
        part.commit()
    finally:
        part.discard()


def atomic_write(
    path: PathLike, data: bytes, abandoned: Callable[[], bool] | None = None
) -> None:
    """Writes ``data`` to ``path`` through a part file, synced before the rename."""
    with atomic_output(path, abandoned) as temp:
        with open(temp, "wb") as f:
            f.write(data)
