"""compress, decompress, encode, decode, encode_bytes and decode_bytes on real pictures."""
import io
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PIL import Image
from conftest import png_bytes, psnr, read_pixels

import wup_python

CANNOT_READ = "cannot read image: "
CANNOT_WRITE = "writeImage: cannot write "
ZERO_WIDTH_PGM = b"P5\n0 4\n255\n"


class TestRoundTrip:
    @pytest.mark.parametrize("name, mode", [("photo", "RGB"), ("grey", "L"), ("rgba", "RGB")])
    def test_compress_then_decompress_to_png(self, pictures, name, mode, tmp_path):
        picture = pictures[name]
        stream, back = tmp_path / "a.wup", tmp_path / "back.png"
        assert wup_python.compress(picture["path"], str(stream)) is True
        assert wup_python.decompress(str(stream), str(back)) is True
        height, width = picture["pixels"].shape[:2]
        assert wup_python.info(str(stream)) == {
            "width": width, "height": height, "quality": 85, "channels": 1 if mode == "L" else 3}
        from PIL import Image
        with Image.open(back) as im:
            assert (im.size, im.mode) == ((width, height), mode)
        assert psnr(read_pixels(back), picture["pixels"]) > 30
        assert stream.stat().st_size < picture["pixels"].size / 2

    def test_quality_raises_fidelity_and_size(self, photo, tmp_path):
        scores, sizes = [], []
        for quality in (20, 50, 85, 100):
            stream, back = tmp_path / f"{quality}.wup", tmp_path / f"{quality}.png"
            assert wup_python.compress(photo["path"], str(stream), quality)
            assert wup_python.decompress(str(stream), str(back))
            scores.append(psnr(read_pixels(back), photo["pixels"]))
            sizes.append(stream.stat().st_size)
        assert scores == sorted(scores) and len(set(scores)) == 4, scores
        assert sizes == sorted(sizes) and len(set(sizes)) == 4, sizes

    def test_encode_equals_the_bytes_compress_writes(self, pictures, tmp_path):
        for name in ("photo", "grey"):
            for quality in (0, 85):
                out = tmp_path / f"{name}{quality}.wup"
                assert wup_python.compress(pictures[name]["path"], str(out), quality)
                assert wup_python.encode(pictures[name]["path"], quality) == list(out.read_bytes())

    def test_encode_bytes_then_decode_bytes(self, pictures):
        for name, channels in (("photo", 3), ("grey", 1), ("rgba", 3), ("grey_alpha", 1)):
            picture = pictures[name]
            stream = wup_python.encode_bytes(list(picture["bytes"]))
            assert stream == wup_python.encode(picture["path"])
            height, width = picture["pixels"].shape[:2]
            assert stream[:8] == list(b"NC09" + struct.pack("<I", width))
            assert stream[13] == channels
            w, h, c, pixels = wup_python.decode_bytes(stream)
            assert (w, h, c, len(pixels)) == (width, height, channels, width * height * channels)
            decoded = np.array(pixels, np.uint8).reshape(picture["pixels"].shape)
            assert psnr(decoded, picture["pixels"]) > 30

    def test_alpha_is_dropped_before_encoding(self, pictures):
        assert wup_python.encode(pictures["rgba"]["path"]) == wup_python.encode(
            pictures["photo"]["path"])
        assert wup_python.encode(pictures["grey_alpha"]["path"]) == wup_python.encode(
            pictures["grey"]["path"])

    def test_header_of_a_640x480_png(self):
        rng = np.random.default_rng(1)
        pixels = rng.integers(0, 256, (480, 640, 3), np.uint8)
        stream = wup_python.encode_bytes(list(png_bytes(pixels)))
        assert stream[:8] == [78, 67, 48, 57, 128, 2, 0, 0]

    def test_decode_writes_pnm_and_png(self, photo_stream, grey, tmp_path):
        assert wup_python.decode(photo_stream, str(tmp_path / "a.ppm")) is True
        assert (tmp_path / "a.ppm").read_bytes().startswith(b"P6\n")
        grey_stream = wup_python.encode(grey["path"])
        assert wup_python.decode(grey_stream, str(tmp_path / "g.pgm")) is True
        assert (tmp_path / "g.pgm").read_bytes().startswith(b"P5\n")
        assert wup_python.decode(photo_stream, str(tmp_path / "a.png")) is True
        _, _, _, pixels = wup_python.decode_bytes(photo_stream)
        assert read_pixels(tmp_path / "a.png").ravel().tolist() == pixels

    def test_pnm_input(self, grey, tmp_path):
        pgm = tmp_path / "g.pgm"
        height, width = grey["pixels"].shape
        pgm.write_bytes(b"P5\n%d %d\n255\n" % (width, height) + grey["pixels"].tobytes())
        assert wup_python.encode(str(pgm)) == wup_python.encode(grey["path"])
        assert wup_python.compress(str(pgm), str(tmp_path / "g.wup")) is True


