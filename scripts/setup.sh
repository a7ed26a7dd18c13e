#!/bin/sh
# Installs the Debian packages the build and the tests need, only when missing.
set -eu

PACKAGES="g++ cmake ninja-build pkg-config make \
  libboost1.81-dev libboost-json1.81-dev \
  libcurl4-openssl-dev libarchive-dev zlib1g-dev libcrypt-dev libre2-dev \
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev wrk openssl curl ca-certificates tar gzip \
  prometheus"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing$missing" >&2
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi
