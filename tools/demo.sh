#!/usr/bin/env bash
# The main job on a default input: make a sample image and show what the engine makes of it.
set -euo pipefail
build=${1:-build/release}
img=$build/sample.img
rm -f "$img"
truncate -s 32M "$img"
mkfs.fat -F 16 -n SAMPLE "$img" >/dev/null
echo "hello from the sample image" > "$build/hello.txt"
mcopy -i "$img" "$build/hello.txt" ::/HELLO.TXT
echo "vexltool $img info:"
"$build/bin/vexltool" "$img" info || true
