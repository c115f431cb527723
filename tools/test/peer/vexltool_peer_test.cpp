// vexltool against images made and checked by dosfstools and mtools: what they write we list and
// read; what we write, fsck.fat accepts and mtools reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../vexltool_kit.h"

namespace {

using vexltooltest::Slurp;
using vexltooltest::Result;

class VexlToolPeer : public vexltooltest::ToolTest {
protected:
    VexlToolPeer() : ToolTest("vexltool-peer") {}
    void SetUp() override {
        for (const char* p : {"mkfs.fat", "fsck.fat", "mcopy", "mmd", "mtype"}) {
            if (!vexlkit::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
        }
        setenv("MTOOLS_SKIP_CHECK", "1", 1);  // inherited by every program the tests run
        ToolTest::SetUp();
    }
    void Write(const std::string& path, const std::string& content) { ASSERT_TRUE(vexlkit::WriteHostFile(path, content)); }
    // A FAT image with a few files and directories, made by the peers.
    std::string MakeFat(const std::string& name, const char* fatBits, const char* megabytes) {
        std::string img = dir + "/" + name;
        EXPECT_EQ(Exec("truncate", {"-s", std::string(megabytes) + "M", img}).code, 0);
        EXPECT_EQ(Exec("mkfs.fat", {"-F", fatBits, "-n", "PEERVOL", img}).code, 0);
        Write(dir + "/hello.txt", "hello from the peer\n");
        Write(dir + "/big.bin", std::string(100000, 'b'));
        EXPECT_EQ(Exec("mmd", {"-i", img, "::/Docs", "::/Docs/Deep"}).code, 0);
        EXPECT_EQ(Exec("mcopy", {"-i", img, dir + "/hello.txt", "::/HELLO.TXT"}).code, 0);
        EXPECT_EQ(Exec("mcopy", {"-i", img, dir + "/big.bin", "::/Docs/Deep/A long file name.bin"}).code, 0);
        return img;
    }
    bool HasFat(const std::string& img) {
        return Tool({img, "info"}).err.find("no file system recognised") == std::string::npos;
    }
};

TEST_F(VexlToolPeer, ListsAndReadsWhatThePeerWrote) {
    std::string img = MakeFat("peer.img", "16", "16");
    if (!HasFat(img)) GTEST_SKIP() << "this build has no FAT driver";
    Result r = Tool({img, "info"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "type: FAT16");
    EXPECT_NE(r.out.find("label: PEERVOL"), std::string::npos) << r.out;

    r = Tool({img, "ls", "-R", "/"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::set<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    EXPECT_EQ(lines, (std::set<std::string>{"f 20 /HELLO.TXT", "d 0 /Docs", "d 0 /Docs/Deep",
                                            "f 100000 /Docs/Deep/A long file name.bin"}));

    r = Tool({img, "ls", "/Docs/Deep/A long file name.bin"});
    EXPECT_EQ(r.out, "f 100000 /Docs/Deep/A long file name.bin\n");
    r = Tool({img, "cat", "/Docs/Deep/A long file name.bin"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(100000, 'b'));
    r = Tool({img, "cat", "/nothing"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("VEXL_ERR_NOT_FOUND"), std::string::npos);
}

TEST_F(VexlToolPeer, WritesThatThePeersAccept) {
    std::string img = MakeFat("write.img", "16", "16");
    if (!HasFat(img)) GTEST_SKIP() << "this build has no FAT driver";
    std::string payload;
    for (int i = 0; i < 30000; ++i) payload += static_cast<char>('a' + i % 26);
    Write(dir + "/payload.txt", payload);
    EXPECT_EQ(Tool({img, "mkdir", "/New Folder"}).code, 0);
    Result r = Tool({img, "put", dir + "/payload.txt", "/New Folder/payload.txt"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Tool({img, "put", dir + "/hello.txt", "/New Folder/payload.txt"}).code, 0);  // replace
    EXPECT_EQ(Tool({img, "put", dir + "/payload.txt", "/second.txt"}).code, 0);
    EXPECT_EQ(Tool({img, "mv", "/second.txt", "/Docs/moved.txt"}).code, 0);
    EXPECT_EQ(Tool({img, "rm", "/HELLO.TXT"}).code, 0);
    EXPECT_EQ(Tool({img, "rmdir", "/Docs"}).code, 1);  // not empty
    EXPECT_EQ(Tool({img, "mkdir", "/Docs"}).code, 1);

    Result fsck = Exec("fsck.fat", {"-n", img});
    EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
    EXPECT_EQ(Exec("mtype", {"-i", img, "::/New Folder/payload.txt"}).out, "hello from the peer\n");
    EXPECT_EQ(Exec("mtype", {"-i", img, "::/Docs/moved.txt"}).out, payload);
    EXPECT_NE(Exec("mtype", {"-i", img, "::/HELLO.TXT"}).code, 0);
}

// A file whose size says 0 yet holds text (/proc) is read to its end; a regular file as long as it is.
TEST_F(VexlToolPeer, PutCopiesAFileWhoseSizeSaysNothing) {
    const std::string proc = Slurp("/proc/version");
    if (proc.empty()) GTEST_SKIP() << "no /proc/version";
    std::string img = MakeFat("proc.img", "16", "16");
    if (!HasFat(img)) GTEST_SKIP() << "this build has no FAT driver";
    Result r = Tool({img, "put", "/proc/version", "/VERSION.TXT"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Exec("mtype", {"-i", img, "::/VERSION.TXT"}).out, proc);
    EXPECT_EQ(Exec("mtype", {"-i", img, "::/HELLO.TXT"}).out, "hello from the peer\n");
}

// Several sources into one folder, and a host folder copied whole, in one run each.
TEST_F(VexlToolPeer, PutsManySourcesThatThePeersAccept) {
    std::string img = MakeFat("many.img", "32", "40");
    if (!HasFat(img)) GTEST_SKIP() << "this build has no FAT driver";
    ASSERT_EQ(Exec("mkdir", {"-p", dir + "/tree/sub"}).code, 0);
    std::vector<std::string> args{img, "put"};
    for (int i = 0; i < 300; ++i) {
        // Long names that share a prefix, so that their short names need ~N tails.
        const std::string name = "member of the crowd " + std::to_string(i) + ".dat";
        Write(dir + "/tree/" + name, std::to_string(i));
        args.push_back(dir + "/tree/" + name);
    }
    Write(dir + "/tree/sub/INNER.TXT", "inner");
    args.push_back("/Crowd");
    Result r = Tool(args);
    ASSERT_EQ(r.code, 0) << r.err;
    r = Tool({img, "put", dir + "/tree", "/Copy"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Several sources need a folder to go into.
    EXPECT_EQ(Tool({img, "put", dir + "/hello.txt", dir + "/big.bin", "/HELLO.TXT"}).code, 1);

    Result fsck = Exec("fsck.fat", {"-n", img});
    EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
    const std::pair<const char*, long> folders[] = {{"::/Crowd", 300}, {"::/Copy", 301}};
    for (const auto& [folder, entries] : folders) {
        Result listing = Exec("mdir", {"-b", "-i", img, folder});
        EXPECT_EQ(std::count(listing.out.begin(), listing.out.end(), '\n'), entries) << folder << listing.out;
    }
    EXPECT_EQ(Exec("mtype", {"-i", img, "::/Crowd/member of the crowd 299.dat"}).out, "299");
    EXPECT_EQ(Exec("mtype", {"-i", img, "::/Copy/member of the crowd 7.dat"}).out, "7");
    EXPECT_EQ(Exec("mtype", {"-i", img, "::/Copy/sub/INNER.TXT"}).out, "inner");
}

TEST_F(VexlToolPeer, OffsetWindowAndReadOnly) {
    std::string fat = MakeFat("part.img", "16", "16");
    if (!HasFat(fat)) GTEST_SKIP() << "this build has no FAT driver";
    std::string disk = dir + "/disk.img";
    {
        std::ofstream out(disk, std::ios::binary);
        out << std::string(1 << 20, '\0') << Slurp(fat);
    }
    Result r = Tool({"--offset", "1048576", disk, "cat", "/HELLO.TXT"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "hello from the peer\n");
    r = Tool({"--read-only", "--offset", "1048576", disk, "mkdir", "/x"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("VEXL_ERR_READ_ONLY"), std::string::npos) << r.err;
    EXPECT_EQ(Tool({disk, "info"}).code, 1);  // the partition is not at byte 0
}

// Running out of space: a replaced file is left as it was, a new one is not left behind in part.
TEST_F(VexlToolPeer, APutThatDoesNotFitLeavesTheVolumeAsItWas) {
    std::string img = MakeFat("full.img", "16", "16");
    if (!HasFat(img)) GTEST_SKIP() << "this build has no FAT driver";
    Write(dir + "/huge.bin", std::string(17 << 20, 'h'));
    Result r = Tool({img, "put", dir + "/huge.bin", "/HELLO.TXT"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("VEXL_ERR_NO_SPACE"), std::string::npos) << r.err;
    EXPECT_EQ(Exec("mtype", {"-i", img, "::/HELLO.TXT"}).out, "hello from the peer\n");
    r = Tool({img, "put", dir + "/huge.bin", "/Docs/new.bin"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("VEXL_ERR_NO_SPACE"), std::string::npos) << r.err;
    EXPECT_EQ(Tool({img, "ls", "/Docs"}).out, "d 0 /Docs/Deep\n");
    // Into the root, where the file put before the one that fails is still open when it fails.
    Write(dir + "/A.TXT", "first");
    Write(dir + "/B.TXT", "second");
    r = Tool({img, "put", dir + "/A.TXT", dir + "/B.TXT", dir + "/huge.bin", "/"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("VEXL_ERR_NO_SPACE"), std::string::npos) << r.err;
    EXPECT_EQ(Exec("mtype", {"-i", img, "::/A.TXT"}).out, "first");
    EXPECT_EQ(Exec("mtype", {"-i", img, "::/B.TXT"}).out, "second");
    EXPECT_EQ(Tool({img, "ls", "/huge.bin"}).code, 1);
    Result fsck = Exec("fsck.fat", {"-n", img});
    EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
}

// A directory that cannot be read does not end the listing: the rest is listed, the damaged one named.
TEST_F(VexlToolPeer, ListsPastADamagedDirectory) {
    std::string img = MakeFat("damaged.img", "16", "16");
    if (!HasFat(img)) GTEST_SKIP() << "this build has no FAT driver";
    ASSERT_EQ(Exec("mmd", {"-i", img, "::/BAD", "::/ZED"}).code, 0);
    ASSERT_EQ(Exec("mcopy", {"-i", img, dir + "/hello.txt", "::/ZED/LAST.TXT"}).code, 0);
    // The root entry of /BAD points past the last cluster.
    std::string bytes = Slurp(img);
    const std::size_t at = bytes.find(std::string("BAD        \x10", 12));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 26] = static_cast<char>(0xF0);
    bytes[at + 27] = static_cast<char>(0xFF);
    Write(img, bytes);
    Result r = Tool({img, "ls", "-R", "/"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("/BAD"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("f 20 /ZED/LAST.TXT"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("f 100000 /Docs/Deep/A long file name.bin"), std::string::npos) << r.out;
}

TEST_F(VexlToolPeer, FormatsFat32ThatFsckAccepts) {
    std::string img = dir + "/blank.img";
    ASSERT_EQ(Exec("truncate", {"-s", "64M", img}).code, 0);
    Result r = Tool({img, "format", "fat32", "--label", "FRESH"});
    if (r.err.find("cannot be formatted by this build") != std::string::npos)
        GTEST_SKIP() << "no FAT formatter in this build";
    ASSERT_EQ(r.code, 0) << r.err;
    Result fsck = Exec("fsck.fat", {"-n", img});
    EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
    r = Tool({img, "info"});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "type: FAT32");
    EXPECT_NE(r.out.find("label: FRESH"), std::string::npos) << r.out;
}

TEST_F(VexlToolPeer, InfoOfAnNtfsImageFromMkntfs) {
    if (!vexlkit::HaveProgram("mkntfs")) GTEST_SKIP() << "mkntfs is not installed";
    std::string img = dir + "/ntfs.img";
    ASSERT_EQ(Exec("truncate", {"-s", "48M", img}).code, 0);
    ASSERT_EQ(Exec("mkntfs", {"-F", "-Q", "-q", "-s", "512", "-c", "4096", "-L", "NTVOL", img}).code, 0);
    Result r = Tool({img, "info"});
    if (r.err.find("no file system recognised") != std::string::npos) GTEST_SKIP() << "no NTFS driver in this build";
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "type: NTFS");
    EXPECT_NE(r.out.find("label: NTVOL\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cluster_size: 4096\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sector_size: 512\n"), std::string::npos) << r.out;
    // The serial number is the boot sector's 64-bit one (offset 0x48), printed in full.
    std::string boot = Slurp(img).substr(0x48, 8);
    char serial[17];
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(boot[static_cast<std::size_t>(i)]);
    std::snprintf(serial, sizeof(serial), "%016llX", static_cast<unsigned long long>(v));
    EXPECT_NE(r.out.find(std::string("serial: ") + serial), std::string::npos) << r.out;
}

// An Ext2 volume whose /sub/loopme and /other/loopto are entries naming the root: a walk that follows
// them without remembering what it has entered doubles at each level until its depth cap.
TEST_F(VexlToolPeer, ListingEntersEachDirectoryOnce) {
    for (const char* p : {"mke2fs", "debugfs"})
        if (!vexlkit::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    const std::string src = dir + "/tree";
    Write(src + "/a.txt", "hi\n");
    EXPECT_EQ(Exec("mkdir", {"-p", src + "/sub", src + "/other"}).code, 0);
    const std::string img = dir + "/loop.img";
    ASSERT_EQ(Exec("mke2fs", {"-q", "-t", "ext2", "-b", "1024", "-d", src, img, "1M"}).code, 0);
    ASSERT_EQ(Exec("debugfs", {"-w", "-R", "link / sub/loopme", img}).code, 0);
    ASSERT_EQ(Exec("debugfs", {"-w", "-R", "link / other/loopto", img}).code, 0);

    Result r = Exec("timeout", {"60", tool, "--read-only", img, "ls", "-R", "/"});
    EXPECT_EQ(r.code, 1) << r.err;  // 124: still walking when the time ran out
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"d 12288 /lost+found", "f 3 /a.txt", "d 1024 /other", "d 1024 /sub",
                                               "d 1024 /other/loopto", "d 1024 /sub/loopme"}));
    EXPECT_NE(r.err.find("/sub/loopme: directory loop, already listed as /: VEXL_ERR_CORRUPT"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("/other/loopto: directory loop"), std::string::npos) << r.err;

    // The listing of one directory, not recursive, shows the entries as they are.
    r = Tool({"--read-only", img, "ls", "/sub/loopme"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("d 1024 /sub/loopme/sub"), std::string::npos) << r.out;
}

// The read requests of this process and of the children it has waited for (Linux counts those of
// a child into its parent when the child is reaped); -1 where the kernel does not say.
long long ReadRequests() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "syscr:") return value;
    }
    return -1;
}

// Each directory of a deep tree is entered from the one above it: the read requests grow with the
// number of directories, not with its square (each one found again from the root, twice).
TEST_F(VexlToolPeer, ListingOfADeepTreeOpensEachDirectoryOnce) {
    if (!vexlkit::HaveProgram("genisoimage")) GTEST_SKIP() << "genisoimage is not installed";
    if (ReadRequests() < 0) GTEST_SKIP() << "no /proc/self/io";
    const int kDepth = 40;
    std::string path = dir + "/tree";
    for (int i = 0; i < kDepth; ++i) {
        path += "/D" + std::to_string(10 + i);
        EXPECT_EQ(Exec("mkdir", {"-p", path}).code, 0);
        Write(path + "/F.TXT", "x");
    }
    const std::string img = dir + "/deep.iso";
    // -D: the tree stays as deep as it is (no relocation of directories below the eighth level)
    ASSERT_EQ(Exec("genisoimage", {"-quiet", "-D", "-o", img, dir + "/tree"}).code, 0);
    const long long before = ReadRequests();
    Result r = Tool({"--read-only", img, "ls", "-R", "/"});
    const long long requests = ReadRequests() - before;
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 * kDepth);
    EXPECT_NE(r.out.find("/D49/F.TXT\n"), std::string::npos) << r.out;
    // about two a directory here (its listing and its lookup in the one above), a few to mount, and
    // this process's reads of the listing; 1,700 when each was found again from the root
    EXPECT_LT(requests, 6 * kDepth) << requests;
}

}  // namespace
