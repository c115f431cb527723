// NTFS volumes made and filled by mkntfs and ntfs-3g, read by us and compared with ntfsinfo and
// ntfscat; volumes we change are read back by ntfscat and checked by ntfsfix.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "shell_kit.h"
#include "Ntfs.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"
#include "vexlkit/Tools.h"
#include "vexlkit/TempDir.h"
#include "vexlkit/Pattern.h"

using namespace Vexl;

namespace ntfspeer {

using ntfskit::Out;
using ntfskit::OutErr;
using ntfskit::RunMerged;

// One scratch folder per test process, removed when the process ends.
std::string TempDir() {
    // Being a function-local static, the folder is made on the first call and shared by all later
    // ones, which lets tests in one process find images that earlier tests left there.
    static const vexlkit::TempDir dir("ntfspeer");
    return dir.Path();
}

std::string FixtureScript() {
    // Without the variable the script is looked up from the current directory, so the tests must
    // then be started in the source root.
    const char* src = std::getenv("KIT_SOURCE_DIR");
    return std::string(src ? src : ".") + "/fsengine/ntfs2/test/make_ntfs_fixture.sh";
}

// NtfsDamage::SetUp takes an empty result as the sign that its base image has not been made yet.
std::vector<std::uint8_t> FileBytes(const std::string& path) {
    const std::string bytes = vexlkit::Slurp(path);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Takes the first place where the key occurs, skips blanks, tabs and colons, and returns the rest
// of that line: "Cluster Size: 4096" gives "4096". A missing key gives an empty string. On a last
// line without a newline, e is npos and substr runs to the end of the text.
std::string Field(const std::string& text, const std::string& key) {
    auto p = text.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == ':')) ++p;
    auto e = text.find('\n', p);
    return text.substr(p, e - p);
}

// One mounted volume over an image file.
struct Mounted {
    // Members are destroyed after the destructor's body and in reverse order, so the volume
    // deleted in that body still has its memory, strings, clock and device.
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    // A clock that stands still keeps any time the volume takes from it the same from run to run.
    vexlkit::FixedClock clock{vexlkit::FixedClock::FromUnix(1700000000), 0};
    vexlhost::FileDevice dev;
    NtfsVolume* vol = nullptr;
    // Keeps this value when the device cannot be opened, as the constructor then returns early.
    // vol is null in that case, so tests check status before they touch vol.
    VexlStatus status = VEXL_ERR_NOT_MOUNTED;

    Mounted(const std::string& path, std::uint32_t sector, bool readOnly = true) {
        if (dev.Open(path, readOnly, 0, 0, sector) != VEXL_SUCCESS) return;
        vol = static_cast<NtfsVolume*>(CreateNtfsVolume(&mem, &strings, &clock));
        // OpenRoot runs only after Init has succeeded, so status holds the first failure. A volume
        // whose Init failed stays in vol and is still deleted by the destructor.
        status = vol->Init(&dev, 0);
        if (status == VEXL_SUCCESS) status = vol->OpenRoot();
    }
    ~Mounted() {
        // The volume has to go before the check below, or its own memory would be counted as
        // leaked. Each mount in these tests thereby doubles as a leak test.
        delete vol;
        EXPECT_TRUE(mem.AllFreed()) << mem.Report();
    }
};

// Covers the three programs that the tests have in common. Tests that also depend on ntfsfix,
// ntfscp or ntfsresize ask for those themselves, or leave out just that check when the program is
// absent.
#define REQUIRE_PEERS()                                                                 \
    do {                                                                                \
        VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfscat", "ntfsinfo");                          \
    } while (0)

// Both sizes are in bytes.
struct Geometry {
    std::uint32_t sector;
    std::uint32_t cluster;
};

class NtfsMount : public ::testing::TestWithParam<Geometry> {};

// Mounts the same image three times: writable without changing anything, writable to set label and
// serial, and read-only to see them again. Each mount ends before the image file is examined from
// outside.
TEST_P(NtfsMount, InfoMatchesNtfsinfoAndNothingIsWritten) {
    REQUIRE_PEERS();
    const Geometry g = GetParam();
    // The geometry is part of the name, so the parameterised cases do not share an image.
    const std::string img = TempDir() + "/mount_" + std::to_string(g.sector) + "_" + std::to_string(g.cluster) + ".img";
    ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(24).Sector(g.sector).Cluster(g.cluster).Label(
                               "Vol" + std::to_string(g.cluster)));
    const std::string info = Out({"ntfsinfo", "-m", img});
    ASSERT_FALSE(info.empty());
    // Serves twice: it supplies the expected serial number, and it is the reference for the check
    // that mounting wrote nothing.
    const auto before = FileBytes(img);
    {
        // Opened writable on purpose: on a read-only device an unchanged image would prove nothing
        // about the volume code.
        Mounted m(img, g.sector, false);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        std::uint64_t freeClusters = 0, total = 0, serial = 0;
        std::uint32_t clusterSize = 0, state = 0, sectorSize = 0;
        char16_t label[64] = {};
        ASSERT_EQ(m.vol->GetVolumeInfo(&freeClusters, &total, &clusterSize, &serial, VEXL_NAME_UTF16, label, 64, &state,
                                       &sectorSize),
                  VEXL_SUCCESS);
        // A field missing from ntfsinfo's text makes stoul throw on the empty string, which fails
        // the test. Text after the number does no harm, since parsing stops at the first character
        // that is not a digit.
        EXPECT_EQ(clusterSize, std::stoul(Field(info, "Cluster Size")));
        EXPECT_EQ(sectorSize, std::stoul(Field(info, "Sector Size")));
        EXPECT_EQ(total, std::stoull(Field(info, "Volume Size in Clusters")));
        // The boot sector keeps the volume serial number as 8 little-endian bytes at offset 0x48.
        EXPECT_EQ(serial, LoadLe64(before.data() + 0x48));
        std::string l;
        // Cutting each unit down to one byte is enough here, because the label is plain ASCII such
        // as "Vol4096".
        for (char16_t* c = label; *c; ++c) l += static_cast<char>(*c);
        EXPECT_EQ(l, Field(info, "Volume Name"));
        EXPECT_EQ(state, 2u);
        EXPECT_EQ(m.vol->Version(), 0x301);
        EXPECT_GT(freeClusters, 0u);
        // Strictly less, because the volume's own metadata already takes clusters.
        EXPECT_LT(freeClusters, total);
        std::uint32_t usage[4] = {};
        EXPECT_GT(m.vol->MemoryUsage(usage), sizeof(NtfsVolume));
        EXPECT_GE(usage[0], usage[2]);
    }
    // a mount (and the flush at unmount of an unchanged volume) writes nothing
    EXPECT_TRUE(before == FileBytes(img));
    // a new label and serial, seen by ntfsinfo and by our next mount
    {
        Mounted m(img, g.sector, false);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        const std::uint64_t serial = 0x0123456789ABCDEFull;
        EXPECT_EQ(m.vol->SetVolumeInfo(&serial, VEXL_NAME_8BIT, "Relabelled", 0), VEXL_SUCCESS);
        // Flushed explicitly so that a failed write shows as a status here; the destructor of
        // Mounted has no status to report.
        EXPECT_EQ(m.vol->Flush(), VEXL_SUCCESS);
    }
    const std::string after = Out({"ntfsinfo", "-m", img});
    EXPECT_EQ(Field(after, "Volume Name"), "Relabelled");
    EXPECT_EQ(LoadLe64(FileBytes(img).data() + 0x48), 0x0123456789ABCDEFull);
    if (vexlkit::HaveProgram("ntfsfix")) {
        // With -n ntfsfix makes no changes, so the image that the last mount reads is still the
        // one we wrote.
        EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    }
    Mounted m(img, g.sector);
    ASSERT_EQ(m.status, VEXL_SUCCESS);
    char label[32] = {};
    std::uint32_t state = 0;
    // Outputs that are not wanted may be passed as null.
    ASSERT_EQ(m.vol->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, label, sizeof label, &state, nullptr),
              VEXL_SUCCESS);
    EXPECT_STREQ(label, "Relabelled");
    EXPECT_EQ(state, 2u);
}

// The smallest clusters are smaller than a 1024-byte FILE record, which then spans two of them; at
// the other end one 64 KiB cluster holds 64 such records. The 4096-byte sectors bring in another
// record size.
INSTANTIATE_TEST_SUITE_P(Geometries, NtfsMount,
                         ::testing::Values(Geometry{512, 512}, Geometry{512, 1024}, Geometry{512, 2048},
                                           Geometry{512, 4096}, Geometry{512, 8192}, Geometry{512, 16384},
                                           Geometry{512, 32768}, Geometry{512, 65536}, Geometry{4096, 4096},
                                           Geometry{4096, 16384}, Geometry{4096, 65536}),
                         [](const auto& i) {
                             // Test names may hold only letters, digits and underscores, hence
                             // "512_4096" for a geometry.
                             return std::to_string(i.param.sector) + "_" + std::to_string(i.param.cluster);
                         });

