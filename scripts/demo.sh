#!/usr/bin/env bash
# The main job: installs what is missing and builds everything.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${CORVANE_BUILD_DIR:-$here/build}"
bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
