"""Argument and result conversion of the module's functions, as callers meet them."""
import ast
import os
import pathlib
import re

import numpy
import pytest

import wup_python

# The Python-visible signatures: (name, [(parameter, kind, default)], result, docstring). The
# docstrings are checked here only, in the module and in its stub alike.
STR, INT, BYTES, FILES = "str", "int", "bytes", "files"
FUNCTIONS = [
    ("compress", [("input", STR, None), ("output", STR, None), ("quality", INT, 85)], "bool",
     "Compress an image file to .wup"),
    ("decompress", [("input", STR, None), ("output", STR, None)], "bool",
     "Decompress a .wup file to image"),
    ("encode", [("image_path", STR, None), ("quality", INT, 85)], "list[int]",
     "Encode image file to WUP bytes"),
    ("decode", [("wup_bytes", BYTES, None), ("output_path", STR, None)], "bool",
     "Decode WUP bytes to image file"),
    ("encode_bytes", [("image_bytes", BYTES, None), ("quality", INT, 85)], "list[int]",
     "Encode image bytes to WUP bytes"),
    ("decode_bytes", [("wup_bytes", BYTES, None)], "tuple",
     "Decode WUP bytes to (width, height, channels, pixels)"),
    ("version", [], "str", "Return version string"),
    ("info", [("wup_file", STR, None)], "dict", "Return metadata dict of an WUP file"),
    ("is_wup", [("path", STR, None)], "bool", "Check if a file is in WUP format"),
    ("benchmark", [("image_path", STR, None), ("quality", INT, 85)], "dict",
     "Benchmark compression of an image"),
    ("compare", [("original_path", STR, None), ("wup_path", STR, None)], "dict",
     "Compare original with WUP compressed version"),
    ("batch_compress", [("files", FILES, None), ("output_dir", STR, None), ("quality", INT, 85)],
     "list[tuple[str, bool]]", "Compress a list of files to a folder"),
    ("get_default_quality", [], "int", "Return default quality"),
]

# pybind11 renders integers as "accepting int or __index__" and byte lists as sequences of those.
INT_TYPE = r"typing\.SupportsInt(?: \| typing\.SupportsIndex)?"
TYPE_PATTERNS = {
    STR: "str",
    INT: INT_TYPE,
    BYTES: r"collections\.abc\.Sequence\[" + INT_TYPE + r"\]",
    FILES: r"collections\.abc\.Sequence\[str\]",
}


STUB = pathlib.Path(__file__).parents[2] / "python" / "wup_python.pyi"
STUB_DOCS = {n.name: ast.get_docstring(n) for n in ast.parse(STUB.read_text()).body
             if isinstance(n, ast.FunctionDef)}


def test_functions_are_bound_in_order():
    bound = [name for name in vars(wup_python) if not name.startswith("__")]
    assert bound == [f[0] for f in FUNCTIONS]