TEST(NtfsMountRefusal, DamagedBootSectorsAreRefusedWithoutWrites) {
    REQUIRE_PEERS();
    const std::string img = TempDir() + "/refuse.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(8).Sector(512).Cluster(4096)).code, 0);
    const auto good = FileBytes(img);
    // Each case overwrites one boot sector byte. Offset 0x0C is the high byte of the sector size,
    // so 3 makes 0x0300 = 768. The sector count starts at 0x28: 0x10 in its fourth byte means at
    // least 2^28 sectors on an 8 MiB image, and 8 in its fifth means 2^35 sectors, which at 8
    // sectors per cluster is 2^32 clusters. The signed record size 0xF8 is -8, or 2^8 = 256 bytes.
    struct Case {
        const char* what;
        std::size_t off;
        std::uint8_t value;
        VexlStatus want;
    } cases[] = {
        {"oem", 3, 'X', VEXL_ERR_UNRECOGNIZED_FS},
        {"sectors per cluster 3", 0x0D, 3, VEXL_ERR_UNRECOGNIZED_FS},
        {"record size -8", 0x40, 0xF8, VEXL_ERR_UNRECOGNIZED_FS},
        {"bytes per sector 768", 0x0C, 3, VEXL_ERR_UNRECOGNIZED_FS},
        {"total sectors past the device", 0x2B, 0x10, VEXL_ERR_CORRUPT},
        {"2^32 clusters or more", 0x2C, 0x08, VEXL_ERR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // Starts from the intact image each time, so no damage carries over from the case before.
        auto bytes = good;
        bytes[c.off] = c.value;
        // The stream is a temporary that closes at the end of this statement; the bytes are in the
        // file before the mount below opens it.
        std::ofstream(img, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        Mounted m(img, 512, false);
        // The wanted codes differ by kind of damage: a boot sector that is not a usable NTFS one
        // is unrecognized, one that contradicts the device is corrupt, and one with too many
        // clusters is an invalid parameter.
        EXPECT_EQ(m.status, c.want) << c.what;
        EXPECT_TRUE(FileBytes(img) == bytes) << c.what;
    }
}

}  // namespace ntfspeer

namespace ntfspeer {

// One line of the fixture script's output, with the three fields separated by white space.
struct ManifestEntry {
    std::uint32_t record;
    // The dash is needed because an empty field could not be read back with the >> operator.
    std::string stream;  // "-" for the unnamed $DATA
    std::string label;
};

struct Fixture {
    std::string image;
    std::vector<ManifestEntry> files;
    // Stays false for every kind of failure, including the one that noFuse marks.
    bool ok = false;
    bool noFuse = false;
};

// The image is made once per geometry; tests that change it work on a copy.
const Fixture& DataFixture(std::uint32_t sector, std::uint32_t cluster) {
    // References to map elements stay valid while others are added, so callers can keep the
    // returned fixture when a further geometry is made.
    static std::map<std::pair<std::uint32_t, std::uint32_t>, Fixture> made;
    auto key = std::make_pair(sector, cluster);
    auto it = made.find(key);
    if (it != made.end()) return it->second;
    // The entry exists before the script runs, so a failed attempt is remembered as well: later
    // tests get the same answer at once and the script is not started again.
    Fixture& f = made[key];
    f.image = TempDir() + "/data_" + std::to_string(sector) + "_" + std::to_string(cluster) + ".img";
    const vexlkit::RunResult run = vexlkit::Run({FixtureScript(), f.image, std::to_string(sector), std::to_string(cluster)});
    const int rc = run.code;
    std::istringstream in(run.out);
    ManifestEntry e;
    while (in >> e.record >> e.stream >> e.label) f.files.push_back(e);
    // An exit code of 0 with an empty manifest counts as a failure, since tests looping over no
    // files would pass without checking anything.
    f.ok = rc == 0 && !f.files.empty();
    // The script answers 77 when it cannot mount through FUSE. FUSE_FIXTURE looks at this flag
    // before ok, which turns the case into a skip and not a failure.
    f.noFuse = rc == 77;
    return f;
}

// Skips unless the ntfs-3g FUSE mount can fill the data fixture; then binds it to `f`.
#define FUSE_FIXTURE(f, sector, cluster)                                                           \
    if (!vexlkit::HaveProgram("ntfs-3g") || !std::filesystem::is_character_file("/dev/fuse"))      \
        GTEST_SKIP() << "no FUSE mount for the fixture";                                          \
    const Fixture& f = DataFixture(sector, cluster);                                              \
    if (f.noFuse) GTEST_SKIP() << "ntfs-3g cannot mount through FUSE here";                        \
    ASSERT_TRUE(f.ok) << "fixture script failed"

// One UTF-16 unit per byte, which is right for ASCII names only. An empty string gives length 0,
// the way the attribute calls are told to use the unnamed stream.
std::vector<char16_t> Utf16(const std::string& s) { return std::vector<char16_t>(s.begin(), s.end()); }

// Streams ntfscat's output of one attribute and compares it with ours piece by piece.
::testing::AssertionResult SameAsNtfscat(NtfsVolume* vol, const std::string& image, const ManifestEntry& e) {
    NtfsFileRecord* r = NtfsFileRecord::Get(vol, e.record);
    if (r == nullptr) return ::testing::AssertionFailure() << "no memory";
    // The function has several early returns; this guard releases the record on each of them.
    struct Release {
        NtfsFileRecord* r;
        ~Release() { NtfsFileRecord::Release(r); }
    } release{r};
    VexlStatus s = r->EnsureLoaded();
    if (s != VEXL_SUCCESS) return ::testing::AssertionFailure() << "load " << std::hex << s;
    auto name = Utf16(e.stream == "-" ? "" : e.stream);
    std::uint64_t size = 0, valid = 0;
    // The size is kept for the last check, where the bytes compared must add up to it.
    s = r->GetAttributeSizes(kAttrData, name.data(), static_cast<std::uint32_t>(name.size()), &size, &valid);
    if (s != VEXL_SUCCESS) return ::testing::AssertionFailure() << "sizes " << std::hex << s;
    std::vector<std::string> args = {"ntfscat", "-i", std::to_string(e.record)};
    if (e.stream != "-") args.insert(args.end(), {"-n", e.stream});
    args.push_back(image);
    std::vector<std::uint8_t> ours(1 << 20);
    std::uint64_t pos = 0;
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    // ours against n bytes of ntfscat's from pos on, a piece of 1 MiB at most; the last is empty
    auto same = [&](const char* theirs, std::size_t n) {
        std::uint32_t done = 0;
        // Asks for a full buffer whatever n is. Were only n bytes requested, a stream of ours that
        // is longer than ntfscat's would go unnoticed.
        s = r->ReadAttribute(kAttrData, name.data(), static_cast<std::uint32_t>(name.size()), nullptr, pos, ours.data(),
                             static_cast<std::uint32_t>(ours.size()), &done);
        if (s != VEXL_SUCCESS) {
            result = ::testing::AssertionFailure() << "read at " << pos << ": " << std::hex << s;
            return false;
        }
        // A full buffer comes back from every piece but the last, so the caller has to pass pieces
        // of exactly 1 MiB until the data ends. A stream of 2.5 MiB is compared as 1, 1 and 0.5
        // MiB, then an empty piece.
        if (done != n) {
            result = ::testing::AssertionFailure() << "length at " << pos << ": ours " << done << " ntfscat " << n;
            return false;
        }
        if (std::memcmp(ours.data(), theirs, n) != 0) {
            // memcmp has found a difference within n bytes, so the search below stops before it
            // leaves the buffers.
            std::size_t i = 0;
            while (ours[i] == static_cast<std::uint8_t>(theirs[i])) ++i;
            result = ::testing::AssertionFailure() << "bytes differ at " << pos + i;
            return false;
        }
        // Moves on only after a match; the next read and any error message use this position.
        pos += n;
        return true;
    };
    // The program's output arrives in portions of any length and is collected here until a whole
    // buffer can be compared. Streams past 4 GiB thus need little more than a buffer's worth of
    // memory.
    std::string pending;  // ntfscat's bytes not compared yet
    vexlkit::RunStreamed(args, [&](const char* bytes, std::size_t n) {
        pending.append(bytes, n);
        std::size_t at = 0;
        for (; pending.size() - at >= ours.size(); at += ours.size())
            if (!same(pending.data() + at, ours.size())) return false;
        // The compared bytes are removed once per portion and not once per piece, so the remainder
        // is moved a single time. Less than 1 MiB stays behind.
        pending.erase(0, at);
        return true;
    });
    // Compares the short tail. Nothing is pending when the length is an exact multiple of 1 MiB,
    // and the empty piece below then follows at once.
    if (result && !pending.empty()) same(pending.data(), pending.size());
    // The empty piece expects a read at the end to deliver nothing, which catches a stream of ours
    // that goes on after ntfscat's has stopped.
    if (result) same(pending.data(), 0);
    // Content can agree while the recorded size is wrong, so the total is held against
    // GetAttributeSizes as well.
    if (result && pos != size) result = ::testing::AssertionFailure() << "size " << size << " but read " << pos;
    return result;
}

class NtfsData : public ::testing::TestWithParam<Geometry> {};

TEST_P(NtfsData, EveryFileReadsAsNtfscatGivesIt) {
    REQUIRE_PEERS();
    FUSE_FIXTURE(f, GetParam().sector, GetParam().cluster);
    Mounted m(f.image, GetParam().sector);
    ASSERT_EQ(m.status, VEXL_SUCCESS);
    bool sawList = false;
    for (const auto& e : f.files) {
        EXPECT_TRUE(SameAsNtfscat(m.vol, f.image, e)) << e.label;
        // SameAsNtfscat has released its own reference by now, so the record is fetched again to
        // look for an attribute list.
        NtfsFileRecord* r = NtfsFileRecord::Get(m.vol, e.record);
        r->EnsureLoaded();
        if (r->AttrList() != nullptr) sawList = true;
        NtfsFileRecord::Release(r);
    }
    // with small clusters or 4096-byte records the fixture's most fragmented file fits one record
    if (GetParam().sector == 512 && GetParam().cluster == 4096) {
        EXPECT_TRUE(sawList) << "no file of the fixture has an attribute list";
    }
}

// Passed to WipeSlack as its fill function; 0xFF is easy to tell from slack that was zero before.
void FillFF(void* bytes, std::uint32_t count) { std::memset(bytes, 0xFF, count); }

// Slack wiping over files ntfs-3g wrote (fragmented with an attribute list, sparse, compressed,
// past 4 GiB, streams): every stream still reads as ntfscat reads it on the untouched image.
TEST_P(NtfsData, WipingSlackKeepsEveryFile) {
    REQUIRE_PEERS();
    FUSE_FIXTURE(f, GetParam().sector, GetParam().cluster);
    // Works on a copy because the fixture image is shared, and because the untouched one is needed
    // as the reference at the end.
    const std::string img = f.image + ".wiped";
    std::filesystem::copy_file(f.image, img, std::filesystem::copy_options::overwrite_existing);
    // One set of counters goes into every WipeSlack call and is checked once after the loop.
    std::uint32_t k[3] = {};
    {
        Mounted m(img, GetParam().sector, false);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        // The buffer holds 4 clusters, matching the 4 handed to WipeSlack along with it.
        std::vector<std::uint8_t> pattern(4 * std::size_t(GetParam().cluster));
        // Record 5 is the root directory, which the manifest need not list. A set is used because
        // a file with several streams has several manifest entries but should be wiped once.
        std::set<std::uint32_t> records{5};
        for (const auto& e : f.files) records.insert(e.record);
        for (std::uint32_t r : records) {
            NtfsFileRecord* file = NtfsFileRecord::Get(m.vol, r);
            EXPECT_EQ(file->WipeSlack(nullptr, pattern.data(), 4, FillFF, k), VEXL_SUCCESS) << r;
            // Each record is written while it is still held, so a failure is reported with its
            // number.
            EXPECT_EQ(file->Flush(nullptr, false), VEXL_SUCCESS) << r;
            NtfsFileRecord::Release(file);
        }
        EXPECT_EQ(m.vol->Flush(), VEXL_SUCCESS);
    }
    EXPECT_GT(k[0], 0u);  // with a pattern every record slack changes
    EXPECT_GT(k[1], 0u);
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    Mounted m(img, GetParam().sector);
    ASSERT_EQ(m.status, VEXL_SUCCESS);
    // The volume is the wiped copy while ntfscat reads the original image, so any byte lost to the
    // wiping shows as a difference.
    for (const auto& e : f.files) EXPECT_TRUE(SameAsNtfscat(m.vol, f.image, e)) << e.label;
    std::filesystem::remove(img);
}

// Only the first geometry is expected to yield an attribute list; the others vary the cluster size
// or use 4096-byte sectors.
INSTANTIATE_TEST_SUITE_P(Geometries, NtfsData,
                         ::testing::Values(Geometry{512, 4096}, Geometry{512, 1024}, Geometry{4096, 4096},
                                           Geometry{512, 16384}),
                         [](const auto& i) {
                             return std::to_string(i.param.sector) + "_" + std::to_string(i.param.cluster);
                         });

}  // namespace ntfspeer

namespace ntfspeer {

// Returns the whole stream in memory, so it suits the smaller files; SameAsNtfscat compares large
// ones piece by piece. An empty stream name selects the unnamed $DATA.
std::vector<std::uint8_t> Ntfscat(const std::string& image, std::uint32_t record, const std::string& stream = "") {
    std::vector<std::string> args = {"ntfscat", "-i", std::to_string(record)};
    if (!stream.empty()) args.insert(args.end(), {"-n", stream});
    args.push_back(image);
    std::string out = Out(args);
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

std::uint32_t RecordOf(const Fixture& f, const std::string& label) {
    for (const auto& e : f.files)
        if (e.label == label) return e.record;
    // Record 0 is $MFT itself and never one of the fixture's files, so it can stand for a label
    // that was not found.
    return 0;
}

using vexlkit::PatternBytes;

// One change applied both to the volume (through the file-record layer) and to a model of the bytes.
struct Change {
    const char* label;
    const char* stream;
    enum Kind { kWrite, kResize } kind;
    std::uint64_t offset;  // write offset, or the new size
    std::uint32_t length;  // bytes written
};

// Each change goes to the volume and to a byte vector that models the stream. The two are compared
// after every step through our own reads, and again at the end through ntfscat, when everything
// has been flushed.
TEST(NtfsWrite, ChangesReadBackByNtfscatAndPassNtfsfix) {
    REQUIRE_PEERS();
    VEXLKIT_SKIP_WITHOUT("ntfsfix");
    FUSE_FIXTURE(f, 512, 4096);
    const std::string img = TempDir() + "/write.img";
    std::filesystem::copy_file(f.image, img, std::filesystem::copy_options::overwrite_existing);
    // The small files of the fixture's hole maker free room for what we add.
    const Change changes[] = {
        {"onerun", "", Change::kResize, 100000, 0},         // shrink: clusters freed
        {"onerun", "", Change::kResize, 500000, 0},         // extend past the old end
        {"onerun", "", Change::kWrite, 12345, 20000},       // write inside
        {"onerun", "", Change::kWrite, 700000, 3000},       // write past the end: gap reads as zeros
        {"resident", "", Change::kWrite, 3000, 5000},       // resident grows non-resident
        {"fa", "", Change::kResize, 50, 0},                 // non-resident shrinks back to resident
        {"sparse", "", Change::kWrite, 5 * 1024 * 1024 + 7, 9000},  // into a hole
        {"sparse", "", Change::kResize, 9 * 1024 * 1024, 0},        // sparse growth
        {"fb", "", Change::kWrite, 4096 * 100 + 5, 70000},  // inside the attribute-list file
        {"fb", "", Change::kResize, 4096 * 200 + 77, 0},    // drops extents in extension records
        {"c/text", "", Change::kWrite, 70000, 30000},       // compressed units rewritten
        {"c/text", "", Change::kWrite, 300000, 1000},       // compressed growth
        {"c/mixed", "", Change::kResize, 65536 + 100, 0},   // compressed shrink inside a unit
        {"streams", "alpha", Change::kWrite, 4000, 9000},   // named stream grows
        {"streams", "gamma", Change::kWrite, 0, 700},       // new named stream
        {"empty", "", Change::kWrite, 0, 1},                // first byte of an empty file
    };
    std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> model;
    for (const auto& c : changes) {
        auto key = std::make_pair(std::string(c.label), std::string(c.stream));
        // A stream changed several times is loaded once. All models are taken before the mount, so
        // they show the copy as ntfs-3g left it.
        if (model.count(key) == 0) {
            const std::uint32_t rec = RecordOf(f, c.label);
            ASSERT_NE(rec, 0u) << c.label;
            // "gamma" does not exist yet, so its model starts empty and ntfscat is not asked for
            // it.
            model[key] = std::string(c.stream) == "gamma" ? std::vector<std::uint8_t>() : Ntfscat(img, rec, c.stream);
        }
    }
    {
        Mounted m(img, 512, false);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        std::uint32_t seed = 1;
        for (const auto& c : changes) {
            const std::uint32_t rec = RecordOf(f, c.label);
            NtfsFileRecord* r = NtfsFileRecord::Get(m.vol, rec);
            ASSERT_NE(r, nullptr);
            ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
            auto name = Utf16(c.stream);
            auto& bytes = model[std::make_pair(std::string(c.label), std::string(c.stream))];
            if (c.kind == Change::kResize) {
                EXPECT_EQ(r->SetAttributeSize(kAttrData, name.data(), static_cast<std::uint32_t>(name.size()), nullptr,
                                              c.offset, nullptr),
                          VEXL_SUCCESS)
                    << c.label << " resize " << c.offset;
                // Growth is modelled as zeros. After "onerun" has been cut to 100000 bytes,
                // extending it must not bring its old content back.
                bytes.resize(c.offset, 0);
            } else {
                // The seed moves on with each write, so data left over from an earlier write
                // cannot pass for the new.
                auto data = PatternBytes(c.length, seed++);
                // Half of the data is one repeated letter, so the rewritten units have something
                // to compress; a pure pattern may be stored as it is.
                if (std::string(c.label) == "c/text") std::fill(data.begin(), data.begin() + c.length / 2, 'z');
                std::uint32_t done = 0;
                EXPECT_EQ(r->WriteAttribute(kAttrData, name.data(), static_cast<std::uint32_t>(name.size()), nullptr,
                                            c.offset, data.data(), c.length, 0, &done),
                          VEXL_SUCCESS)
                    << c.label << " write " << c.offset;
                EXPECT_EQ(done, c.length);
                // A write inside the stream leaves the length alone, and one past the end fills
                // the gap with zeros first.
                if (bytes.size() < c.offset + c.length) bytes.resize(c.offset + c.length, 0);
                std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
            }
            // what we wrote reads back through our own layer before any flush
            std::vector<std::uint8_t> back(bytes.size() + 1);
            std::uint32_t got = 0;
            EXPECT_EQ(r->ReadAttribute(kAttrData, name.data(), static_cast<std::uint32_t>(name.size()), nullptr, 0,
                                       back.data(), static_cast<std::uint32_t>(back.size()), &got),
                      VEXL_SUCCESS);
            back.resize(got);
            EXPECT_TRUE(back == bytes) << c.label << " after change at " << c.offset;
            NtfsFileRecord::Release(r);
        }
        EXPECT_EQ(m.vol->Flush(), VEXL_SUCCESS);
    }
    // The mount has ended, so ntfscat sees what reached the image and nothing that was merely
    // cached.
    for (const auto& [key, bytes] : model) {
        auto theirs = Ntfscat(img, RecordOf(f, key.first), key.second);
        EXPECT_EQ(theirs.size(), bytes.size()) << key.first << ":" << key.second;
        EXPECT_TRUE(theirs == bytes) << key.first << ":" << key.second;
    }
    {
        // a sparse stream's compressed size counts exactly its allocated clusters
        Mounted m(img, 512);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        NtfsFileRecord* r = NtfsFileRecord::Get(m.vol, RecordOf(f, "sparse"));
        ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
        NtfsAttribute a(m.vol, r);
        std::uint8_t* cursor = nullptr;
        Vcn zero(0);
        ASSERT_EQ(a.LoadFromRecord(r->FindAttribute(nullptr, &cursor, kAttrData, nullptr, 0, &zero, nullptr), r, kRunHint),
                  VEXL_SUCCESS);
        // ForEachRun passes over the attribute's runs and adds up their clusters here, which gives
        // a count independent of the size stored in the attribute.
        FragmentCount fc{};
        ASSERT_EQ(a.ForEachRun(nullptr, &fc), VEXL_SUCCESS);
        EXPECT_EQ(a.CompressedSize(), static_cast<std::uint64_t>(fc.clusters) * 4096);
        // The attribute was only inspected, so it is marked clean before it goes out of scope.
        a.MarkClean();
        NtfsFileRecord::Release(r);
    }
    const vexlkit::RunResult fix = RunMerged({"ntfsfix", "-n", img});
    EXPECT_EQ(fix.code, 0) << fix.out;
    // The exit code is not enough: the text is searched as well for a mention of something to fix.
    EXPECT_EQ(fix.out.find("FIX"), std::string::npos) << fix.out;
    if (vexlkit::HaveProgram("ntfsresize")) {
        EXPECT_TRUE(vexlkit::PeerClean({"ntfsresize", "--check", "--force", "--no-progress-bar", img}));
    }
}

}  // namespace ntfspeer

namespace ntfspeer {

// Raw access to one FILE record of an image, for damaging it on purpose.
struct RawRecord {
    // A reference, not a copy: the image must outlive this object and keep its size, because Store
    // writes back into it.
    std::vector<std::uint8_t>& image;
    std::size_t offset;
    // Edits made here reach the image only through Store.
    std::vector<std::uint8_t> rec;
    RawRecord(std::vector<std::uint8_t>& img, std::uint32_t n) : image(img) {
        // Sectors per cluster times bytes per sector, for example 8 * 512 = 4096.
        const std::uint32_t cluster = img[0x0D] * LoadLe16(&img[0x0B]);
        // The boot sector gives the first cluster of the MFT at 0x30. The sum holds for 1024-byte
        // records in the MFT's first run: record 64 starts 65536 bytes after the MFT does.
        offset = LoadLe64(&img[0x30]) * cluster + static_cast<std::size_t>(n) * 1024;
        rec.assign(img.begin() + static_cast<std::ptrdiff_t>(offset), img.begin() + static_cast<std::ptrdiff_t>(offset + 1024));
        // On disk the last two bytes of each sector hold a check word; this puts the real bytes
        // back, so attributes can be read and edited in place.
        EXPECT_EQ(RemoveFixups(rec.data(), 1024), FixupResult::kOk);
    }
    // Returns the first attribute of the type within this one record and does not follow an
    // attribute list. The pointer leads into rec, so changes through it are picked up by Store.
    std::uint8_t* Find(std::uint32_t type) {
        std::uint32_t pos = LoadLe16(&rec[rec::kFirstAttr]);
        // Type and length take the first 8 bytes of an attribute, so the walk needs that much room
        // before it looks at either.
        while (pos + 8 <= 1024 && LoadLe32(&rec[pos]) != kAttrEnd) {
            if (LoadLe32(&rec[pos]) == type) return &rec[pos];
            pos += LoadLe32(&rec[pos + 4]);
        }
        return nullptr;
    }
    void Store() {
        // Fixups go onto a copy: rec stays in its plain form and pointers from Find remain usable
        // after storing.
        auto copy = rec;
        ApplyFixups(copy.data(), 1024);
        std::copy(copy.begin(), copy.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
    }
};

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // A fatal assertion leaves just this helper. The test that called it goes on, although it is
    // already marked as failed.
    ASSERT_TRUE(vexlkit::WriteHostFile(path, std::string(bytes.begin(), bytes.end()))) << path;
}

class NtfsDamage : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PEERS();
        VEXLKIT_SKIP_WITHOUT("ntfscp");
        base_ = TempDir() + "/damage_base.img";
        img_ = TempDir() + "/damage.img";
        // The fixture object is new for each test while the file stays in the scratch folder, so
        // the image is built once per process.
        if (FileBytes(base_).empty()) {
            const std::string src = TempDir() + "/payload";
            // 100000 bytes take 25 clusters of 4096, far more than a record can hold, so the
            // payload's data is non-resident. The tests need that to damage its run list.
            WriteFile(src, PatternBytes(100000, 3));
            ntfskit::MakeNtfs(base_, ntfskit::NtfsImage().MiB(8).Sector(512).Cluster(4096));
            // The tests below expect to find this file in record 64.
            vexlkit::RunProgram({"ntfscp", base_, src, "payload"});
        }
        bytes_ = FileBytes(base_);
        ASSERT_FALSE(bytes_.empty());
    }
    // The base image is never written after it has been built; each case changes a copy of bytes_
    // and stores that under img_.
    std::string base_, img_;
    std::vector<std::uint8_t> bytes_;
};

TEST_F(NtfsDamage, TornRecordsAreCorrupt) {
    {
        // record 0: the mount refuses the volume
        auto b = bytes_;
        // Used for the record's offset, and its constructor confirms that the record was intact
        // before the damage.
        RawRecord r0(b, 0);
        // XOR with a nonzero value is sure to change the byte, whatever it held. The raw image is
        // edited directly, because Store would make the check words fit again.
        b[r0.offset + 1022] ^= 0x55;  // last word of the second sector no longer matches
        WriteFile(img_, b);
        Mounted m(img_, 512);
        EXPECT_EQ(m.status, VEXL_ERR_CORRUPT);
    }
    {
        // the payload's record: the volume mounts, the record does not load
        auto b = bytes_;
        RawRecord r(b, 64);
        // Offset 510 is the check word of the first sector, so both halves of a record are covered
        // by the two cases.
        b[r.offset + 510] ^= 0x55;
        WriteFile(img_, b);
        Mounted m(img_, 512);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        NtfsFileRecord* f = NtfsFileRecord::Get(m.vol, 64);
        EXPECT_EQ(f->Load(64), VEXL_ERR_CORRUPT);
        NtfsFileRecord::Release(f);
    }
}

TEST_F(NtfsDamage, SizesFromDiskAreCheckedAgainstTheVolume) {
    {
        // a run of the payload that reaches past the last cluster
        auto b = bytes_;
        RawRecord r(b, 64);
        std::uint8_t* a = r.Find(kAttrData);
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(AttrNonResident(a));
        std::uint8_t* pairs = a + LoadLe16(a + attr::kPairsOffset);
        // The first byte of a run gives the size of its two numbers: the low half says how many
        // bytes the length takes, the high half how many the cluster number takes.
        const std::uint32_t g = pairs[0] & 15;
        const std::uint32_t d = pairs[0] >> 4;
        // With two bytes or more, a top byte of 0x7F makes the cluster number at least 0x7F00 =
        // 32512, while an 8 MiB volume has 2048 clusters. The value also stays positive, as run
        // offsets are signed.
        ASSERT_GE(d, 2u);
        pairs[1 + g + d - 1] = 0x7F;  // LCN far beyond the volume
        r.Store();
        WriteFile(img_, b);
        Mounted m(img_, 512);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        NtfsFileRecord* f = NtfsFileRecord::Get(m.vol, 64);
        // The record itself is well formed and has to load; the bad run is reported when the data
        // is read.
        ASSERT_EQ(f->Load(64), VEXL_SUCCESS);
        std::vector<std::uint8_t> buf(4096);
        std::uint32_t done = 0;
        EXPECT_EQ(f->ReadAttribute(kAttrData, nullptr, 0, nullptr, 0, buf.data(), 4096, &done), VEXL_ERR_CORRUPT);
        NtfsFileRecord::Release(f);
    }
    {
        // $MFT's bitmap shorter than its records
        auto b = bytes_;
        RawRecord r0(b, 0);
        std::uint8_t* bm = r0.Find(kAttrBitmap);
        ASSERT_NE(bm, nullptr);
        ASSERT_TRUE(AttrNonResident(bm));
        // One byte of bitmap covers 8 records, and this MFT has more than that. The initialized
        // size is lowered too, so that it does not exceed the data size and become a second error.
        StoreLe64(bm + attr::kDataSize, 1);
        StoreLe64(bm + attr::kInitializedSize, 1);
        r0.Store();
        WriteFile(img_, b);
        Mounted m(img_, 512);
        EXPECT_EQ(m.status, VEXL_ERR_CORRUPT);
    }
    {
        // a data size beyond the allocation of $MFT
        auto b = bytes_;
        RawRecord r0(b, 0);
        std::uint8_t* d = r0.Find(kAttrData);
        ASSERT_NE(d, nullptr);
        // 2^50 bytes is far beyond any allocation in an 8 MiB image.
        StoreLe64(d + attr::kDataSize, 1ull << 50);
        r0.Store();
        WriteFile(img_, b);
        Mounted m(img_, 512);
        EXPECT_EQ(m.status, VEXL_ERR_CORRUPT);
    }
}

TEST_F(NtfsDamage, FailedWritesStayPendingAndAreReported) {
    // The volume lives in memory so that writes can be made to fail.
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock{vexlkit::FixedClock::FromUnix(1700000000), 0};
    // Set up by hand and not through Mounted, which always opens an image file and could not
    // inject failures.
    vexlkit::MemoryDevice dev(bytes_.size(), 512);
    dev.Bytes() = bytes_;
    auto* vol = static_cast<NtfsVolume*>(CreateNtfsVolume(&mem, &strings, &clock));
    ASSERT_EQ(vol->Init(&dev, 0), VEXL_SUCCESS);
    ASSERT_EQ(vol->OpenRoot(), VEXL_SUCCESS);
    NtfsFileRecord* f = NtfsFileRecord::Get(vol, 64);
    ASSERT_EQ(f->Load(64), VEXL_SUCCESS);
    auto data = PatternBytes(3000, 9);
    std::uint32_t done = 0;
    // The payload grows from 100000 to 203000 bytes, so data, run list and cluster bitmap all have
    // changes to write.
    ASSERT_EQ(f->WriteAttribute(kAttrData, nullptr, 0, nullptr, 200000, data.data(), 3000, 0, &done), VEXL_SUCCESS);
    // Armed only now, so that mounting and the write above can succeed and the failure falls on
    // the flush.
    dev.FailWritesAfter(0);
    EXPECT_NE(vol->Flush(), VEXL_SUCCESS);
    // the last release cannot write either: the record stays pending in the cache
    NtfsFileRecord::Release(f);
    dev.DisarmFailures();
    // Has to succeed with what the failed attempts left pending; the ntfscat comparison at the end
    // shows whether anything was dropped.
    EXPECT_EQ(vol->Flush(), VEXL_SUCCESS);
    delete vol;
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
    WriteFile(img_, dev.Bytes());
    // the failed transfers keep the dirty mark for the checker, though the retried flush wrote all
    RawRecord r3(dev.Bytes(), 3);
    std::uint8_t* vi = r3.Find(kAttrVolumeInfo);
    ASSERT_NE(vi, nullptr);
    // The flags are the 16-bit word at offset 10 of the value, after 8 reserved bytes and two
    // version bytes; bit 0 is the dirty mark.
    EXPECT_EQ(LoadLe16(Value(vi) + 10) & 1, 1);
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img_}));
    // ntfscat reads a volume marked dirty once the mark is cleared
    ASSERT_EQ(vexlkit::RunProgram({"ntfsfix", "-d", img_}), 0);
    auto got = Ntfscat(img_, 64);
    // The write began at 200000 and was 3000 bytes long.
    ASSERT_EQ(got.size(), 203000u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 200000));
}

}  // namespace ntfspeer

namespace ntfspeer {

// Replaces a file's unnamed $DATA by a rebuilt attribute, as the control codes do, including the
// sparse and compressed bits of the file's attributes that ntfs-3g checks against the stream.
VexlStatus Replace(NtfsFileRecord* r, NtfsAttribute* rebuilt) {
    std::uint8_t* cursor = nullptr;
    NtfsMftRecord* holder = nullptr;
    // The attribute may live in an extension record, so holder receives the record that has to be
    // marked dirty.
    std::uint8_t* si = r->FindAttribute(nullptr, &cursor, kAttrStandardInfo, nullptr, 0, nullptr, nullptr, &holder);
    if (si == nullptr) return VEXL_ERR_CORRUPT;
    // Clears the sparse bit 0x200 and the compressed bit 0x800 together, so the new state does not
    // depend on the old one. Offset 32 of the standard information holds the file attributes.
    std::uint32_t bits = LoadLe32(Value(si) + 32) & ~0xA00u;
    if (rebuilt->AttrFlags() & kFlagSparse) bits |= 0x200;
    if (rebuilt->AttrFlags() & kFlagCompressed) bits |= 0x800;
    StoreLe32(Value(si) + 32, bits);
    // The bits were changed directly in the record's bytes, so the record does not know that it
    // must be written.
    holder->SetDirty();
    // The old attribute leaves first, since a file can have only one unnamed $DATA. An error from
    // here on returns with the file attributes already changed.
    VexlStatus s = r->RemoveAttribute(kAttrData, nullptr, 0, false, nullptr);
    if (s == VEXL_SUCCESS) {
        // Marked dirty so that Store has something to write even if the rebuilt attribute counts
        // as unchanged.
        rebuilt->SetDirty();
        s = rebuilt->Store(r, nullptr);
    }
    // The file's recorded sizes have to follow the new stream, because the allocation can change
    // while the data size stays the same.
    if (s == VEXL_SUCCESS) s = r->SetSizes(rebuilt->DataSize(), rebuilt->AllocatedSize());
    return s;
}

TEST(NtfsMaintenance, RunsExchangeSparseAndCompressionSwitch) {
    REQUIRE_PEERS();
    VEXLKIT_SKIP_WITHOUT("ntfsfix");
    FUSE_FIXTURE(f, 512, 4096);
    const std::string img = TempDir() + "/maint.img";
    std::filesystem::copy_file(f.image, img, std::filesystem::copy_options::overwrite_existing);
    const std::uint32_t onerun = RecordOf(f, "onerun"), resident = RecordOf(f, "resident"), fb = RecordOf(f, "fb"),
                        fa = RecordOf(f, "fa");
    // Taken before our first mount, so the comparisons at the end rest on ntfscat's view of the
    // original files.
    const auto onerunBytes = Ntfscat(img, onerun), residentBytes = Ntfscat(img, resident), fbBytes = Ntfscat(img, fb);
    std::vector<std::uint8_t> sparseModel(100000, 0);
    {
        Mounted m(img, 512, false);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        // the fixture is full: the filler gives its room back first
        NtfsFileRecord* filler = NtfsFileRecord::Get(m.vol, RecordOf(f, "filler"));
        ASSERT_EQ(filler->EnsureLoaded(), VEXL_SUCCESS);
        // Later steps need free clusters: the compressed copy of "fb" is built while its source
        // still holds its own.
        ASSERT_EQ(filler->SetAttributeSize(kAttrData, nullptr, 0, nullptr, 0, nullptr), VEXL_SUCCESS);
        NtfsFileRecord::Release(filler);
        // run listing stops at the capacity
        NtfsFileRecord* b = NtfsFileRecord::Get(m.vol, fb);
        ASSERT_EQ(b->EnsureLoaded(), VEXL_SUCCESS);
        NtfsAttribute attr(m.vol, b);
        std::uint8_t* cursor = nullptr;
        Vcn zero(0);
        ASSERT_EQ(attr.LoadFromRecord(b->FindAttribute(nullptr, &cursor, kAttrData, nullptr, 0, &zero, nullptr), b, kRunHint),
                  VEXL_SUCCESS);
        std::uint8_t runs[16 + 8 * 2] = {};
        std::uint32_t used = 0;
        // Room for 2 runs is too little for this file, which has more than 100. The call must fill
        // what fits and report that more follow.
        EXPECT_EQ(attr.GetRuns(Vcn(0), runs, 2, &used), VEXL_ERR_MORE_DATA);
        EXPECT_EQ(LoadLe32(runs), 2u);
        EXPECT_EQ(used, 24u);
        std::vector<std::uint8_t> all(16 + 8 * 1000);
        EXPECT_EQ(attr.GetRuns(Vcn(0), all.data(), 1000, &used), VEXL_SUCCESS);
        EXPECT_GT(LoadLe32(all.data()), 100u);
        // A start beyond the last cluster of the file is not an error; it gives an empty list.
        EXPECT_EQ(attr.GetRuns(Vcn(100000), all.data(), 1000, &used), VEXL_SUCCESS);
        EXPECT_EQ(LoadLe32(all.data()), 0u);
        EXPECT_EQ(used, 16u);
        attr.MarkClean();
        NtfsFileRecord::Release(b);

        // exchange a 300 KiB file with a 100-byte resident one
        NtfsFileRecord* one = NtfsFileRecord::Get(m.vol, onerun);
        NtfsFileRecord* res = NtfsFileRecord::Get(m.vol, resident);
        ASSERT_EQ(one->EnsureLoaded(), VEXL_SUCCESS);
        ASSERT_EQ(res->EnsureLoaded(), VEXL_SUCCESS);
        EXPECT_EQ(one->ExchangeData(res), VEXL_SUCCESS);
        NtfsFileRecord::Release(one);
        NtfsFileRecord::Release(res);

        // a plain file whose tail is zeros turns sparse: the zero units give their clusters back
        NtfsFileRecord* a = NtfsFileRecord::Get(m.vol, fa);
        ASSERT_EQ(a->EnsureLoaded(), VEXL_SUCCESS);
        // The pattern fills exactly one unit of 65536 bytes, 16 clusters, and everything after it
        // in the model is zero.
        auto head = PatternBytes(65536, 5);
        std::copy(head.begin(), head.end(), sparseModel.begin());
        std::uint32_t done = 0;
        // Emptied first, so that nothing of the old content or its clusters affects the counts
        // below.
        ASSERT_EQ(a->SetAttributeSize(kAttrData, nullptr, 0, nullptr, 0, nullptr), VEXL_SUCCESS);
        ASSERT_EQ(a->WriteAttribute(kAttrData, nullptr, 0, nullptr, 0, sparseModel.data(), 100000, 0, &done), VEXL_SUCCESS);
        ASSERT_EQ(done, 100000u);
        {
            // Checked before the conversion, so that a fault in plain writing is not blamed on
            // MakeSparse.
            std::vector<std::uint8_t> back(100000);
            std::uint32_t got = 0;
            ASSERT_EQ(a->ReadAttribute(kAttrData, nullptr, 0, nullptr, 0, back.data(), 100000, &got), VEXL_SUCCESS);
            ASSERT_TRUE(back == sparseModel) << "written data does not read back";
        }
        // Allocated from the mount's checked memory, so a forgotten delete fails the test when the
        // mount ends.
        NtfsAttribute* data = new (&m.mem) NtfsAttribute(m.vol, a);
        cursor = nullptr;
        ASSERT_EQ(data->LoadFromRecord(a->FindAttribute(nullptr, &cursor, kAttrData, nullptr, 0, &zero, nullptr), a, kRunHint),
                  VEXL_SUCCESS);
        std::uint32_t released = 0;
        ASSERT_EQ(data->MakeSparse(&released), VEXL_SUCCESS);
        // 100000 bytes take 25 clusters and the pattern needs 16 of them, which leaves 9 to give
        // back.
        EXPECT_EQ(released, 9u);
        // The allocated size is rounded up to whole units of 65536, two of them here, and still
        // includes the released clusters. The compressed size below counts just the 16 clusters
        // that remain.
        EXPECT_EQ(data->AllocatedSize(), 131072u);
        EXPECT_EQ(data->DataSize(), 100000u);
        EXPECT_EQ(data->CompressedSize(), 65536u);
        EXPECT_EQ(Replace(a, data), VEXL_SUCCESS);
        delete data;

        // onerun now holds the old resident bytes; give "fb" a compressed copy of itself instead
        NtfsFileRecord* big = NtfsFileRecord::Get(m.vol, fb);
        ASSERT_EQ(big->EnsureLoaded(), VEXL_SUCCESS);
        NtfsAttribute* src = new (&m.mem) NtfsAttribute(m.vol, big);
        cursor = nullptr;
        ASSERT_EQ(src->LoadFromRecord(big->FindAttribute(nullptr, &cursor, kAttrData, nullptr, 0, &zero, nullptr), big,
                                      kRunHint),
                  VEXL_SUCCESS);
        NtfsAttribute* comp = new (&m.mem) NtfsAttribute(m.vol, big);
        // The source is not compressed, so the toggled copy is.
        ASSERT_EQ(comp->CopyToggleCompression(src), VEXL_SUCCESS);
        EXPECT_EQ(comp->AttrFlags() & kFlagCompressed, kFlagCompressed);
        // The source may be emptied only once the copy is complete, as its clusters hold the data
        // being copied. It is then marked clean so that its empty state is not stored over the
        // file's attribute.
        ASSERT_EQ(src->SetSize(0, false, true), VEXL_SUCCESS);
        src->MarkClean();
        EXPECT_EQ(Replace(big, comp), VEXL_SUCCESS);
        // Both attributes refer to the record, so they are deleted before it is released.
        delete src;
        delete comp;
        NtfsFileRecord::Release(big);
        NtfsFileRecord::Release(a);
        EXPECT_EQ(m.vol->Flush(), VEXL_SUCCESS);
    }
    // The two contents have changed places: the large file now reads as the small one did, and the
    // reverse below.
    EXPECT_TRUE(Ntfscat(img, onerun) == residentBytes);
    EXPECT_TRUE(Ntfscat(img, resident) == onerunBytes);
    {
        auto got = Ntfscat(img, fa);
        EXPECT_EQ(got.size(), sparseModel.size());
        // Counts the matching bytes, so a failure shows the offset of the first difference. It
        // reaches the model's size only if every byte agrees.
        std::size_t i = 0;
        while (i < got.size() && i < sparseModel.size() && got[i] == sparseModel[i]) ++i;
        EXPECT_EQ(i, sparseModel.size()) << "first difference of the sparse file";
    }
    EXPECT_TRUE(Ntfscat(img, fb) == fbBytes);
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    if (vexlkit::HaveProgram("ntfsresize")) {
        EXPECT_TRUE(vexlkit::PeerClean({"ntfsresize", "--check", "--force", "--no-progress-bar", img}));
    }
}

}  // namespace ntfspeer

