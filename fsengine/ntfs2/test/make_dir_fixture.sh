#!/bin/bash
# Builds an NTFS image whose directories the ntfs-3g FUSE mount filled: a deep tree, one directory of
# many names (an index of several levels), Unicode names, names differing only in case, DOS twins,
# hard links and named streams.
# Usage: make_dir_fixture.sh IMAGE [MANY] [SIZE] [CLUSTER]; exit status 77 when FUSE is unavailable.
set -euo pipefail
img=$1 many=${2:-20000} size=${3:-64M} cluster=${4:-4096}
rm -f "$img"
truncate -s "$size" "$img"
mkntfs -F -Q -q -c "$cluster" -L Dirs "$img" >/dev/null 2>&1
mnt=$(mktemp -d)
unmount() { fusermount3 -u "$1" 2>/dev/null || fusermount -u "$1" 2>/dev/null || umount "$1" 2>/dev/null || true; }
trap 'unmount "$mnt"; rmdir "$mnt" 2>/dev/null || true' EXIT
ntfs-3g -o streams_interface=windows "$img" "$mnt" 2>/dev/null || exit 77
python3 - "$mnt" "$many" <<'PY'
import os, random, sys
m, many = sys.argv[1], int(sys.argv[2])
rnd = random.Random(11)
def data(n): return bytes(rnd.getrandbits(8) for _ in range(n))
def write(path, b):
    with open(os.path.join(m, path), 'wb') as f: f.write(b)
p = m
for i in range(12):
    p = os.path.join(p, 'level%02d' % i)
    os.mkdir(p)
    with open(os.path.join(p, 'f%d.txt' % i), 'wb') as f: f.write(('depth %d\n' % i).encode() * (i + 1))
os.mkdir(os.path.join(m, 'many'))
for i in range(many):
    # names of different lengths so that blocks split at different places
    with open(os.path.join(m, 'many', 'entry-%05d%s' % (i, 'x' * (i % 7))), 'wb') as f:
        if i % 1000 == 0: f.write(('n%d' % i).encode())
os.mkdir(os.path.join(m, 'uni'))
for n in ('Größe.txt', 'ÉCOLE', 'école', 'Ωmega', '日本語のファイル', 'emoji-\U0001F600.bin', 'ä' * 120):
    write(os.path.join('uni', n), n.encode() * 3)
os.mkdir(os.path.join(m, 'case'))
for n in ('readme', 'README', 'ReadMe', 'b', 'B'):
    write(os.path.join('case', n), n.encode())
os.mkdir(os.path.join(m, 'dos'))
for n, d in (('Long File Name.text', 'LONGFI~1.TEX'), ('Program Files', 'PROGRA~1'), ('another.longext', 'ANOTHE~1.LON')):
    write(os.path.join('dos', n), n.encode() * 50)
    try:
        os.setxattr(os.path.join(m, 'dos', n), 'system.ntfs_dos_name', d.encode())
    except OSError:
        pass
os.mkdir(os.path.join(m, 'links'))
write('links/original', data(5000))
os.link(os.path.join(m, 'links/original'), os.path.join(m, 'links/second'))
os.link(os.path.join(m, 'links/original'), os.path.join(m, 'uni/third-link'))
write('streams', b'main')
write('streams:one', data(3000))
write('streams:two', b'tiny')
write('big', data(700 * 1024))
write('empty', b'')
PY
