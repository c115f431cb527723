// vexltool's command lines as a user types them: options before or after the command, in both forms,
// help and usage errors, and failures that say why in words. Each line runs on fresh images.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vexltool_kit.h"

namespace {

using vexltooltest::Result;
using vexltooltest::Slurp;

// Runs vexltool on images and host files built anew for each test, then checks its exit status,
// its messages and what it left on the volume. A table of Line values drives one parameterised
// test: keys such as "@fat" become paths in the test's directory, and a line expected to fail must
// also leave the start of the FAT image unchanged. Two more tests share the fixture without a
// parameter: one reads back what put and mv did, the other traces file opens. SetUp fills the FAT
// images with the tool itself, so a failing format, mkdir or put stops a test before its body
// runs.
struct Line {
    // Becomes the last part of the test's name, so it has to be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;  // "@fat" and the like name the case's images (below)
    // 0 for success, 1 for a command that was refused or failed, 2 for a usage error. Any value
    // but 0 also demands that the head of "@fat" stays as it was.
    int status;
    // Matched as plain substrings in any order; an "@" key inside one is replaced by its path
    // first.
    std::vector<std::string> words;  // each must stand in the output (stdout and stderr)
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Line's namespace.
// Without it a parameter would be printed as the raw bytes of the struct, pointers included.
void PrintTo(const Line& l, std::ostream* os) { *os << l.name; }

// An MBR at sector 0 of a sparse 64 MiB disk: a FAT16 partition at 1 MiB, an extended one with one
// logical partition.
void WritePartitionedDisk(const std::string& path) {
    // Fills one 16-byte slot of the partition table: the type at byte 4, then start and count in
    // sectors as little-endian 32-bit numbers at bytes 8 and 12. Slot 1 begins at 446 + 16 = 462.
    // The other bytes of the slot stay zero.
    auto entry = [](std::string& sector, int slot, std::uint8_t type, std::uint32_t start, std::uint32_t count) {
        const std::size_t at = 446 + 16 * static_cast<std::size_t>(slot);
        sector[at + 4] = static_cast<char>(type);
        for (int i = 0; i < 4; ++i) {
            sector[at + 8 + i] = static_cast<char>(start >> (8 * i));
            sector[at + 12 + i] = static_cast<char>(count >> (8 * i));
        }
    };
    std::string mbr(512, '\0');
    mbr[510] = 0x55;
    mbr[511] = static_cast<char>(0xAA);
    // Copied while the table is still empty, so the second sector gets the 55 AA signature but
    // none of the MBR's partitions.
    std::string ebr = mbr;
    // 2048 * 512 = 1048576 is the offset the PartitionedDisk line expects, and 40960 sectors are
    // its 20 MiB. The partition ends at sector 2048 + 40960 = 43008, where the extended one
    // starts.
    entry(mbr, 0, 0x0E, 2048, 40960);
    entry(mbr, 1, 0x05, 43008, 86016);
    // The start counts from the sector that holds this table: 43008 + 2048 = 45056, and 45056 *
    // 512 = 23068672, the offset expected for partition 5. Its 20480 sectors are 10 MiB.
    entry(ebr, 0, 0x83, 2048, 20480);  // the logical partition, 2048 sectors into the extended one
    std::ofstream f(path, std::ios::binary);
    f.write(mbr.data(), 512);
    // The extended partition's own table belongs in its first sector, at byte 22020096. The gap
    // skipped by the seek reads as zeros.
    f.seekp(43008 * 512);
    f.write(ebr.data(), 512);
    // One byte written at the very end gives the file its full 64 MiB, so that both partitions lie
    // inside the disk.
    f.seekp((64 << 20) - 1);
    f.put('\0');
}

// The Line parameter exists only in TEST_P tests. The TEST_F tests below use the fixture for its
// images alone and must not call GetParam.
class VexlToolLines : public vexltooltest::ToolTest, public ::testing::WithParamInterface<Line> {
protected:
    VexlToolLines() : ToolTest("vexltool-lines") {}

