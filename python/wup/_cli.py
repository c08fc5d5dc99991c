"""The ``wup`` command line: compress, decompress, info, bench and compare many files at once."""

from __future__ import annotations

import argparse
import contextlib
import functools
import json
import math
import os
import signal
import sys
import threading
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import IO, Any, TextIO

from tqdm import tqdm

from . import __version__, _codec, _imagefiles, _native
from ._errors import PixelLimitError, TruncatedStreamError
from ._files import atomic_output, atomic_write
from ._imagefiles import OUTPUT_FORMATS, STDIO

Record = dict[str, Any]

# Exit status of a command whose reader went away (128 + SIGPIPE), as the shell reports for
# the tools the system kills on a closed pipe.
CLOSED_PIPE_STATUS = 141


@dataclass
class Task:
    """One file's work: ``run`` returns its record or raises; ``error`` refuses it up front."""

    label: str
    run: Callable[[], Record]
    error: str | None = None
    result: Record = field(default_factory=dict)


def _stem(path: str) -> str:
    return os.path.splitext(os.path.basename(path))[0]


def _output_path(input_path: str, output_dir: str | None, ext: str) -> str:
    folder = os.path.dirname(input_path) if output_dir is None else output_dir
    return os.path.join(folder, _stem(input_path) + ext)


def _outputs(args: argparse.Namespace, ext: str) -> list[str]:
    """Each input's output: the one file of ``-o FILE``, else NAME.EXT in the folder or beside
    the input; standard input goes to standard output unless ``-o`` names a file."""
    if args.output_file is not None:
        return [args.output_file]
    if args.files == [STDIO] and args.output_dir is None:
        return [STDIO]
    return [_output_path(f, args.output_dir, ext) for f in args.files]


def _not_a_stream(source: str | bytes) -> str:
    kind = _imagefiles.kind_of(source)
    return "not a WUP stream" + (f" ({kind})" if kind else "")


# What is read of a file that turns out not to be a stream, to tell what it is instead.
_SNIFF_BYTES = 4096


def _read_stream(path: str, stdin: IO[bytes] | None, size: int = -1) -> tuple[bytes, int]:
    """A stream's bytes (its first ``size`` of them) and the file's size, for a path or "-".

    Opened and read once, up to the loaders' limit; a file that does not begin like a stream
    is not read on (an endless one, such as /dev/zero, included).
    """
    if path == STDIO:
        assert stdin is not None
        data = _codec.read_bounded(stdin.read, "standard input")
        total = len(data)
        data = data if size < 0 else data[:size]
        if data[:4] != _codec.MAGIC:
            raise ValueError(_not_a_stream(data))
        return data, total
    with open(path, "rb") as f:
        head = f.read(max(size, _SNIFF_BYTES))
        if head[:4] != _codec.MAGIC:
            raise ValueError(_not_a_stream(head))
        total = os.fstat(f.fileno()).st_size
        if size >= 0:
            return head[:size], total
        data = head + _codec.read_bounded(f.read, path, _codec.MAX_FILE_BYTES - len(head))
    return data, max(total, len(data))


