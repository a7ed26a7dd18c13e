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
ctest --output-on-failure -j "$(nproc)" --timeout 900
