#!/usr/bin/env bash
# The Python tests (and the type check) again on the oldest Python the package declares, in a
# virtual environment of its own under build/. Usage: scripts/test_oldest_python.sh [PYTHON]
set -euo pipefail
cd "$(dirname "$0")/.."
oldest=$(sed -n 's/^requires-python = ">=\([0-9.]*\)"/\1/p' pyproject.toml)
python="${1:-}"
if [ -z "$python" ]; then
  # (pyenv's shims answer on PATH for versions they do not select: try each one.)
  for candidate in "$HOME"/.pyenv/versions/"$oldest".*/bin/python "python$oldest"; do
    if "$candidate" -c "" >/dev/null 2>&1; then python="$candidate"; break; fi
  done
fi
if [ -z "$python" ]; then
  echo "no Python $oldest found (python$oldest on PATH or a pyenv version): install one" >&2
  exit 1
fi
venv="build/venv-py$oldest"
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
echo "testing on $("$venv/bin/python" --version)"
"$venv/bin/python" -m pip install -q --disable-pip-version-check ".[test]"
(cd tests/typing && "../../$venv/bin/python" -m mypy --strict --no-incremental uses_both.py)
"$venv/bin/python" -m pytest -p no:cacheprovider
