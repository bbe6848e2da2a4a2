#!/usr/bin/env bash
# Installs every system package the project needs. Safe to run again: apt-get skips what is there.
# Never add libboost-dev or libboost-all-dev here: they are Boost 1.74 and apt would remove 1.81.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache git
  libboost1.81-dev nlohmann-json3-dev libtomlplusplus-dev libspdlog-dev libfmt-dev
  libsqlite3-dev libbrotli-dev libzstd-dev libbz2-dev libarchive-dev libssl-dev libcurl4-openssl-dev
  libwebkit2gtk-4.1-dev libturbojpeg0-dev libsecret-1-dev gnome-keyring
  libgtest-dev libgmock-dev libbenchmark-dev libx11-dev libxtst-dev
  xvfb xauth dbus dbus-x11 imagemagick x11-apps xdotool zstd libarchive-tools fonts-droid-fallback
  util-linux procps iproute2 python3 chromium clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${missing[@]}"
fi

# The page's tool chain wants Node 20; the machine image ships it with its own npm. Only a machine
# without any Node gets Debian's.
if ! command -v npm >/dev/null 2>&1; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q nodejs npm
fi

# The page's and the end-to-end tests' npm packages, from their lockfiles: installed when
# node_modules is missing or older than the lockfile.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for dir in "$root/web" "$root/tests/e2e"; do
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
    echo "setup: npm ci in ${dir#"$root"/}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$dir/node_modules"
  fi
done
