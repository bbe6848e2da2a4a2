#!/usr/bin/env bash
# Sets up this machine, builds the program (Release) and starts it from its build folder.
#
# The program starts its device helper, tethra.exe, from its own folder first, then from PATH.
# When no real helper is installed, phone-sim takes the helper's place in the build folder with a
# few simulated phones (PHONE_SIM_PHONES, default 4), so that the program has phones to show.
# The brand code comes from sys_config.toml in the build folder; one is written when missing.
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

exec ./vantrel_iphone "$@"
