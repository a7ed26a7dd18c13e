#!/usr/bin/env bash
# Installs the compiler and sanitizer runtime the fuzz targets need. The main
# build never needs clang; only tests/fuzz does.
set -euo pipefail
if command -v clang++-16 >/dev/null 2>&1 && ls /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends clang-16 libclang-rt-16-dev
