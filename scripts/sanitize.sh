#!/usr/bin/env bash
# Sanitizer job: the C++ unit tests and every fuzz corpus under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang), then a short run of each fuzz target from its seeds.
# Any finding fails the job. Usage: scripts/sanitize.sh [--build-only]
# FUZZ_SECONDS (default 45) sets the length of each fuzz run, as a fixed number of executions
# from a fixed seed, so that every run tries the same inputs.
set -euo pipefail
cd "$(dirname "$0")/.."

install_missing() {
  local missing=()
  for d in "$@"; do dpkg -s "$d" >/dev/null 2>&1 || missing+=("$d"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing Debian packages: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# clang, then libFuzzer and the sanitizer runtimes of the same version.
install_missing clang cmake libstb-dev libgtest-dev
install_missing "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"

cmake -S . -B build/sanitize -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWUP_BUILD_TESTS=ON -DWUP_BUILD_FUZZERS=ON -DWUP_BUILD_PYTHON=OFF >/dev/null
cmake --build build/sanitize -j"$(nproc)"
[ "${1:-}" = "--build-only" ] && exit 0

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build/sanitize --output-on-failure -j"$(nproc)"
bash scripts/fuzz.sh --no-build --fixed "${FUZZ_SECONDS:-45}"
