#!/bin/bash
# Builds a small NTFS image filled through the ntfs-3g FUSE mount and prints one line per file:
#   <record number> <stream name or -> <label>
# Usage: make_ntfs_fixture.sh IMAGE SECTOR CLUSTER [SIZE]; exit status 77 when FUSE is unavailable.
set -euo pipefail
img=$1 sector=$2 cluster=$3 size=${4:-48M}
rm -f "$img"
truncate -s "$size" "$img"
mkntfs -F -Q -q -s "$sector" -c "$cluster" -L Fixture "$img" >/dev/null 2>&1
mnt=$(mktemp -d)
unmount() { fusermount3 -u "$1" 2>/dev/null || fusermount -u "$1" 2>/dev/null || umount "$1" 2>/dev/null || true; }
trap 'unmount "$mnt"; rmdir "$mnt" 2>/dev/null || true' EXIT
# exit status 77: this machine cannot mount through FUSE (the caller skips)
ntfs-3g -o compression,streams_interface=windows "$img" "$mnt" 2>/dev/null || exit 77
python3 - "$mnt" "$cluster" <<'PY'
import os, random, sys
m, cluster = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
def data(n): return bytes(rnd.getrandbits(8) for _ in range(n))
def write(path, b):
    with open(os.path.join(m, path), 'wb') as f: f.write(b)
write('empty', b'')
write('resident', b'r' * 100)
write('onerun', data(300 * 1024))
with open(os.path.join(m, 'sparse'), 'wb') as f:
    f.write(b'head' * 100); f.seek(3 * 1024 * 1024); f.write(data(10000)); f.seek(7 * 1024 * 1024 + 123); f.write(b'tail')
with open(os.path.join(m, 'big'), 'wb') as f:
    f.seek((4 << 30) + 4096 * 3 + 17); f.write(data(70000)); f.write(b'end')
write('streams', b'main data')
write('streams:alpha', data(5000))
write('streams:beta', b'small stream')
if cluster <= 4096:
    os.mkdir(os.path.join(m, 'c'))
    os.setxattr(os.path.join(m, 'c'), 'system.ntfs_attrib_be', (0x800).to_bytes(4, 'big'))
    write('c/text', (''.join('line %d of the compressed text\n' % i for i in range(6000))).encode())
    write('c/random', data(70000))
    write('c/mixed', b'\0' * 70000 + data(20000) + b'abc' * 30000)
# 1400 one-cluster files, then a filler up to the last free cluster, then every other small file
# removed: the holes are all the free space left, so "fa" gets dozens of runs and "fb" hundreds
# (more than a 1024-byte record holds: an attribute list).
chunk = b'\xAA' * (1 << 20)
os.mkdir(os.path.join(m, 'holes'))
for i in range(1400):
    write('holes/%d' % i, data(cluster))
for name, piece in (('filler', chunk), ('filler2', chunk[:cluster])):
    try:
        fd = os.open(os.path.join(m, name), os.O_WRONLY | os.O_CREAT)
    except OSError:
        continue
    try:
        while True:
            os.write(fd, piece)
    except OSError:
        pass
    try:
        os.close(fd)
    except OSError:
        pass
for i in range(0, 1400, 2):
    os.unlink(os.path.join(m, 'holes/%d' % i))
write('fa', data(30 * cluster))
write('fb', data(450 * cluster))
PY
for f in empty resident onerun fa fb sparse big streams c/text c/random c/mixed filler; do
    [ -e "$mnt/$f" ] || continue
    ino=$(stat -c %i "$mnt/$f")
    echo "$ino - $f"
    if [ "$f" = streams ]; then echo "$ino alpha $f:alpha"; echo "$ino beta $f:beta"; fi
done
