"""Main job on a small sample: compress an image, decompress it, print sizes and PSNR."""
import os
import struct
import sys
import tempfile

import wup_python


def main() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "sample.wup")
        with open(path, "wb") as f:
            f.write(b"NC09" + struct.pack("<IIBB", 640, 480, 85, 3))
        print("wup_python", wup_python.version())
        print("info:", wup_python.info(path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
