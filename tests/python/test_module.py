"""The module surface and the stream inspection functions."""
import importlib.metadata
import pathlib
import struct

import pytest

import wup
import wup_python


def write(path, data: bytes):
    path.write_bytes(data)
    return str(path)


def header(width, height, quality=85, channels=3, magic=b"NC09"):
    return magic + struct.pack("<IIBB", width, height, quality, channels)


def test_module_docstring_and_constants():
    assert wup_python.__doc__ == "WUP image compression library - Python bindings"
    assert wup_python.version() == "1.1.0"
    assert wup_python.get_default_quality() == 85


def test_both_modules_and_the_package_metadata_tell_one_version_and_quality():
    assert wup.__version__ == wup_python.version() == importlib.metadata.version("wup_python")
    assert wup.DEFAULT_QUALITY == wup_python.get_default_quality()


def test_info_reports_header_fields_in_key_order(tmp_path):
    path = write(tmp_path / "a.wup", header(640, 480) + b"\0" * 5)
    result = wup_python.info(path)
    assert list(result.items()) == [("width", 640), ("height", 480), ("quality", 85), ("channels", 3)]
    assert wup_python.is_wup(path) is True


def test_info_reads_sizes_unsigned_and_reports_as_stored(tmp_path):
    path = write(tmp_path / "a.wup", b"NCxx" + b"\xff" * 8 + bytes([200, 7]))
    assert wup_python.info(path) == {"width": 4294967295, "height": 4294967295,
                                     "quality": 200, "channels": 7}
    assert wup_python.is_wup(path) is True


@pytest.mark.parametrize(
    "content",
    [b"", b"NC09" + b"\0" * 9, b"XC09" + b"\0" * 10, b"NX09" + b"\0" * 10, b"\x89PNG\r\n\x1a\n" * 4],
    ids=["empty", "13 bytes", "first byte", "second byte", "png"],
)
def test_not_a_stream(tmp_path, content):
    path = write(tmp_path / "x.wup", content)
    assert wup_python.info(path) == {}
    assert wup_python.is_wup(path) is False


def test_missing_file_and_folder(tmp_path):
    assert wup_python.info(str(tmp_path / "missing.wup")) == {}
    assert wup_python.is_wup(str(tmp_path)) is False


def test_path_conversions(tmp_path):
    path = write(tmp_path / "a.wup", header(3, 4))
    assert wup_python.info(path.encode())["width"] == 3
    assert wup_python.is_wup(bytearray(path.encode())) is True
    assert wup_python.info(wup_file=path)["height"] == 4
    with pytest.raises(TypeError):
        wup_python.info(pathlib.Path(path))
    with pytest.raises(TypeError):
        wup_python.is_wup(None)
