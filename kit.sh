#!/usr/bin/env bash
# One entry point for people and CI.
#   ./kit.sh run    install the dependencies, build the release preset and run the main job on a sample
#   ./kit.sh test   install the dependencies, build every preset and run every test
#   ./kit.sh deps   only install the dependencies
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

deps() {
  local pkgs
  pkgs=$(grep -v '^\s*#' tools/deps.txt | grep -v '^\s*$' | tr '\n' ' ')
  local missing=""
  for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=" $p"
  done
  if [ -n "$missing" ]; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
  fi
}

build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

run() {
  deps
  build release
  bash tools/demo.sh build/release
}

test_all() {
  deps
  build release
  ctest --preset release -j "$jobs"
  build debug
  ctest --preset debug -j "$jobs"
  build fuzz
  ctest --preset fuzz -j "$jobs" --no-tests=ignore
}

case "${1:-}" in
  deps) deps ;;
  run) run ;;
  test) test_all ;;
  *) echo "usage: $0 run|test|deps" >&2; exit 2 ;;
esac
