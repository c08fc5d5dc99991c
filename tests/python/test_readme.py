"""The README's Python examples run as written, in order, on the files they name."""
import ast
import os
import pathlib
import re

import pytest
from PIL import Image

import numpy as np

README = pathlib.Path(__file__).parents[2] / "README.md"
SKIP_MARK = "not run by the tests"


def python_blocks():
    """(line, code) of every ```python block not marked as left out on the line before it."""
    lines = README.read_text(encoding="utf-8").splitlines()
    blocks = []
    for i, line in enumerate(lines):
        if line.strip() == "```python" and not (i and SKIP_MARK in lines[i - 1]):
            end = lines.index("```", i + 1)
            blocks.append((i + 1, "\n".join(lines[i + 1 : end])))
    return blocks


def run_block(first_line, code, namespace):
    """Runs a block statement by statement. A statement followed by a comment line such as
    `# ValueError: ...` shows a failure: it must raise that exception (or a subclass)."""
    source = code.splitlines()
    for node in ast.parse(code).body:
        where = f"README.md line {first_line + node.lineno}"
        after = source[node.end_lineno] if node.end_lineno < len(source) else ""
        shown = re.match(r"\s*# (\w+(?:Error|Exception)):", after)
        statement = compile(ast.Module([node], []), where, "exec")
        try:
            exec(statement, namespace)
        except Exception as e:
            if shown and shown.group(1) in {c.__name__ for c in type(e).__mro__}:
                continue
            pytest.fail(f"{where}: {type(e).__name__}: {e}")
        if shown:
            pytest.fail(f"{where}: the example shows {shown.group(1)}, and nothing was raised")


def photograph(height, width):
    """Smooth shapes and a little grain, as a photograph has: what the README's figures assume."""
    y, x = np.mgrid[0:height, 0:width]
    rng = np.random.default_rng(3)
    planes = [100 + 80 * np.sin(x / (60 + 15 * c) + y / 90) + 30 * ((x // 80 + y // 60) % 2)
              for c in range(3)]
    image = np.dstack(planes) + rng.normal(0, 2, (height, width, 3))
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


def test_readme_examples_run_as_written(tmp_path, monkeypatch):
    if not hasattr(pytest.importorskip("zarr"), "create_array"):
        pytest.skip("the zarr example needs zarr 3")
    monkeypatch.chdir(tmp_path)
    photo = photograph(480, 640)
    Image.fromarray(photo).save("photo.png")
    for folder, name in (("a", "one.png"), ("b", "two.jpg")):
        os.mkdir(folder)
        Image.fromarray(photo[::2, ::2]).save(os.path.join(folder, name))
    blocks = python_blocks()
    assert len(blocks) >= 8 and not re.search(r"\bs3://", "".join(c for _, c in blocks))
    namespace: dict = {}
    for line, code in blocks:
        run_block(line, code, namespace)
    # What the examples say they make, where running alone would not tell.
    assert sorted(os.listdir("out")) == ["one.wup", "two.wup"]
