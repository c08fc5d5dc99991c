#!/usr/bin/env bash
# Set-up, then the main job on a small sample image.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 scripts/demo.py "$@"
