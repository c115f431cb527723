// Volumes our formatter writes, judged by the ntfs-3g tools and sleuthkit: a table of geometries,
// each checked by ntfsfix, ntfsresize, ntfsinfo, fsstat, ntfsls and ntfscat.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "index_checker.h"
#include "shell_kit.h"
#include "vexl/Format.h"
#include "vexl/driver/Names.h"
#include "NtFormat.h"
#include "Ntfs.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"
#include "vexlkit/TempDir.h"

using namespace Vexl;

namespace {

// The number of UTF-16 units in which our Vista table differs from the one mkntfs writes. It has
// to be counted again when either table changes.
constexpr std::size_t kVistaDifferences = 109;

using ntfskit::Out;
using ntfskit::OutErr;
using ntfskit::RunMerged;

// Made on the first call and shared by the tests of this program, so image names in it must not
// clash between tests that run side by side within it. An empty path makes the fixtures skip.
const std::string& Dir() {
    static const vexlkit::TempDir s("ntfsfmt");
    return s.Path();
}

std::string Tool() { return vexlkit::BuiltProgram("vexltool"); }

// Takes the rest of the line after the first occurrence of key, without leading blanks: "Cluster
// Size: 4096" with the key "Cluster Size:" gives "4096". A missing key gives an empty string, as
// does a key with nothing after it.
std::string Value(const std::string& text, const std::string& key) {
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return "";
    std::size_t b = at + key.size();
    while (b < text.size() && (text[b] == ' ' || text[b] == '\t')) ++b;
    const std::size_t e = text.find('\n', b);
    return text.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// Joins bytes in pairs, low byte first, as NTFS stores UTF-16: 41 00 becomes 0x0041. An odd last
// byte is dropped, so callers check the number of units.
std::vector<std::uint16_t> Units(const std::string& bytes) {
    std::vector<std::uint16_t> u(bytes.size() / 2);
    for (std::size_t i = 0; i < u.size(); ++i)
        u[i] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                          static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
    return u;
}

// One volume to format and what Judge expects of it. The name "files" is special: Judge then
// leaves out the entry counts that hold for an empty volume. Rows that go through the tool use
// variant 5, because the variant is not on its command line while Judge picks the expected $UpCase
// table by it.
struct Row {
    const char* name;
    std::uint64_t bytes;
    std::uint32_t sector;
    std::uint32_t cluster;
    std::uint32_t variant;
    const char* label;  // UTF-8
    bool viaTool;       // vexltool IMAGE format ntfs, else the engine entry with options
};

// Formats the image; answers the formatter's LCNs of $MFT and $MFTMirr and the mirror size.
struct Expect {
    // The first two are cluster numbers, the third a count of file records; Judge compares them
    // with what ntfsinfo and fsstat print.
    std::uint32_t mft, mirror, mirrored;
};

::testing::AssertionResult FormatImage(const Row& r, const std::string& image, Expect* e) {
    // The file is sparse, so even the 2 TiB row takes little room on the host.
    if (!vexlkit::MakeSparseFile(image, r.bytes)) return ::testing::AssertionFailure() << "image file";
    // Without a built vexltool the row is formatted through the engine entry instead, so its
    // geometry is still judged.
    if (r.viaTool && access(Tool().c_str(), X_OK) == 0) {
        std::vector<std::string> args = {Tool(), "--sector-size", std::to_string(r.sector), image,
                                         "format", "ntfs", "--cluster", std::to_string(r.cluster)};
        // For an empty label the option is left out altogether rather than passed with an empty
        // value.
        if (r.label[0]) args.insert(args.end(), {"--label", r.label});
        const vexlkit::RunResult run = RunMerged(args);
        if (run.code != 0) return ::testing::AssertionFailure() << "vexltool format: " << run.out;
    } else {
        vexlkit::CheckedMemory memory;
        vexlhost::FullStrings strings;
        vexlkit::FixedClock clock;
        vexlhost::FileDevice device;
        if (device.Open(image, false, 0, 0, r.sector) != VEXL_SUCCESS) return ::testing::AssertionFailure() << "open";
        // The option block is filled by byte offset and in little-endian order: two 16-bit values
        // at 4 and 6, one byte at 8 and the variant as 32 bits at 12. The bytes in between stay
        // zero.
        std::uint8_t options[16] = {};
        StoreLe16(options + 4, 63);
        StoreLe16(options + 6, 255);
        options[8] = 0xF8;
        StoreLe32(options + 12, r.variant);
        const VexlStatus s = VexlFormatVolume(VEXL_FS_NTFS, &memory, &strings, &device, &clock, nullptr, 1,
                                              static_cast<std::uint16_t>(r.sector), r.cluster, VEXL_NAME_8BIT,
                                              r.label, options);
        if (s != VEXL_SUCCESS) return ::testing::AssertionFailure() << "format: " << std::hex << s;
    }
    // The layout the formatter chose, for the peers' answers.
    vexlkit::CheckedMemory memory;
    // Runs the formatter's layout steps a second time on the finished image, since neither way of
    // formatting hands back the cluster numbers. The device used for formatting has gone out of
    // scope by now.
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    vexlhost::FileDevice device;
    if (device.Open(image, true, 0, 0, r.sector) != VEXL_SUCCESS) return ::testing::AssertionFailure() << "reopen";
    // The object takes its memory from the CheckedMemory above, so it has to be deleted before
    // that goes out of scope.
    NtfsFormatVolume* v = new (&memory) NtfsFormatVolume(&memory, &strings, &clock);
    VexlStatus s = v->SetupGeometry(&device, r.sector, r.cluster, nullptr, nullptr);
    if (s == VEXL_SUCCESS) s = v->CreateSystemFiles(nullptr, 32, nullptr, 0, nullptr);
    // Streams are numbered like file records: 0 is $MFT, 1 is $MFTMirr.
    e->mft = v->Stream(0).lcn;
    e->mirror = v->Stream(1).lcn;
    e->mirrored = v->MirroredRecords();
    delete v;
    // Looked at after the delete, so a failed layout does not leave the object behind. The numbers
    // in e mean something only when the result is a success.
    if (s != VEXL_SUCCESS) return ::testing::AssertionFailure() << "layout " << std::hex << s;
    return ::testing::AssertionSuccess();
}

// Formats are made by FormatImage, and Judge runs the outside tools over the result. A skip in
// SetUp keeps the test body from running, so the tests need not ask for the tools again.
class NtfsFormatPeer : public ::testing::Test {
protected:
    void SetUp() override {
        VEXLKIT_SKIP_WITHOUT("ntfsfix", "ntfsresize", "ntfsinfo", "ntfsls", "ntfscat", "fsstat", "mkntfs");
        if (Dir().empty()) GTEST_SKIP() << "no scratch folder";
    }

    // Every judgement of the issue on one image.
    void Judge(const Row& r, const std::string& image, const Expect& e) {
        // The exit code alone is not trusted: the text must report success and hold no failure.
        // Searching for "rror" finds both "Error" and "error".
        vexlkit::RunResult run = RunMerged({"ntfsfix", "-n", image});
        std::string out = run.out;
        EXPECT_EQ(run.code, 0) << out;
        EXPECT_NE(out.find("processed successfully"), std::string::npos) << out;
        EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
        EXPECT_EQ(out.find("rror"), std::string::npos) << out;

        // The resize hint comes after ntfsresize has accounted for the clusters in use, so finding
        // it shows that the bitmap and the run lists were read through.
        run = RunMerged({"ntfsresize", "--info", "--force", image});
        out = run.out;
        EXPECT_EQ(run.code, 0) << out;
        EXPECT_NE(out.find("You might resize at"), std::string::npos) << out;
        run = RunMerged({"ntfsresize", "--check", "--force", image});
        out = run.out;
        EXPECT_EQ(run.code, 0) << out;
        EXPECT_EQ(out.find("rror"), std::string::npos) << out;

        run = RunMerged({"ntfsinfo", "-m", image});
        out = run.out;
        EXPECT_EQ(run.code, 0) << out;
        // Version 3.0 is expected for both variants.
        EXPECT_EQ(Value(out, "Volume Version:"), "3.0");
        EXPECT_EQ(Value(out, "Volume Name:"), r.label);
        // A cluster cannot be smaller than a sector, so the larger of the two is expected:
        // 4096-byte sectors with 16384-byte clusters give 16384.
        EXPECT_EQ(Value(out, "Cluster Size:"), std::to_string(r.cluster < r.sector ? r.sector : r.cluster));
        // The tools read these numbers from the image, while e comes from the formatter's own
        // layout, so a boot sector or record that disagrees with the layout shows up here.
        EXPECT_EQ(Value(out, "LCN of Data Attribute for FILE_MFT:"), std::to_string(e.mft));
        EXPECT_EQ(Value(out, "LCN of Data Attribute for File_MFTMirr:"), std::to_string(e.mirror));
        EXPECT_EQ(Value(out, "FILE_MFTMirr Size:"), std::to_string(e.mirrored));

        run = RunMerged({"fsstat", image});
        out = run.out;
        EXPECT_EQ(run.code, 0) << out;
        EXPECT_EQ(Value(out, "File System Type:"), "NTFS");
        EXPECT_EQ(Value(out, "First Cluster of MFT:"), std::to_string(e.mft));

        run = vexlkit::Run({"ntfsls", "-a", "-s", image});
        out = run.out;
        EXPECT_EQ(run.code, 0);
        // The newline after the name keeps $MFT from being found inside $MFTMirr.
        for (const char* f : {"$AttrDef", "$BadClus", "$Bitmap", "$Boot", "$Extend", "$LogFile", "$MFT", "$MFTMirr",
                              "$Secure", "$UpCase", "$Volume", "."})
            EXPECT_NE(out.find(std::string(f) + "\n"), std::string::npos) << f << " missing in\n" << out;
        // The whole listing is compared, so an extra entry fails as well as a missing one.
        out = Out({"ntfsls", "-a", "-s", "-p", "/$Extend", image});
        EXPECT_EQ(out, ".\n..\n$ObjId\n$Quota\n$Reparse\n");

        // Both name indexes, read raw through icat and checked block by block.
        if (vexlkit::HaveProgram("icat")) {
            // Record 5 is the root directory and 11 is $Extend. On an empty volume the root index
            // holds the 12 names looked for above, its own "." included, and $Extend holds its 3
            // files.
            for (std::uint32_t record : {5u, 11u}) {
                idxcheck::Checker checker(image, record);
                const idxcheck::Report report = checker.Check();
                for (const std::string& error : report.errors) ADD_FAILURE() << record << ": " << error;
                // The conversion to std::string makes this a comparison of the text; two plain
                // char pointers would be compared by address.
                if (r.name != std::string("files")) {
                    EXPECT_EQ(report.entries, record == 5 ? 12u : 3u) << record;
                }
            }
        }

        // $Secure: both descriptors with their $SII and $SDH entries, and every file's descriptor.
        if (vexlkit::HaveProgram("ntfssecaudit")) {
            out = OutErr({"ntfssecaudit", "-a", image});
            EXPECT_NE(out.find("No errors were found"), std::string::npos) << out;
            // files written afterwards add the default descriptors of new files and directories
            if (r.name != std::string("files")) {
                EXPECT_NE(out.find("2 valid entries in $SII"), std::string::npos) << out;
            }
            EXPECT_NE(out.find("\n0 errors in $SDS-2"), std::string::npos) << out;
        }

        // $UpCase: the table of the variant, byte for byte.
        const std::string up = Out({"ntfscat", image, "$UpCase"});
        // One entry for every UTF-16 unit, so $UpCase must be 131072 bytes long.
        std::vector<char16_t> table(65536);
        BuildUpcaseTable(r.variant == 6 ? VEXL_UPCASE_VISTA : VEXL_UPCASE_NT, table.data());
        const std::vector<std::uint16_t> got = Units(up);
        // Has to stop here on a wrong size, because the loop below indexes got up to 65535. The
        // assertion leaves Judge but not the calling test, which goes on with its next row.
        ASSERT_EQ(got.size(), 65536u);
        for (std::size_t i = 0; i < 65536; ++i) ASSERT_EQ(got[i], table[i]) << i;
    }
};

TEST_F(NtfsFormatPeer, TableOfGeometries) {
    // Clusters run from one sector to 64 KiB, on 512-byte and 4096-byte sectors. The first label
    // is split in two literals because the "e" after \xA9 would otherwise be read as another hex
    // digit. 2 TiB is 4294967296 sectors of 512 bytes, one more than 32 bits can count.
    const Row rows[] = {
        {"20m-512", 20ull << 20, 512, 512, 5, "", true},
        {"64m-4k-v6-utf8", 64ull << 20, 512, 4096, 6, "Donn\xC3\xA9" "es \xE2\x98\x83", false},
        {"48m-1k", 48ull << 20, 512, 1024, 5, "One", true},
        {"48m-2k-v6", 48ull << 20, 512, 2048, 6, "Two", false},
        {"96m-8k", 96ull << 20, 512, 8192, 5, "Eight", false},
        {"96m-16k-v6", 96ull << 20, 512, 16384, 6, "Sixteen", false},
        {"128m-32k", 128ull << 20, 512, 32768, 5, "ZantBootStick", false},
        {"128m-64k-v6", 128ull << 20, 512, 65536, 6, "ZantBootStick", false},
        {"160m-4kn", 160ull << 20, 4096, 4096, 6, "Vier", false},
        {"192m-4kn-16k", 192ull << 20, 4096, 16384, 5, "", true},
        {"2t-sparse", 2ull << 40, 512, 4096, 6, "Big", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string image = Dir() + "/" + r.name + ".img";
        Expect e{};
        // A failed format ends the whole table, whereas the expectations in Judge let the
        // remaining rows run.
        ASSERT_TRUE(FormatImage(r, image, &e));
        Judge(r, image, e);
        // Removed row by row, so the images do not add up in the scratch folder.
        std::filesystem::remove(image);
    }
}

TEST_F(NtfsFormatPeer, TooSmallIsRefusedByTheTool) {
    const std::string image = Dir() + "/1m.img";
    ASSERT_TRUE(vexlkit::MakeSparseFile(image, 1 << 20));
    // The error name in the output shows that the format itself refused the size; a nonzero code
    // could also come from a mistake in the command line.
    const vexlkit::RunResult run = RunMerged({Tool(), image, "format", "ntfs", "--cluster", "512"});
    EXPECT_NE(run.code, 0);
    EXPECT_NE(run.out.find("VEXL_ERR_INVALID_PARAMETER"), std::string::npos) << run.out;
    // The file was all zeros before, so this shows the refusal came before anything was written.
    EXPECT_EQ(vexlkit::Slurp(image), std::string(1 << 20, '\0'));
}

// mkntfs writes the Windows 7 table; ours agree with it everywhere but in a known set of units.
TEST_F(NtfsFormatPeer, UpcaseAgreesWithMkntfsOutsideTheKnownDifferences) {
    const std::string ref = Dir() + "/mkntfs.img";
    ASSERT_EQ(ntfskit::MakeNtfs(ref, ntfskit::NtfsImage().MiB(32).Cluster(4096)).code, 0);
    const std::vector<std::uint16_t> theirs = Units(Out({"ntfscat", ref, "$UpCase"}));
    // Guards the loops below, which index theirs up to 65535.
    ASSERT_EQ(theirs.size(), 65536u);
    for (std::uint32_t mode : {VEXL_UPCASE_NT, VEXL_UPCASE_VISTA}) {
        std::vector<char16_t> ours(65536);
        BuildUpcaseTable(mode, ours.data());
        std::vector<std::uint32_t> differ;
        for (std::uint32_t i = 0; i < 65536; ++i)
            if (ours[i] != theirs[i]) differ.push_back(i);
        // Where both tables leave ASCII and Latin-1 alone they agree; the rest are later Unicode
        // additions (Latin Extended-B, Greek, Cyrillic supplements, Glagolitic, ...).
        for (std::uint32_t i = 0; i < 0x180; ++i) EXPECT_EQ(ours[i], theirs[i]) << mode << " " << i;
        // The exact count is checked, so a unit that newly differs is noticed, and so is one that
        // no longer does. The older table differs in more places, 339 against 109.
        EXPECT_EQ(differ.size(), mode == VEXL_UPCASE_NT ? 339u : kVistaDifferences) << mode;
    }
}

// Bad sectors of a surface scan end up mapped in $Bad, out of every system file's way.
TEST_F(NtfsFormatPeer, BadSectorsAreMappedInBadClus) {
    const std::string image = Dir() + "/bad.img";
    ASSERT_TRUE(vexlkit::MakeSparseFile(image, std::uint64_t(64) << 20));
    vexlkit::CheckedMemory memory;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    vexlhost::FileDevice device;
    ASSERT_EQ(device.Open(image, false, 0, 0, 512), VEXL_SUCCESS);
    // Sectors 24-26 are where the MFT would start; 65600 lies right after the mirror.
    const BadSectorRecord bad[] = {{24, 3}, {65600, 9}, {100000, 1}, {0, 0}};
    // With 4096-byte clusters 8 sectors make a cluster: 24 to 26 lie in cluster 3, 65600 to 65608
    // touch 8200 and 8201, and 100000 is in 12500. The {0, 0} record ends the list.
    ASSERT_EQ(FormatNtfs(&memory, &device, &strings, &clock, nullptr, 512, 4096, VEXL_NAME_8BIT, "Bad", bad, nullptr),
              VEXL_SUCCESS);
    // Closed before the tools open the same image.
    device.Close();
    // Clusters 3, 8200-8201 and 12500.
    const std::string info = OutErr({"ntfsresize", "--info", "--force", image});
    // ntfsresize speaks of sectors but counts clusters here: one, two and one from the three
    // records make 4.
    EXPECT_NE(info.find("has at least 4 bad sectors"), std::string::npos) << info;
    // Without --bad-sectors ntfsresize refuses a volume that has any.
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsresize", "--check", "--force", "--bad-sectors", image}));
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", image}));
    // The MFT would have started in cluster 3, which is bad, so it moves on to the next one.
    EXPECT_EQ(Value(OutErr({"ntfsinfo", "-m", image}), "LCN of Data Attribute for FILE_MFT:"), "4");
}

// Files written through vexltool onto a fresh volume, read back by ntfscat. Skipped only while the
// driver writes no files at all (checked on a volume mkntfs made).
TEST_F(NtfsFormatPeer, FilesWrittenByVexltoolReadBackByNtfscat) {
    if (access(Tool().c_str(), X_OK) != 0) GTEST_SKIP() << "vexltool is not built";
    // The probe uses a volume from mkntfs on purpose: if a write failed on one of ours, the test
    // has to fail and not be skipped.
    const std::string ref = Dir() + "/probe.img", probe = Dir() + "/probe.txt";
    ntfskit::MakeNtfs(ref, ntfskit::NtfsImage().MiB(32));
    vexlkit::WriteHostFile(probe, "probe\n");
    if (vexlkit::RunProgram({Tool(), ref, "put", probe, "/probe"}) != 0)
        GTEST_SKIP() << "the driver does not write files yet";

    // The wizard's two flash layouts (clusters of one sector, 32 KiB clusters) and 4 KiB sectors.
    const Row rows[] = {
        {"files", 48ull << 20, 512, 512, 6, "ZantBootStick", false},
        {"files", 96ull << 20, 512, 32768, 5, "ZantBootStick", false},
        {"files", 160ull << 20, 4096, 4096, 6, "Vier", false},
    };
    // The rows share one name, because that name tells Judge that files were added. The trace
    // therefore shows the sector and cluster sizes, such as 512/32768.
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.sector) + "/" + std::to_string(r.cluster));
        const std::string image = Dir() + "/files.img";
        Expect e{};
        ASSERT_TRUE(FormatImage(r, image, &e));
        // vexltool on this image with the row's sector size, then the command
        auto tool = [&](std::vector<std::string> command) {
            std::vector<std::string> args = {Tool(), "--sector-size", std::to_string(r.sector), image};
            args.insert(args.end(), command.begin(), command.end());
            return RunMerged(args);
        };
        // From a file of 100 bytes to one that needs many clusters: 700000 bytes take 1368
        // clusters of 512 bytes or 22 of 32 KiB. The last one lies in a directory, which is why
        // mkdir comes first.
        struct File {
            const char* path;
            std::size_t size;
        } files[] = {{"/small.txt", 100}, {"/big.bin", 700000}, {"/dir/inner.bin", 5000}};
        vexlkit::RunResult run = tool({"mkdir", "/dir"});
        ASSERT_EQ(run.code, 0) << run.out;
        for (const File& f : files) {
            std::string data(f.size, '\0');
            // The size is added in so that the files differ from their first byte on (100, 96 and
            // 136); contents swapped between two files would be noticed.
            for (std::size_t i = 0; i < f.size; ++i) data[i] = static_cast<char>(i * 31 + f.size);
            const std::string host = Dir() + "/host.bin";
            // The stream is a temporary and is closed at the end of the statement, so the tool
            // finds the whole file on the host.
            std::ofstream(host, std::ios::binary) << data;
            run = tool({"put", host, f.path});
            ASSERT_EQ(run.code, 0) << f.path << ": " << run.out;
            const std::string got = OutErr({"ntfscat", image, f.path});
            // Compared outside EXPECT_EQ so that a failure prints the length and not 700000 bytes
            // of data.
            EXPECT_TRUE(got == data) << f.path << ": " << got.size() << " bytes";
        }
        // Enough small files to grow the MFT past what the format laid out.
        const std::string note = Dir() + "/note.txt";
        std::ofstream(note) << "note\n";
        // Together with /dir and the three files above this takes 44 new file records. Every put
        // is a run of vexltool of its own, so each one starts from what the run before left in the
        // image.
        for (int i = 0; i < 40; ++i) {
            run = tool({"put", note, "/dir/n" + std::to_string(i)});
            ASSERT_EQ(run.code, 0) << i << ": " << run.out;
        }
        EXPECT_EQ(OutErr({"ntfscat", image, "/dir/n39"}), "note\n");
        // Our own mount still reads the label.
        run = tool({"info"});
        // The newline ends the label, so a longer label that starts the same way does not pass.
        EXPECT_NE(run.out.find(std::string("label: ") + r.label + "\n"), std::string::npos) << run.out;
        // The numbers in e still date from the format: the MFT may have grown, but its first
        // cluster and the mirror must be where they were.
        Judge(r, image, e);
    }
}