    void SetUp() override {
        ToolTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so it has
        // to be checked here before anything is built on its result.
        if (IsSkipped() || HasFatalFailure()) return;
        // The keys a Line may use. Listing a path creates nothing: "@missing" is left without a
        // file on purpose, and the others are made below.
        images_ = {{"@fat", dir + "/fat.img"},         {"@unclean", dir + "/unclean.img"},
                   {"@blank", dir + "/blank.img"},     {"@disk", dir + "/disk.img"},
                   {"@fifo", dir + "/fifo"},           {"@folder", dir + "/folder"},
                   {"@missing", dir + "/missing.img"}, {"@host", dir + "/host.txt"},
                   {"@hostlink", dir + "/host-link.txt"}, {"@big", dir + "/big.bin"}};
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before any program opens it.
        std::ofstream(images_["@blank"], std::ios::binary) << std::string(1u << 20, '\0');
        WritePartitionedDisk(images_["@disk"]);
        std::ofstream(images_["@host"]) << "some text\n";
        // The target is relative and so resolves in the link's own directory, next to host.txt.
        ASSERT_EQ(symlink("host.txt", images_["@hostlink"].c_str()), 0);
        // truncate needs an existing file, so an empty one is made first.
        std::ofstream(images_["@big"]).close();
        // 4 GiB is 4294967296 bytes, one more than the largest size a FAT file can have. The shift
        // is done in 64 bits because 4 << 30 does not fit a 32-bit int.
        ASSERT_EQ(truncate(images_["@big"].c_str(), std::int64_t{4} << 30), 0);  // sparse: nothing is stored
        ASSERT_EQ(mkfifo(images_["@fifo"].c_str(), 0644), 0);
        ASSERT_EQ(mkdir(images_["@folder"].c_str(), 0755), 0);
        for (const char* name : {"@fat", "@unclean"}) {
            const std::string& img = images_[name];
            std::ofstream(img, std::ios::binary).close();
            // 8 MiB are 16384 sectors of 512 bytes, the number the TooSmallForTheType line expects
            // in its message.
            ASSERT_EQ(truncate(img.c_str(), 8 << 20), 0);
            ASSERT_EQ(Tool({img, "format", "fat16"}).code, 0);
            ASSERT_EQ(Tool({img, "mkdir", "/dir"}).code, 0);
            // "some text\n" is 10 bytes long, hence the "f 10 /dir/file.txt" of the
            // RecursiveListing line.
            ASSERT_EQ(Tool({img, "put", images_["@host"], "/dir/file.txt"}).code, 0);
            ASSERT_EQ(Tool({img, "put", images_["@host"], "/top.txt"}).code, 0);
        }
        // FAT16's clean bit (bit 15 of the second FAT entry) cleared: a volume not cleanly unmounted.
        std::fstream unclean(images_["@unclean"], std::ios::binary | std::ios::in | std::ios::out);
        char reserved[2];
        // Bytes 14 and 15 of the boot sector hold the count of reserved sectors, low byte first;
        // the first FAT follows them. With one reserved sector it would start at byte 512. This
        // edit comes after the mkdir and put above, since the tool refuses writes to an unclean
        // volume unless told otherwise.
        unclean.seekg(14);
        unclean.read(reserved, 2);
        // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended into the
        // sum.
        const std::streamoff fat =
            (static_cast<unsigned char>(reserved[0]) | static_cast<unsigned char>(reserved[1]) << 8) * 512;
        char high = 0;
        // FAT16 entries are two bytes each, so the second entry is bytes 2 and 3, and bit 15 is
        // the top bit of byte 3. The mask 0x7F clears just that bit: 0xFF becomes 0x7F.
        unclean.seekg(fat + 3);
        unclean.get(high);
        // The read moved the position on by one; a file stream also needs a seek between reading
        // and writing.
        unclean.seekp(fat + 3);
        unclean.put(static_cast<char>(high & 0x7F));
    }

