#!/usr/bin/env bash
# Builds the server and starts it in data/, where it finds its variants, press levels and syntax rules.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
if [ ! -x build/server/app/arbitrix ]; then
  echo "The server program is not there yet: the build holds the libraries and their tests only." >&2
  exit 1
fi
cd data
exec ../build/server/app/arbitrix
