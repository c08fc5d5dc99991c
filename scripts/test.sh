#!/usr/bin/env bash
# Set-up, then every test: the C++ unit tests under CTest and the Python tests under pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake -S . -B build/cpp -DWUP_BUILD_TESTS=ON -DWUP_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp -j"$(nproc)"
ctest --test-dir build/cpp --output-on-failure -j"$(nproc)"

# The types a user's script sees of both modules, as a strict type checker reads them.
python3 -m mypy --strict --no-incremental tests/typing/uses_both.py

python3 -m pytest