class TestCompressFailures:
    def test_missing_input_raises_and_leaves_output_untouched(self, tmp_path):
        missing, out = str(tmp_path / "missing.png"), tmp_path / "out.wup"
        out.write_bytes(b"keep")
        with pytest.raises(RuntimeError) as err:
            wup_python.compress(missing, str(out))
        assert str(err.value) == CANNOT_READ + missing
        assert out.read_bytes() == b"keep"

    def test_undecodable_input_raises(self, pictures, tmp_path):
        path = pictures["text"]["path"]
        with pytest.raises(RuntimeError, match="^" + CANNOT_READ) as err:
            wup_python.compress(path, str(tmp_path / "out.wup"))
        assert str(err.value) == CANNOT_READ + path
        assert list(tmp_path.iterdir()) == []

    @pytest.mark.parametrize("header, raster", [(b"P6 4 4 255\n", 47), (b"P5\n8 8\n255\n", 60)])
    def test_pnm_with_short_raster_is_unreadable(self, tmp_path, header, raster):
        # Never an image made up of whatever memory held where the samples are missing.
        src = tmp_path / "short.pnm"
        src.write_bytes(header + bytes(range(raster)))
        with pytest.raises(RuntimeError) as err:
            wup_python.compress(str(src), str(tmp_path / "out.wup"))
        assert str(err.value) == CANNOT_READ + str(src)
        assert wup_python.encode(str(src)) == []
        assert wup_python.encode_bytes(list(src.read_bytes())) == []

    @pytest.mark.parametrize("mode", ["L", "RGB"])
    @pytest.mark.parametrize("options", [{}, {"progressive": True}, {"optimize": True}])
    def test_jpeg_that_uses_undefined_tables_is_unreadable(self, mode, options):
        buf = io.BytesIO()
        Image.new(mode, (40, 24), 90).save(buf, format="JPEG", quality=80, **options)
        jpeg = buf.getvalue()
        assert len(wup_python.encode_bytes(list(jpeg))) > 14
        # The first scan's first component names Huffman tables 3, which no segment defines.
        sos = jpeg.index(b"\xff\xda")
        damaged = jpeg[: sos + 6] + b"\x33" + jpeg[sos + 7 :]
        assert wup_python.encode_bytes(list(damaged)) == []
        # No quantisation tables at all.
        while (dqt := jpeg.find(b"\xff\xdb")) >= 0:
            jpeg = jpeg[:dqt] + jpeg[dqt + 2 + int.from_bytes(jpeg[dqt + 2 : dqt + 4], "big") :]
        assert wup_python.encode_bytes(list(jpeg)) == []

    def test_pnm_with_zero_width_gives_false_and_no_file(self, tmp_path):
        src, out = tmp_path / "zero.pgm", tmp_path / "zero.wup"
        src.write_bytes(ZERO_WIDTH_PGM)
        assert wup_python.compress(str(src), str(out)) is False
        assert not out.exists()
        assert wup_python.encode(str(src)) == []

    def test_output_in_missing_folder_gives_false(self, photo, tmp_path):
        out = tmp_path / "no" / "out.wup"
        assert wup_python.compress(photo["path"], str(out)) is False
        assert not out.parent.exists()

    def test_device_that_refuses_the_write_gives_false(self, photo):
        assert wup_python.compress(photo["path"], "/dev/full") is False
        assert os.path.exists("/dev/full")  # the device is not "cleaned up"

    def test_partial_write_gives_false_and_removes_the_file(self, photo, tmp_path):
        # A file size limit makes the single write stop short: no truncated stream may remain.
        out = tmp_path / "limited.wup"
        script = textwrap.dedent(f"""
            import resource, signal, sys
            import wup_python
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100, resource.RLIM_INFINITY))
            sys.exit(0 if wup_python.compress({photo["path"]!r}, {str(out)!r}) is False else 1)
        """)
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        assert not out.exists()