namespace ntfspeer {

// The first number is how many streams to add, the second the smallest size of one.
class NtfsStreams : public ::testing::TestWithParam<std::pair<int, int>> {};

// Streams spill into extension records under an attribute list; the larger case needs more
// records than the fresh MFT has, so the MFT grows.
TEST_P(NtfsStreams, SpillIntoExtensionRecordsWithAnAttributeList) {
    const int kStreams = GetParam().first, kBase = GetParam().second;
    REQUIRE_PEERS();
    VEXLKIT_SKIP_WITHOUT("ntfsfix", "ntfscp");
    const std::string img = TempDir() + "/streams" + std::to_string(kStreams) + ".img";
    const std::string src = TempDir() + "/small";
    WriteFile(src, PatternBytes(10, 1));
    ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(16).Sector(512).Cluster(4096));
    vexlkit::RunProgram({"ntfscp", img, src, "host"});
    {
        Mounted m(img, 512, false);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        NtfsFileRecord* r = NtfsFileRecord::Get(m.vol, 64);
        ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
        for (int i = 0; i < kStreams; ++i) {
            const std::string name = "stream" + std::to_string(i);
            auto n16 = Utf16(name);
            // The remainder applies to 37 * i, so sizes run from kBase to at most kBase + 299:
            // stream 10 has kBase + 70 bytes. Each fits into a 1024-byte record, but together they
            // do not, which forces them into extension records. The seed differs per stream, so
            // mixed-up streams would be noticed.
            auto data = PatternBytes(kBase + 37 * i % 300, 100 + i);
            std::uint32_t done = 0;
            ASSERT_EQ(r->WriteAttribute(kAttrData, n16.data(), static_cast<std::uint32_t>(n16.size()), nullptr, 0,
                                        data.data(), static_cast<std::uint32_t>(data.size()), 0, &done),
                      VEXL_SUCCESS)
                << name;
        }
        // Both checks confirm that the streams really spilled over; the comparisons below would
        // also pass if all had fitted into one record.
        EXPECT_NE(r->AttrList(), nullptr);
        EXPECT_GT(r->ExtensionCount(), 0u);
        NtfsFileRecord::Release(r);
        EXPECT_EQ(m.vol->Flush(), VEXL_SUCCESS);
    }
    for (int i = 0; i < kStreams; ++i) {
        auto got = Ntfscat(img, 64, "stream" + std::to_string(i));
        EXPECT_TRUE(got == PatternBytes(kBase + 37 * i % 300, 100 + i)) << "stream" << i << " " << got.size();
    }
    // The file's original unnamed data must have survived the moving of attributes around it.
    EXPECT_TRUE(Ntfscat(img, 64) == PatternBytes(10, 1));
    std::string info = Out({"ntfsinfo", "-i", "64", img});
    EXPECT_NE(info.find("$ATTRIBUTE_LIST"), std::string::npos);
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    if (vexlkit::HaveProgram("ntfsresize")) {
        EXPECT_TRUE(vexlkit::PeerClean({"ntfsresize", "--check", "--force", "--no-progress-bar", img}));
    }
    // and read back by us after a fresh mount
    Mounted again(img, 512);
    ASSERT_EQ(again.status, VEXL_SUCCESS);
    // A sample of every seventh stream is enough here, since ntfscat has already confirmed them
    // all above.
    for (int i = 0; i < kStreams; i += 7) {
        ManifestEntry e{64, "stream" + std::to_string(i), ""};
        EXPECT_TRUE(SameAsNtfscat(again.vol, img, e));
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, NtfsStreams, ::testing::Values(std::make_pair(40, 100), std::make_pair(300, 600)),
                         [](const auto& i) { return std::to_string(i.param.first); });

}  // namespace ntfspeer

