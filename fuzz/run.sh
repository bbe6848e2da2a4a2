#!/usr/bin/env bash
# Builds the fuzz targets with clang in build/fuzz and runs each one for a while.
#   fuzz/run.sh [seconds per target]      (default 20)
# Findings go to build/fuzz/findings/<target>/; the corpus grows in build/fuzz/corpus/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build="$root/build/fuzz"
targets=(fuzz_tethra_reply fuzz_control_message fuzz_open_api_request fuzz_key_event)

cc=${FUZZ_CC:-clang-16}
cxx=${FUZZ_CXX:-clang++-16}
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVANTREL_FUZZ=ON -DVANTREL_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$corpus" "$findings"
  echo "fuzz: $t for ${seconds}s"
  if ! "$build/fuzz/$t" "$corpus" "$root/fuzz/seeds/$t" -max_total_time="$seconds" -max_len=4096 \
      -artifact_prefix="$findings/" -print_final_stats=1 2>"$build/$t.log"; then
    echo "fuzz: $t found a failure (see $findings and $build/$t.log)"
    tail -40 "$build/$t.log"
    status=1
  fi
  grep -E "^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)" "$build/$t.log" || true
done
exit $status
