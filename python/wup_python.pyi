"""WUP image compression library - Python bindings"""

from collections.abc import Iterable
from typing import SupportsIndex, SupportsInt, TypeAlias, TypedDict

# Paths: a str (taken as its UTF-8 bytes), or bytes / bytearray taken byte for byte.
_Path: TypeAlias = str | bytes | bytearray
# Byte lists: any iterable of integers 0..255 except str and bytes.
_Bytes: TypeAlias = Iterable[SupportsInt | SupportsIndex]
_Quality: TypeAlias = SupportsInt | SupportsIndex

# The dictionaries the functions return. Each may be empty (a file that cannot be read) and
# compare's may be partly filled, so no key is required; a caller checks before indexing.
class Info(TypedDict, total=False):
    width: int
    height: int
    quality: int
    channels: int

class Benchmark(TypedDict, total=False):
    original_size: int
    compressed_size: int
    ratio: float
    time_ms: float
    width: int
    height: int
    channels: int

class Comparison(TypedDict, total=False):
    original_size: int
    wup_size: int
    ratio: float
    psnr: float

def compress(input: _Path, output: _Path, quality: _Quality = 85) -> bool:
    """Compress an image file to .wup"""

def decompress(input: _Path, output: _Path) -> bool:
    """Decompress a .wup file to image"""

def encode(image_path: _Path, quality: _Quality = 85) -> list[int]:
    """Encode image file to WUP bytes"""

def decode(wup_bytes: _Bytes, output_path: _Path) -> bool:
    """Decode WUP bytes to image file"""

def encode_bytes(image_bytes: _Bytes, quality: _Quality = 85) -> list[int]:
    """Encode image bytes to WUP bytes"""

def decode_bytes(wup_bytes: _Bytes) -> tuple[int, int, int, list[int]]:
    """Decode WUP bytes to (width, height, channels, pixels)"""

def version() -> str:
    """Return version string"""

def info(wup_file: _Path) -> Info:
    """Return metadata dict of an WUP file"""

def is_wup(path: _Path) -> bool:
    """Check if a file is in WUP format"""

def benchmark(image_path: _Path, quality: _Quality = 85) -> Benchmark:
    """Benchmark compression of an image"""

def compare(original_path: _Path, wup_path: _Path) -> Comparison:
    """Compare original with WUP compressed version"""

def batch_compress(
    files: Iterable[_Path], output_dir: _Path, quality: _Quality = 85
) -> list[tuple[str, bool]]:
    """Compress a list of files to a folder"""

def get_default_quality() -> int:
    """Return default quality"""