@pytest.mark.parametrize("name, params, result, doc", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_signature_line_and_docstring(name, params, result, doc):
    params_re = ", ".join(
        f"{p}: {TYPE_PATTERNS[kind]}" + ("" if default is None else f" = {default}")
        for p, kind, default in params
    )
    line = re.escape(name) + r"\(" + params_re + r"\) -> " + re.escape(result)
    text = getattr(wup_python, name).__doc__
    assert re.fullmatch(line + r"\n\n" + re.escape(doc) + r"\n", text), text
    assert STUB_DOCS[name] == doc


def test_default_quality_is_85_positionally_and_by_keyword(photo, tmp_path):
    src = photo["path"]
    outputs = [tmp_path / f"{i}.wup" for i in range(4)]
    assert wup_python.compress(src, str(outputs[0])) is True
    assert wup_python.compress(input=src, output=str(outputs[1])) is True
    assert wup_python.compress(src, str(outputs[2]), 85) is True
    assert wup_python.compress(output=str(outputs[3]), quality=85, input=src) is True
    streams = {p.read_bytes() for p in outputs}
    assert len(streams) == 1
    assert wup_python.encode(image_path=src) == wup_python.encode(src, quality=85) == list(
        outputs[0].read_bytes())
    assert wup_python.info(str(outputs[0]))["quality"] == 85


def test_argument_count_and_names_are_checked(photo, tmp_path):
    with pytest.raises(TypeError):
        wup_python.compress(photo["path"])
    with pytest.raises(TypeError):
        wup_python.compress(photo["path"], str(tmp_path / "a.wup"), 85, 1)
    with pytest.raises(TypeError):
        wup_python.encode(path=photo["path"])
    assert not (tmp_path / "a.wup").exists()


class TestPaths:
    def test_bytes_and_bytearray_paths(self, photo, tmp_path):
        out = tmp_path / "out.wup"
        assert wup_python.compress(photo["path"].encode(), bytearray(bytes(out))) is True
        assert wup_python.decompress(bytes(out), bytearray(bytes(tmp_path / "back.png"))) is True
        assert (tmp_path / "back.png").is_file()

    def test_bytes_path_is_used_byte_for_byte(self, photo, tmp_path):
        # Not valid UTF-8: only a bytes path can name this file.
        name = b"caf\xe9.wup"
        assert wup_python.compress(photo["path"], os.path.join(bytes(tmp_path), name)) is True
        assert os.listdir(bytes(tmp_path)) == [name]

    def test_errors_naming_a_bytes_path_keep_their_type(self, photo_stream, tmp_path):
        # The message holds the path's bytes; decoded as file names are, they come back whole.
        missing = os.path.join(bytes(tmp_path), b"caf\xe9.png")
        with pytest.raises(RuntimeError) as err:
            wup_python.compress(missing, str(tmp_path / "a.wup"))
        assert os.fsencode(str(err.value)) == b"cannot read image: " + missing
        unwritable = os.path.join(bytes(tmp_path), b"no", b"caf\xe9.pgm")
        src = tmp_path / "a.wup"
        src.write_bytes(bytes(photo_stream))
        with pytest.raises(RuntimeError) as err:
            wup_python.decompress(str(src), unwritable)
        assert os.fsencode(str(err.value)) == b"writeImage: cannot write " + unwritable

    def test_unicode_str_path_is_utf8(self, photo, tmp_path):
        out = tmp_path / "größe €.wup"
        assert wup_python.compress(photo["path"], str(out)) is True
        assert wup_python.is_wup(str(out)) is True

    @pytest.mark.parametrize("bad", [pathlib.Path("x.png"), None, 3, ["x.png"]],
                             ids=["Path", "None", "int", "list"])
    def test_other_objects_are_refused(self, bad, photo, tmp_path):
        with pytest.raises(TypeError):
            wup_python.compress(bad, str(tmp_path / "a.wup"))
        with pytest.raises(TypeError):
            wup_python.compress(photo["path"], bad)
        with pytest.raises(TypeError):
            wup_python.decompress(bad, str(tmp_path / "a.png"))
        with pytest.raises(TypeError):
            wup_python.compare(photo["path"], bad)
        assert list(tmp_path.iterdir()) == []

    def test_str_that_cannot_be_utf8_is_refused(self, photo, tmp_path):
        with pytest.raises(TypeError):
            wup_python.compress(photo["path"], str(tmp_path / "\udcff.wup"))

    def test_batch_file_list_containers(self, photo, tmp_path):
        for files in ([photo["path"]], (photo["path"],), (p for p in [photo["path"]]),
                      [photo["path"].encode()]):
            assert wup_python.batch_compress(files, str(tmp_path)) == [("photo", True)]
        with pytest.raises(TypeError):
            wup_python.batch_compress(photo["path"], str(tmp_path))  # a str is not a list
        with pytest.raises(TypeError):
            wup_python.batch_compress([pathlib.Path(photo["path"])], str(tmp_path))


class Index:
    """An integer-like object that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class TestByteLists:
    @pytest.mark.parametrize(
        "convert",
        [list, tuple, bytearray, lambda s: (b for b in s), lambda s: map(int, s),
         lambda s: [Index(b) if i % 7 == 0 else b for i, b in enumerate(s)],
         lambda s: tuple(numpy.array(s, dtype=numpy.int64))],
        ids=["list", "tuple", "bytearray", "generator", "map", "mixed index objects",
             "numpy ints"],
    )
    def test_accepted_containers_give_the_same_result(self, photo_stream, convert):
        expected = wup_python.decode_bytes(photo_stream)
        assert expected[:3] == (320, 240, 3)
        assert wup_python.decode_bytes(convert(photo_stream)) == expected

    def test_bytes_object_and_str_are_refused(self, photo, photo_stream, tmp_path):
        with pytest.raises(TypeError):
            wup_python.decode_bytes(bytes(photo_stream))
        with pytest.raises(TypeError):
            wup_python.encode_bytes(photo["bytes"])
        with pytest.raises(TypeError):
            wup_python.decode(bytes(photo_stream), str(tmp_path / "a.ppm"))
        with pytest.raises(TypeError):
            wup_python.decode_bytes("NC09")
        assert list(tmp_path.iterdir()) == []

    @pytest.mark.parametrize("bad", [256, -1, 2**70, -2**70, 1.0, "a", None])
    def test_elements_outside_a_byte_are_refused(self, bad, photo, photo_stream, tmp_path):
        with pytest.raises(TypeError):
            wup_python.decode_bytes(photo_stream + [bad])
        with pytest.raises(TypeError):
            wup_python.encode_bytes(list(photo["bytes"]) + [bad])
        with pytest.raises(TypeError):
            wup_python.decode([bad] + photo_stream, str(tmp_path / "a.ppm"))
        assert list(tmp_path.iterdir()) == []

    def test_results_are_lists_of_ints(self, photo, photo_stream):
        stream = wup_python.encode_bytes(list(photo["bytes"]))
        assert type(stream) is list and all(type(b) is int for b in stream[:64])
        assert stream == photo_stream
        width, height, channels, pixels = wup_python.decode_bytes(stream)
        assert type(pixels) is list and type(pixels[0]) is int
        assert (width, height, channels) == (320, 240, 3)
        assert wup_python.encode_bytes([]) == []


class TestQuality:
    @pytest.mark.parametrize("bad", [85.0, 2147483648, -2147483649, "85", None],
                             ids=["float", "2**31", "-2**31-1", "str", "None"])
    def test_refused(self, bad, photo, tmp_path):
        out = tmp_path / "a.wup"
        with pytest.raises(TypeError):
            wup_python.compress(photo["path"], str(out), bad)
        with pytest.raises(TypeError):
            wup_python.encode(photo["path"], quality=bad)
        with pytest.raises(TypeError):
            wup_python.benchmark(photo["path"], bad)
        assert not out.exists()

    def test_out_of_range_values_reach_the_encoder(self, grey):
        path = grey["path"]
        low, zero = wup_python.encode(path, -5), wup_python.encode(path, 0)
        high, hundred = wup_python.encode(path, 300), wup_python.encode(path, 100)
        assert low == zero and high == hundred
        assert low[12] == 0 and high[12] == 100
        assert wup_python.encode(path, 2147483647) == hundred
        assert wup_python.encode(path, -2147483648) == zero

    def test_index_capable_objects_are_accepted(self, grey):
        class Q:
            def __index__(self):
                return 40

        np = pytest.importorskip("numpy")
        expected = wup_python.encode(grey["path"], 40)
        assert wup_python.encode(grey["path"], Q()) == expected
        assert wup_python.encode(grey["path"], np.int64(40)) == expected
