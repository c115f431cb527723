#!/usr/bin/env bash
# The main job on a default input: make a sample image and show what the engine makes of it.
set -euo pipefail
build=${1:-build/release}
img=$build/sample.img
tool=$build/bin/vexltool
rm -f "$img"
truncate -s 32M "$img"
mkfs.fat -F 16 -n SAMPLE "$img" >/dev/null
echo "hello from the sample image" > "$build/hello.txt"
mcopy -i "$img" "$build/hello.txt" ::/HELLO.TXT

# A build without the FAT driver answers that it recognises no file system: that is not a failure of
# the demo. Anything else that fails is.
run() {
  local err rc=0
  err=$(mktemp)
  "$tool" "$@" 2>"$err" || rc=$?
  if [ "$rc" -ne 0 ]; then
    cat "$err" >&2
    if grep -q "no file system recognised" "$err"; then
      rm -f "$err"
      echo "(this build has no driver for the sample image yet)"
      return 1
    fi
    rm -f "$err"
    exit "$rc"
  fi
  rm -f "$err"
}

echo "vexltool $img info:"
run "$img" info || exit 0
echo "vexltool $img ls -R /:"
run "$img" ls -R /
echo "vexltool $img cat /HELLO.TXT:"
run "$img" cat /HELLO.TXT
