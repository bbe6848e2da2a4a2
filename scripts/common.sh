# Sourced by the entry scripts: the project root and the compiler cache settings.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Paths relative to the checkout, so that every clone and worktree shares one compiler cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
# VANTREL_JOBS caps parallel compile and test jobs (several checkouts building at once share the cores and memory).
jobs=${VANTREL_JOBS:-$(nproc)}

# configure_build <dir> <cmake args...>
configure_build() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}