namespace ntfspeer {

class NtfsCompression : public ::testing::TestWithParam<std::uint32_t> {};

// A table of compression units written by each LZNT1 match finder; ntfscat decompresses them.
TEST_P(NtfsCompression, UnitsWeCompressReadBackThroughNtfscat) {
    REQUIRE_PEERS();
    VEXLKIT_SKIP_WITHOUT("ntfsfix");
    FUSE_FIXTURE(f, 512, 4096);
    const std::string img = TempDir() + "/lznt1_" + std::to_string(GetParam()) + ".img";
    std::filesystem::copy_file(f.image, img, std::filesystem::copy_options::overwrite_existing);
    // 16 clusters of 4096 bytes are compressed together as one unit.
    const std::uint32_t unit = 65536;
    // Unit 0 stays zero; the units after it get different kinds of content, so that each takes its
    // own way through the compressor.
    std::vector<std::uint8_t> model(6 * unit, 0);
    auto random = PatternBytes(unit, 77);
    std::copy(random.begin(), random.end(), model.begin() + unit);                       // incompressible
    // The phrase is 20 characters long, so the text repeats at a fixed distance.
    for (std::uint32_t i = 0; i < unit; ++i) model[2 * unit + i] = "the quick brown fox "[i % 20];  // text
    std::copy(random.begin(), random.begin() + unit / 2, model.begin() + 3 * unit);       // half zeros
    for (std::uint32_t i = 0; i < unit; ++i) model[4 * unit + i] = static_cast<std::uint8_t>(i / 300);
    std::copy(random.begin(), random.begin() + 15 * 4096 - 200, model.begin() + 5 * unit);  // just fits 15 clusters
    const std::uint32_t rec = RecordOf(f, "c/random");
    {
        Mounted m(img, 512, false);
        // a second mount with the option: the first one only frees room
        {
            NtfsFileRecord* filler = NtfsFileRecord::Get(m.vol, RecordOf(f, "filler"));
            ASSERT_EQ(filler->EnsureLoaded(), VEXL_SUCCESS);
            ASSERT_EQ(filler->SetAttributeSize(kAttrData, nullptr, 0, nullptr, 0, nullptr), VEXL_SUCCESS);
            NtfsFileRecord::Release(filler);
            // Flushed here so that the second mount finds the freed clusters on the image.
            ASSERT_EQ(m.vol->Flush(), VEXL_SUCCESS);
        }
    }
    {
        Mounted m(img, 512, false);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        // Mounted has no parameter for options and gives 0 to Init. The volume is therefore
        // replaced by one on the same device with the wanted match finder, and stored in m.vol so
        // that the destructor deletes it.
        delete m.vol;
        m.vol = static_cast<NtfsVolume*>(CreateNtfsVolume(&m.mem, &m.strings, &m.clock));
        ASSERT_EQ(m.vol->Init(&m.dev, GetParam()), VEXL_SUCCESS);
        ASSERT_EQ(m.vol->OpenRoot(), VEXL_SUCCESS);
        NtfsFileRecord* r = NtfsFileRecord::Get(m.vol, rec);
        ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
        // unit by unit, then one write across two units
        for (std::uint32_t u = 0; u < 6; ++u) {
            std::uint32_t done = 0;
            ASSERT_EQ(r->WriteAttribute(kAttrData, nullptr, 0, nullptr, u * unit, model.data() + u * unit, unit, 0, &done),
                      VEXL_SUCCESS);
        }
        std::uint32_t done = 0;
        auto across = PatternBytes(5000, 9);
        // The 5000 bytes straddle the border between units 1 and 2, 2500 on each side, so both
        // finished units have to be unpacked, changed and packed again.
        std::copy(across.begin(), across.end(), model.begin() + 2 * unit - 2500);
        ASSERT_EQ(r->WriteAttribute(kAttrData, nullptr, 0, nullptr, 2 * unit - 2500, across.data(), 5000, 0, &done),
                  VEXL_SUCCESS);
        NtfsFileRecord::Release(r);
        EXPECT_EQ(m.vol->Flush(), VEXL_SUCCESS);
    }
    auto got = Ntfscat(img, rec);
    // Equal sizes also mean that "c/random" was no longer than six units before; the writes do not
    // shorten a file.
    ASSERT_EQ(got.size(), model.size());
    for (std::uint32_t u = 0; u < 6; ++u)
        EXPECT_TRUE(std::equal(model.begin() + u * unit, model.begin() + (u + 1) * unit, got.begin() + u * unit)) << "unit " << u;
    const std::string info = Out({"ntfsinfo", "-v", "-i", std::to_string(rec), img});
    EXPECT_NE(info.find("<HOLE>"), std::string::npos) << "the zero unit should have no clusters";
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    if (vexlkit::HaveProgram("ntfsresize")) {
        EXPECT_TRUE(vexlkit::PeerClean({"ntfsresize", "--check", "--force", "--no-progress-bar", img}));
    }
}

// The parameter is the option value passed to Init: 0 selects the hashed match finder.
INSTANTIATE_TEST_SUITE_P(Engines, NtfsCompression, ::testing::Values(0u, kNtfsExhaustiveLznt1),
                         [](const auto& i) { return i.param ? std::string("exhaustive") : std::string("hashed"); });

}  // namespace ntfspeer

