#!/usr/bin/env bash
# The main job on a default input: build a small bootable rescue image, let the wizard rebuild it
# unattended with a folder of added files, show what it made and boot it in qemu to its serial line.
set -euo pipefail
build=${1:-build/release}
zant=$build/bin/zant
work=$build/demo
rm -rf "$work"
mkdir -p "$work/rescue" "$work/added/tools"

# The rescue image: a boot floppy whose boot sector writes a line to the serial port and leaves qemu
# through its debug-exit port, and a few files.
floppy=$work/rescue/DOS.IMG
truncate -s 1440K "$floppy"
# xor ax,ax; mov ds,ax; mov si,msg; next: lodsb; test al,al; jz done; mov dx,3F8h; out dx,al;
# jmp next; done: mov dx,501h; mov al,0; out dx,al; hlt; jmp $-1; msg: "ZANT RESCUE BOOTED\r\n"
printf '\x31\xc0\x8e\xd8\xbe\x1b\x7c\xac\x84\xc0\x74\x06\xba\xf8\x03\xee\xeb\xf5\xba\x01\x05\xb0\x00\xee\xf4\xeb\xfd' \
  | dd of="$floppy" conv=notrunc status=none
printf 'ZANT RESCUE BOOTED\r\n\0' | dd of="$floppy" bs=1 seek=27 conv=notrunc status=none
printf '\x55\xaa' | dd of="$floppy" bs=1 seek=510 conv=notrunc status=none
echo "the sample rescue disc" > "$work/rescue/README.TXT"
genisoimage -quiet -R -V SAMPLE_RESCUE -b DOS.IMG -c BOOT.CAT -o "$work/rescue.iso" "$work/rescue"

# The files to add, and the list the wizard loads.
echo "notes for the rescue" > "$work/added/notes.txt"
for i in $(seq 1 200); do echo "tool $i" > "$work/added/tools/tool_$i.txt"; done
echo "<zant_list><path>$(realpath "$work/added")</path></zant_list>" > "$work/list.xml"

echo "zant /a rescue.iso list.xml rebuilt.iso:"
QT_QPA_PLATFORM=offscreen "$zant" /a "$work/rescue.iso" "$work/list.xml" "$work/rebuilt.iso" \
  2>"$work/zant.err" &
pid=$!
while kill -0 "$pid" 2>/dev/null; do
  size=$(stat -c %s "$work/rebuilt.iso" 2>/dev/null || echo 0)
  printf '\r  rebuilding: %6d KiB written' $((size / 1024))
  sleep 0.2
done
rc=0
wait "$pid" || rc=$?
size=$(stat -c %s "$work/rebuilt.iso" 2>/dev/null || echo 0)
printf '\r  rebuilding: %6d KiB written, done\n' $((size / 1024))
if [ "$rc" -ne 0 ]; then
  grep '^zant:' "$work/zant.err" >&2 || cat "$work/zant.err" >&2
  exit "$rc"
fi

echo "the tree (first entries):"
isoinfo -R -f -i "$work/rebuilt.iso" | sort | head -12
echo "  ... $(isoinfo -R -f -i "$work/rebuilt.iso" | wc -l) entries"
echo "the boot entries:"
xorriso -indev "$work/rebuilt.iso" -report_el_torito plain 2>/dev/null | grep '^El Torito'

echo "booting it in qemu; its serial line:"
timeout 60 qemu-system-i386 -display none -no-reboot -m 32 -cdrom "$work/rebuilt.iso" -boot d \
  -serial "file:$work/serial.txt" -device isa-debug-exit,iobase=0x501,iosize=1 || true
sed 's/^/  /' "$work/serial.txt"
grep -q "ZANT RESCUE BOOTED" "$work/serial.txt"