def _message(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        return f"{exc.strerror}: {exc.filename}" if exc.filename else exc.strerror
    if isinstance(exc, PixelLimitError):  # in the words of the command line
        return str(PixelLimitError(exc.width, exc.height, exc.limit, "--max-pixels none"))
    if isinstance(exc, MemoryError):
        return "not enough memory for this image"
    return str(exc) or type(exc).__name__


class MemoryBudget:
    """The memory that files worked on at once may take together: a file waits until what it
    needs fits beside the files in work (alone, it always starts, and the codec refuses what the
    machine cannot hold)."""

    def __init__(self, total: int, stopping: threading.Event) -> None:
        self.total = total
        self.used = 0
        self.stopping = stopping
        self._changed = threading.Condition()

    @staticmethod
    def physical() -> int:
        try:
            return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
        except (ValueError, OSError, AttributeError):
            return 1 << 62  # unknown: no budget

    @staticmethod
    def need(
        width: int,
        height: int,
        file_bytes: int = 0,
        per_pixel: float = _native.WORKING_BYTES_PER_PIXEL,
    ) -> int:
        """The working memory of coding an image (the codec's bound per padded pixel, input and
        output included), and the file's bytes."""
        pixels = _native.padded_size(width) * _native.padded_size(height)
        return int(pixels * per_pixel) + file_bytes

    @contextlib.contextmanager
    def reserve(self, amount: int) -> Iterator[None]:
        with self._changed:
            while self.used and self.used + amount > self.total:
                if self.stopping.is_set():
                    raise InterruptedError("interrupted")
                self._changed.wait(0.1)
            self.used += amount
        try:
            yield
        finally:
            with self._changed:
                self.used -= amount
                self._changed.notify_all()


def _check_pixels(size: tuple[int, int] | None, limit: int) -> None:
    if size is not None and 0 <= limit < size[0] * size[1]:
        raise PixelLimitError(size[0], size[1], limit)


def _json_value(value: Any) -> Any:
    # JSON has no infinity: an exact reconstruction's PSNR is written as null.
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


class Runner:
    """Runs tasks on a pool of threads and reports them in input order."""

    def __init__(
        self, jobs: int, as_json: bool, out: TextIO, err: TextIO, quiet: bool = False
    ) -> None:
        self.jobs = jobs
        self.as_json = as_json
        self.out = out
        self.err = err
        self.quiet = quiet
        self.failed = 0
        # Binary standard input and output, for "-" in place of a file.
        self.stdin: IO[bytes] | None = None
        self.stdout: IO[bytes] | None = None
        # Set when the run is interrupted: files still being made are then dropped, not renamed
        # into place, so that an interrupted run replaces nothing.
        self.stopping = threading.Event()
        self.memory = MemoryBudget(MemoryBudget.physical(), self.stopping)

    def run(self, tasks: Sequence[Task], describe: Callable[[Record], str] | None) -> list[Record]:
        records: list[Record] = []
        bar = tqdm(
            total=len(tasks), unit="file", file=self.err, leave=False,
            disable=self.quiet or not self.err.isatty(),
        )
        with bar, ThreadPoolExecutor(
            max_workers=self.jobs, initializer=_signals_to_main_thread
        ) as pool:
            futures: list[Future[Record] | None] = [
                None if t.error else pool.submit(t.run) for t in tasks
            ]
            try:
                for task, future in zip(tasks, futures):
                    record = self._finish(task, future)
                    records.append(record)
                    if "error" in record:
                        self.failed += 1
                        bar.write(f"wup: {task.label}: {record['error']}", file=self.err)
                    elif describe is not None and not self.as_json and not self.quiet:
                        bar.write(describe(record), file=self.out)
                    bar.update(1)
            except BaseException:
                self.stopping.set()
                for f in futures:
                    if f is not None:
                        f.cancel()
                raise
        if self.as_json:
            json.dump(
                [{k: _json_value(v) for k, v in r.items()} for r in records], self.out, indent=2
            )
            self.out.write("\n")
        return records

    def to_stdout(self, data: bytes) -> None:
        assert self.stdout is not None
        self.stdout.write(data)
        self.stdout.flush()

    @staticmethod
    def _finish(task: Task, future: Future[Record] | None) -> Record:
        if future is None:
            return {"input": task.label, "error": task.error}
        try:
            return future.result()
        except BrokenPipeError:  # the reader of standard output has gone: stop
            raise
        except Exception as e:  # one failed file never stops the others
            return {"input": task.label, "error": _message(e)}


def _check_outputs(
    tasks: list[Task], inputs: Sequence[str], outputs: Sequence[str], replace: bool = True
) -> None:
    """Refuses a task whose output is its own input or the output of an earlier task, or,
    unless ``replace``, a file that exists."""
    seen: dict[str, str] = {}
    for task, src, dst in zip(tasks, inputs, outputs):
        if dst == STDIO:  # one input alone
            continue
        key = os.path.normcase(os.path.abspath(dst))
        if key == os.path.normcase(os.path.abspath(src)):
            task.error = f"output {dst} would replace the input"
        elif key in seen:
            task.error = f"output {dst} is also the output of {seen[key]}"
        else:
            seen[key] = src
            if not replace and os.path.lexists(dst):
                task.error = f"{dst} exists (--overwrite replaces it)"


def _bpp(size: int, width: int, height: int) -> float:
    return 8.0 * size / (width * height)


# --- commands ---


def _compress(args: argparse.Namespace, runner: Runner) -> list[Record]:
    quality = args.quality
    if quality is None and args.max_bytes is None and args.min_psnr is None:
        quality = _codec.DEFAULT_QUALITY

    limit = _codec.pixel_limit(args.max_pixels)
    # The reference encoder on several threads has the planes' working memory at once.
    side_by_side = args.threads > 1 and args.effort == 0
    per_pixel = (_native.WORKING_BYTES_PER_PIXEL_SIDE_BY_SIDE if side_by_side
                 else _native.WORKING_BYTES_PER_PIXEL)

    def job(src: str, dst: str) -> Record:
        data = _imagefiles.read_file(src, runner.stdin)
        size = _imagefiles.image_size(data)
        _check_pixels(size, limit)
        # An unknown size is left to the loaders, which refuse what they cannot read.
        with runner.memory.reserve(
            MemoryBudget.need(*(size or (1, 1)), len(data), per_pixel)
        ):
            pixels = _imagefiles.decode_image_file(data, src)
            del data
            stream, psnr = _codec.encode_measured(
                _codec.pixels_of(pixels), quality, args.max_bytes, args.min_psnr, args.effort,
                _codec._OneCall(args.threads),
            )
        if dst == STDIO:
            runner.to_stdout(stream)
        else:
            atomic_write(dst, stream, runner.stopping.is_set)
        h, w = pixels.shape[:2]
        record: Record = {
            "input": src,
            "output": dst,
            "width": w,
            "height": h,
            "channels": 1 if pixels.ndim == 2 else 3,
            "quality": stream[_codec.HEADER_QUALITY_OFFSET],
            "bytes": len(stream),
            "bpp": _bpp(len(stream), w, h),
        }
        if psnr is not None:
            record["psnr"] = psnr
        return record

    def describe(r: Record) -> str:
        line = (
            f"{r['input']} -> {r['output']}: {r['width']}x{r['height']}x{r['channels']}, "
            f"quality {r['quality']}, {r['bytes']} bytes, {r['bpp']:.3f} bpp"
        )
        if "psnr" in r:
            line += f", PSNR {r['psnr']:.2f} dB"
        return line

    outputs = _outputs(args, ".wup")
    tasks = [
        Task(src, functools.partial(job, src, dst)) for src, dst in zip(args.files, outputs)
    ]
    _check_outputs(tasks, args.files, outputs)
    return runner.run(tasks, describe)


def _decompress(args: argparse.Namespace, runner: Runner) -> list[Record]:
    fmt = args.format
    if fmt is None:
        named = args.output_file and _imagefiles.output_format(args.output_file)
        fmt = named or "png"

    def job(src: str, dst: str) -> Record:
        stream = _read_stream(src, runner.stdin)[0]
        w, h, _, _ = _native.stream_info(stream)
        with runner.memory.reserve(MemoryBudget.need(w, h, len(stream))):
            # A stream cut short fails its file.
            pixels = _codec.decode(
                stream, args.reduce, max_pixels=args.max_pixels, threads=args.threads
            )
            del stream
            if dst == STDIO:
                runner.to_stdout(_imagefiles.encode_image(pixels, fmt, args.jpeg_quality))
            else:
                with atomic_output(dst, runner.stopping.is_set) as temp:
                    _imagefiles.write_image(temp, pixels, fmt, args.jpeg_quality)
        h, w = pixels.shape[:2]
        return {
            "input": src,
            "output": dst,
            "width": w,
            "height": h,
            "channels": 1 if pixels.ndim == 2 else 3,
        }

    def describe(r: Record) -> str:
        return f"{r['input']} -> {r['output']}: {r['width']}x{r['height']}x{r['channels']}"

    outputs = _outputs(args, "." + fmt)
    tasks = [
        Task(src, functools.partial(job, src, dst)) for src, dst in zip(args.files, outputs)
    ]
    # The image beside a stream is often the one it was made from.
    _check_outputs(tasks, args.files, outputs, replace=args.overwrite)
    return runner.run(tasks, describe)


def _info(args: argparse.Namespace, runner: Runner) -> list[Record]:
    def job(path: str) -> Record:
        head, size = _read_stream(path, runner.stdin, _codec.PROBE_SIZE)
        s = _codec.info(head)
        truncated = None
        # Only a decode tells whether a stream was cut short: done where it is cheap.
        small = _native.padded_size(s.width) * _native.padded_size(s.height) <= INFO_CHECK_PIXELS
        # Standard input has been read for its header: what is left of it is not the stream.
        if small and path != STDIO:
            truncated = _is_truncated(path)
        return {
            "input": path,
            "width": s.width,
            "height": s.height,
            "channels": s.channels,
            "quality": s.quality,
            "bytes": size,
            "bpp": _bpp(size, s.width, s.height),
            "truncated": truncated,
        }

    def describe(r: Record) -> str:
        kind = "colour" if r["channels"] == 3 else "grey"
        line = (
            f"{r['input']}: {r['width']}x{r['height']} {kind}, quality {r['quality']}, "
            f"{r['bytes']} bytes, {r['bpp']:.3f} bpp"
        )
        return line + (", truncated" if r["truncated"] else "")

    return runner.run([Task(p, functools.partial(job, p)) for p in args.files], describe)


# info decodes streams of up to this many padded pixels to tell whether they were cut short
# (a few milliseconds each); of larger ones it says nothing ("truncated": null).
INFO_CHECK_PIXELS = 1 << 20


def _is_truncated(path: str) -> bool:
    try:
        _codec.decode(_read_stream(path, None)[0], max_pixels=None)
    except TruncatedStreamError:
        return True
    except ValueError:  # a damaged stream: decompress says what is wrong
        return False
    return False


def _compare(args: argparse.Namespace, runner: Runner) -> list[Record]:
    limit = _codec.pixel_limit(args.max_pixels)

    def job(image: str, stream_path: str) -> Record:
        if _is_stream(image):
            raise ValueError(
                "is a WUP stream: give the image, and its stream as the second file, with "
                "-o, or as NAME.wup beside the image"
            )
        data = _imagefiles.read_file(image)
        size = _imagefiles.image_size(data)
        _check_pixels(size, limit)
        stream = _read_stream(stream_path, None)[0]
        w, h, _, _ = _native.stream_info(stream)
        with runner.memory.reserve(MemoryBudget.need(w, h, len(stream) + len(data))):
            original = _imagefiles.decode_image_file(data, image)
            del data
            decoded = _codec.decode(stream, max_pixels=args.max_pixels, threads=args.threads)
        if decoded.shape != original.shape:
            raise ValueError(
                f"{stream_path} decodes to shape {decoded.shape}, the image has {original.shape}"
            )
        original_size = os.path.getsize(image)
        h, w = original.shape[:2]
        return {
            "input": image,
            "stream": stream_path,
            "original_size": original_size,
            "wup_size": len(stream),
            "ratio": original_size / len(stream),
            "bpp": _bpp(len(stream), w, h),
            "psnr": _codec.psnr(original, decoded),
        }

    def describe(r: Record) -> str:
        return (
            f"{r['input']} vs {r['stream']}: {r['original_size']} -> {r['wup_size']} bytes, "
            f"ratio {r['ratio']:.2f}, {r['bpp']:.3f} bpp, PSNR {r['psnr']:.2f} dB"
        )

    images, streams = list(args.files), _outputs(args, ".wup")
    if len(images) == 2 and args.output_file is None and args.output_dir is None:
        # IMAGE STREAM, in either order.
        kinds = [_is_stream(f) for f in images]
        if kinds.count(True) == 1:
            stream = images.pop(kinds.index(True))
            streams = [stream]
    tasks = [Task(img, functools.partial(job, img, s)) for img, s in zip(images, streams)]
    return runner.run(tasks, describe)


def _is_stream(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            return f.read(4) == _codec.MAGIC
    except OSError:
        return False


def _bench(args: argparse.Namespace, runner: Runner) -> list[Record]:
    from . import _bench

    tasks = [
        Task(p, functools.partial(_bench.measure, p, args.quality, args.repeat, args.effort))
        for p in args.files
    ]
    records = runner.run(tasks, None)
    good = [r for r in records if "error" not in r]
    if not args.json and not runner.quiet:
        _bench.print_table(good, runner.out)
    if args.plot and good:
        try:
            bar = tqdm(
                unit="point", file=runner.err, leave=False, desc="rate-distortion",
                disable=runner.quiet or not runner.err.isatty(),
            )
            with bar:
                _bench.plot_rate_distortion(
                    [r["input"] for r in good], args.plot, args.jobs, progress=bar
                )
        except Exception as e:  # a missing plotting library or codec fails this step alone
            runner.failed += 1
            print(f"wup: {args.plot}: {_message(e)}", file=runner.err)
        else:
            if not args.json and not runner.quiet:
                print(f"rate-distortion plot written to {args.plot}", file=runner.out)
    return records


# --- argument parsing ---


def _integer(text: str, expected: str, valid: Callable[[int], bool]) -> int:
    try:
        value = int(text)
    except ValueError:
        value = None
    if value is None or not valid(value):
        raise argparse.ArgumentTypeError(f"expected {expected}, got {text}")
    return value


def _positive(text: str) -> int:
    return _integer(text, "a positive integer", lambda v: v >= 1)


def _jobs(text: str) -> int:
    return _integer(text, "0 (one per core) or more", lambda v: v >= 0) or (os.cpu_count() or 1)


def _power_of_two(text: str) -> int:
    return _integer(text, "a power of two (1, 2, 4, 8, ...)", lambda v: v >= 1 and v & (v - 1) == 0)


def _thread_count(text: str) -> int:
    return _integer(text, "0 (share the cores) or more", lambda v: v >= 0)


def _threads_per_file(threads: int, jobs: int) -> int:
    """Threads for each file: all files at once use no more threads than there are cores
    (one each at least); 0 shares the cores out."""
    share = max(1, (os.cpu_count() or 1) // max(1, jobs))
    return share if threads == 0 else min(threads, share)


def _quality(text: str) -> int:
    return _integer(text, "a quality from 0 to 100", lambda v: 0 <= v <= 100)


def _effort(text: str) -> int:
    return _integer(
        text, f"an effort from 0 to {_codec.MAX_EFFORT}", lambda v: 0 <= v <= _codec.MAX_EFFORT
    )


def _decibels(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected a finite number of dB, got {text}")
    return value


def _output_options(p: argparse.ArgumentParser, one: str, many: str) -> None:
    p.add_argument(
        "-o", "--output", metavar="FILE|DIR",
        help=f"the {one} file of the one input (- for standard output), or the folder of the "
        f"{many} (several inputs, or an existing folder; created when missing)",
    )
    p.add_argument(
        "--output-dir", metavar="DIR",
        help=f"folder of the {many}, created when missing (default: beside each input)",
    )


def _resolve_output(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    """``-o`` names a file for one input, unless it is a folder; else it is --output-dir."""
    args.output_file = None
    output = getattr(args, "output", None)
    if not hasattr(args, "output_dir"):
        args.output_dir = None
    if STDIO in args.files and (len(args.files) > 1 or args.command == "compare"):
        parser.error(f"- (standard input) is one input alone, not for {args.command} with others"
                     if args.command != "compare" else "compare reads files, not standard input")
    if output is None:
        return
    if args.output_dir is not None:
        parser.error("give -o or --output-dir, not both")
    folder = output.endswith(("/", os.sep)) or os.path.isdir(output)
    if len(args.files) == 1 and not folder:
        if output == STDIO and args.command == "compare":
            parser.error("compare reads files, not standard input")
        args.output_file = output
    elif output == STDIO:
        parser.error("-o - (standard output) takes one input")
    else:
        args.output_dir = output


def _max_pixels(text: str) -> int | None:
    if text.lower() == "none":
        return None
    return _integer(text, "a number of pixels or none", lambda v: v >= 0)


def _add_max_pixels(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--max-pixels", type=_max_pixels, default=_codec.PILLOW_LIMIT, metavar="N",
        help="refuse images of more than N pixels before decoding them (none: no limit; "
        "default twice Pillow's Image.MAX_IMAGE_PIXELS, as Pillow refuses them)",
    )


def _parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("files", nargs="+", metavar="FILE")
    common.add_argument(
        "-j", "--jobs", type=_jobs, default=1, metavar="N",
        help="files worked on at once, on threads (0: one per core; default 1)",
    )
    common.add_argument(
        "-t", "--threads", type=_thread_count, default=1, metavar="N",
        help="threads working on each file (0: the cores shared out among the jobs; "
        "jobs x threads never exceeds the cores; default 1)",
    )
    common.add_argument("--json", action="store_true", help="write the results as JSON")
    common.add_argument(
        "--quiet", action="store_true",
        help="print nothing but errors (no result lines, no progress bar)",
    )

    parser = argparse.ArgumentParser(
        prog="wup", description="Compress, decompress and measure WUP image streams."
    )
    parser.add_argument("--version", action="version", version=f"wup {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser(
        "compress", parents=[common], help="image files to .wup streams",
        description="Compress image files (PNG, JPEG, BMP, TGA, GIF, PGM/PPM, and what Pillow "
        "reads: WebP, TIFF, ...; - for standard input) to NAME.wup.",
    )
    target = p.add_mutually_exclusive_group()
    target.add_argument(
        "-q",
        "--quality",
        type=_quality,
        metavar="Q",
        help=f"quality 0..100 (default {_codec.DEFAULT_QUALITY})",
    )
    target.add_argument(
        "--max-bytes", type=_positive, metavar="N", help="highest quality that fits in N bytes"
    )
    target.add_argument(
        "--min-psnr", type=_decibels, metavar="DB", help="smallest stream whose PSNR reaches DB"
    )
    p.add_argument(
        "-e", "--effort", type=_effort, default=_codec.DEFAULT_EFFORT, metavar="E",
        help=f"encoder effort 0..{_codec.MAX_EFFORT}: 0 the reference encoder, 1 (default) "
        "fewer bytes for the same picture, more slowly; 2 also refills the padding of sizes "
        "that are not multiples of 64, more slowly still",
    )
    _output_options(p, "stream", "streams")
    _add_max_pixels(p)
    p.set_defaults(handler=_compress)

    p = sub.add_parser(
        "decompress", parents=[common], help=".wup streams to image files",
        description="Decompress .wup streams to NAME.FORMAT image files.",
    )
    p.add_argument(
        "-f", "--format", choices=OUTPUT_FORMATS,
        help="output format (default: the -o FILE's extension, else png)",
    )
    p.add_argument(
        "--jpeg-quality", type=_quality, default=_imagefiles.DEFAULT_JPEG_QUALITY, metavar="Q",
        help=f"quality 0..100 of JPEG output (default {_imagefiles.DEFAULT_JPEG_QUALITY})",
    )
    _output_options(p, "image", "images")
    p.add_argument(
        "--overwrite", action="store_true",
        help="replace existing image files (refused by default: one may be the original)",
    )
    p.add_argument(
        "--reduce", type=_power_of_two, default=1, metavar="K",
        help="images at 1/K of the size, K = 1, 2, 4, 8, ... (default 1), decoded faster",
    )
    _add_max_pixels(p)
    p.set_defaults(handler=_decompress)

    p = sub.add_parser(
        "info", parents=[common], help="size, channels and quality of streams",
        description="Show what the header and colour flag of each stream say, without decoding.",
    )
    p.set_defaults(handler=_info)

    p = sub.add_parser(
        "compare", parents=[common], help="PSNR and ratio of images against their streams",
        description="Compare each image with its stream NAME.wup: file sizes, ratio and PSNR.",
    )
    p.add_argument(
        "-o", "--output", metavar="FILE|DIR",
        help="the stream of the one image, or the folder holding the streams, as given to "
        "compress -o (default: NAME.wup beside each image); IMAGE STREAM also compares the two",
    )
    p.add_argument("--output-dir", metavar="DIR", help="folder holding the streams")
    _add_max_pixels(p)
    p.set_defaults(handler=_compare)

    p = sub.add_parser(
        "bench", parents=[common], help="speed and rate-distortion of the codec on images",
        description="Encode and decode each image: size, bpp, PSNR, and megapixels per second "
        "(best of --repeat runs; runs on several jobs share the cores).",
    )
    p.add_argument(
        "-q", "--quality", type=_quality, default=_codec.DEFAULT_QUALITY, metavar="Q",
        help=f"quality 0..100 (default {_codec.DEFAULT_QUALITY})",
    )
    p.add_argument(
        "-e", "--effort", type=_effort, default=_codec.DEFAULT_EFFORT, metavar="E",
        help=f"encoder effort 0..{_codec.MAX_EFFORT} (default {_codec.DEFAULT_EFFORT})",
    )
    p.add_argument(
        "--repeat", type=_positive, default=3, metavar="N", help="timed runs per image (default 3)"
    )
    p.add_argument(
        "--plot", metavar="PNG",
        help="write a rate-distortion plot against JPEG, JPEG 2000 and WebP (needs matplotlib)",
    )
    p.set_defaults(handler=_bench)
    return parser


def main(
    argv: Iterable[str] | None = None, out: TextIO | None = None, err: TextIO | None = None
) -> int:
    """Runs the command line; returns 0, or 1 when any file failed (2 for usage errors)."""
    parser = _parser()
    args = parser.parse_args(None if argv is None else list(argv))
    if getattr(args, "plot", None):
        from . import _bench

        if not _bench.can_plot():  # say so before the benchmark, not after it
            parser.error(_bench.PLOT_NEEDS)
    _resolve_output(args, parser)
    args.threads = _threads_per_file(args.threads, args.jobs)
    out = out or sys.stdout
    err = err or sys.stderr
    data_out = args.command in ("compress", "decompress") and (
        args.output_file == STDIO or (args.files == [STDIO] and args.output_file is None
                                      and args.output_dir is None)
    )
    if data_out and args.json:
        parser.error("--json writes to standard output: not with the data there too")
    # With the data on standard output, the result lines go to standard error.
    runner = Runner(args.jobs, args.json, err if data_out else out, err, args.quiet)
    runner.stdin = getattr(sys.stdin, "buffer", None)
    runner.stdout = getattr(out, "buffer", None)
    if args.output_dir and args.command in ("compress", "decompress"):
        if os.path.exists(args.output_dir) and not os.path.isdir(args.output_dir):
            parser.error(f"--output-dir {args.output_dir} is not a folder")
        try:
            os.makedirs(args.output_dir, exist_ok=True)
        except OSError as e:
            print(f"wup: {args.output_dir}: {_message(e)}", file=runner.err)
            return 1
    try:
        with _terminate_as_interrupt():
            args.handler(args, runner)
        out.flush()
    except _Terminated:
        print("wup: terminated", file=runner.err)
        return 128 + signal.SIGTERM
    except KeyboardInterrupt:
        print("wup: interrupted", file=runner.err)
        return 130
    except BrokenPipeError:
        # The reader went away (`wup info *.wup | head -1`): stop quietly, and keep the
        # interpreter from failing again when it flushes standard output at exit.
        with contextlib.suppress(OSError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return CLOSED_PIPE_STATUS
    return 1 if runner.failed else 0


def _signals_to_main_thread() -> None:
    """Keeps SIGINT and SIGTERM off a worker thread, so that the system delivers them to the
    main thread, which wakes and stops the run at once (one delivered to a worker blocked in a
    read would wait there until the read ended)."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})


class _Terminated(KeyboardInterrupt):
    """SIGTERM, taken as Ctrl-C is: files being made are dropped and nothing is replaced."""


def _raise_terminated(signum: int, frame: object) -> None:
    raise _Terminated()


@contextlib.contextmanager
def _terminate_as_interrupt() -> Iterator[None]:
    """SIGTERM handled as SIGINT is, for the length of the run (only the main thread can set a
    handler; called from another thread, the run keeps the handler there is)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGTERM, _raise_terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)
