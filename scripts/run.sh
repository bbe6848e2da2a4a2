#!/usr/bin/env bash
# Sets up this machine, builds the program (Release) and starts it.
set -euo pipefail
source "$(dirname "$0")/common.sh"

"$root/scripts/setup.sh"

build="$root/build/release"
configure_build "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF
cmake --build "$build" -j "$jobs"

cd "$build"
exec ./vantrel_iphone "$@"