class TestDecompressFailures:
    def test_missing_or_unreadable_input_gives_false(self, tmp_path):
        out = tmp_path / "out.png"
        assert wup_python.decompress(str(tmp_path / "missing.wup"), str(out)) is False
        assert wup_python.decompress(str(tmp_path), str(out)) is False  # a folder
        assert not out.exists()

    def test_pipe_gives_false(self, tmp_path, photo_stream):
        # A pipe has no size to seek to: the call must neither trust one nor block.
        read_end, write_end = os.pipe()
        try:
            os.write(write_end, bytes(photo_stream[:1000]))
            assert wup_python.decompress(f"/dev/fd/{read_end}", str(tmp_path / "o.ppm")) is False
        finally:
            os.close(read_end)
            os.close(write_end)
        assert list(tmp_path.iterdir()) == []

    @pytest.mark.parametrize(
        "content, message",
        [(b"NC09" + b"\0" * 6, "decodeImage: too small"),
         (png_bytes(np.zeros((4, 4), np.uint8)), "decodeImage: bad magic (expect NC09)"),
         (b"NC09" + struct.pack("<IIBB", 0x80000000, 4, 85, 3), "decodeImage: bad size")],
        ids=["10 bytes", "png", "top bit"],
    )
    def test_undecodable_stream_raises(self, tmp_path, content, message):
        src = tmp_path / "bad.wup"
        src.write_bytes(content)
        with pytest.raises(RuntimeError) as err:
            wup_python.decompress(str(src), str(tmp_path / "out.ppm"))
        assert str(err.value) == message
        assert not (tmp_path / "out.ppm").exists()

    @pytest.mark.parametrize("ext", ["png", "PNG", "jpg", "jpeg", "bmp", "tga", "pgm", "ppm", ""])
    def test_unwritable_output_raises_for_every_format(self, tmp_path, photo_stream, ext):
        src = tmp_path / "a.wup"
        src.write_bytes(bytes(photo_stream))
        out = str(tmp_path / "no" / ("out." + ext if ext else "out"))
        with pytest.raises(RuntimeError) as err:
            wup_python.decompress(str(src), out)
        assert str(err.value) == CANNOT_WRITE + out
        assert not (tmp_path / "no").exists()

    def test_write_error_raises(self, tmp_path, photo_stream):
        src = tmp_path / "a.wup"
        src.write_bytes(bytes(photo_stream))
        with pytest.raises(RuntimeError, match="^" + CANNOT_WRITE + "/dev/full$"):
            wup_python.decompress(str(src), "/dev/full")


class TestEncodeDecodeFailures:
    def test_encode_answers_empty_list(self, pictures, tmp_path):
        empty = tmp_path / "empty.png"
        empty.write_bytes(b"")
        for path in (str(tmp_path / "missing.png"), str(empty), pictures["text"]["path"],
                     str(tmp_path)):
            assert wup_python.encode(path) == []

    @pytest.mark.parametrize(
        "stream",
        [[], list(b"NC09" + b"\0" * 9), list(b"XC09" + b"\0" * 10),
         list(b"NC09" + struct.pack("<IIBB", 0x80000000, 4, 85, 3)),
         list(b"NC09" + struct.pack("<IIBB", 4, 0, 85, 3))],
        ids=["empty", "13 bytes", "bad magic", "top bit", "zero height"],
    )
    def test_bad_streams(self, stream, tmp_path):
        assert wup_python.decode_bytes(stream) == (0, 0, 0, [])
        assert wup_python.decode(stream, str(tmp_path / "out.ppm")) is False
        assert list(tmp_path.iterdir()) == []

    @pytest.mark.parametrize("out", ["no/out.png", "no/out.jpg", "no/out.bmp", "no/out.tga",
                                     "no/out.pgm", "/dev/full"])
    def test_decode_to_unwritable_output_gives_false(self, photo_stream, tmp_path, out):
        assert wup_python.decode(photo_stream, str(tmp_path / out)) is False
        assert list(tmp_path.iterdir()) == []

    def test_encode_bytes_of_non_images_is_empty(self, photo):
        raw = photo["pixels"].ravel()[:3000].tolist()
        assert wup_python.encode_bytes(raw) == []
        assert wup_python.encode_bytes(list(photo["bytes"][:100])) == []  # truncated PNG
        assert wup_python.encode_bytes(list(b"hello")) == []