// Data onto the fresh volume through the file-record layer alone: the new records and clusters come
// from the bitmaps the formatter wrote.
TEST_F(NtfsFormatPeer, FreshVolumeTakesDataThroughTheRecordLayer) {
    const std::string image = Dir() + "/fresh.img";
    // The row has its own name, so Judge keeps the strict counts: the two files made here get no
    // name in any directory, and the indexes must still hold 12 and 3 entries.
    const Row r = {"fresh", 64ull << 20, 512, 4096, 6, "Fresh", false};
    Expect e{};
    ASSERT_TRUE(FormatImage(r, image, &e));
    std::vector<std::uint8_t> small(700), large(300000);
    // i * 7 alone repeats every 256 bytes and would make all clusters look alike; i / 251 shifts
    // the pattern, so clusters in the wrong order are noticed. 300000 bytes need 74 clusters of
    // 4096.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint8_t>(0xA5 ^ i);
    std::uint32_t records[2] = {};
    {
        vexlkit::CheckedMemory memory;
        vexlhost::FullStrings strings;
        vexlkit::FixedClock clock;
        vexlhost::FileDevice device;
        ASSERT_EQ(device.Open(image, false, 0, 0, 512), VEXL_SUCCESS);
        auto* v = static_cast<NtfsVolume*>(CreateNtfsVolume(&memory, &strings, &clock));
        ASSERT_NE(v, nullptr);
        // Init reads the volume from the device and OpenRoot follows it; both have to succeed
        // before records are allocated.
        ASSERT_EQ(v->Init(&device, 0), VEXL_SUCCESS);
        ASSERT_EQ(v->OpenRoot(), VEXL_SUCCESS);
        const std::vector<std::uint8_t>* data[2] = {&small, &large};
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(v->AllocateMftRecord(&records[i], false), VEXL_SUCCESS);
            // Records 0 to 15 belong to the system files, so the bitmap must never hand one of
            // them out.
            EXPECT_GE(records[i], 16u);
            NtfsFileRecord* f = NtfsFileRecord::Get(v, records[i]);
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(f->InitNew(records[i], 0), VEXL_SUCCESS);
            std::uint32_t done = 0;
            // $STANDARD_INFORMATION in its 72-byte form: four times of 8 bytes each at offsets 0
            // to 24, then the file attributes at 32, where 0x20 is the archive flag.
            std::uint8_t info[72] = {};
            for (int t = 0; t < 4; ++t) StoreLe64(info + 8 * t, clock.Now());
            StoreLe32(info + 32, 0x20);
            ASSERT_EQ(f->WriteAttribute(kAttrStandardInfo, nullptr, 0, nullptr, 0, info, sizeof info, 0, &done),
                      VEXL_SUCCESS);
            ASSERT_EQ(f->WriteAttribute(kAttrData, nullptr, 0, nullptr, 0, data[i]->data(),
                                        static_cast<std::uint32_t>(data[i]->size()), 0, &done),
                      VEXL_SUCCESS);
            EXPECT_EQ(done, data[i]->size());
            // The record is flushed before its release, and the volume after both files, so that
            // everything is in the image when the device goes out of scope.
            ASSERT_EQ(f->Flush(nullptr, false), VEXL_SUCCESS);
            NtfsFileRecord::Release(f);
        }
        EXPECT_EQ(v->Flush(), VEXL_SUCCESS);
        delete v;
    }
    // Declared again because the array of the same name ended with the block above.
    const std::vector<std::uint8_t>* data[2] = {&small, &large};
    for (int i = 0; i < 2; ++i) {
        // Read by record number, since no directory holds a name for these files.
        const std::string got = OutErr({"ntfscat", "-i", std::to_string(records[i]), image});
        EXPECT_TRUE(got == std::string(data[i]->begin(), data[i]->end()))
            << "record " << records[i] << ": " << got.size() << " bytes: " << got.substr(0, 200);
    }
    Judge(r, image, e);
}

}  // namespace

