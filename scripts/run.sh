#!/bin/sh
# Sets up, builds (Release) and starts the server on its defaults.
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$ROOT/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPALIMOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$ROOT/build/release" -j "$(nproc)" --target palimor
exec "$ROOT/build/release/palimor" "$@"
