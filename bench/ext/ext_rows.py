"""The Ext rows of bench/run-all (run there, or alone: bench/ext/ext_rows.py [--quick] [--runs N] [--build DIR]).

Create N names: one vexltool process puts a host folder of N small files into a new directory of a
fresh ext2 image; the peer is one debugfs -w process running mkdir, cd and one write per file on
the same fresh image. e2fsck -fn and debugfs' listing of the directory judge each side's image.

First put on a full volume: vexltool puts one file on an ext2 volume of 100,000 files in 100 folders
(made once by mke2fs -d, untimed) and, beside it, the same put on the same volume made empty: the cost of holding
the bitmaps against every inode and block map before the first allocation. Both are our own process;
the fresh volume stands in the peer column.
"""
import os
import sys

MiB = 1 << 20


def names_commands(path, folder, n, pattern):
    with open(path, "w") as f:
        f.write("mkdir crowd\ncd crowd\n")
        for i in range(n):
            name = pattern % i
            f.write("write %s %s\n" % (os.path.join(folder, name), name))


def rows(k, vt, work, quick, runs):
    """k: the run-all module (Side, compare, sh, ok, lines, make_folder, growth, need, skipped)."""
    if k.need("mke2fs", "debugfs", "e2fsck"):
        k.skipped("Ext rows", "missing " + " ".join(k.need("mke2fs", "debugfs", "e2fsck")))
        return
    img, empty = os.path.join(work, "ext.img"), os.path.join(work, "ext-empty.img")
    names, cmds = os.path.join(work, "names"), os.path.join(work, "debugfs.cmds")
    try:
        # 4 KiB blocks, room for 40,000 inodes
        k.sh("rm -f %s && mke2fs -q -F -t ext2 -b 4096 -N 40000 %s 256M" % (empty, empty))
        fresh = lambda: k.sh("cp --sparse=always %s %s" % (empty, img))
        sizes, times = ((1000, 3000) if quick else (1000, 10000)), []
        for n in sizes:
            k.make_folder(names, n, "file-%06d.txt")
            names_commands(cmds, names, n, "file-%06d.txt")
            made = lambda n=n: (k.ok("e2fsck -fn %s" % img) and
                                k.lines("debugfs -R 'ls -p /crowd' %s 2>/dev/null | grep /file-" % img) == n)
            ours = k.Side(vt + [img, "put", names, "/crowd"], fresh, made)
            peer = k.Side(["debugfs", "-w", "-f", cmds, img], fresh, made)
            k.compare("Ext create %dk names" % (n // 1000), ours, peer, "debugfs -w", None,
                      min(runs, 3) if n >= 10000 else runs)
            times.append(ours.median())
        k.growth("Ext create growth", sizes, times)

        # the first put on a volume of many files, and on the same volume empty
        many = 20000 if quick else 100000
        # in folders of 1,000 (mke2fs -d makes one directory of 100,000 names in quadratic time)
        k.sh("rm -rf %s" % names)
        for d in range(many // 1000):
            k.make_folder(os.path.join(names, "d%03d" % d), 1000, "f%06d")
        full = os.path.join(work, "ext-full.img")
        k.sh("rm -f %s %s && mke2fs -q -F -t ext2 -b 4096 -N %d -d %s %s 1G" % (full, empty, many + 1000, names, full))
        k.sh("mke2fs -q -F -t ext2 -b 4096 -N %d %s 1G" % (many + 1000, empty))
        one = os.path.join(work, "one.bin")
        k.sh("head -c %d /dev/urandom > %s" % (MiB, one))
        put = lambda base: k.Side(vt + [img, "put", one, "/one.bin"],
                                  lambda: k.sh("cp --sparse=always %s %s" % (base, img)),
                                  lambda: k.ok("e2fsck -fn %s" % img) and k.ok(
                                      "%s --read-only %s cat /one.bin | cmp -s - %s" % (vt[0], img, one)))
        k.compare("Ext first put, %dk files" % (many // 1000), put(full), put(empty), "same, empty", None, runs)
    finally:
        k.sh("rm -rf %s %s %s %s %s" % (names, cmds, img, empty, os.path.join(work, "ext-full.img")))


if __name__ == "__main__":
    import argparse
    import importlib.machinery
    import importlib.util
    import shutil
    import tempfile
    here = os.path.dirname(os.path.abspath(__file__))
    loader = importlib.machinery.SourceFileLoader("run_all", os.path.join(here, "..", "run-all"))
    found = importlib.util.spec_from_loader("run_all", loader)
    kit = importlib.util.module_from_spec(found)
    loader.exec_module(kit)
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(here, "..", "..", "build", "release"))
    a = ap.parse_args()
    tool = os.path.join(a.build, "bin", "vexltool")
    if not os.access(tool, os.X_OK):
        sys.exit("ext_rows: no vexltool at " + tool)
    kit.end_on_signals()
    work = tempfile.mkdtemp(prefix="vexl-ext-bench.", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        print("%-34s %16s %22s %-12s %6s %6s" % ("work (seconds, median of %d)" % a.runs, "ours", "peer", "",
                                                 "ratio", "limit"))
        rows(kit, [tool], work, a.quick, a.runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)
