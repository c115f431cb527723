#!/usr/bin/env python3
"""Makes System V, EAFS and HTFS volumes from a host folder, for tests (nothing else writes them).

    sysvgen.py --kind sysv|eafs|htfs --type T [options] SOURCE IMAGE MANIFEST

System V / EAFS: 64-byte inodes with 3-byte block addresses, 16-byte directory entries (names of up to
14 bytes; EAFS runs longer names over a chain of entries whose inode is 0xFFFF but for the last one).
HTFS: 128-byte inodes with 32-bit addresses, link texts of up to 52 bytes inside the inode, directory
entries of variable length. The super block sits at byte 512; inodes fill the blocks from block 2 on;
block size is 512 << (t - 1) with t = type (1-3) or type >> 4 (16-48).

Regular files' all-zero blocks become holes. The manifest has one tab-separated line per entry:
path, kind (d f l), size, sha256 (of the bytes, or of the link text; "-" for folders), octal mode,
access, modification and change times (the host's), inode number.
"""
import argparse
import hashlib
import os
import stat
import struct
import sys

MAGIC_SYSV = 0xFD187E20
MAGIC_HTFS = 0xA060492A
STATE_CLEAN = 0x7C269D38
STATE_IN_USE = 0x5E72D81A
CHAIN = 0xFFFF
INLINE_LINK = 52


def block_size_of(t):
    if 1 <= t <= 3:
        return 512 << (t - 1)
    if 16 <= t <= 48:
        return 512 << ((t >> 4) - 1)
    raise SystemExit("sysvgen: type %d is not 1-3 or 16-48" % t)


class Node:
    def __init__(self, path, name, st):
        self.path = path          # host path
        self.name = name          # bytes
        self.st = st
        self.children = []
        self.ino = 0
        self.parent = None
        self.content = b""

    @property
    def kind(self):
        if stat.S_ISDIR(self.st.st_mode):
            return "d"
        if stat.S_ISLNK(self.st.st_mode):
            return "l"
        return "f"


def walk(path, name, st):
    node = Node(path, name, st)
    if node.kind == "d":
        for entry in sorted(os.listdir(path)):
            p = os.path.join(path, entry)
            cst = os.lstat(p)
            if not (stat.S_ISDIR(cst.st_mode) or stat.S_ISREG(cst.st_mode) or stat.S_ISLNK(cst.st_mode)):
                raise SystemExit("sysvgen: %s is not a folder, file or link" % p)
            child = walk(p, os.fsencode(entry), cst)
            child.parent = node
            node.children.append(child)
    elif node.kind == "l":
        node.content = os.fsencode(os.readlink(path))
    else:
        with open(path, "rb") as f:
            node.content = f.read()
    return node


def all_nodes(root):
    out = [root]
    for c in root.children:
        out.extend(all_nodes(c))
    return out