namespace ntfspeer {

TEST(NtfsVexltool, InfoPrintsWhatNtfsinfoSays) {
    REQUIRE_PEERS();
    const std::string tool = vexlkit::BuiltProgram("vexltool");
    if (tool.empty()) GTEST_SKIP() << "vexltool is not part of this build";
    const std::string img = TempDir() + "/vexltool.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(20).Sector(512).Cluster(2048).Label("ToolLabel")).code, 0);
    const std::string info = Out({"ntfsinfo", "-m", img});
    // Takes error output along with normal output, so a failure message appears in the assertions
    // below.
    const std::string ours = OutErr({tool, img, "info"});
    EXPECT_NE(ours.find("NTFS"), std::string::npos) << ours;
    EXPECT_NE(ours.find("ToolLabel"), std::string::npos) << ours;
    EXPECT_NE(ours.find(Field(info, "Cluster Size")), std::string::npos) << ours;
    EXPECT_NE(ours.find(Field(info, "Volume Size in Clusters")), std::string::npos) << ours;
    // 16 hexadecimal digits and the closing zero.
    char serial[17];
    // The expected serial comes straight from the boot sector, padded with zeros to 16 upper-case
    // digits; the cast matches the argument to the format.
    std::snprintf(serial, sizeof serial, "%016llX", static_cast<unsigned long long>(LoadLe64(FileBytes(img).data() + 0x48)));
    EXPECT_NE(ours.find(serial), std::string::npos) << ours;
}

}  // namespace ntfspeer

