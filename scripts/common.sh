# Settings shared by the scripts. Sourced, not run.
#
#   KOV_BUILD_DIR        where the build trees go, one per preset (default: build/)
#   KOV_CACHE_DIR        where the cross-built dependencies are kept
#   KOV_JOBS             parallel compilers and tests (default: all processors)
#   KOV_OPENSSL_ARCHIVE  a local OpenSSL 3 source archive to cross-build
#   KOV_OPENSSL_PREFIX   an installed MinGW-w64 build of OpenSSL 3 to use instead
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${KOV_BUILD_DIR:-$root/build}
jobs=${KOV_JOBS:-$(nproc)}
export KOV_CACHE_DIR=${KOV_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kov_divedir}
export PATH=$PATH:/usr/sbin:/sbin

say() { printf '== %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Runs a command and shows its output only when it fails.
quietly() {
  local output
  output=$("$@" 2>&1) || { printf '%s\n' "$output" >&2; die "failed: $*"; }
}

configure() {
  [ -f "$build_root/$1/build.ninja" ] || quietly cmake -S "$root" --preset "$1" -B "$build_root/$1"
}

# Prepares this build's own Wine prefix and keeps its server running until the script ends.
start_wine() {
  export WINEPREFIX=$build_root/windows/wine WINEDEBUG=-all
  "$root/scripts/run-wine" --start
  trap '"$root/scripts/run-wine" --stop' EXIT
}
