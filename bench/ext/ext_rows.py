"""The Ext rows of bench/run-all (run there, or alone: bench/ext/ext_rows.py [--quick] [--runs N] [--build DIR]
[--only WORDS]; --only runs the rows whose label holds WORDS, e.g. "read" or "create").

Create N names: one vexltool process puts a host folder of N small files into a new directory of a
fresh ext2 image; the peer is one debugfs -w process running mkdir, cd and one write per file on
the same fresh image. e2fsck -fn and debugfs' listing of the directory judge each side's image.

Put of a big file: vexltool puts one file of random bytes (1 GiB; 256 MiB with --quick) on a fresh
empty image, against one debugfs -w "write" process on the same fresh image, on 4 KiB blocks (ext2)
and 1 KiB blocks (ext2 and ext3); dd of the same bytes into a new file is the limit. e2fsck -fn and
debugfs' cat of the file, compared with the source, judge each side's image. Below each row, the CPU
time (user + system, medians) of each side. Read of the same file: vexltool cat against debugfs cat
on the image debugfs wrote (4 KiB blocks, an image without holes), dd of the same image's bytes, from
the file's first, to /dev/null as the limit; every side writes into /dev/null, its input read once untimed before each run.

First put on a full volume: vexltool puts one file on an ext2 volume of 100,000 files in 100 folders
(made once by mke2fs -d, untimed) and, beside it, the same put on the same volume made empty: the cost of holding
the bitmaps against every inode and block map before the first allocation. Both are our own process;
the fresh volume stands in the peer column.
"""
import os
import resource
import statistics
import subprocess
import sys
import time

MiB = 1 << 20


def names_commands(path, folder, n, pattern):
    with open(path, "w") as f:
        f.write("mkdir crowd\ncd crowd\n")
        for i in range(n):
            name = pattern % i
            f.write("write %s %s\n" % (os.path.join(folder, name), name))


