#!/usr/bin/env bash
# Sets up this machine, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test. Exits non-zero when anything fails.
set -euo pipefail
source "$(dirname "$0")/common.sh"

"$root/scripts/setup.sh"

build="$root/build/test"
configure_build "$build" -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE="address;undefined" -DVANTREL_SHARED_LIB=ON \
  -DVANTREL_WERROR=ON -DVANTREL_BUILD_TESTS=ON
# The page first (web/dist), then the programs that embed it.
cmake --build "$build" --target vantrel_page
cmake --build "$build" -j "$jobs"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# GTK's accessibility bridge would start a bus of its own for every program that opens a window;
# under a full parallel run its blocking calls time out and fail tests at random (and the failed
# registration leaks, which the leak checker reports). No test uses it.
export NO_AT_BRIDGE=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
# Tests that open windows need a display and a session bus; both are made up for the run.
dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
# The fuzz targets, built with clang in a build folder of their own, each run for a short time.
"$root/fuzz/run.sh" "${VANTREL_FUZZ_SECONDS:-20}"