    // The FAT image's first MiB: its boot sector, FATs, root folder and first clusters, where any
    // change to it would show.
    std::string FatHead() {
        std::ifstream f(images_["@fat"], std::ios::binary);
        std::string head(1u << 20, '\0');
        f.read(head.data(), static_cast<std::streamsize>(head.size()));
        return head;
    }

    // Replaces an argument only when the whole of it is a key; a key inside a longer argument, as
    // in "--offset=@fat", would be passed on as it stands.
    std::vector<std::string> Expand(const std::vector<std::string>& args) {
        std::vector<std::string> out;
        for (const std::string& a : args) out.push_back(images_.count(a) != 0 ? images_[a] : a);
        return out;
    }

    std::map<std::string, std::string> images_;
};

TEST_P(VexlToolLines, ExitStatusAndWords) {
    const Line& line = GetParam();
    // timeout ends with status 124 when the ten seconds run out, a status no Line expects.
    std::vector<std::string> args{"10", tool};  // under timeout: a line that waits fails instead
    for (const std::string& a : Expand(line.args)) args.push_back(a);
    // Taken after SetUp has filled the image and before the command runs, so that a difference
    // later can only come from the command.
    const std::string fat = FatHead();
    const Result r = Exec("timeout", args);
    EXPECT_EQ(r.code, line.status) << r.out << r.err;
    for (const std::string& w : line.words) {
        std::string word = w;
        for (const auto& [key, path] : images_) {
            // Only the first occurrence of a key is replaced, so a word can name the same image
            // once.
            if (word.find(key) != std::string::npos) word.replace(word.find(key), key.size(), path);
        }
        // Both streams are joined, so the table does not pin which of them a message goes to.
        EXPECT_NE((r.out + r.err).find(word), std::string::npos) << "missing \"" << word << "\" in\n" << r.out << r.err;
    }
    // A usage error and a failure write nothing.
    if (line.status != 0) {
        EXPECT_EQ(FatHead(), fat);
    }
}

const std::vector<std::string> kUsage = {"usage: vexltool"};

// Each row gives name, arguments, status and words in the order of Line's fields. The function at
// the end turns the name into the test's suffix. A new row needs no clean-up, since SetUp builds
// the images again for it.
INSTANTIATE_TEST_SUITE_P(
    Lines, VexlToolLines,
    ::testing::Values(
        Line{"Help", {"--help"}, 0, kUsage}, Line{"ShortHelp", {"-h"}, 0, kUsage},
        Line{"HelpAfterOtherWords", {"@fat", "info", "-h"}, 0, kUsage},
        Line{"UnknownOption", {"--version"}, 2, {"unknown option --version", "usage: vexltool"}},
        Line{"UnknownShortOption", {"@fat", "ls", "-x"}, 2, {"unknown option -x"}},
        Line{"OptionWithEquals", {"--offset=0", "@fat", "info"}, 0, {"type: FAT16"}},
        Line{"OptionAfterTheCommand", {"@fat", "info", "--offset", "0"}, 0, {"type: FAT16"}},
        Line{"FlagAfterTheCommand", {"@fat", "ls", "--read-only"}, 0, {"d 0 /dir"}},
        Line{"RecursiveListing", {"@fat", "ls", "/", "-R"}, 0, {"f 10 /dir/file.txt"}},
        Line{
            "EndOfOptions", {"@fat", "cat", "--", "-name"}, 1, {"-name: VEXL_ERR_NOT_FOUND", "no such file or folder"}},
        Line{"MissingValue", {"@fat", "info", "--offset"}, 2, {"--offset needs a value"}},
        Line{"ValueOfAFlag", {"@fat", "info", "--read-only=yes"}, 2, {"--read-only takes no value"}},
        Line{"AmbiguousAbbreviation", {"--re", "@fat", "info"}, 2, {"ambiguous option --re"}},
        Line{"BadNumber", {"--offset", "1k", "@fat", "info"}, 2, {"--offset takes a number of bytes, not \"1k\""}},
        Line{"OptionOfAnotherCommand", {"@fat", "info", "-R"}, 2, {"-R goes with ls"}},
        Line{"LabelOutsideFormat", {"@fat", "mkdir", "/x", "--label", "L"}, 2, {"--label goes with format"}},
        Line{"UnknownCommand", {"@fat", "frobnicate"}, 2, {"unknown command frobnicate"}},
        Line{"NoCommand", {"@fat"}, 2, {"no command given"}},
        Line{"Fifo", {"@fifo", "info"}, 1, {"cannot open image @fifo", "a FIFO, not an image file"}},
        Line{"FifoWrite", {"@fifo", "mkdir", "/x"}, 1, {"a FIFO, not an image file"}},
        Line{"FolderInfo", {"@folder", "info"}, 1, {"VEXL_ERR_BAD_DEVICE", "a folder, not an image file"}},
        Line{"FolderFormat", {"@folder", "format", "fat16"}, 1, {"VEXL_ERR_BAD_DEVICE", "a folder, not an image file"}},
        Line{"DeviceNode", {"/dev/null", "info"}, 1, {"a character device node, not an image file"}},
        Line{"DeviceNodeWrite", {"/dev/null", "mkdir", "/x"}, 1, {"a character device node, not an image file"}},
        Line{"MissingImage", {"@missing", "info"}, 1, {"cannot open image @missing", "No such file or directory"}},
        Line{"NoFileSystem",
             {"@blank", "info"},
             1,
             {"@blank: no file system recognised: VEXL_ERR_UNRECOGNIZED_FS", "at byte 0"}},
        Line{"PartitionedDisk",
             {"@disk", "info"},
             1,
             {"@disk holds an MBR partition table; give --offset", "partition 1: --offset 1048576 (type 0x0e, 20 MiB)",
              "partition 2: --offset 22020096 (type 0x05, extended",
              "partition 5: --offset 23068672 (type 0x83, logical, 10 MiB)"}},
        Line{"CatOfAFolder", {"@fat", "cat", "/dir"}, 1, {"/dir: VEXL_ERR_NOT_FOUND", "a folder, not a file"}},
        Line{"RmOfAFolder", {"@fat", "rm", "/dir"}, 1, {"a folder, not a file (rmdir removes it)"}},
        Line{"RmdirOfAFile", {"@fat", "rmdir", "/dir/file.txt"}, 1, {"a file, not a folder (rm removes it)"}},
        Line{"RmdirNotEmpty", {"@fat", "rmdir", "/dir"}, 1, {"/dir: VEXL_ERR_BUSY", "the folder is not empty"}},
        Line{"ReadOnlyAsked", {"--read-only", "@fat", "mkdir", "/x"}, 1, {"--read-only was given"}},
        Line{"Unclean",
             {"@unclean", "mkdir", "/x"},
             1,
             {"VEXL_ERR_READ_ONLY", "not cleanly unmounted", "--write-unclean"}},
        Line{"UncleanWritten", {"--write-unclean", "@unclean", "mkdir", "/x"}, 0, {}},
        Line{"ClusterRule",
             {"@fat", "format", "fat16", "--cluster", "3000"},
             1,
             {"VEXL_ERR_INVALID_PARAMETER", "is a power of two from 512 to", "not 3000"}},
        Line{"ClusterRuleWithEquals", {"@fat", "format", "fat16", "--cluster=3000"}, 1, {"not 3000"}},
        Line{"TooSmallForTheType", {"@fat", "format", "fat32"}, 1, {"a FAT32 volume cannot be made on 16384 sectors"}},
        // put refuses what is no file or folder without opening it (the open of a FIFO waits), and
        // puts nothing when one of several sources is refused.
        Line{"PutFifo", {"@fat", "put", "@fifo", "/x"}, 1, {"@fifo: a FIFO, not a file or folder: not put"}},
        Line{"PutDevice", {"@fat", "put", "/dev/zero", "/z"}, 1, {"/dev/zero: a character device node, not a file"}},
        Line{"PutSeveralOneAFifo", {"@fat", "put", "@host", "@fifo", "/new"}, 1, {"@fifo: a FIFO"}},
        Line{"PutMissing", {"@fat", "put", "@missing", "/x"}, 1, {"@missing: No such file or directory"}},
        Line{"PutFileOfFourGiB",
             {"@fat", "put", "@big", "/big.bin"},
             1,
             {"/big.bin: VEXL_ERR_INVALID_PARAMETER", "a FAT file holds at most 4 GiB - 1 bytes (4294967295); @big has 4294967296"}},
        Line{"PutSeveralOneOfFourGiB",
             {"@fat", "put", "@host", "@big", "/new"},
             1,
             {"/new: VEXL_ERR_INVALID_PARAMETER", "a FAT file holds at most 4 GiB - 1 bytes"}},
        Line{"PutOntoAFolder",
             {"@fat", "put", "@host", "/dir"},
             1,
             {"/dir: VEXL_ERR_DIR_EXISTS", "a folder of that name exists (put HOSTFILE /dir/ puts the file into it)"}},
        Line{"MvOntoAFile",
             {"@fat", "mv", "/top.txt", "/dir/file.txt"},
             1,
             {"/dir/file.txt: VEXL_ERR_FILE_EXISTS", "a file of that name exists; mv replaces nothing (rm it first)"}},
        Line{"MvFolderIntoItself",
             {"@fat", "mv", "/dir", "/DIR/sub"},
             1,
             {"/dir: VEXL_ERR_INVALID_PARAMETER", "a folder cannot be moved into itself or a folder inside it"}},
        Line{"MvFolderOntoItself", {"@fat", "mv", "/dir", "/dir/"}, 1, {"a folder cannot be moved into itself"}},
        Line{"CatOfADashPath",
             {"@fat", "cat", "-dash.txt"},
             2,
             {"unknown option -d in -dash.txt; a path that starts with \"-\" goes after \"--\" (-- -dash.txt)"}},
        Line{"SectorSizeNoPowerOfTwo",
             {"--sector-size", "1000", "@fat", "info"},
             2,
             {"--sector-size takes a power of two from 256 to 32768 bytes, not \"1000\""}},
        Line{"SectorSizeTheVolumeLacks",
             {"--sector-size", "4096", "@fat", "mkdir", "/x"},
             1,
             {"--sector-size 4096: VEXL_ERR_INVALID_PARAMETER", "the volume's sectors are 512 bytes"}},
        Line{"SectorSizeOfTheVolume", {"--sector-size=512", "@fat", "info"}, 0, {"type: FAT16"}}),
    [](const ::testing::TestParamInfo<Line>& info) { return std::string(info.param.name); });

// What put and mv did, read back: a link the command line names is followed, "DIR/" is a folder to
// put into (made when missing), mv into a folder keeps the name, and a host folder's entries that are
// not put are named, with exit status 1 for the rest put.
TEST_F(VexlToolLines, PutAndMvResults) {
    const std::string& img = images_["@fat"];
    const std::string text = "some text\n";
    EXPECT_EQ(Tool({img, "put", images_["@hostlink"], "/linked.txt"}).code, 0);
    EXPECT_EQ(Tool({img, "cat", "/linked.txt"}).out, text);
    // Two sources into a folder that does not exist yet: the trailing slash has it made. Each file
    // keeps the name given on the command line, so the link's text arrives as host-link.txt, not
    // under its target's name.
    Result r = Tool({img, "put", images_["@host"], images_["@hostlink"], "/new/"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Tool({img, "cat", "/new/host-link.txt"}).out, text);
    EXPECT_EQ(Tool({img, "cat", "/new/host.txt"}).out, text);
    // The slash makes the difference: without it the same put is refused, as the PutOntoAFolder
    // line shows.
    EXPECT_EQ(Tool({img, "put", images_["@host"], "/dir/"}).code, 0);
    EXPECT_EQ(Tool({img, "cat", "/dir/host.txt"}).out, text);
    // Unlike put, mv goes into an existing folder without a trailing slash. This relies on /new
    // from the put above, and the next mv on top.txt being there.
    r = Tool({img, "mv", "/top.txt", "/new"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Tool({img, "cat", "/new/top.txt"}).out, text);
    EXPECT_EQ(Tool({img, "mv", "/new/top.txt", "/dir/"}).code, 0);
    EXPECT_EQ(Tool({img, "cat", "/dir/top.txt"}).out, text);
    // The name is taken, which mv otherwise refuses, but the entry that holds it is the one being
    // moved.
    EXPECT_EQ(Tool({img, "mv", "/dir/file.txt", "/dir/FILE.TXT"}).code, 0);  // the same entry in another case

    const std::string tree = dir + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
    std::ofstream(tree + "/a.txt") << text;
    // A link named on the command line is followed, as above, while links met inside a folder are
    // left out. These two and the FIFO make the 3 entries counted in the message.
    ASSERT_EQ(symlink("a.txt", (tree + "/link-a").c_str()), 0);
    ASSERT_EQ(symlink("sub", (tree + "/link-sub").c_str()), 0);
    ASSERT_EQ(mkfifo((tree + "/sub/fifo").c_str(), 0644), 0);
    // Opening the FIFO would wait for a writer, so timeout turns a hang into a failure.
    r = Exec("timeout", {"10", tool, img, "put", tree, "/tree"});
    EXPECT_EQ(r.code, 1) << r.err;
    for (const std::string& word : std::vector<std::string>{tree + "/link-a: left out: a symbolic link", tree + "/link-sub: left out: a symbolic link",
                                    tree + "/sub/fifo: left out: a FIFO", "3 entries of the folders put left out"}) {
        EXPECT_NE(r.err.find(word), std::string::npos) << word << " in\n" << r.err;
    }
    EXPECT_EQ(Tool({img, "cat", "/tree/a.txt"}).out, text);
    // The whole output is compared, so an extra entry for either link would fail. sub is still
    // made although its only entry was left out.
    EXPECT_EQ(Tool({img, "ls", "/tree"}).out, "d 0 /tree/sub\nf 10 /tree/a.txt\n");
}

// `strace -e trace=openat vexltool FIFO info`: the FIFO is never opened and the command ends at once.
TEST_F(VexlToolLines, NoOpenOfAFifoOrDeviceNode) {
    if (!vexlkit::HaveProgram("strace")) GTEST_SKIP() << "strace is not installed";
    // Each run of strace starts this file afresh, so the checks see one command's calls only.
    const std::string log = dir + "/openat.log";
    for (const std::vector<std::string>& line : std::vector<std::vector<std::string>>{
             {images_["@fifo"], "info"}, {images_["@fifo"], "mkdir", "/x"}, {"/dev/null", "mkdir", "/x"}}) {
        // -o keeps the trace out of stderr, which leaves r.err to the tool's own messages. strace
        // passes on the exit status of the program it traces, so r.code is still the tool's.
        std::vector<std::string> args{"10", "strace", "-f", "-e", "trace=openat", "-o", log, tool};
        args.insert(args.end(), line.begin(), line.end());
        const Result r = Exec("timeout", args);
        const std::string trace = Slurp(log);
        // A program normally opens its shared libraries with openat, so a log without a single
        // call means that tracing did not work. The last check looks for something absent and
        // would pass on such a log without proving anything.
        if (trace.find("openat(") == std::string::npos) GTEST_SKIP() << "strace cannot trace here: " << r.err;
        EXPECT_EQ(r.code, 1) << line[0] << ": " << r.err;
        EXPECT_NE(r.err.find("not an image file"), std::string::npos) << r.err;
        // strace prints paths in double quotes; including them matches the exact path and not a
        // longer one that contains it.
        EXPECT_EQ(trace.find("\"" + line[0] + "\""), std::string::npos) << trace;
    }
}

}  // namespace