class Volume:
    def __init__(self, args):
        self.kind = args.kind
        self.type = args.type
        self.b = block_size_of(args.type)
        self.inode_size = 128 if args.kind == "htfs" else 64
        self.p = self.b // 4
        self.blocks = {}      # device block -> bytes
        self.next = 0
        self.used = 0

    def alloc(self, data):
        n = self.next
        self.next += 1
        self.used += 1
        self.blocks[n] = bytearray(data)
        return n

    def map_file(self, data, hole_zeros):
        """Block pointers (13) of a file's bytes, with the indirect blocks made on the way."""
        ptrs = [0] * 13
        nblocks = (len(data) + self.b - 1) // self.b
        p = self.p
        for f in range(nblocks):
            chunk = data[f * self.b:(f + 1) * self.b].ljust(self.b, b"\0")
            if hole_zeros and chunk.count(0) == self.b:
                continue
            if f < 10:
                path = [f]
            elif f - 10 < p:
                path = [10, f - 10]
            elif f - 10 - p < p * p:
                g = f - 10 - p
                path = [11, g // p, g % p]
            else:
                h = f - 10 - p - p * p
                if h // (p * p) >= p:
                    raise SystemExit("sysvgen: file too large")
                path = [12, h // (p * p), (h // p) % p, h % p]
            data_block = None
            if len(path) == 1:
                ptrs[path[0]] = self.alloc(chunk)
                continue
            if ptrs[path[0]] == 0:
                ptrs[path[0]] = self.alloc(bytes(self.b))
            cur = ptrs[path[0]]
            for level in range(1, len(path)):
                blk = self.blocks[cur]
                at = 4 * path[level]
                ptr = struct.unpack_from("<I", blk, at)[0]
                if ptr == 0:
                    last = level == len(path) - 1
                    ptr = self.alloc(chunk if last else bytes(self.b))
                    struct.pack_into("<I", blk, at, ptr)
                cur = ptr
            del data_block
        return ptrs


def sysv_dir(vol, node, long_names, cross_chains=False):
    entries = [(b".", node.ino), (b"..", node.parent.ino if node.parent else node.ino)]
    entries += [(c.name, c.ino) for c in node.children]
    per_block = vol.b // 16
    out = bytearray()
    for name, ino in entries:
        if len(name) <= 14:
            pieces = [name]
        else:
            if not long_names:
                raise SystemExit("sysvgen: %r is longer than 14 bytes (use --kind eafs)" % name)
            pieces = [name[i:i + 14] for i in range(0, len(name), 14)]
        used = (len(out) // 16) % per_block
        if len(pieces) > 1 and used + len(pieces) > per_block and not cross_chains:
            # A chain stays inside its block: the rest of this one is left as free entries.
            out += bytes(16 * (per_block - used))
        for i, piece in enumerate(pieces):
            e_ino = ino if i == len(pieces) - 1 else CHAIN
            out += struct.pack("<H", e_ino) + piece.ljust(14, b"\0")
    return bytes(out)


def htfs_dir(vol, node):
    entries = [(b".", node.ino), (b"..", node.parent.ino if node.parent else node.ino)]
    entries += [(c.name, c.ino) for c in node.children]
    blocks = []
    cur = []
    used = 0
    for name, ino in entries:
        size = (len(name) + 12) & ~3
        if used + size > vol.b:
            blocks.append(cur)
            cur, used = [], 0
        cur.append([name, ino, size])
        used += size
    blocks.append(cur)
    out = bytearray()
    for blk in blocks:
        blk[-1][2] += vol.b - sum(e[2] for e in blk)
        for name, ino, size in blk:
            rec = struct.pack("<IHHB", ino, 0, size, len(name)) + name
            out += rec.ljust(size, b"\0")
    return bytes(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kind", choices=["sysv", "eafs", "htfs"], required=True)
    ap.add_argument("--type", type=int, required=True)
    ap.add_argument("--magic", type=lambda s: int(s, 0), default=None)
    ap.add_argument("--label", default="sysvgn")
    ap.add_argument("--pack", default="pack0")
    ap.add_argument("--state", choices=["clean", "relative", "in-use"], default="clean",
                    help="clean: 0x7C269D38; relative: 0x7C269D38 less the time; in-use: 0x5E72D81A")
    ap.add_argument("--time", type=int, default=1700000000)
    ap.add_argument("--spare-blocks", type=int, default=16)
    ap.add_argument("--spare-inodes", type=int, default=8)
    ap.add_argument("--high-inode", action="store_true", help="the last entry gets the highest inode number")
    ap.add_argument("--last-inode", type=int, default=0, help="the number the last entry gets (the list grows to it)")
    ap.add_argument("--cross-chains", action="store_true",
                    help="EAFS name chains run on into the next directory block instead of starting a new one")
    ap.add_argument("source")
    ap.add_argument("image")
    ap.add_argument("manifest")
    args = ap.parse_args()

    vol = Volume(args)
    root = walk(args.source, b"", os.lstat(args.source))
    if root.kind != "d":
        raise SystemExit("sysvgen: the source must be a folder")
    nodes = all_nodes(root)
    for n in nodes:
        if len(n.name) > 255:
            raise SystemExit("sysvgen: %r is longer than 255 bytes" % n.name)
    root.ino = 2
    for i, n in enumerate(nodes[1:]):
        n.ino = 3 + i
    per_block = vol.b // vol.inode_size
    if args.last_inode and len(nodes) > 1:
        if args.last_inode < nodes[-1].ino:
            raise SystemExit("sysvgen: --last-inode below the numbers already given")
        nodes[-1].ino = args.last_inode
    wanted = nodes[-1].ino + args.spare_inodes
    list_blocks = (wanted + per_block - 1) // per_block
    isize = 2 + list_blocks
    count = per_block * list_blocks
    if args.high_inode and not args.last_inode and len(nodes) > 1:
        nodes[-1].ino = count
    if args.kind != "htfs" and max(n.ino for n in nodes) >= 0xFFFF:
        raise SystemExit("sysvgen: too many inodes for 16-bit entries")
    vol.next = isize

    long_names = args.kind == "eafs"
    # Folders' contents are known once every inode number is.
    for n in nodes:
        if n.kind == "d":
            n.content = htfs_dir(vol, n) if args.kind == "htfs" else sysv_dir(vol, n, long_names, args.cross_chains)

    raw_inodes = {}
    for n in nodes:
        mode = (n.st.st_mode & 0o170000) | (n.st.st_mode & 0o7777)
        links = 2 + sum(1 for c in n.children if c.kind == "d") if n.kind == "d" else 1
        times = (int(n.st.st_atime), int(n.st.st_mtime), int(n.st.st_ctime))
        size = len(n.content)
        inline = args.kind == "htfs" and n.kind == "l" and size <= INLINE_LINK
        ptrs = [0] * 13 if inline else vol.map_file(n.content, n.kind == "f")
        if args.kind == "htfs":
            raw = bytearray(128)
            struct.pack_into("<HH", raw, 0, mode, links)
            struct.pack_into("<II", raw, 12, size & 0xFFFFFFFF, size >> 32)
            if inline:
                raw[20:20 + size] = n.content
            else:
                struct.pack_into("<13I", raw, 20, *ptrs)
            struct.pack_into("<III", raw, 76, *times)
        else:
            if size > 0xFFFFFFFF:
                raise SystemExit("sysvgen: %s is too large" % n.path)
            raw = bytearray(64)
            struct.pack_into("<HHHHI", raw, 0, mode, links, 0, 0, size)
            for i, ptr in enumerate(ptrs):
                if ptr >= 1 << 24:
                    raise SystemExit("sysvgen: block numbers past 3 bytes")
                raw[12 + 3 * i:15 + 3 * i] = struct.pack("<I", ptr)[:3]
            struct.pack_into("<III", raw, 52, *times)
        raw_inodes[n.ino] = raw

    total = vol.next + args.spare_blocks
    image = bytearray(total * vol.b)
    for ino, raw in raw_inodes.items():
        at = 2 * vol.b + (ino - 1) * vol.inode_size
        image[at:at + len(raw)] = raw
    for blk, data in vol.blocks.items():
        image[blk * vol.b:blk * vol.b + vol.b] = data

    sb = 512
    if args.kind == "htfs":
        struct.pack_into("<I", image, sb, isize)
    else:
        struct.pack_into("<H", image, sb, isize)
    struct.pack_into("<I", image, sb + 4, total)
    struct.pack_into("<H", image, sb + 8, 0xFFFF if args.kind == "eafs" else 0)
    struct.pack_into("<I", image, 932, args.time)
    struct.pack_into("<I", image, 944, total - vol.next)
    struct.pack_into("<H", image, 948, min(count - len(nodes) - 1, 0xFFFF))
    image[950:956] = args.label.encode()[:6].ljust(6, b"\0")
    image[956:962] = args.pack.encode()[:6].ljust(6, b"\0")
    state = {"clean": STATE_CLEAN, "relative": (STATE_CLEAN - args.time) & 0xFFFFFFFF,
             "in-use": STATE_IN_USE}[args.state]
    magic = args.magic if args.magic is not None else (MAGIC_HTFS if args.kind == "htfs" else MAGIC_SYSV)
    struct.pack_into("<III", image, 1012, state, magic, args.type)
    with open(args.image, "wb") as f:
        f.write(image)

    with open(args.manifest, "w", encoding="utf-8", errors="surrogateescape") as m:
        def rel(n):
            parts = []
            while n.parent is not None:
                parts.append(os.fsdecode(n.name))
                n = n.parent
            return "/" + "/".join(reversed(parts))
        for n in nodes:
            digest = "-" if n.kind == "d" else hashlib.sha256(n.content).hexdigest()
            m.write("%s\t%s\t%d\t%s\t%o\t%d\t%d\t%d\t%d\n" % (
                rel(n), n.kind, len(n.content), digest, n.st.st_mode & 0o177777, int(n.st.st_atime),
                int(n.st.st_mtime), int(n.st.st_ctime), n.ino))
    return 0


if __name__ == "__main__":
    sys.exit(main())