namespace {

// A volume of ours takes a new label: mounted, relabelled and unmounted, the ntfs-3g tools find it
// whole and read the new label; our next mount reads it too.
struct LabelRow {
    // Sizes are in sectors of 512 bytes: 45056 of them are 22 MiB.
    const char* name;
    std::uint64_t sectors;
    std::uint32_t cluster;
    const char* before;
    const char* after;
};

// Lets gtest print the row's name in messages instead of its raw bytes.
void PrintTo(const LabelRow& r, std::ostream* os) { *os << r.name; }

class NtfsRelabelPeer : public ::testing::TestWithParam<LabelRow> {
protected:
    void SetUp() override {
        VEXLKIT_SKIP_WITHOUT("ntfsfix", "ntfsinfo", "ntfslabel");
        if (Dir().empty()) GTEST_SKIP() << "no scratch folder";
    }
};

TEST_P(NtfsRelabelPeer, NewLabelIsWrittenBackWhole) {
    const LabelRow& p = GetParam();
    const std::string image = Dir() + "/relabel-" + p.name + ".img";
    // Formatted through the engine entry with variant 5 and the old label, so that the relabelling
    // starts from a volume of ours.
    const Row r = {p.name, p.sectors * 512, 512, p.cluster, 5, p.before, false};
    Expect e{};
    ASSERT_TRUE(FormatImage(r, image, &e));
    {
        ntfskit::MountedNtfs m(image);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        EXPECT_EQ(m.Volume()->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, p.after, 0), VEXL_SUCCESS);
        // Unmounted by hand so that its status can be checked, and before ntfsfix and the other
        // tools open the image.
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    vexlkit::RunResult run = RunMerged({"ntfsfix", "-n", image});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
    EXPECT_EQ(Value(Out({"ntfsinfo", "-m", image}), "Volume Name:"), p.after);
    run = RunMerged({"ntfslabel", "--no-action", image});
    // With no new label given, ntfslabel prints the current one. The whole output is compared, so
    // a warning beside it fails too.
    EXPECT_EQ(run.out, std::string(p.after) + "\n") << run.out;
    // A second mount, so the label has to come from the image.
    ntfskit::MountedNtfs again(image);
    ASSERT_EQ(again.status, VEXL_SUCCESS);
    char label[64] = {};
    ASSERT_EQ(again.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, label, sizeof label,
                                            nullptr, nullptr),
              VEXL_SUCCESS);
    EXPECT_STREQ(label, p.after);
    EXPECT_EQ(again.Unmount(), VEXL_SUCCESS);
    std::filesystem::remove(image);
}

// The row with the longer label goes from 2 to 19 characters, 4 to 38 bytes in UTF-16, so the name
// no longer fits in its old place in the record.
INSTANTIATE_TEST_SUITE_P(Table, NtfsRelabelPeer,
                         ::testing::Values(LabelRow{"22m-512", 45056, 512, "N1", "N2"},
                                           LabelRow{"22m-512-longer", 45056, 512, "N1", "A much longer label"},
                                           LabelRow{"22m-4k", 45056, 4096, "N1", "N2"},
                                           LabelRow{"64m-1k", 131072, 1024, "Old", "New"}),
                         [](const auto& i) {
                             // gtest allows no dashes in test names, so 22m-512 becomes 22m_512.
                             std::string n = i.param.name;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

}  // namespace
