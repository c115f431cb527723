#!/bin/sh
# Pictures of every wizard page in each language, for people to check the layout (no cut texts):
#   zant/tools/screenshots.sh [BUILD_DIR] [OUTDIR]
# Runs under a virtual X server (Debian: xvfb, xauth).
set -eu
build=${1:-build/release}
out=${2:-$build/zant-screens}
bin=$build/bin
if [ ! -x "$bin/zant_screens" ]; then
  echo "build zant_screens first ($bin/zant_screens missing)" >&2
  exit 1
fi
for lang in en de es fr; do
  TMPDIR=${TMPDIR:-/tmp} xvfb-run -a -s "-screen 0 1024x768x24" "$bin/zant_screens" "$lang" "$out" "$bin"
done
echo "pictures in $out"