namespace ntfspeer {

// Deleting a file's records gives back its clusters, extension records and record numbers; the
// volume's accounting stays right (the directory entries are the directory code's).
TEST(NtfsWrite, DeletedRecordsReturnTheirSpace) {
    REQUIRE_PEERS();
    VEXLKIT_SKIP_WITHOUT("ntfsresize");
    FUSE_FIXTURE(f, 512, 4096);
    const std::string img = TempDir() + "/delete.img";
    std::filesystem::copy_file(f.image, img, std::filesystem::copy_options::overwrite_existing);
    std::uint64_t freeBefore = 0, freeAfter = 0;
    std::vector<std::uint32_t> extensions;
    {
        Mounted m(img, 512, false);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        m.vol->GetVolumeInfo(&freeBefore, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, nullptr, 0, nullptr, nullptr);
        // Four ways of occupying space: one plain run, many fragments under an attribute list,
        // compressed units and holes.
        for (const char* label : {"onerun", "fb", "c/mixed", "sparse"}) {
            NtfsFileRecord* r = NtfsFileRecord::Get(m.vol, RecordOf(f, label));
            ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
            if (r->AttrList() != nullptr) {
                // Extension numbers are collected before the deletion, and all extensions are
                // loaded first so that none is missing from the list.
                ASSERT_EQ(r->LoadAllExtensions(), VEXL_SUCCESS);
                for (std::uint32_t i = 0; i < r->ExtensionCount(); ++i) extensions.push_back(r->Extension(i)->Number());
            }
            EXPECT_EQ(r->DeleteRecord(), VEXL_SUCCESS) << label;
            // The number must be free at once, before any flush and while the handle is still
            // held.
            EXPECT_TRUE(m.vol->IsMftRecordFree(RecordOf(f, label))) << label;
            NtfsFileRecord::Release(r);
        }
        // Guards the loop below, which would pass without a check if no file had extension
        // records.
        EXPECT_FALSE(extensions.empty());
        for (std::uint32_t e : extensions) EXPECT_TRUE(m.vol->IsMftRecordFree(e)) << e;
        m.vol->GetVolumeInfo(&freeAfter, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, nullptr, 0, nullptr, nullptr);
        // 300 KiB, 450 clusters and the compressed and sparse files' clusters
        EXPECT_GE(freeAfter, freeBefore + 75 + 450);
        EXPECT_EQ(m.vol->Flush(), VEXL_SUCCESS);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsresize", "--check", "--force", "--no-progress-bar", img}));
    std::string info = OutErr({"ntfsinfo", "-i", std::to_string(RecordOf(f, "fb")), img});
    EXPECT_EQ(info.find("IN_USE"), std::string::npos) << info;
}

}  // namespace ntfspeer

namespace ntfspeer {

// Offsets and sizes past 4 GiB: writes into the holes of a sparse file of more than 4 GiB and
// growth beyond its end, read back by us against a model and compared with ntfscat as a stream.
TEST(NtfsWrite, SparseFileBeyondFourGiB) {
    REQUIRE_PEERS();
    FUSE_FIXTURE(f, 512, 4096);
    const std::string img = TempDir() + "/big.img";
    std::filesystem::copy_file(f.image, img, std::filesystem::copy_options::overwrite_existing);
    const std::uint32_t rec = RecordOf(f, "big");
    // 2^32, the first offset that does not fit in 32 bits. If an offset were cut short, a write at
    // base + 5 would land at 5.
    const std::uint64_t base = 4ull << 30;
    // the model covers [base, base + 1 MiB): ntfscat's bytes there, then our changes
    std::vector<std::uint8_t> model(1 << 20, 0);
    {
        Mounted m(img, 512);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        NtfsFileRecord* r = NtfsFileRecord::Get(m.vol, rec);
        ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
        std::uint32_t done = 0;
        ASSERT_EQ(r->ReadAttribute(kAttrData, nullptr, 0, nullptr, base, model.data(), 1 << 20, &done), VEXL_SUCCESS);
        // The file may end within this window, so the model is first cut to what was read. It is
        // filled up with zeros below, which is how the grown part must read.
        model.resize(done);
        NtfsFileRecord::Release(r);
    }
    const std::uint64_t newSize = base + (1 << 20);
    const struct {
        std::uint64_t offset;
        std::uint32_t length;
    } writes[] = {{base + 5, 3000}, {base + 300001, 7000}, {base + 900000, 100000}};
    model.resize(1 << 20, 0);
    {
        Mounted m(img, 512, false);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        NtfsFileRecord* r = NtfsFileRecord::Get(m.vol, rec);
        ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
        // Sets the end to base + 1 MiB before the writes, so all three fall inside the file and
        // none of them has to extend it.
        ASSERT_EQ(r->SetAttributeSize(kAttrData, nullptr, 0, nullptr, newSize, nullptr), VEXL_SUCCESS);
        std::uint32_t seed = 40;
        for (const auto& w : writes) {
            auto data = PatternBytes(w.length, seed++);
            // Keeps a write within the new size. The furthest one ends at base + 1000000, short of
            // base + 1048576, so nothing is cut with the present table.
            const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(w.length, newSize - w.offset));
            std::uint32_t done = 0;
            ASSERT_EQ(r->WriteAttribute(kAttrData, nullptr, 0, nullptr, w.offset, data.data(), n, 0, &done), VEXL_SUCCESS);
            // The model begins at base, so file offsets are shifted down by it.
            std::copy(data.begin(), data.begin() + n, model.begin() + static_cast<std::ptrdiff_t>(w.offset - base));
        }
        std::uint64_t size = 0;
        ASSERT_EQ(r->GetAttributeSizes(kAttrData, nullptr, 0, &size, nullptr), VEXL_SUCCESS);
        EXPECT_EQ(size, newSize);
        NtfsFileRecord::Release(r);
        EXPECT_EQ(m.vol->Flush(), VEXL_SUCCESS);
    }
    Mounted m(img, 512);
    ASSERT_EQ(m.status, VEXL_SUCCESS);
    NtfsFileRecord* r = NtfsFileRecord::Get(m.vol, rec);
    ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
    std::vector<std::uint8_t> back(1 << 20);
    std::uint32_t done = 0;
    ASSERT_EQ(r->ReadAttribute(kAttrData, nullptr, 0, nullptr, base, back.data(), 1 << 20, &done), VEXL_SUCCESS);
    // SameAsNtfscat below fetches and releases a reference of its own.
    NtfsFileRecord::Release(r);
    EXPECT_EQ(done, 1u << 20);
    EXPECT_TRUE(back == model);
    // The window above covers 1 MiB; this compares the whole stream, so a write that went astray
    // elsewhere in the file is found.
    EXPECT_TRUE(SameAsNtfscat(m.vol, img, ManifestEntry{rec, "-", "big"}));
}

}  // namespace ntfspeer

