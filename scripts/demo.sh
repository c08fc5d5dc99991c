#!/usr/bin/env bash
# Set-up (only when the installed package is missing or older than the tree), then the main job
# on a small sample image.
set -euo pipefail
cd "$(dirname "$0")/.."
# The installed package's record of files, written when it was installed.
record=$(python3 -c 'import importlib.metadata as m
try:
    print(next(f.locate() for f in m.distribution("wup_python").files if f.name == "RECORD"))
except (m.PackageNotFoundError, StopIteration, TypeError):
    pass' 2>/dev/null || true)
if [ -z "$record" ] || [ ! -f "$record" ] || [ -n "$(find CMakeLists.txt pyproject.toml codec imageio python \
    -newer "$record" -type f -print -quit)" ]; then
  bash scripts/setup.sh
fi
python3 scripts/demo.py "$@"
