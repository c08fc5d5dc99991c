#!/usr/bin/env bash
# Installs what building and testing need: Debian packages (when missing), then the package itself.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(g++ cmake libstb-dev libgtest-dev libbenchmark-dev)
missing=()
for d in "${debs[@]}"; do
  dpkg -s "$d" >/dev/null 2>&1 || missing+=("$d")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore ".[test]"
