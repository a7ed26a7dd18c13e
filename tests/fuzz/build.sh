#!/usr/bin/env bash
# Builds the fuzz targets with clang-16 into build-fuzz/ (or $FUZZ_BUILD_DIR).
# Exit 77 when clang-16 or its fuzzer runtime is missing (run setup.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
if ! command -v clang++-16 >/dev/null 2>&1 || \
   ! ls /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "clang-16 with libFuzzer not found; run tests/fuzz/setup.sh" >&2
  exit 77
fi
cmake -S "$here/targets" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=None "$@" >/dev/null
ninja -C "$out" -j"${FUZZ_JOBS:-$(nproc)}"
