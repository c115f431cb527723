// Volume control codes on a volume our formatter makes in memory: the dispatcher's refusals and
// minimum sizes for every code, handle tokens (stale, foreign, of another kind), and the volume and
// per-file queries with their short-output rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shell_kit.h"
#include "vexl/Format.h"
#include "vexl/driver/Tokens.h"
#include "vexl/Volume.h"
#include "NtfsDir.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"

using namespace Vexl;

namespace {

// Each test mounts its own freshly formatted 24 MiB volume through this fixture, so changes made
// by one test cannot reach another. A test that needs a second, foreign volume simply creates
// another instance.
struct Volume : ntfskit::FormattedNtfs {
    explicit Volume(std::uint64_t bytes = std::uint64_t(24) << 20, const char* label = "Unit")
        : FormattedNtfs(bytes, label) {
        // A constructor returns no value and cannot hold gtest's fatal ASSERT macros, so a failed
        // format or mount is recorded here and the test body still runs.
        EXPECT_EQ(formatted, VEXL_SUCCESS);
        EXPECT_EQ(status, VEXL_SUCCESS);
    }
    // The cast relies on an NTFS volume's root being an NtfsDir. Nodes opened through this pointer
    // have to be closed through it as well.
    NtfsDir* Root() { return static_cast<NtfsDir*>(Ntfs()->Root()); }
    // A control code with an input of bytes; the output sized as asked.
    VexlStatus Ctl(std::uint32_t code, const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>* out,
                   std::uint32_t* returned = nullptr) {
        // Stands in for the returned length when the caller does not ask for it, so IoControl
        // receives a real pointer here. The null pointer case has its own check in
        // UnknownCodesAndBadHandles.
        std::uint32_t local = 0;
        // Empty vectors are passed as a null pointer with length 0. An output vector of size 0 is
        // therefore the same as a missing output, which matters for a code whose minimum output is
        // 1 byte.
        return Ntfs()->IoControl(code, in.empty() ? nullptr : in.data(), static_cast<std::uint32_t>(in.size()),
                                 out != nullptr && !out->empty() ? out->data() : nullptr,
                                 out != nullptr ? static_cast<std::uint32_t>(out->size()) : 0,
                                 returned != nullptr ? returned : &local);
    }
};

// A file node opened directly below the root (closed by the caller through the root).
FsFile* OpenNode(Volume& v, const char* name) {
    // Stays null when the open fails. The expectation below does not stop the caller, so callers
    // that go on to use the node check it for null themselves.
    FsFile* f = nullptr;
    EXPECT_EQ(v.Root()->OpenFile(VEXL_NAME_8BIT, name, static_cast<std::uint32_t>(std::strlen(name)), &f), VEXL_SUCCESS);
    return f;
}

// Builds a zero-filled input with the node's token in its first four bytes, little-endian. A null
// node gives token 0, which the handle codes must refuse. Below 4 bytes there is no room for a
// token and the buffer stays zero, as for the 3-byte input of a code with a 4-byte minimum.
std::vector<std::uint8_t> HandleInput(FsNode* node, std::size_t size) {
    std::vector<std::uint8_t> in(size, 0);
    if (size >= 4) StoreLe32(in.data(), node != nullptr ? node->Token() : 0);
    return in;
}

// One row of the dispatcher's contract: whether the input starts with a node token, and the
// smallest input and output lengths that get past the size check. A length one byte below either
// minimum has to be refused.
struct Limits {
    FsControlCode code;
    bool handle;
    std::uint32_t minIn;
    std::uint32_t minOut;
};
// A change to a minimum in the dispatcher has to be repeated here. Rows with no handle and two
// zero minimums, such as CtlWipe and CtlShrink, match none of the three blocks in the loop below,
// so the size test does not run those operations on the volume.
constexpr Limits kCodes[] = {
    {CtlGetFsType, false, 0, 4},
    {CtlGetVolumeBitmap, false, 4, 8},
    {CtlGetVersion, false, 0, 4},
    {CtlGetTotalSectors, false, 0, 8},
    {CtlClusterToSector, false, 4, 8},
    {CtlSectorToCluster, false, 8, 4},
    {CtlGetBadClusterRuns, false, 0, 16},
    {CtlGetDirtyFlag, false, 0, 4},
    {CtlSetDirty, false, 0, 0},
    {CtlClearDirty, false, 0, 0},
    {CtlGetStatistics, false, 0, 224},
    {CtlGetMemoryUsage, false, 0, 16},
    {CtlGetFsAttributes, false, 0, 168},
    {CtlGetOptionBit, false, 0, 4},
    {CtlSetOptionBit, false, 4, 0},
    {CtlExtend, false, 16, 0},
    {CtlReserved31, false, 0, 0},
    {CtlWipe, false, 0, 0},
    {CtlGetShrinkLimit, false, 0, 8},
    {CtlShrink, false, 0, 0},
    {CtlGetRetrievalPointers, true, 24, 16},
    {CtlSetRuns, true, 20, 0},
    {CtlIsCompressed, true, 8, 4},
    {CtlSetCompression, true, 20, 0},
    {CtlIsSparse, true, 8, 4},
    {CtlMakeSparse, true, 16, 0},
    {CtlGetSecurity, true, 8, 4},
    {CtlSetSecurity, true, 12, 0},
    {CtlMoveRange, true, 32, 0},
    {CtlGetInfoRecord, true, 8, 16},
    {CtlSetInfoRecord, true, 24, 0},
    {CtlGetTimes, true, 8, 32},
    {CtlSetTimes, true, 40, 0},
    {CtlIsSystemFile, true, 8, 4},
    {CtlSetShortName, true, 16, 0},
    {CtlCreateLink, true, 16, 0},
    {CtlGetObjectId, true, 8, 64},
    {CtlSetObjectId, true, 72, 0},
    {CtlDeleteObjectId, true, 8, 0},
    {CtlGetSizes, true, 8, 32},
    {CtlSetValidDataLength, true, 16, 0},
    {CtlZeroRange, true, 24, 0},
    {CtlGetAttributes, true, 8, 4},
    {CtlGetReparseData, true, 8, 4},
    {CtlListAttributes, true, 8, 40},
    {CtlSetAttributeFlags, true, 8, 0},
    {CtlReadAttribute, true, 32, 1},
    {CtlWriteAttribute, true, 32, 4},
    {CtlResetAttribute, true, 20, 0},
    {CtlDeleteAttribute, true, 20, 0},
    {CtlSetAttributeSize, true, 32, 0},
    {CtlGetRawRecords, true, 8, 12},
    {CtlReadMftRecord, false, 4, 12},
    {CtlGetAllocatorCounts, false, 0, 8},
    {CtlGetNtfsVolumeData, false, 0, 104},
    {CtlCompactMft, false, 0, 0},
    {CtlCountRecords, false, 0, 24},
};

TEST(NtfsCtlDispatch, MinimumSizesAndMissingBuffers) {
    Volume v;
    ASSERT_EQ(v.WriteFile("/f", "data"), VEXL_SUCCESS);
    FsFile* f = OpenNode(v, "f");
    ASSERT_NE(f, nullptr);
    // Records the trace entries made by the calls below. It is cleared before a check, so that
    // what it holds afterwards comes from that one call.
    vexlkit::TraceRecorder trace;
    for (const Limits& c : kCodes) {
        SCOPED_TRACE(c.code);
        // The input is raised to at least 8 bytes, so the output checks below cannot fail for want
        // of input. A minimum of 4 becomes 8 and a minimum of 20 stays 20.
        const std::size_t fullIn = c.minIn < 8 ? 8 : c.minIn;
        if (c.minIn != 0) {
            // The output has 64 bytes to spare, so the input is the only thing wrong with these
            // calls.
            std::vector<std::uint8_t> out(c.minOut + 64);
            // A value that no refusal should leave behind. It shows that the dispatcher itself
            // sets the length to 0 when it rejects a call.
            std::uint32_t returned = 99;
            // One byte short but otherwise good: with a minimum of 20, the 19 bytes still carry a
            // valid token, so the refusal must come from the size.
            std::vector<std::uint8_t> shortIn = HandleInput(c.handle ? f : nullptr, c.minIn - 1);
            trace.Clear();
            EXPECT_EQ(v.Ctl(c.code, shortIn, &out, &returned), VEXL_ERR_INVALID_PARAMETER);
            EXPECT_EQ(returned, 0u);
            // The last trace entry must come from a module whose path starts with this prefix;
            // rfind with position 0 compares at the start alone. The test for an empty list comes
            // first because back() needs an entry.
            EXPECT_TRUE(!trace.Entries().empty() && trace.Entries().back().module.rfind("ntfs2\\fsctl", 0) == 0);
            // The length is sufficient but the pointer is null, so the dispatcher has to check the
            // pointer apart from the length.
            EXPECT_EQ(v.Ntfs()->IoControl(c.code, nullptr, c.minIn, out.data(), static_cast<std::uint32_t>(out.size()), &returned),
                      VEXL_ERR_INVALID_PARAMETER);
        }
        if (c.minOut != 0) {
            const std::vector<std::uint8_t> in = HandleInput(c.handle ? f : nullptr, fullIn);
            // One byte below the minimum. For CtlReadAttribute, whose minimum is 1, this gives an
            // empty vector, which Ctl turns into a missing output; hence the separate branch below
            // with a different expected status.
            std::vector<std::uint8_t> out(c.minOut - 1);
            trace.Clear();
            std::uint32_t returned = 99;
            // a short output is not traced; a missing one is
            EXPECT_EQ(c.minOut == 1 ? v.Ctl(c.code, in, nullptr) : v.Ctl(c.code, in, &out, &returned),
                      c.minOut == 1 ? VEXL_ERR_INVALID_PARAMETER : VEXL_ERR_BUFFER_TOO_SMALL);
            if (c.minOut != 1) {
                EXPECT_TRUE(trace.Entries().empty());
            }
            // A missing output is a parameter error, unlike an output that is present but short.
            EXPECT_EQ(v.Ctl(c.code, in, nullptr), VEXL_ERR_INVALID_PARAMETER);
        }
        if (c.handle) {
            std::vector<std::uint8_t> out(c.minOut + 64);
            // Sizes and buffers are sufficient here, so token 0 is the one reason left for the
            // refusal.
            EXPECT_EQ(v.Ctl(c.code, HandleInput(nullptr, fullIn), &out), VEXL_ERR_INVALID_PARAMETER);
        }
    }
    EXPECT_EQ(v.Root()->CloseFile(f), VEXL_SUCCESS);
}

TEST(NtfsCtlDispatch, UnknownCodesAndBadHandles) {
    Volume v;
    std::vector<std::uint8_t> out(4096);
    // The reserved code has a name and a row in the table above, yet must answer like a number
    // that no code uses. The 64 bytes of input and 4096 of output rule out a size error as the
    // cause.
    for (std::uint32_t code : std::initializer_list<std::uint32_t>{0, 2, 9, 24, CtlReserved31, 35, 50, 52, 56, 150, 156,
                                                                   158, 1000, 0xFFFFFFFF}) {
        std::uint32_t returned = 7;
        EXPECT_EQ(v.Ctl(code, std::vector<std::uint8_t>(64), &out, &returned), VEXL_ERR_NOT_IMPLEMENTED) << code;
        EXPECT_EQ(returned, 0u);
    }
    // a null returned-length pointer is allowed
    EXPECT_EQ(v.Ntfs()->IoControl(CtlGetFsType, nullptr, 0, out.data(), 4, nullptr), VEXL_SUCCESS);

    ASSERT_EQ(v.WriteFile("/f", "data"), VEXL_SUCCESS);
    FsFile* f = OpenNode(v, "f");
    ASSERT_NE(f, nullptr);
    // The token is copied while the node exists, because f must not be touched once it is closed.
    const std::uint32_t stale = f->Token();
    std::vector<std::uint8_t> in = HandleInput(f, 8);
    // The same input succeeds before the close and fails after it, which ties the later refusal to
    // the token's lifetime and not to the input's form.
    EXPECT_EQ(v.Ctl(CtlIsSystemFile, in, &out), VEXL_SUCCESS);
    EXPECT_EQ(v.Root()->CloseFile(f), VEXL_SUCCESS);
    // Writes the saved token again, so the input is byte for byte the one that was accepted before
    // the close.
    StoreLe32(in.data(), stale);
    EXPECT_EQ(v.Ctl(CtlIsSystemFile, in, &out), VEXL_ERR_INVALID_PARAMETER);
    // a node of another volume, and a token of another kind
    Volume other;
    ASSERT_EQ(other.WriteFile("/g", "x"), VEXL_SUCCESS);
    FsFile* g = OpenNode(other, "g");
    ASSERT_NE(g, nullptr);
    // The node g is open and its token is live, as the next call shows by using it on its own
    // volume. What is refused here is the mismatch between the token's volume and the volume
    // asked.
    EXPECT_EQ(v.Ctl(CtlIsSystemFile, HandleInput(g, 8), &out), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(other.Ctl(CtlIsSystemFile, HandleInput(g, 8), &out), VEXL_SUCCESS);
    VexlHandle h = 0;
    ASSERT_EQ(v.Shell().OpenFile(&h, VEXL_NAME_8BIT, "/f", 0), VEXL_SUCCESS);
    // The shell's handle is live too, but stands for a shell file and not for a file system node,
    // so the lookup has to compare the kind of token as well as its value.
    StoreLe32(in.data(), static_cast<std::uint32_t>(h));
    EXPECT_EQ(v.Ctl(CtlIsSystemFile, in, &out), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(v.Shell().CloseFile(h), VEXL_SUCCESS);
    EXPECT_EQ(other.Root()->CloseFile(g), VEXL_SUCCESS);
}

TEST(NtfsCtlQueries, VolumeRecords) {
    Volume v;
    NtfsVolume* n = v.Ntfs();
    std::vector<std::uint8_t> out(4096);
    std::uint32_t r = 0;
    ASSERT_EQ(v.Ctl(CtlGetFsType, {}, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data()), VEXL_FS_NTFS);
    ASSERT_EQ(v.Ctl(CtlGetVersion, {}, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(out[0], 3);
    ASSERT_EQ(v.Ctl(CtlGetTotalSectors, {}, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe64(out.data()), n->TotalSectors());
    std::vector<std::uint8_t> in(8, 0);
    StoreLe32(in.data(), 100);
    ASSERT_EQ(v.Ctl(CtlClusterToSector, in, &out, &r), VEXL_SUCCESS);
    // 4096-byte clusters of 512-byte sectors hold 8 sectors, so cluster 100 starts at sector 100 *
    // 8 = 800.
    EXPECT_EQ(LoadLe64(out.data()), 800u);
    // Sector 805 lies inside cluster 100, which covers sectors 800 to 807. The division 805 / 8
    // has to round down to 100.
    StoreLe64(in.data(), 805);
    ASSERT_EQ(v.Ctl(CtlSectorToCluster, in, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data()), 100u);
    StoreLe32(in.data(), n->TotalClusters() + 1);
    EXPECT_EQ(v.Ctl(CtlClusterToSector, in, &out, &r), VEXL_ERR_INVALID_PARAMETER);
    StoreLe64(in.data(), n->TotalSectors() + 1);
    EXPECT_EQ(v.Ctl(CtlSectorToCluster, in, &out, &r), VEXL_ERR_INVALID_PARAMETER);
    // no bad clusters: an empty run list
    ASSERT_EQ(v.Ctl(CtlGetBadClusterRuns, {}, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data()), 0u);
    // An empty list still takes the full 16 bytes, the space of a list with one run, which is also
    // the minimum output of this code.
    EXPECT_EQ(r, 16u);
    // the dirty state follows codes 17 and 18
    ASSERT_EQ(v.Ctl(CtlSetDirty, {}, nullptr), VEXL_SUCCESS);
    ASSERT_EQ(v.Ctl(CtlGetDirtyFlag, {}, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data()), 1u);
    ASSERT_EQ(v.Ctl(CtlClearDirty, {}, nullptr), VEXL_SUCCESS);
    ASSERT_EQ(v.Ctl(CtlGetDirtyFlag, {}, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data()), 0u);
    ASSERT_EQ(v.Ctl(CtlGetStatistics, {}, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(r, 224u);
    EXPECT_EQ(LoadLe16(out.data() + 32), 2u);
    EXPECT_EQ(LoadLe16(out.data() + 34), 1u);
    EXPECT_NE(LoadLe32(out.data() + 152), 0u);  // records were read
    ASSERT_EQ(v.Ctl(CtlGetMemoryUsage, {}, &out, &r), VEXL_SUCCESS);
    EXPECT_NE(LoadLe32(out.data()), 0u);
    EXPECT_NE(LoadLe32(out.data() + 4), 0u);  // the root directory is open
    // The two parts may not exceed the total. Adding them in 64 bits keeps a wrapped 32-bit sum
    // from passing by accident.
    EXPECT_LE(std::uint64_t(LoadLe32(out.data() + 4)) + LoadLe32(out.data() + 8), LoadLe32(out.data()));
    EXPECT_EQ(LoadLe32(out.data() + 12), 0u);
    ASSERT_EQ(v.Ctl(CtlGetFsAttributes, {}, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(std::memcmp(out.data(), "NTFS", 4), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(out.data() + 16), "Unit");
    // 4096 is 2 to the 12th, so the expected value is 2 to the 47th and needs a 64-bit field.
    EXPECT_EQ(LoadLe64(out.data() + 152), std::uint64_t(4096) << 35);
    EXPECT_EQ(LoadLe32(out.data() + 160), 255u);
    EXPECT_EQ(LoadLe32(out.data() + 164), 0x000700FFu);
    ASSERT_EQ(v.Ctl(CtlGetAllocatorCounts, {}, &out, &r), VEXL_SUCCESS);
    // Kept in locals because the next call overwrites out; the volume data record must report the
    // same zone.
    const std::uint32_t zone = LoadLe32(out.data()), zoneLength = LoadLe32(out.data() + 4);
    ASSERT_EQ(v.Ctl(CtlGetNtfsVolumeData, {}, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(r, 104u);
    EXPECT_EQ(LoadLe64(out.data() + 16), n->TotalClusters());
    EXPECT_EQ(LoadLe32(out.data() + 44), 4096u);
    EXPECT_EQ(LoadLe32(out.data() + 48), n->RecordSize());
    EXPECT_EQ(LoadLe64(out.data() + 80), zone);
    // This record gives the zone's last cluster, not its end or its length. A zone at 100 with 50
    // clusters would read 149.
    EXPECT_EQ(LoadLe64(out.data() + 88), std::uint64_t(zone) + zoneLength - 1);
    EXPECT_EQ(out[96], 3);

    // code 10: the start rounds down to a multiple of 8; the output bounds the bytes
    StoreLe32(in.data(), 13);
    // Both reach the table's minimum of 8, but the first 8 bytes are the head. Eight bytes leave
    // no room for the bitmap and fail, while nine hold one bitmap byte, which covers 8 clusters.
    std::vector<std::uint8_t> eight(8), nine(9);
    EXPECT_EQ(v.Ctl(CtlGetVolumeBitmap, in, &eight, &r), VEXL_ERR_BUFFER_TOO_SMALL);
    ASSERT_EQ(v.Ctl(CtlGetVolumeBitmap, in, &nine, &r), VEXL_ERR_MORE_DATA);
    // The head reports the start actually used, 13 rounded down to 8, so a caller must count bits
    // from this value and not from the cluster it asked for.
    EXPECT_EQ(LoadLe32(nine.data()), 8u);
    EXPECT_EQ(LoadLe32(nine.data() + 4), 8u);
    // With this code a partial answer returns the bytes written, 8 of head and 1 of bitmap, not
    // the length a full answer would need.
    EXPECT_EQ(r, 9u);
    ASSERT_EQ(v.Ctl(CtlGetVolumeBitmap, in, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data() + 4), n->TotalClusters() - 8);
    // The bit count is rounded up to whole bytes. With 6144 clusters it would be 6136 bits, or 767
    // bytes, and 775 with the head, well within the 4096 bytes of out.
    EXPECT_EQ(r, 8 + (n->TotalClusters() - 8 + 7) / 8);
    StoreLe32(in.data(), 0);
    ASSERT_EQ(v.Ctl(CtlGetVolumeBitmap, in, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(out[8] & 1, 1);  // the boot sector's cluster is in use
    StoreLe32(in.data(), n->TotalClusters() + 1);
    EXPECT_EQ(v.Ctl(CtlGetVolumeBitmap, in, &out, &r), VEXL_ERR_INVALID_PARAMETER);

    // code 152: the head alone when the record does not fit, with the full length
    StoreLe32(in.data(), 5);
    std::vector<std::uint8_t> head(12);
    ASSERT_EQ(v.Ctl(CtlReadMftRecord, in, &head, &r), VEXL_ERR_MORE_DATA);
    // Unlike the bitmap code, this one returns the length needed, which is larger than the 12-byte
    // buffer. A caller must not take it as the number of valid bytes in head.
    EXPECT_EQ(r, n->RecordSize() + 12);
    EXPECT_EQ(LoadLe32(head.data()), 5u);
    ASSERT_EQ(v.Ctl(CtlReadMftRecord, in, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(std::memcmp(out.data() + 12, "FILE", 4), 0);
    // Record numbers start at 0, so the record count is the first number out of range.
    StoreLe32(in.data(), n->RecordCount());
    EXPECT_EQ(v.Ctl(CtlReadMftRecord, in, &out, &r), VEXL_ERR_INVALID_PARAMETER);

    // code 23 turns DOS twins on for names made afterwards
    ASSERT_EQ(v.Ctl(CtlGetOptionBit, {}, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data()), 0u);
    ASSERT_EQ(v.WriteFile("/A long file name.text", "x"), VEXL_SUCCESS);
    StoreLe32(in.data(), 1);
    // The braces call the vector's iterator-range constructor and give the first 4 bytes of in,
    // exactly the minimum input of this code.
    ASSERT_EQ(v.Ctl(CtlSetOptionBit, {in.begin(), in.begin() + 4}, nullptr), VEXL_SUCCESS);
    ASSERT_EQ(v.Ctl(CtlGetOptionBit, {}, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data()), 1u);
    ASSERT_EQ(v.WriteFile("/Another long name.text", "x"), VEXL_SUCCESS);
    FsEntryInfo info{};
    ASSERT_EQ(v.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/A long file name.text", &info), VEXL_SUCCESS);
    // The file made before the switch has no short name even though the option is now on, so
    // setting the option does not go back over existing entries.
    EXPECT_EQ(info.shortNameLength, 0u);
    ASSERT_EQ(v.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/Another long name.text", &info), VEXL_SUCCESS);
    EXPECT_NE(info.shortNameLength, 0u);
}

TEST(NtfsCtlQueries, PerFileCodes) {
    Volume v;
    // 12388 bytes fill three clusters and 100 bytes of a fourth. The partly used cluster keeps the
    // allocated size and the data size apart in the checks below.
    std::string big(3 * 4096 + 100, '\0');
    // The 26-letter cycle does not line up with the cluster size: byte 4096 is an 'o', since 4096
    // mod 26 is 14. A read from the wrong cluster start would show.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(v.WriteFile("/big", big), VEXL_SUCCESS);
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/dir"), VEXL_SUCCESS);
    FsFile* f = OpenNode(v, "big");
    ASSERT_NE(f, nullptr);
    FsDir* d = nullptr;
    ASSERT_EQ(v.Root()->OpenSubdir(VEXL_NAME_8BIT, "dir", 3, &d), VEXL_SUCCESS);
    std::vector<std::uint8_t> out(4096);
    std::uint32_t r = 0;

    // runs of the default attribute: one run for the file, none for a directory's index root
    ASSERT_EQ(v.Ctl(CtlGetRetrievalPointers, HandleInput(f, 24), &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data()), 1u);
    // The run ends before cluster 4 of the file. The output holds the run count at 0, the first
    // file cluster at 4, then for each run its end at 8 and its volume cluster at 12, which makes
    // 16 bytes for one run.
    EXPECT_EQ(LoadLe32(out.data() + 8), 4u);
    EXPECT_EQ(r, 16u);
    // Kept for the move test further down, which needs a target that is certainly in use.
    const std::uint32_t lcn = LoadLe32(out.data() + 12);
    ASSERT_EQ(v.Ctl(CtlGetRetrievalPointers, HandleInput(d, 24), &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data()), 0u);
    std::vector<std::uint8_t> in = HandleInput(f, 24);
    StoreLe32(in.data() + 12, 0xC0);  // no reparse point named
    EXPECT_EQ(v.Ctl(CtlGetRetrievalPointers, in, &out, &r), VEXL_ERR_NOT_FOUND);
    StoreLe32(in.data() + 12, 0x85);  // not a multiple of 16
    EXPECT_EQ(v.Ctl(CtlGetRetrievalPointers, in, &out, &r), VEXL_ERR_INVALID_PARAMETER);
    // Back to the default attribute, so that the name length set next is the single fault in the
    // input.
    StoreLe32(in.data() + 12, 0);
    // The name would start at byte 24, where this 24-byte input ends. Reading the 2 bytes it
    // announces would run past the buffer.
    StoreLe16(in.data() + 8, 2);  // a name that the input does not hold
    EXPECT_EQ(v.Ctl(CtlGetRetrievalPointers, in, &out, &r), VEXL_ERR_INVALID_PARAMETER);

    // sizes, times, attributes, metadata
    ASSERT_EQ(v.Ctl(CtlGetSizes, HandleInput(f, 8), &out, &r), VEXL_SUCCESS);
    // Four clusters are allocated, 16384 bytes, while the data size and the valid size after it
    // are both 12388.
    EXPECT_EQ(LoadLe64(out.data()), 4u * 4096);
    EXPECT_EQ(LoadLe64(out.data() + 8), big.size());
    EXPECT_EQ(LoadLe64(out.data() + 16), big.size());
    EXPECT_EQ(LoadLe64(out.data() + 24), 0u);
    ASSERT_EQ(v.Ctl(CtlGetTimes, HandleInput(f, 8), &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe64(out.data()), vexlkit::FixedClock::FromUnix(1700000000));
    ASSERT_EQ(v.Ctl(CtlGetAttributes, HandleInput(f, 8), &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(r, 8u);  // the attribute word and one name
    ASSERT_EQ(v.Ctl(CtlIsSystemFile, HandleInput(f, 8), &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data()), 0u);
    // The root is passed as a plain node, so the per-file codes take directories as well as files.
    ASSERT_EQ(v.Ctl(CtlIsSystemFile, HandleInput(v.Root(), 8), &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data()), 1u);
    // $Quota below $Extend is a system file as the records below 16 are
    FsEntryInfo quota{};
    ASSERT_EQ(v.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/$Extend/$Quota", &quota), VEXL_SUCCESS);
    FsNode* q = nullptr;
    ASSERT_EQ(v.Ntfs()->OpenById(quota.identity, &q), VEXL_SUCCESS);
    ASSERT_EQ(v.Ctl(CtlIsSystemFile, HandleInput(q, 8), &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data()), 1u);
    // A node from OpenById belongs to the caller and is deleted directly, whereas f and d came
    // from the root and are closed through it.
    delete q;
    ASSERT_EQ(v.Ctl(CtlIsCompressed, HandleInput(f, 8), &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data()), 0u);
    ASSERT_EQ(v.Ctl(CtlGetReparseData, HandleInput(f, 8), &out, &r), VEXL_SUCCESS);
    // A file without a reparse point gives success with zero bytes, not a "not found" error, so
    // callers have to look at the returned length.
    EXPECT_EQ(r, 0u);

    // listing, raw records, reading an attribute
    ASSERT_EQ(v.Ctl(CtlListAttributes, HandleInput(f, 8), &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data() + 8), 0x10u);
    // Room for exactly one listing entry. The file has more attributes, so the call returns the
    // first entry and says that there is more.
    std::vector<std::uint8_t> small(40);
    EXPECT_EQ(v.Ctl(CtlListAttributes, HandleInput(f, 8), &small, &r), VEXL_ERR_MORE_DATA);
    EXPECT_EQ(r, 40u);
    ASSERT_EQ(v.Ctl(CtlGetRawRecords, HandleInput(f, 8), &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data() + 4), 1u);
    EXPECT_EQ(r, 12 + v.Ntfs()->RecordSize());
    in = HandleInput(f, 32);
    // For this code the start offset is at 8 and the attribute type at 16. The length to read
    // comes from the output size, here 10 bytes, and stopping before the end of the file is still
    // plain success.
    StoreLe64(in.data() + 8, 4096);
    StoreLe32(in.data() + 16, kAttrData);
    std::vector<std::uint8_t> piece(10);
    ASSERT_EQ(v.Ctl(CtlReadAttribute, in, &piece, &r), VEXL_SUCCESS);
    EXPECT_EQ(std::string(piece.begin(), piece.end()), big.substr(4096, 10));
    // Type 0 picks the default attribute for the retrieval pointers above, but reading needs an
    // explicit type.
    StoreLe32(in.data() + 16, 0);
    EXPECT_EQ(v.Ctl(CtlReadAttribute, in, &piece, &r), VEXL_ERR_INVALID_PARAMETER);

    // moving a range to free clusters is not provided and changes nothing
    in = HandleInput(f, 32);
    StoreLe32(in.data() + 24, v.Ntfs()->TotalClusters() - 10);
    StoreLe32(in.data() + 28, 2);
    EXPECT_EQ(v.Ctl(CtlMoveRange, in, &out, &r), VEXL_ERR_NOT_IMPLEMENTED);
    StoreLe32(in.data() + 24, lcn);  // used clusters
    // The target is checked before the answer that moving is not provided, so a range in use gives
    // a parameter error instead.
    EXPECT_EQ(v.Ctl(CtlMoveRange, in, &out, &r), VEXL_ERR_INVALID_PARAMETER);

    // the raw writers keep away from the attributes that hold the file together
    std::vector<std::uint8_t> del = HandleInput(f, 20);
    StoreLe32(del.data() + 8, kAttrFileName);
    EXPECT_EQ(v.Ctl(CtlDeleteAttribute, del, nullptr), VEXL_ERR_INVALID_PARAMETER);
    StoreLe32(del.data() + 8, kAttrStandardInfo);
    EXPECT_EQ(v.Ctl(CtlResetAttribute, del, nullptr), VEXL_ERR_INVALID_PARAMETER);

    // object ids: set, read back, delete
    std::vector<std::uint8_t> oid = HandleInput(f, 72);
    for (std::uint32_t i = 0; i < 16; ++i) oid[8 + i] = static_cast<std::uint8_t>(0xA0 + i);
    ASSERT_EQ(v.Ctl(CtlSetObjectId, oid, nullptr), VEXL_SUCCESS);
    std::vector<std::uint8_t> id(64);
    ASSERT_EQ(v.Ctl(CtlGetObjectId, HandleInput(f, 8), &id, &r), VEXL_SUCCESS);
    EXPECT_EQ(r, 64u);
    EXPECT_EQ(id[0], 0xA0);
    ASSERT_EQ(v.Ctl(CtlDeleteObjectId, HandleInput(f, 8), nullptr), VEXL_SUCCESS);
    ASSERT_EQ(v.Ctl(CtlGetObjectId, HandleInput(f, 8), &id, &r), VEXL_SUCCESS);
    // Once the id is deleted the query still succeeds but returns no bytes, the same convention as
    // for a missing reparse point.
    EXPECT_EQ(r, 0u);

    EXPECT_EQ(v.Root()->CloseFile(f), VEXL_SUCCESS);
    EXPECT_EQ(v.Root()->CloseSubdir(d), VEXL_SUCCESS);
}

TEST(NtfsCtlQueries, ValidDataAndZeroRanges) {
    Volume v;
    const std::string data(5 * 4096, 'D');
    ASSERT_EQ(v.WriteFile("/v", data), VEXL_SUCCESS);
    ASSERT_EQ(v.WriteFile("/r", "resident"), VEXL_SUCCESS);
    ASSERT_EQ(v.WriteFile("/none", ""), VEXL_SUCCESS);
    FsFile* f = OpenNode(v, "v");
    ASSERT_NE(f, nullptr);
    // cut the valid data back behind the file's back, as a crashed writer leaves it
    {
        // Works on the file's own record below the control code interface, setting the valid size
        // to 100 and leaving the data size at 20480. The bytes after 100 then count as never
        // written, although the disk still holds the letter D there.
        NtfsFileRecord* rec = static_cast<NtfsFile*>(f)->Record();
        const std::uint64_t valid = 100;
        ASSERT_EQ(rec->SetAttributeSize(kAttrData, nullptr, 0, nullptr, data.size(), &valid), VEXL_SUCCESS);
    }
    // One 24-byte buffer serves both codes: the valid data length is read at 8, and the zero range
    // uses 8 for its start and 16 for its end.
    std::vector<std::uint8_t> in = HandleInput(f, 24);
    StoreLe64(in.data() + 8, 50);  // below the valid size
    EXPECT_EQ(v.Ctl(CtlSetValidDataLength, in, nullptr), VEXL_ERR_INVALID_PARAMETER);
    // The new length must lie between the current valid size and the data size. Here 50 is below
    // 100 and 20481 is above 20480, so both are refused, while 12288 is accepted.
    StoreLe64(in.data() + 8, data.size() + 1);
    EXPECT_EQ(v.Ctl(CtlSetValidDataLength, in, nullptr), VEXL_ERR_INVALID_PARAMETER);
    StoreLe64(in.data() + 8, 3 * 4096);
    ASSERT_EQ(v.Ctl(CtlSetValidDataLength, in, nullptr), VEXL_SUCCESS);
    std::vector<std::uint8_t> out(64);
    ASSERT_EQ(v.Ctl(CtlGetSizes, HandleInput(f, 8), &out), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe64(out.data() + 16), 3u * 4096);
    // zeros over a range inside, and a range past the end that does not grow the file
    StoreLe64(in.data() + 8, 5000);
    // The second field is an end, not a length. An end of 4000 before the start of 5000 is an
    // error, an end equal to the start is an empty range that succeeds, and 6000 clears the 1000
    // bytes from 5000 to 5999.
    StoreLe64(in.data() + 16, 4000);
    EXPECT_EQ(v.Ctl(CtlZeroRange, in, nullptr), VEXL_ERR_INVALID_PARAMETER);
    StoreLe64(in.data() + 16, 5000);
    EXPECT_EQ(v.Ctl(CtlZeroRange, in, nullptr), VEXL_SUCCESS);
    StoreLe64(in.data() + 16, 6000);
    ASSERT_EQ(v.Ctl(CtlZeroRange, in, nullptr), VEXL_SUCCESS);
    EXPECT_EQ(v.Root()->CloseFile(f), VEXL_SUCCESS);
    const std::string got = v.Get("/v");
    ASSERT_EQ(got.size(), data.size());
    EXPECT_EQ(got.substr(0, 100), data.substr(0, 100));
    // Raising the valid length must not bring back the old contents. The 12188 bytes from 100 to
    // 12287 were D before the cut and have to read as zeros now.
    EXPECT_EQ(got.substr(100, 3 * 4096 - 100), std::string(3 * 4096 - 100, '\0'));
    EXPECT_EQ(got.substr(5000, 1000), std::string(1000, '\0'));

    FsFile* r = OpenNode(v, "r");
    StoreLe64(in.data(), 0);
    in = HandleInput(r, 24);
    // A length of 4 is below the 8 bytes of data and would be refused for the larger file above,
    // but is accepted for resident data and changes nothing.
    StoreLe64(in.data() + 8, 4);
    EXPECT_EQ(v.Ctl(CtlSetValidDataLength, in, nullptr), VEXL_SUCCESS);  // resident: nothing to do
    StoreLe64(in.data() + 16, 8);
    ASSERT_EQ(v.Ctl(CtlZeroRange, in, nullptr), VEXL_SUCCESS);
    EXPECT_EQ(v.Root()->CloseFile(r), VEXL_SUCCESS);
    // The range from 4 to 8 clears the second half of the 8 bytes and leaves "resi".
    EXPECT_EQ(v.Get("/r"), std::string("resi") + std::string(4, '\0'));
}

// Input of a selector code: the handle, then fields at their offsets, the name at nameAt.
struct Input {
    // Passed to Ctl as the .b of a chained temporary. The temporary lives until the end of the
    // full expression, so the buffer stays valid for the whole call.
    std::vector<std::uint8_t> b;
    // The node must not be null and the size must be at least 4, since the token is written
    // without a check.
    Input(FsNode* node, std::size_t size) : b(size, 0) { StoreLe32(b.data(), node->Token()); }
    // The three number setters do not grow the buffer, so the field has to lie within the size
    // given to the constructor. Name and Bytes do grow it.
    Input& U16(std::size_t at, std::uint16_t v) { StoreLe16(&b[at], v); return *this; }
    Input& U32(std::size_t at, std::uint32_t v) { StoreLe32(&b[at], v); return *this; }
    Input& U64(std::size_t at, std::uint64_t v) { StoreLe64(&b[at], v); return *this; }
    // Writes two bytes per UTF-16 unit and extends the buffer when the name ends past it. Name(20,
    // u"S") on a 20-byte input makes it 22 bytes. The name length field is not filled in; the
    // caller sets it, in bytes.
    Input& Name(std::size_t at, const std::u16string& n) {
        if (b.size() < at + 2 * n.size()) b.resize(at + 2 * n.size());
        for (std::size_t i = 0; i < n.size(); ++i) StoreLe16(&b[at + 2 * i], n[i]);
        return *this;
    }
    Input& Bytes(std::size_t at, const std::string& d) {
        if (b.size() < at + d.size()) b.resize(at + d.size());
        std::memcpy(&b[at], d.data(), d.size());
        return *this;
    }
};

TEST(NtfsCtlQueries, AttributeAndRecordCodes) {
    Volume v;
    ASSERT_EQ(v.WriteFile("/f", "file data"), VEXL_SUCCESS);
    FsFile* f = OpenNode(v, "f");
    ASSERT_NE(f, nullptr);
    std::vector<std::uint8_t> out(8192);
    std::uint32_t r = 0;

    // a named stream made empty with flags, given runs, listed, deleted
    ASSERT_EQ(v.Ctl(CtlResetAttribute, Input(f, 20).U32(8, kAttrData).U16(12, 2).Name(20, u"S").b, nullptr),
              VEXL_SUCCESS);
    // Forty clusters before the end of the volume, where this nearly empty volume is expected to
    // have free space. Three clusters from here are given to the stream.
    const std::uint32_t lcn = v.Ntfs()->TotalClusters() - 40;
    Input runs(f, 48);
    // The name length is at 8 and the offset of the run list at 10. The list at 24 has the layout
    // that the retrieval pointers return: count 1, first file cluster 0, run end 3, volume cluster
    // lcn.
    runs.U16(8, 2).U16(10, 24).U32(12, kAttrData).Name(20, u"S").U32(24, 1).U32(28, 0).U32(32, 3).U32(36, lcn);
    ASSERT_EQ(v.Ctl(CtlSetRuns, runs.b, nullptr), VEXL_SUCCESS);
    ASSERT_EQ(v.Ctl(CtlGetRetrievalPointers, Input(f, 26).U16(8, 2).U32(12, kAttrData).Name(24, u"S").b, &out, &r),
              VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data()), 1u);
    EXPECT_EQ(LoadLe32(out.data() + 8), 3u);
    EXPECT_EQ(LoadLe32(out.data() + 12), lcn);
    // Five runs need the 8-byte list head and five pairs of 8 bytes, so the list would end at 24 +
    // 48 = 72, past the 48 bytes of this input.
    runs.U32(24, 5);  // five runs that the input does not hold
    EXPECT_EQ(v.Ctl(CtlSetRuns, runs.b, nullptr), VEXL_ERR_INVALID_PARAMETER);
    ASSERT_EQ(v.Ctl(CtlDeleteAttribute, Input(f, 22).U32(8, kAttrData).U16(12, 2).Name(20, u"S").b, nullptr),
              VEXL_SUCCESS);
    EXPECT_EQ(v.Ctl(CtlGetRetrievalPointers, Input(f, 26).U16(8, 2).U32(12, kAttrData).Name(24, u"S").b, &out, &r),
              VEXL_ERR_NOT_FOUND);
    // Deleting the stream must also give back its three clusters in the volume bitmap.
    EXPECT_TRUE(v.Ntfs()->IsClusterRangeFree(Lcn(lcn), 3));

    // bytes written, read back, cut by a new size
    Input w(f, 32);
    // The name takes bytes 32 to 35 and the data starts at 36, as the field at 22 says. No field
    // gives the data length: it is what remains of the input, 49 - 36 = 13 bytes.
    w.U32(16, kAttrData).U16(20, 4).U16(22, 36).Name(32, u"S2").Bytes(36, "hello, stream");
    ASSERT_EQ(v.Ctl(CtlWriteAttribute, w.b, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(out.data()), 13u);
    w.U16(22, 30);  // data inside the name
    EXPECT_EQ(v.Ctl(CtlWriteAttribute, w.b, &out, &r), VEXL_ERR_INVALID_PARAMETER);
    Input rd(f, 36);
    // Offset 7 skips "hello, ", so 6 bytes are left. The 64-byte output is larger than that, and
    // the returned length tells how much of it is filled.
    rd.U64(8, 7).U32(16, kAttrData).U16(20, 4).Name(32, u"S2");
    std::vector<std::uint8_t> got(64);
    ASSERT_EQ(v.Ctl(CtlReadAttribute, rd.b, &got, &r), VEXL_SUCCESS);
    EXPECT_EQ(std::string(got.begin(), got.begin() + r), "stream");
    ASSERT_EQ(
        v.Ctl(CtlSetAttributeSize, Input(f, 36).U64(8, 5).U32(16, kAttrData).U16(20, 4).Name(32, u"S2").b, nullptr),
        VEXL_SUCCESS);
    rd.U64(8, 0);
    ASSERT_EQ(v.Ctl(CtlReadAttribute, rd.b, &got, &r), VEXL_SUCCESS);
    EXPECT_EQ(std::string(got.begin(), got.begin() + r), "hello");
    // type 0 creates nothing, a type the volume does not define neither
    EXPECT_EQ(v.Ctl(CtlSetAttributeSize, Input(f, 32).U64(8, 5).b, nullptr), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(v.Ctl(CtlSetAttributeSize, Input(f, 32).U64(8, 5).U32(16, 0x1230).b, nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    // the listing goes back through code 123 unchanged
    ASSERT_EQ(v.Ctl(CtlListAttributes, Input(f, 8).b, &out, &r), VEXL_SUCCESS);
    // The flags code expects the handle in the first 8 bytes and the listing entries right behind
    // it, so the output of the listing can be copied in without change.
    std::vector<std::uint8_t> flags(8 + r);
    StoreLe32(flags.data(), f->Token());
    std::memcpy(flags.data() + 8, out.data(), r);
    EXPECT_EQ(v.Ctl(CtlSetAttributeFlags, flags, nullptr), VEXL_SUCCESS);

    // a reparse point larger than the output: the part that fits
    Input rp(f, 32);
    // The length 16 is given because the text holds zero bytes. The literal is split because the
    // digits would otherwise be read as part of the last hex escape. The bytes are a little-endian
    // tag 0x80000001, a data length of 8 and 8 bytes of data.
    rp.U32(16, kAttrReparse).U16(22, 32).Bytes(32, std::string("\x01\x00\x00\x80\x08\x00\x00\x00" "12345678", 16));
    ASSERT_EQ(v.Ctl(CtlWriteAttribute, rp.b, &out, &r), VEXL_SUCCESS);
    std::vector<std::uint8_t> small(8);
    EXPECT_EQ(v.Ctl(CtlGetReparseData, Input(f, 8).b, &small, &r), VEXL_ERR_MORE_DATA);
    EXPECT_EQ(r, 8u);
    ASSERT_EQ(v.Ctl(CtlGetReparseData, Input(f, 8).b, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(r, 16u);
    EXPECT_EQ(LoadLe32(out.data()), 0x80000001u);
    ASSERT_EQ(v.Ctl(CtlDeleteAttribute, Input(f, 20).U32(8, kAttrReparse).b, nullptr), VEXL_SUCCESS);

    // descriptors: too small an output tells the length
    ASSERT_EQ(v.Ctl(CtlGetSecurity, Input(f, 8).b, &small, &r), VEXL_ERR_MORE_DATA);
    // Unlike the reparse data above, no part of the descriptor is returned, although 4 more bytes
    // would fit: just the length word comes back.
    EXPECT_EQ(r, 4u);
    const std::uint32_t dl = LoadLe32(small.data());
    ASSERT_GT(dl, 20u);
    ASSERT_EQ(v.Ctl(CtlGetSecurity, Input(f, 8).b, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(r, 4 + dl);
    const std::string descriptor(reinterpret_cast<const char*>(out.data() + 4), dl);
    // The input ends at 12, where the descriptor should start, while the length field still
    // announces dl bytes.
    EXPECT_EQ(v.Ctl(CtlSetSecurity, Input(f, 12).U32(8, dl).b, nullptr),
              VEXL_ERR_INVALID_PARAMETER);  // not in the input
    ASSERT_EQ(v.Ctl(CtlSetSecurity, Input(f, 12).U32(8, dl).Bytes(12, descriptor).b, nullptr), VEXL_SUCCESS);

    // the information record: its length when it does not fit, then applied back as it is
    std::vector<std::uint8_t> head(16);
    ASSERT_EQ(v.Ctl(CtlGetInfoRecord, Input(f, 8).b, &head, &r), VEXL_ERR_MORE_DATA);
    // Only the first 8 bytes of the record come back, with its full length in the second word, so
    // a caller can size the next buffer from it.
    EXPECT_EQ(r, 8u);
    const std::uint32_t infoLength = LoadLe32(head.data() + 4);
    ASSERT_GE(infoLength, 32u);
    ASSERT_EQ(v.Ctl(CtlGetInfoRecord, Input(f, 8).b, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(r, infoLength);
    EXPECT_EQ(LoadLe32(out.data()), 0x30464E49u);
    // The record goes behind the 8-byte handle part, and Bytes grows the input to 8 + r.
    EXPECT_EQ(v.Ctl(CtlSetInfoRecord, Input(f, 8).Bytes(8, std::string(reinterpret_cast<const char*>(out.data()), r)).b,
                    nullptr),
              VEXL_SUCCESS);

    // times, as given
    Input times(f, 40);
    // Four different values, so that two swapped fields would show. They are at 8 to 32 in the
    // input and at 0 to 24 in the output, which has no handle part.
    times.U64(8, 111).U64(16, 222).U64(24, 333).U64(32, 444);
    ASSERT_EQ(v.Ctl(CtlSetTimes, times.b, nullptr), VEXL_SUCCESS);
    ASSERT_EQ(v.Ctl(CtlGetTimes, Input(f, 8).b, &out, &r), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe64(out.data()), 111u);
    EXPECT_EQ(LoadLe64(out.data() + 8), 222u);
    EXPECT_EQ(LoadLe64(out.data() + 16), 333u);
    EXPECT_EQ(LoadLe64(out.data() + 24), 444u);

    // a hard link by path; name types other than 1 and 2 and names past the input are refused
    ASSERT_EQ(v.Ctl(CtlCreateLink, Input(f, 16).U32(8, 1).U32(12, 7).Bytes(16, "/linked").b, nullptr), VEXL_SUCCESS);
    FsEntryInfo info{};
    ASSERT_EQ(v.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/linked", &info), VEXL_SUCCESS);
    // The new path leads to the same file record, so it is a second name and not a copy.
    EXPECT_EQ(info.identity, f->GetId());
    EXPECT_EQ(v.Ctl(CtlCreateLink, Input(f, 16).U32(8, 3).U32(12, 1).Bytes(16, "x").b, nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    // The name type is good, but the length of 40 reaches far past the 17 bytes of input.
    EXPECT_EQ(v.Ctl(CtlSetShortName, Input(f, 16).U32(8, 1).U32(12, 40).Bytes(16, "x").b, nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    // a DOS name, given as UTF-16
    ASSERT_EQ(v.Ctl(CtlSetShortName, Input(f, 16).U32(8, 2).U32(12, 12).Name(16, u"SHORT1").b, nullptr), VEXL_SUCCESS);
    // This code takes no handle. The option value overwrites the token that Input placed at offset
    // 0.
    ASSERT_EQ(v.Ctl(CtlSetOptionBit, Input(f, 4).U32(0, 1).b, nullptr), VEXL_SUCCESS);  // listings with short names
    ASSERT_EQ(v.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/f", &info), VEXL_SUCCESS);
    EXPECT_EQ(std::u16string(info.shortName.wide, info.shortNameLength), u"SHORT1");
    FsNode* mft = nullptr;
    // Record 0 is the master file table itself, whose name must not be changed by this code.
    ASSERT_EQ(v.Ntfs()->OpenById(0, &mft), VEXL_SUCCESS);
    EXPECT_EQ(v.Ctl(CtlSetShortName, Input(mft, 16).U32(8, 1).U32(12, 1).Bytes(16, "M").b, nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    delete mft;
    EXPECT_EQ(v.Root()->CloseFile(f), VEXL_SUCCESS);
}

TEST(NtfsCtlCompress, RootTreeCancelAndRefusals) {
    Volume v;
    std::string text;
    // The loop ends on the size of the text, not on the row count. Each file is at least 40000
    // bytes, about ten clusters of repetitive text, so that there is something to compress.
    for (int i = 0; text.size() < 40000; ++i) text += "row " + std::to_string(i) + " compresses\n";
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
    for (const char* p : {"/a", "/b", "/d/c", "/d/e"}) ASSERT_EQ(v.WriteFile(p, text), VEXL_SUCCESS);
    std::vector<std::uint8_t> out(8);
    // Opens the file anew for the query and closes it again, so each answer comes from a fresh
    // node and no open file is left to disturb the next pass.
    const auto compressed = [&](const char* name, FsDir* in) {
        FsFile* f = nullptr;
        EXPECT_EQ(in->OpenFile(VEXL_NAME_8BIT, name, static_cast<std::uint32_t>(std::strlen(name)), &f), VEXL_SUCCESS);
        std::uint32_t r = 0;
        EXPECT_EQ(v.Ctl(CtlIsCompressed, HandleInput(f, 8), &out, &r), VEXL_SUCCESS);
        EXPECT_EQ(in->CloseFile(f), VEXL_SUCCESS);
        return LoadLe32(out.data()) == 1;
    };
    // the whole volume from the root: metadata files stay as they are
    ASSERT_EQ(v.Ctl(CtlSetCompression, Input(v.Root(), 20).U32(8, 1).U32(12, 1).b, nullptr), VEXL_SUCCESS);
    EXPECT_TRUE(compressed("a", v.Root()));
    FsDir* d = nullptr;
    ASSERT_EQ(v.Root()->OpenSubdir(VEXL_NAME_8BIT, "d", 1, &d), VEXL_SUCCESS);
    // The file is one level down, so this shows that the walk went into subdirectories.
    EXPECT_TRUE(compressed("e", d));
    {
        // Get and Release have to be paired, and the record is loaded before its flags are read.
        NtfsFileRecord* mft = NtfsFileRecord::Get(v.Ntfs(), 0);
        ASSERT_EQ(mft->EnsureLoaded(), VEXL_SUCCESS);
        EXPECT_FALSE(mft->IsCompressed());
        NtfsFileRecord::Release(mft);
    }
    // a sink that cancels between entries: the walk stops quietly, what is done stays done
    vexlkit::RecordingProgress sink;
    sink.SetVerbose(false);
    // The input has room for a 32-bit value, not for a pointer, so the sink is passed through the
    // token table under the progress kind. The sink has to outlive the token, which is released
    // below.
    const std::uint32_t token = kit::TokenTable::Instance().Issue(&sink, kTokenProgress);
    sink.CancelAfter(1);
    EXPECT_EQ(v.Ctl(CtlSetCompression, Input(d, 20).U32(8, 0).U32(12, 0).U32(16, token).b, nullptr), VEXL_SUCCESS);
    // A cancel that is already pending when the call starts is reported as an error, unlike the
    // quiet stop before it.
    sink.CancelNow();
    EXPECT_EQ(v.Ctl(CtlSetCompression, Input(d, 20).U32(8, 0).U32(12, 1).U32(16, token).b, nullptr),
              VEXL_ERR_CANCELLED);
    kit::TokenTable::Instance().Release(token, kTokenProgress);
    // Still compressed from the pass over the root, although both calls on this directory asked
    // for plain data.
    EXPECT_TRUE(compressed("c", d));
    // modes other than 0 and 1; the data flags of a directory; system directories refuse
    EXPECT_EQ(v.Ctl(CtlSetCompression, Input(d, 20).U32(8, 2).b, nullptr), VEXL_ERR_NOT_IMPLEMENTED);
    // The second argument holds the bits to set and the third the bits to clear. Bit 0x0001 is set
    // first because the next call tests that 0x4000 is refused beside it; it is cleared again
    // before the directory is closed.
    ASSERT_EQ(v.Ntfs()->SetNodeDataFlags(d, 0x0001, 0), VEXL_SUCCESS);
    EXPECT_EQ(v.Ntfs()->SetNodeDataFlags(d, 0x4000, 0), VEXL_ERR_INVALID_PARAMETER);  // with compression
    EXPECT_EQ(v.Ntfs()->SetNodeDataFlags(d, 0, 0x0001), VEXL_SUCCESS);
    EXPECT_EQ(v.Root()->CloseSubdir(d), VEXL_SUCCESS);
    FsNode* extend = nullptr;
    // Record 11 is $Extend, a metadata directory, so neither compression nor sparse storage may be
    // set on it.
    ASSERT_EQ(v.Ntfs()->OpenById(11, &extend), VEXL_SUCCESS);
    EXPECT_EQ(v.Ctl(CtlSetCompression, Input(extend, 20).U32(8, 1).b, nullptr), VEXL_ERR_UNSUPPORTED);
    EXPECT_EQ(v.Ctl(CtlMakeSparse, Input(extend, 16).U32(8, 1).b, nullptr), VEXL_ERR_UNSUPPORTED);
    delete extend;
    // back to plain data everywhere
    ASSERT_EQ(v.Ctl(CtlSetCompression, Input(v.Root(), 20).U32(8, 0).U32(12, 1).b, nullptr), VEXL_SUCCESS);
    EXPECT_FALSE(compressed("a", v.Root()));
    // The contents have to survive compression, the cancelled calls and the return to plain data.
    for (const char* p : {"/a", "/b", "/d/c", "/d/e"}) EXPECT_EQ(v.Get(p), text) << p;
}

TEST(NtfsCtlDispatch, ReadOnlyDeviceRefusesChanges) {
    Volume v;
    ASSERT_EQ(v.WriteFile("/f", "data"), VEXL_SUCCESS);
    FsFile* f = OpenNode(v, "f");
    ASSERT_NE(f, nullptr);
    // The file is written and opened first, since creating it needs a writable device.
    v.dev.SetReadOnly(true);
    // The count is compared again after the refusals and the queries, so it shows that a refused
    // call did not write part of its change first and that queries write nothing.
    const std::uint64_t writes = v.dev.Writes();
    std::vector<std::uint8_t> out(256);
    EXPECT_EQ(v.Ctl(CtlSetDirty, {}, nullptr), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(v.Ctl(CtlWipe, {}, nullptr), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(v.Ctl(CtlDeleteObjectId, HandleInput(f, 8), nullptr), VEXL_ERR_READ_ONLY);
    // The input is well formed, with 8 bytes of data at offset 32, so the read-only state is the
    // one reason to refuse it.
    EXPECT_EQ(v.Ctl(CtlWriteAttribute, Input(f, 40).U32(16, kAttrData).U16(22, 32).b, &out), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(v.Ctl(CtlSetCompression, Input(f, 20).U32(8, 1).b, nullptr), VEXL_ERR_READ_ONLY);
    // queries still answer; the attribute record tells the volume is read-only
    ASSERT_EQ(v.Ctl(CtlGetFsAttributes, {}, &out), VEXL_SUCCESS);
    // Differs from the value on a writable volume, 0x000700FF, in the bit 0x00080000 alone.
    EXPECT_EQ(LoadLe32(out.data() + 164), 0x000F00FFu);
    ASSERT_EQ(v.Ctl(CtlGetSizes, HandleInput(f, 8), &out), VEXL_SUCCESS);
    EXPECT_EQ(v.dev.Writes(), writes);
    v.dev.SetReadOnly(false);
    EXPECT_EQ(v.Root()->CloseFile(f), VEXL_SUCCESS);
}

TEST(NtfsCtlQueries, BadClusterRuns) {
    // The pieces are set up by hand because the bad sectors must be on the device before it is
    // formatted, and the Volume fixture formats in its constructor.
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    vexlkit::MemoryDevice dev(std::uint64_t(24) << 20);
    // With 8 sectors to a cluster, this marks sectors 32000 to 32007, which are exactly cluster
    // 4000.
    dev.AddBadSectors(4000 * 8, 8);  // cluster 4000
    ASSERT_EQ(VexlFormatVolume(VEXL_FS_NTFS, &mem, &strings, &dev, &clock, nullptr, 0, 512, 4096, VEXL_NAME_8BIT,
                               "Bad", nullptr),
              VEXL_SUCCESS);
    // The device reads well again from here on, so the mounted volume can know of the bad cluster
    // only from what the formatter recorded on disk.
    dev.ClearBadSectors();
    // Allocated from the checked memory, so it is destroyed through DeletingDestructor below and
    // not by a plain delete.
    VexlVolume* shell = new (&mem) VexlVolume(&mem);
    std::uint32_t matched = 0;
    ASSERT_EQ(shell->Mount(&strings, &dev, VEXL_FS_NTFS, &clock, &matched, 0), VEXL_SUCCESS);
    std::vector<std::uint8_t> out(256);
    std::uint32_t r = 0;
    ASSERT_EQ(shell->Volume()->IoControl(CtlGetBadClusterRuns, nullptr, 0, out.data(),
                                         static_cast<std::uint32_t>(out.size()), &r),
              VEXL_SUCCESS);
    const std::uint32_t n = LoadLe32(out.data());
    bool found = false;
    for (std::uint32_t i = 0; i < n; ++i) {
        // The list stores run ends, so a run starts where the one before it ended: run 0 starts at
        // the word at 4, and run 1 at the word at 8, which is the end of run 0. The volume cluster
        // of run i is at 12 + 8 * i.
        const std::uint32_t start = i == 0 ? LoadLe32(out.data() + 4) : LoadLe32(out.data() + 8 * i);
        // The bad cluster must sit at the same number in the file and on the volume, so both the
        // start and the volume cluster are compared with 4000.
        found = found || (LoadLe32(out.data() + 12 + 8 * i) == 4000 && start == 4000);
    }
    EXPECT_TRUE(found);
    // The first run is included in the 16 bytes and each further run adds 8, so three runs would
    // give 32.
    EXPECT_EQ(r, 16 + 8 * (n - 1));
    // one run fits in 16 bytes: the rest is more data
    if (n > 1) {
        EXPECT_EQ(shell->Volume()->IoControl(CtlGetBadClusterRuns, nullptr, 0, out.data(), 16, &r), VEXL_ERR_MORE_DATA);
        EXPECT_EQ(r, 16u);
    }
    EXPECT_EQ(shell->Unmount(), VEXL_SUCCESS);
    // Has to come after the unmount and before the memory check, since the shell object itself was
    // taken from mem and would otherwise be reported as not freed.
    shell->DeletingDestructor(1);
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
}

}  // namespace