namespace ntfspeer {

// Bit operations on a bitmap kept in an attribute (here a named stream of a fresh file).
TEST(NtfsBitmapOps, SearchesAndChangesStayInsideTheData) {
    REQUIRE_PEERS();
    VEXLKIT_SKIP_WITHOUT("ntfscp");
    const std::string img = TempDir() + "/bitmap.img";
    const std::string src = TempDir() + "/bits";
    WriteFile(src, PatternBytes(10, 2));
    ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(8).Sector(512).Cluster(4096));
    vexlkit::RunProgram({"ntfscp", img, src, "host"});
    Mounted m(img, 512, false);
    ASSERT_EQ(m.status, VEXL_SUCCESS);
    NtfsFileRecord* r = NtfsFileRecord::Get(m.vol, 64);
    ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
    const char16_t name[] = u"bits";
    // 72 bits, all set but one. Bits count from the low end of each byte, so the 0 in 0xFE is bit
    // 8 * 8 = 64.
    std::uint8_t bytes[9] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    std::uint32_t done = 0;
    ASSERT_EQ(r->WriteAttribute(kAttrData, name, 4, nullptr, 0, bytes, 9, 0, &done), VEXL_SUCCESS);
    // Loads the stream as an attribute of its own; used for the full bitmap and again after it has
    // been emptied.
    auto load = [&](NtfsAttribute* a) {
        std::uint8_t* cursor = nullptr;
        Vcn zero(0);
        return a->LoadFromRecord(r->FindAttribute(nullptr, &cursor, kAttrData, name, 4, &zero, nullptr), r, kRunHint);
    };
    NtfsAttribute a(m.vol, r);
    ASSERT_EQ(load(&a), VEXL_SUCCESS);
    std::uint32_t bit = 0;
    // Starts in the middle of the first byte and has to cross 8 full bytes to reach the clear bit.
    EXPECT_TRUE(NtfsBitmap::FindClearBit(5, &bit, &a));
    EXPECT_EQ(bit, 64u);
    EXPECT_TRUE(NtfsBitmap::FindSetBit(64, &bit, &a));
    EXPECT_EQ(bit, 65u);
    EXPECT_FALSE(NtfsBitmap::FindClearBit(65, &bit, &a));  // bits 65..71 set, nothing after the data
    EXPECT_FALSE(NtfsBitmap::SetBit(3, &a));               // already set: nothing written
    // True because the bit did change, in contrast to SetBit above.
    EXPECT_TRUE(NtfsBitmap::ClearBit(3, &a));
    EXPECT_TRUE(NtfsBitmap::IsBitClear(3, &a));
    // Bits outside the data count as neither clear nor available, so a caller cannot be led to
    // allocate one.
    EXPECT_FALSE(NtfsBitmap::IsBitClear(72, &a));          // beyond the data
    EXPECT_TRUE(NtfsBitmap::FindLastSetBit(&bit, &a));
    EXPECT_EQ(bit, 71u);
    // The cleared bit is stored before the stream is resized through the record, which works on
    // the stored attribute and not on this object.
    ASSERT_EQ(a.Flush(r, nullptr), VEXL_SUCCESS);
    // an empty bitmap has no set bit at all
    ASSERT_EQ(r->SetAttributeSize(kAttrData, name, 4, nullptr, 0, nullptr), VEXL_SUCCESS);
    NtfsAttribute empty(m.vol, r);
    ASSERT_EQ(load(&empty), VEXL_SUCCESS);
    EXPECT_TRUE(NtfsBitmap::FindLastSetBit(&bit, &empty));
    // The search succeeds even without a set bit and reports that by the largest 32-bit value.
    EXPECT_EQ(bit, 0xFFFFFFFFu);
    // This object still describes the stream as it was before the resize; marking it clean keeps
    // that outdated state from being stored.
    a.MarkClean();
    empty.MarkClean();
    NtfsFileRecord::Release(r);
}

}  // namespace ntfspeer

namespace ntfspeer {

// An attribute-list entry that names a record of another file is damage: the lookup through it
// answers VEXL_ERR_CORRUPT and the other file's record is never used or changed.
TEST_F(NtfsDamage, AttributeListEntriesPointingElsewhereAreCorrupt) {
    // Three characters and a closing zero; the calls below pass 3 as the length.
    const char16_t names[][4] = {u"s00", u"s01", u"s02", u"s03", u"s04", u"s05", u"s06", u"s07"};
    const std::string own = TempDir() + "/damage_list.img";
    WriteFile(own, bytes_);
    {
        Mounted m(own, 512, false);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        NtfsFileRecord* r = NtfsFileRecord::Get(m.vol, 64);
        ASSERT_EQ(r->EnsureLoaded(), VEXL_SUCCESS);
        // Eight streams of 150 bytes make 1200, more than a 1024-byte record holds, so some have
        // to move to an extension record.
        auto data = PatternBytes(150, 4);
        for (const auto& n : names) {
            std::uint32_t done = 0;
            ASSERT_EQ(r->WriteAttribute(kAttrData, n, 3, nullptr, 0, data.data(), 150, 0, &done), VEXL_SUCCESS);
        }
        NtfsFileRecord::Release(r);
        ASSERT_EQ(m.vol->Flush(), VEXL_SUCCESS);
    }
    // Replaces the fixture's bytes for this test alone, since SetUp loads them afresh for the
    // next.
    bytes_ = FileBytes(own);
    RawRecord r(bytes_, 64);
    std::uint8_t* list = r.Find(kAttrList);
    ASSERT_NE(list, nullptr);
    // the list's value: in the record, or in the one cluster a short non-resident list takes
    std::uint8_t* v = nullptr;
    std::uint32_t length = 0;
    if (AttrNonResident(list)) {
        const std::uint8_t* pairs = list + LoadLe16(list + attr::kPairsOffset);
        const std::uint32_t g = pairs[0] & 15, d = pairs[0] >> 4;
        ASSERT_TRUE(g >= 1 && d >= 1 && d <= 4);
        std::uint64_t lcn = 0;
        // The cluster number is stored low byte first. The first run counts from cluster 0, so the
        // value needs no base added.
        for (std::uint32_t i = 0; i < d; ++i) lcn |= static_cast<std::uint64_t>(pairs[1 + g + i]) << (8 * i);
        length = static_cast<std::uint32_t>(LoadLe64(list + attr::kDataSize));
        ASSERT_LE(length, 4096u);
        // Here v points straight into the image; in the other branch it points into r.rec. The
        // Store further down is needed for the second case.
        v = bytes_.data() + lcn * 4096;
    } else {
        v = Value(list);
        length = ValueLength(list);
    }
    // point the entry of the last stream at record 5 (the root directory)
    std::uint8_t* target = nullptr;
    // 26 bytes are the fixed part of an entry, before its name. The 16-bit length at offset 4
    // leads to the next entry.
    for (std::uint32_t pos = 0; pos + 26 <= length; pos += LoadLe16(v + pos + 4)) {
        std::uint8_t* e = v + pos;
        // Recognises "s07" by a name of three characters whose last, at byte 4 of the name, is 7.
        if (LoadLe32(e) == kAttrData && e[6] == 3 && LoadLe16(e + 26 + 4) == u'7') target = e;
    }
    ASSERT_NE(target, nullptr);
    // If the stream were still in the base record, redirecting its entry would not test an
    // extension at all.
    ASSERT_NE(LoadLe32(target + 16), 64u) << "the stream should live in an extension record";
    // A file reference has the record number in its low 48 bits and the sequence number in the top
    // 16, here 5 and 5.
    StoreLe64(target + 16, 5 | (5ull << 48));
    r.Store();
    WriteFile(img_, bytes_);
    // The root record as it is before the mount, for comparison at the end.
    const auto root = RawRecord(bytes_, 5).rec;
    {
        Mounted m(img_, 512, false);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        NtfsFileRecord* f = NtfsFileRecord::Get(m.vol, 64);
        ASSERT_EQ(f->EnsureLoaded(), VEXL_SUCCESS);
        std::uint8_t buf[200];
        std::uint32_t done = 0;
        // A stream whose entry was not touched stays readable: one bad entry does not spoil the
        // whole file.
        EXPECT_EQ(f->ReadAttribute(kAttrData, names[0], 3, nullptr, 0, buf, 200, &done), VEXL_SUCCESS);
        EXPECT_EQ(done, 150u);
        std::uint8_t* cursor = nullptr;
        EXPECT_EQ(f->FindAttribute(nullptr, &cursor, kAttrData, names[7], 3, nullptr, nullptr), nullptr);
        NtfsMftRecord* ext = nullptr;
        EXPECT_EQ(f->GetExtension(5, &ext), VEXL_ERR_CORRUPT);
        NtfsFileRecord::Release(f);
        // A wrongly adopted record could be written back at this point, so the root record is
        // compared only after the flush and the unmount.
        EXPECT_EQ(m.vol->Flush(), VEXL_SUCCESS);
    }
    auto after = FileBytes(img_);
    EXPECT_TRUE(RawRecord(after, 5).rec == root) << "the root directory's record changed";
}

}  // namespace ntfspeer
