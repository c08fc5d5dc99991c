"""Atomic file output: write beside the target, then rename into place."""

from __future__ import annotations

import contextlib
import errno
import os
import tempfile
from collections.abc import Callable, Iterator
from typing import Union

PathLike = Union[str, "os.PathLike[str]"]


def _read_umask() -> int:
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    # Setting the umask is the only portable way to read it; done once, at import.
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


_UMASK = _read_umask()


@contextlib.contextmanager
def atomic_output(path: PathLike, abandoned: Callable[[], bool] | None = None) -> Iterator[str]:
    """Yields a temporary path in the target's folder that ends in the target's extension.

    When the block completes, the temporary file is renamed over ``path`` (given the mode an
    existing target had, else the usual mode for new files); when the block fails or is
    interrupted, or ``abandoned()`` is true by then (another thread was interrupted), it is
    removed and an existing target stays as it was.
    """
    target = os.fspath(path)
    folder, name = os.path.split(target)
    ext = os.path.splitext(name)[1] or ".tmp"
    try:
        fd, temp = tempfile.mkstemp(prefix=f".{name}.", suffix=f".part{ext}", dir=folder or ".")
    except OSError as e:  # name the file asked for, not the temporary one
        raise type(e)(e.errno, e.strerror, target) from None
    os.close(fd)
    try:
        yield temp
        if abandoned is not None and abandoned():
            raise InterruptedError(errno.EINTR, "interrupted before it was complete", target)
        try:
            mode = os.stat(target).st_mode & 0o7777
        except FileNotFoundError:
            mode = 0o666 & ~_UMASK
        os.chmod(temp, mode)
        os.replace(temp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise


def atomic_write(
    path: PathLike, data: bytes, abandoned: Callable[[], bool] | None = None
) -> None:
    """Writes ``data`` to ``path`` through a temporary file, synced before the rename."""
    with atomic_output(path, abandoned) as temp:
        with open(temp, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
