#!/usr/bin/env bash
# Sets up this machine, builds the program (Release) and starts it from its build folder.
#
# The program starts its device helper, tethra.exe, from its own folder first, then from PATH.
# When no real helper is installed, phone-sim takes the helper's place in the build folder with a
# few simulated phones (PHONE_SIM_PHONES, default 4), so that the program has phones to show.
# The brand code comes from sys_config.toml in the build folder; one is written when missing.
# The maker's services come from services.toml there: unless that file names real services,
# service-sim plays them and writes the file (mode 0600); it ends when the program has ended.
set -euo pipefail
source "$(dirname "$0")/common.sh"

"$root/scripts/setup.sh"

build="$root/build/release"
configure_build "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF
# The page first (web/dist), then the program that embeds it.
cmake --build "$build" --target vantrel_page
cmake --build "$build" -j "$jobs"

cd "$build"

helper="$build/tethra.exe"
marker="$build/.tethra.exe.phone-sim"   # the checksum of the copy of phone-sim placed here
placed_by_us() {
  [ -f "$marker" ] && [ "$(sha256sum < "$helper" | cut -d' ' -f1)" = "$(cat "$marker")" ]
}
if [ -e "$helper" ] && ! placed_by_us; then
  echo "run.sh: device helper: $helper"
elif command -v tethra.exe >/dev/null 2>&1; then
  rm -f "$helper" "$marker"
  echo "run.sh: device helper: $(command -v tethra.exe)"
else
  cp -f "$build/tools/phone-sim/phone-sim" "$helper.new"
  mv -f "$helper.new" "$helper"
  sha256sum < "$helper" | cut -d' ' -f1 > "$marker"
  phones=${PHONE_SIM_PHONES:-4}
  export VANTREL_HELPER_ARGS="${VANTREL_HELPER_ARGS:---phones=$phones}"
  echo "run.sh: no device helper installed: phone-sim plays tethra.exe with $phones simulated phones ($helper)"
fi

if [ ! -e sys_config.toml ]; then
  printf '[brand]\nbrand_code = "QBRTN4K2PX"\n' > sys_config.toml
  echo "run.sh: wrote $build/sys_config.toml (brand code QBRTN4K2PX)"
fi

# The maker's services. A services.toml that names real hosts is the user's: left alone, and no
# service-sim is started. One that names only this machine was written by service-sim and is
# written again by the service-sim started now (or kept while one started earlier still runs).
program="$build/vantrel_iphone"
service_sim="$build/tools/service-sim/service-sim"
sim_pid_file="$build/service-sim.pid"
start_sim=yes
if [ -e services.toml ]; then
  set +e
  real=$("$service_sim" --real-services services.toml 2>&1)
  status=$?
  set -e
  case $status in
    0) start_sim=no
       echo "run.sh: services.toml names real services ($(echo "$real" | paste -sd ',' - | sed 's/,/, /g')): service-sim is not started" ;;
    1) ;;
    *) start_sim=no
       echo "run.sh: services.toml cannot be used ($real); it is left as it is and service-sim is not started" ;;
  esac
fi
if [ "$start_sim" = yes ] && [ -s "$sim_pid_file" ]; then
  pid=$(cat "$sim_pid_file")
  if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' < "/proc/$pid/cmdline" | grep -q "^$service_sim "; then
    start_sim=no
    echo "run.sh: service-sim already runs (pid $pid) with the settings in $build/services.toml"
  fi
fi
if [ "$start_sim" = yes ]; then
  sim_log="$build/service-sim.log"
  # It follows the program by its path: the program may start itself again through pkexec.
  "$service_sim" --write-settings "$build/services.toml" --follow "$program" > "$sim_log" 2>&1 &
  echo $! > "$sim_pid_file"
  for _ in $(seq 1 300); do
    grep -q "wrote" "$sim_log" 2>/dev/null && break
    kill -0 "$(cat "$sim_pid_file")" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "wrote" "$sim_log" 2>/dev/null; then
    cat "$sim_log" >&2
    echo "run.sh: service-sim did not start" >&2
    exit 1
  fi
  echo "run.sh: no real services configured: service-sim plays them (settings in $build/services.toml, log in $sim_log)"
  grep "demo account" "$sim_log" | sed 's/^service-sim: /run.sh: /'
fi

exec "$program" "$@"
