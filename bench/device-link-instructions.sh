#!/usr/bin/env bash
# The CPU cost of the device link in instructions, which the machine's load does not move (unlike
# device-link-bench's times): device-link-bench runs under callgrind, each stage in a dump of its
# own, and this prints the instructions of the program's threads (its pool and the page's
# WebSocket thread; not the benchmark's own thread, which sends the page's events and asks
# phone-sim for its counters) per tap, per key event of the fan-out, and per bare request of
# their floors.
#
#   bench/device-link-instructions.sh [build/bench] [phones] [taps] [rounds]     # 200 200 10
set -euo pipefail
build=${1:-build/bench}
phones=${2:-200}
taps=${3:-200}
rounds=${4:-10}
command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null ||
  { echo "device-link-instructions: valgrind is needed (apt-get install valgrind)" >&2; exit 1; }
bench=$(cd "$build" && pwd)/bench/device-link-bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$out" && valgrind --tool=callgrind "$bench" --n "$phones" --taps "$taps" --rounds "$rounds" \
  --idle-seconds 1 >summary.txt 2>valgrind.txt) || { tail -20 "$out/valgrind.txt" >&2; exit 1; }
program_threads() {
  callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null |
    grep 'ThreadPoolContext::start' | grep '_M_run' | head -1 | awk '{gsub(",", "", $1); print $1}'
}
line="device-link-instructions N=$phones"
for stage in taps floor_taps fanout floor_fanout; do
  file=$(grep -l "Trigger: Client Request: $stage\$" "$out"/callgrind.out.*)
  case $stage in taps|floor_taps) items=$taps ;; *) items=$((phones * rounds)) ;; esac
  line+=" ${stage}_per_item=$(( $(program_threads "$file") / items ))"
done
echo "$line"
