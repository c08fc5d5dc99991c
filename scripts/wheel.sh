#!/usr/bin/env bash
# Builds a wheel of the package and checks with auditwheel that its extensions need nothing of
# the system beyond the C and C++ runtimes (libc, libm, libstdc++, libgcc_s), the libraries
# that every manylinux system has. Usage: scripts/wheel.sh [OUT_DIR] (default build/wheelhouse)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/wheelhouse}"
rm -rf "$out"
python3 -m pip wheel -q --disable-pip-version-check --no-deps -w "$out" .
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore "auditwheel>=6"
wheel=$(ls "$out"/wup_python-*.whl)
report=$(python3 -m auditwheel show "$wheel")
echo "$report"
# auditwheel lists, under this heading, every library outside the manylinux policies' own.
if grep -q "external shared libraries" <<<"$report"; then
  echo "wheel: $wheel needs shared libraries beyond the system's C and C++ runtimes" >&2
  exit 1
fi
needed=$(python3 - "$wheel" <<'PY'
import subprocess, sys, tempfile, zipfile
with tempfile.TemporaryDirectory() as tmp:
    zipfile.ZipFile(sys.argv[1]).extractall(tmp)
    libs = set()
    for so in subprocess.run(["find", tmp, "-name", "*.so"], capture_output=True, text=True,
                             check=True).stdout.split():
        dyn = subprocess.run(["readelf", "-d", so], capture_output=True, text=True, check=True)
        libs |= {line.split("[")[1].split("]")[0] for line in dyn.stdout.splitlines()
                 if "(NEEDED)" in line}
print(" ".join(sorted(libs)))
PY
)
echo "wheel: extensions need $needed"
for lib in $needed; do
  case "$lib" in
    libc.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*|ld-linux*|libpthread.so.*|libdl.so.*) ;;
    *) echo "wheel: $lib is not one of the system's C and C++ runtimes" >&2; exit 1 ;;
  esac
done
