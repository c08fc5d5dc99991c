"""The numcodecs and zarr codecs: chunk shapes, configuration, discovery by name, a Dask cluster."""
import importlib.util
import inspect
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import wup
from wup_samples import picture

numcodecs = pytest.importorskip("numcodecs")
zarr = pytest.importorskip("zarr")

EXAMPLES = pathlib.Path(__file__).parents[2] / "examples"
# zarr 2 (on Pythons older than zarr 3 takes) has the numcodecs codec only.
zarr3 = pytest.mark.skipif(not hasattr(zarr, "create_array"), reason="needs zarr 3")
RGB = picture()
GREY = np.ascontiguousarray(RGB[:, :, 1])


def lossy(image, quality=85):
    return wup.decode(wup.encode(image, quality))


def test_numcodecs_finds_the_codec_by_name_without_an_import():
    code = ("import sys, numcodecs; c = numcodecs.get_codec({'id': 'wup', 'quality': 70});"
            "print(type(c).__module__, c.get_config())")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split(None, 1) == ["wup.numcodecs", "{'id': 'wup', 'quality': 70}\n"]


@pytest.mark.parametrize("chunk, image", [
    (GREY, GREY),
    (GREY[:, :, None], GREY),
    (RGB, RGB),
    (GREY[None], GREY),
    (RGB[None, None], RGB),
    (RGB[::2, ::-1], RGB[::2, ::-1]),
], ids=["HW", "HW1", "HW3", "1HW", "11HW3", "strided"])
def test_numcodecs_round_trip_of_chunk_shapes(chunk, image):
    from wup.numcodecs import Wup

    codec = Wup(quality=60)
    stream = codec.encode(chunk)
    assert stream == wup.encode(image, 60)
    decoded = np.asarray(codec.decode(stream)).reshape(chunk.shape)
    np.testing.assert_array_equal(decoded, lossy(image, 60).reshape(chunk.shape))
    out = np.empty(chunk.shape, np.uint8)
    codec.decode(memoryview(stream), out=out)  # any buffer in, into the caller's array
    np.testing.assert_array_equal(out, decoded)


@pytest.mark.parametrize("make, error, words", [
    (lambda c: c.encode(RGB.astype(np.uint16)), TypeError, "dtype uint8, got dtype uint16"),
    (lambda c: c.encode(np.zeros((8, 8, 4), np.uint8)), ValueError, "got shape (8, 8, 4)"),
    (lambda c: c.encode(np.zeros((2, 8, 8), np.uint8)), ValueError, "got shape (2, 8, 8)"),
    (lambda c: c.encode(np.zeros((8, 0), np.uint8)), ValueError, "non-empty"),
    (lambda c: c.decode(b"PNG\r\n" + bytes(20)), ValueError, "bad magic"),
    (lambda c: type(c)(quality=101), ValueError, "quality from 0 to 100"),
])
def test_numcodecs_refusals(make, error, words):
    from wup.numcodecs import Wup

    with pytest.raises(error) as info:
        make(Wup())
    assert words in str(info.value)


def test_numcodecs_configuration_round_trips():
    from wup.numcodecs import Wup

    codec = numcodecs.get_codec(Wup(quality=40).get_config())
    assert isinstance(codec, Wup) and codec.quality == 40 and codec == Wup(quality=40)
    assert Wup().get_config() == {"id": "wup", "quality": 85}


def test_effort_is_passed_on_and_stored():
    from wup.numcodecs import Wup

    if "effort" not in inspect.signature(wup.encode).parameters:
        pytest.skip("this wup.encode has no effort")
    codec = Wup(quality=60, effort=0)
    assert codec.encode(RGB) == wup.encode(RGB, 60, effort=0) != wup.encode(RGB, 60, effort=1)
    assert numcodecs.get_codec(codec.get_config()).encode(RGB) == codec.encode(RGB)
    assert codec.get_config() == {"id": "wup", "quality": 60, "effort": 0}


def test_options_wup_encode_lacks_are_refused(monkeypatch):
    from wup import _chunks
    from wup.numcodecs import Wup

    names = inspect.signature(wup.encode).parameters
    for option in ("effort", "threads"):
        if option in names:
            continue
        with pytest.raises(TypeError, match=f"has no {option} parameter"):
            Wup(**{option: 1})
    assert _chunks.codec_options(None, None) == ({}, {})


@zarr3
def test_zarr_v2_array_with_the_numcodecs_codec(tmp_path):
    from wup.numcodecs import Wup

    stack = np.stack([RGB, RGB[::-1]])
    z = zarr.create_array(tmp_path / "v2.zarr", shape=stack.shape, chunks=(1, *RGB.shape),
                          dtype="uint8", zarr_format=2, compressors=Wup(quality=70),
                          filters=None)
    z[:] = stack
    np.testing.assert_array_equal(zarr.open_array(tmp_path / "v2.zarr")[1], lossy(RGB[::-1], 70))


@pytest.fixture
def v3_store(tmp_path):
    from wup.zarr import WupCodec

    store = tmp_path / "v3.zarr"
    stack = np.stack([RGB, RGB[:, ::-1], RGB[::-1]])
    z = zarr.create_array(store, shape=stack.shape, chunks=(1, *RGB.shape), dtype="uint8",
                          serializer=WupCodec(quality=75), compressors=None)
    z[:] = stack
    return store, stack


@zarr3
def test_zarr_v3_codec_reads_back_in_a_fresh_interpreter(v3_store):
    store, stack = v3_store
    # Only zarr is imported: the name "wup" in the metadata leads it to the codec.
    code = f"import sys, zarr; sys.stdout.buffer.write(zarr.open_array({str(store)!r})[:].tobytes())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, check=True).stdout
    expected = np.stack([lossy(image, 75) for image in stack])
    assert out == expected.tobytes()


@zarr3
def test_zarr_v3_codec_refuses_arrays_of_no_image(tmp_path):
    from wup.zarr import WupCodec

    with pytest.raises(TypeError, match="uint8"):
        zarr.create_array(tmp_path / "f.zarr", shape=(8, 8), dtype="float32",
                          serializer=WupCodec(), compressors=None)
    with pytest.raises(ValueError, match=r"got shape \(2, 8, 8\)"):
        zarr.create_array(tmp_path / "s.zarr", shape=(4, 8, 8), chunks=(2, 8, 8), dtype="uint8",
                          serializer=WupCodec(), compressors=None)
    assert WupCodec.from_dict(WupCodec(quality=9).to_dict()) == WupCodec(quality=9)


@zarr3
def test_stack_through_zarr_on_a_dask_cluster_of_processes(tmp_path):
    pytest.importorskip("dask.distributed")
    found = importlib.util.spec_from_file_location("zarr_dask", EXAMPLES / "zarr_dask.py")
    example = importlib.util.module_from_spec(found)
    found.loader.exec_module(example)
    from dask.distributed import Client, LocalCluster

    stack = example.make_stack(4, 60, 80)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        restored = example.write_and_read(str(tmp_path / "images.zarr"), stack, quality=70)
        workers_coded = client.run(lambda: "wup.zarr" in sys.modules)
    np.testing.assert_array_equal(restored, np.stack([lossy(image, 70) for image in stack]))
    assert len(workers_coded) == 2 and all(workers_coded.values())
