#!/bin/sh
# Sets up, builds (Debug with sanitizers) and runs every test through ctest.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
./tests/e2e/setup.sh
./tests/fuzz/setup.sh
BUILD="${PALIMOR_TEST_BUILD:-build/test}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
cd "$BUILD"
# The tests' scratch folders lie in one folder of this run: whatever a test
# that crashed or was killed leaves behind goes with it.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/palimor-test-run.XXXXXX")
trap 'rm -rf "$run_tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
TMPDIR="$run_tmp" ctest --output-on-failure -j "$(nproc)" --timeout 900