def cpu_side(k, argv, before=None, check=None):
    """A run-all Side that also keeps each run's CPU time (user + system of the process)."""

    class CpuSide(k.Side):
        def once(self, last=False):
            if self.before:
                self.before()
            r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
            t = time.perf_counter()
            rc = subprocess.call(self.argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wall = time.perf_counter() - t
            r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
            if rc == self.status:
                self.times.append(wall)
                self.cpu.append(r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime)
            else:
                self.failed += 1
            if last and self.check and not self.check():
                self.check_failed = True

    side = CpuSide(argv, before, check)
    side.cpu = []
    return side


def print_cpu(sides):
    """The line under a row: each side's median CPU seconds."""
    print("  %-32s %s" % ("cpu (user+sys)", "   ".join(
        "%s %.3f" % (name, statistics.median(s.cpu)) if s.cpu else "%s -" % name for name, s in sides)), flush=True)


def big_put_rows(k, vt, work, quick, runs, want):
    """The put of one big file against debugfs write, dd of the same bytes as the limit; then the read."""
    size = (256 if quick else 1024) * MiB
    # debugfs takes seconds, yet the 1 GiB writes of ours and dd take one of two times: as many
    # rounds as a quick row
    least = k.CHEAP_ROUNDS
    data, img, base, out = (os.path.join(work, n) for n in ("big.bin", "big.img", "big-base.img", "big.dd"))
    k.sh("head -c %d /dev/urandom > %s" % (size, data))
    label = "%d MiB" % (size // MiB) if size < 1024 * MiB else "%d GiB" % (size // (1024 * MiB))
    sound = lambda: k.ok("e2fsck -fn %s" % img) and k.ok("debugfs -R 'cat /big.bin' %s | cmp -s - %s" % (img, data))
    try:
        for fs, block in (("ext2", 4096), ("ext2", 1024), ("ext3", 1024)):
            put_label = "%s (%d KiB blocks) put %s" % (fs.capitalize(), block // 1024, label)
            read_label = "Ext2 (4 KiB blocks) read %s" % label
            if not want(put_label) and not (block == 4096 and want(read_label)):
                continue
            k.sh("rm -f %s && mke2fs -q -F -t %s -b %d %s %dM" % (base, fs, block, base, 2 * size // MiB + 256))
            fresh = lambda: k.sh("cp --sparse=always %s %s" % (base, img))
            if want(put_label):
                ours = cpu_side(k, vt + [img, "put", data, "/big.bin"], fresh, sound)
                peer = cpu_side(k, ["debugfs", "-w", "-R", "write %s big.bin" % data, img], fresh, sound)
                dd = cpu_side(k, ["dd", "if=" + data, "of=" + out, "bs=1M"], lambda: k.sh("rm -f " + out),
                              lambda: k.ok("cmp -s %s %s" % (data, out)))
                k.compare(put_label, ours, peer, "debugfs -w", dd, runs, least)
                print_cpu((("ours", ours), ("debugfs", peer), ("dd", dd)))
                k.sh("rm -f " + out)
            if block == 4096 and want(read_label):
                # the read of the file debugfs wrote, on an image with no holes: dd reads a span of the
                # image from the file's first byte, and the inode tables inside that span (18 MiB in
                # 1 GiB) would be holes, read for nothing, where the readers read file blocks
                k.sh("cp --sparse=never %s %s" % (base, img))
                k.sh("debugfs -w -R 'write %s big.bin' %s" % (data, img))
                # every side writes into /dev/null and starts with its input clean in the page cache
                ours = cpu_side(k, vt + ["--read-only", img, "cat", "/big.bin"], k.warmed(img),
                                k.same_bytes("%s --read-only %s cat /big.bin" % (vt[0], img), data))
                peer = cpu_side(k, ["debugfs", "-R", "cat /big.bin", img], k.warmed(img),
                                k.same_bytes("debugfs -R 'cat /big.bin' %s" % img, data))
                same = k.dd_same_pages(img, data, size)
                dd = cpu_side(k, same.argv, same.before)
                k.compare(read_label, ours, peer, "debugfs cat", dd, runs, least)
                print_cpu((("ours", ours), ("debugfs", peer), ("dd", dd)))
    finally:
        k.sh("rm -f %s %s %s %s" % (data, img, base, out))


def rows(k, vt, work, quick, runs, only=""):
    """k: the run-all module (Side, compare, sh, ok, lines, make_folder, growth, need, skipped); only
    keeps the rows whose label holds it."""
    if k.need("mke2fs", "debugfs", "e2fsck"):
        k.skipped("Ext rows", "missing " + " ".join(k.need("mke2fs", "debugfs", "e2fsck")))
        return
    want = lambda label: only.lower() in label.lower()
    big_put_rows(k, vt, work, quick, runs, want)
    img, empty = os.path.join(work, "ext.img"), os.path.join(work, "ext-empty.img")
    names, cmds = os.path.join(work, "names"), os.path.join(work, "debugfs.cmds")
    try:
        # 4 KiB blocks, room for 40,000 inodes
        k.sh("rm -f %s && mke2fs -q -F -t ext2 -b 4096 -N 40000 %s 256M" % (empty, empty))
        fresh = lambda: k.sh("cp --sparse=always %s %s" % (empty, img))
        sizes, times = ((1000, 3000) if quick else (1000, 10000)), []
        for n in sizes:
            if not want("Ext create %dk names" % (n // 1000)):
                continue
            k.make_folder(names, n, "file-%06d.txt")
            names_commands(cmds, names, n, "file-%06d.txt")
            made = lambda n=n: (k.ok("e2fsck -fn %s" % img) and
                                k.lines("debugfs -R 'ls -p /crowd' %s 2>/dev/null | grep /file-" % img) == n)
            ours = k.Side(vt + [img, "put", names, "/crowd"], fresh, made)
            peer = k.Side(["debugfs", "-w", "-f", cmds, img], fresh, made)
            k.compare("Ext create %dk names" % (n // 1000), ours, peer, "debugfs -w", None,
                      min(runs, 3) if n >= 10000 else runs)
            times.append(ours.median())
        if len(times) == len(sizes):
            k.growth("Ext create growth", sizes, times)
        if not want("Ext first put, %dk files" % ((20000 if quick else 100000) // 1000)):
            return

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
    ap.add_argument("--only", default="")
    a = ap.parse_args()
    tool = os.path.join(a.build, "bin", "vexltool")
    if not os.access(tool, os.X_OK):
        sys.exit("ext_rows: no vexltool at " + tool)
    kit.end_on_signals()
    work = tempfile.mkdtemp(prefix="vexl-ext-bench.", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        print("%-34s %16s %22s %-12s %6s %12s" % ("work (seconds, median of %d)" % a.runs, "ours", "peer", "",
                                                  "ratio", "of dd (peer)"))
        rows(kit, [tool], work, a.quick, a.runs, a.only)
    finally:
        shutil.rmtree(work, ignore_errors=True)
