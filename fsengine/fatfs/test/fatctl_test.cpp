// FAT volume control codes over in-memory volumes: queries, run lists, short names and wiping.
#include "fat.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "fat_testutil.h"
#include "vexl/driver/Tokens.h"
#include "vexl/host/FullStrings.h"

using namespace Vexl;
using namespace Vexl::fat;
using Mounted = vexlkit::MountedVolume;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

// Formats a fresh 16 MiB device as FAT16 with 2 KiB clusters. The memory, string and clock helpers
// are locals that end with this call, so the device is the one thing handed on. The format result
// is checked with EXPECT because gtest's ASSERT macros work only in functions returning void.
std::unique_ptr<vexlkit::MemoryDevice> MakeFat16(const char* label = "CTLVOL") {
    auto dev = std::make_unique<vexlkit::MemoryDevice>(16 * kMiB);
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings s;
    vexlkit::FixedClock c;
    EXPECT_EQ(fattest::Format(dev.get(), &mem, &s, &c, 0x20, 2048, label), VEXL_SUCCESS);
    return dev;
}

// The answer of one control call. returned starts at 0xDEAD, so a call that never writes the count
// cannot pass for one that reported zero.
struct Ctl {
    std::vector<std::uint8_t> out;
    std::uint32_t returned = 0xDEAD;
    VexlStatus status = 0;
    // Reads a little-endian word at a byte offset. Nothing checks the offset, so the output size
    // asked for in Call must cover at + 4 bytes, or at + 8 for U64.
    std::uint32_t U32(size_t at) const { return LoadLe32(out.data() + at); }
    std::uint64_t U64(size_t at) const { return LoadLe64(out.data() + at); }
};

// Sends one control code and gathers its answer. The output is filled with 0xCC first, so bytes
// the driver leaves alone differ from zeros it wrote. An empty input or a zero output size goes in
// as a null pointer. out keeps its full requested size whatever the call returned, so tests
// compare returned separately.
Ctl Call(FsVolume* v, std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t outSize) {
    Ctl c;
    c.out.assign(outSize, 0xCC);
    c.status = v->IoControl(code, in.empty() ? nullptr : in.data(), std::uint32_t(in.size()),
                            outSize ? c.out.data() : nullptr, outSize, &c.returned);
    return c;
}

// Packs 32-bit words in little-endian order, the layout of the request buffers: Words({5}) gives
// the bytes 05 00 00 00.
std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> w) {
    std::vector<std::uint8_t> b(w.size() * 4);
    size_t i = 0;
    for (std::uint32_t x : w) StoreLe32(b.data() + 4 * i++, x);
    return b;
}

// Code 51's input for a node from a VCN.
std::vector<std::uint8_t> RetrievalInput(FsNode* n, std::uint32_t vcn) { return Words({n->Token(), 0, 0, 0, 0, vcn}); }

// Code 53's input: the run list at offset 16, padded to what the length check asks.
std::vector<std::uint8_t> SetRunsInput(FsNode* n, std::uint32_t startVcn,
                                       std::vector<std::pair<std::uint32_t, std::uint32_t>> runs) {
    // A run takes 8 bytes but 16 are reserved for it. With two runs the buffer has 64 bytes, of
    // which the header, count, start and runs fill the first 40.
    std::vector<std::uint8_t> b(16 + 16 + 16 * runs.size(), 0);
    StoreLe32(b.data(), n->Token());
    // The offset of the run list inside this buffer; it must agree with the 16 where the count is
    // stored next.
    StoreLe16(b.data() + 10, 16);
    StoreLe32(b.data() + 16, std::uint32_t(runs.size()));
    StoreLe32(b.data() + 20, startVcn);
    for (size_t k = 0; k < runs.size(); ++k) {
        // A run is a pair: the VCN just past its end, then the index of its first cluster, counted
        // from 0 where the FAT counts from 2. From start 0, {2, 8} and {3, 18} put VCN 0 and 1 on
        // clusters 10 and 11 and VCN 2 on cluster 20.
        StoreLe32(b.data() + 24 + 8 * k, runs[k].first);
        StoreLe32(b.data() + 28 + 8 * k, runs[k].second);
    }
    return b;
}

// A formatted volume, mounted for the life of a test. dev is declared before m so that the mount
// is destroyed first, while its device still exists. vol and root are borrowed from the mount and
// must not be deleted or used after it.
struct Fixture {
    std::unique_ptr<vexlkit::MemoryDevice> dev = MakeFat16();
    Mounted m;
    FatVolume* vol = nullptr;
    FatDir* root = nullptr;
    Fixture() {
        EXPECT_EQ(m.Mount(*dev, 0x70), VEXL_SUCCESS);
        vol = static_cast<FatVolume*>(m.Shell().Volume());
        root = static_cast<FatDir*>(m.Root());
    }
    // Creates a file in the root and returns it open; the tests hand it back through CloseFile. If
    // the creation fails the test is marked failed and the pointer may be null, so a caller that
    // goes on must check it.
    FatFile* Create(const char* name) {
        FsFile* f = nullptr;
        EXPECT_EQ(root->CreateFile(VEXL_NAME_8BIT, name, std::uint32_t(strlen(name)), &f), VEXL_SUCCESS);
        return static_cast<FatFile*>(f);
    }
};

}  // namespace

TEST(FatCtl, DispatcherSizesAndSimpleQueries) {
    Fixture fx;
    FsVolume* v = fx.vol;
    // Each row sends a zeroed input of inSize bytes. Several rows sit one byte below the least
    // size a code takes, such as 3 of 4 output bytes for the type or 23 of 24 input bytes for the
    // retrieval pointers.
    struct Case {
        FsControlCode code;
        std::uint32_t inSize, outSize;
        VexlStatus want;
    } cases[] = {
        {CtlGetFsType, 0, 3, VEXL_ERR_INVALID_PARAMETER},
        {CtlGetFsType, 0, 4, VEXL_SUCCESS},
        {CtlGetVersion, 0, 64, VEXL_ERR_NOT_IMPLEMENTED},
        {CtlGetDirtyFlag, 0, 64, VEXL_ERR_NOT_IMPLEMENTED},
        {CtlGetShrinkLimit, 0, 64, VEXL_ERR_NOT_IMPLEMENTED},
        {CtlGetVolumeBitmap, 3, 64, VEXL_ERR_INVALID_PARAMETER},
        {CtlGetStatistics, 0, 223, VEXL_ERR_INVALID_PARAMETER},
        {CtlGetFsAttributes, 0, 168, VEXL_SUCCESS},
        {CtlGetRetrievalPointers, 23, 16, VEXL_ERR_INVALID_PARAMETER},
        {CtlMoveRange, 32, 0, VEXL_ERR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        Ctl r = Call(v, c.code, std::vector<std::uint8_t>(c.inSize, 0), c.outSize);
        EXPECT_EQ(r.status, c.want) << "code " << c.code;
        if (c.want != VEXL_SUCCESS) {
            EXPECT_EQ(r.returned, 0u) << "code " << c.code;
        }
    }
    // The same 32 bytes with a nonzero first word get past the parameter check, which shows that
    // the zeroed request in the table was refused for its content and not for its length.
    std::vector<std::uint8_t> nonzero = Words({1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Call(v, CtlMoveRange, nonzero, 0).status, VEXL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(Call(v, CtlGetFsType, {}, 4).U32(0), 0x20u);

    // Sector <-> cluster arithmetic and the sector count.
    Ctl total = Call(v, CtlGetTotalSectors, {}, 8);
    // 16 MiB in 512-byte sectors is 32768.
    EXPECT_EQ(total.U64(0), 16 * kMiB / 512);
    Ctl sec = Call(v, CtlClusterToSector, Words({5}), 8);
    // The codes count clusters from 0 at the start of the data area, and a 2 KiB cluster has 4
    // sectors, so index 5 begins 20 sectors in.
    EXPECT_EQ(sec.U64(0), fx.vol->FirstDataSector() + 5 * 4);
    std::vector<std::uint8_t> in(8);
    // The last sector of the cluster must still map to it: 20 + 3 = 23 sectors into the data area,
    // and 23 / 4 rounds down to 5.
    StoreLe64(in.data(), sec.U64(0) + 3);
    EXPECT_EQ(Call(v, CtlSectorToCluster, in, 4).U32(0), 5u);
    // A sector of the system area belongs to no cluster, so the one just before the data area is
    // refused.
    StoreLe64(in.data(), fx.vol->FirstDataSector() - 1);
    EXPECT_EQ(Call(v, CtlSectorToCluster, in, 4).status, VEXL_ERR_INVALID_PARAMETER);
    // Indexes run from 0 to ClusterCount() - 1, so the count itself is the first value out of
    // range.
    EXPECT_EQ(Call(v, CtlClusterToSector, Words({fx.vol->ClusterCount()}), 8).status, VEXL_ERR_INVALID_PARAMETER);

    // The attribute record carries the label entry of the root, the serial and the flags.
    Ctl attrs = Call(v, CtlGetFsAttributes, {}, 168);
    EXPECT_EQ(attrs.returned, 168u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(attrs.out.data()), 3), "FAT");
    // The explicit length 12 keeps the closing zero in the comparison; a plain literal would end
    // before it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(attrs.out.data() + 16), 12), std::string("CTLVOL     \0", 12));
    // The serial is 32 bits wide but is read here as 64, so the comparison also demands that the
    // upper half is zero.
    EXPECT_EQ(attrs.U64(144), LoadLe32(fx.vol->GetSerialField()));
    EXPECT_EQ(attrs.U32(164), 6u);
    // The boot sector and the root entry now hold different labels, so the next query shows which
    // of the two it reports. Both fields are 11 bytes without a terminator.
    memcpy(fx.vol->GetLabelField(), "BOOTFIELD  ", 11);
    u8* e = fx.root->Entries();
    ASSERT_TRUE(e[11] & kAttrVolume);  // our formatter writes the label entry first
    memcpy(e, "ENTRYLABEL ", 11);
    attrs = Call(v, CtlGetFsAttributes, {}, 168);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(attrs.out.data() + 16), 11), "ENTRYLABEL ");
}

// Every code of the table refuses a missing or short buffer as an invalid parameter, traced, with
// nothing returned; a short output is no request for a larger buffer here.
struct CtlMinimum {
    FsControlCode code;
    // The least lengths the code accepts. Zero means the code does not require that buffer, and
    // the tries against it are skipped.
    std::uint32_t minIn, minOut;
};

class FatCtlMinimums : public ::testing::TestWithParam<CtlMinimum> {};

// Runs up to four refusals against one code on a fresh volume: each required buffer once a byte
// short and once as a null pointer with its full length.
TEST_P(FatCtlMinimums, ShortOrMissingBuffersAreInvalid) {
    const CtlMinimum& c = GetParam();
    Fixture fx;
    struct Try {
        const char* what;
        std::uint32_t inSize, outSize;
        bool nullIn, nullOut;
        bool applies;
    } tries[] = {
        {"short output", c.minIn, c.minOut - 1, false, false, c.minOut != 0},
        {"missing output", c.minIn, c.minOut, false, true, c.minOut != 0},
        {"short input", c.minIn - 1, c.minOut, false, false, c.minIn != 0},
        {"missing input", c.minIn, c.minOut, true, false, c.minIn != 0},
    };
    for (const Try& t : tries) {
        // For a zero minimum the short length has wrapped round to 0xFFFFFFFF, so this skip has to
        // come before the buffers are sized from it.
        if (!t.applies) continue;
        // One spare byte keeps data() from being null when a length is zero, so null pointers come
        // from nullIn and nullOut alone, and out[0] can be read in each try.
        std::vector<std::uint8_t> in(t.inSize + 1, 0), out(t.outSize + 1, 0xCC);
        std::uint32_t returned = 0xDEAD;
        // Made anew for each try and before the call, so that it is in place when the refusal is
        // traced.
        vexlkit::TraceRecorder trace;
        EXPECT_EQ(fx.vol->IoControl(c.code, t.nullIn ? nullptr : in.data(), t.inSize, t.nullOut ? nullptr : out.data(),
                                    t.outSize, &returned),
                  VEXL_ERR_INVALID_PARAMETER)
            << "code " << c.code << ": " << t.what;
        EXPECT_EQ(returned, 0u) << "code " << c.code << ": " << t.what;
        EXPECT_TRUE(trace.Saw(VEXL_ERR_INVALID_PARAMETER)) << "code " << c.code << ": " << t.what;
        // An untouched first byte shows that the code refused before writing any answer there.
        EXPECT_EQ(out[0], 0xCC) << "code " << c.code << ": " << t.what;
    }
}

// A row holds a code, its least input length and its least output length. The name generator
// builds test names from the code's number; gtest wants names unique within a suite, so a code can
// appear once here.
INSTANTIATE_TEST_SUITE_P(Codes, FatCtlMinimums,
                         ::testing::Values(CtlMinimum{CtlGetFsType, 0, 4}, CtlMinimum{CtlGetVolumeBitmap, 4, 8},
                                           CtlMinimum{CtlGetTotalSectors, 0, 8}, CtlMinimum{CtlClusterToSector, 4, 8},
                                           CtlMinimum{CtlSectorToCluster, 8, 4},
                                           CtlMinimum{CtlGetBadClusterRuns, 0, 16},
                                           CtlMinimum{CtlGetStatistics, 0, 224}, CtlMinimum{CtlGetMemoryUsage, 0, 16},
                                           CtlMinimum{CtlGetFsAttributes, 0, 168}, CtlMinimum{CtlExtend, 16, 0},
                                           CtlMinimum{CtlGetRetrievalPointers, 24, 16}, CtlMinimum{CtlSetRuns, 20, 0},
                                           CtlMinimum{CtlMoveRange, 32, 0}, CtlMinimum{CtlSetShortName, 16, 0},
                                           CtlMinimum{CtlGetAttributes, 8, 4}),
                         [](const ::testing::TestParamInfo<CtlMinimum>& info) {
                             return "Code" + std::to_string(info.param.code);
                         });

// Checks the free-space bitmap and the list of bad clusters, with buffers that hold the whole
// answer and buffers that cut it.
TEST(FatCtl, VolumeBitmapAndBadClusters) {
    Fixture fx;
    FsVolume* v = fx.vol;
    // Clusters 10 (index 8) and 12 in use.
    ASSERT_EQ(fx.vol->SetFatEntry(10, kFatEoc), VEXL_SUCCESS);
    // The FAT entries and the free map are both set by hand so that they agree. The FAT is
    // addressed by cluster number and the map by index, two lower: clusters 10 and 12 are marked
    // at 8 and 10.
    ASSERT_EQ(fx.vol->SetFatEntry(12, kFatEoc), VEXL_SUCCESS);
    fx.vol->FreeMap()->MarkUsed(8, 1);
    fx.vol->FreeMap()->MarkUsed(10, 1);
    // The start 13 is rounded down to a multiple of 8, so the answer begins at index 8. After the
    // 8-byte header there is room for 4 bytes, hence 32 bits reported and more data to come.
    Ctl r = Call(v, CtlGetVolumeBitmap, Words({13}), 8 + 4);
    EXPECT_EQ(r.status, VEXL_ERR_MORE_DATA);
    EXPECT_EQ(r.U32(0), 8u);
    EXPECT_EQ(r.U32(4), 32u);
    EXPECT_EQ(r.returned, 12u);
    r = Call(v, CtlGetVolumeBitmap, Words({13}), 1024 * 1024);
    // Bit 0 is index 8 and bit 2 is index 10: 1 + 4 = 5.
    EXPECT_EQ(r.out[8], 0x05);
    EXPECT_EQ(r.U32(4), fx.vol->ClusterCount() - 8);
    // The 8-byte header plus one bit for each cluster from index 8 on, rounded up to whole bytes.
    EXPECT_EQ(r.returned, 8 + (fx.vol->ClusterCount() - 8 + 7) / 8);
    // Room for the header alone is too small, while a single bitmap byte more already gives a
    // partial answer.
    EXPECT_EQ(Call(v, CtlGetVolumeBitmap, Words({13}), 8).status, VEXL_ERR_BUFFER_TOO_SMALL);
    r = Call(v, CtlGetVolumeBitmap, Words({13}), 9);
    EXPECT_EQ(r.status, VEXL_ERR_MORE_DATA);
    EXPECT_EQ(r.returned, 9u);
    // A start equal to the cluster count is still accepted; one beyond it is not.
    EXPECT_EQ(Call(v, CtlGetVolumeBitmap, Words({fx.vol->ClusterCount()}), 64).status, VEXL_SUCCESS);
    EXPECT_EQ(Call(v, CtlGetVolumeBitmap, Words({fx.vol->ClusterCount() + 1}), 64).status, VEXL_ERR_INVALID_PARAMETER);

    r = Call(v, CtlGetBadClusterRuns, {}, 16);
    EXPECT_EQ(r.status, VEXL_SUCCESS);
    EXPECT_EQ(r.U32(0), 0u);
    // Without bad clusters the answer is still 16 bytes, room for the count, the start and one
    // run.
    EXPECT_EQ(r.returned, 16u);
    // Two neighbours and a single cluster must come back as two runs. The numbering starts at 100:
    // the first run reaches to 102 from index 98, which is clusters 100 and 101, and the second to
    // 103 from index 198, which is cluster 200.
    for (u32 c : {100u, 101u, 200u}) ASSERT_EQ(fx.vol->SetFatEntry(c, kFatBad), VEXL_SUCCESS);
    r = Call(v, CtlGetBadClusterRuns, {}, 24);
    EXPECT_EQ(r.status, VEXL_SUCCESS);
    EXPECT_EQ(r.U32(0), 2u);
    EXPECT_EQ(r.U32(4), 100u);
    EXPECT_EQ(r.U32(8), 102u);
    EXPECT_EQ(r.U32(12), 98u);
    EXPECT_EQ(r.U32(16), 103u);
    EXPECT_EQ(r.U32(20), 198u);
    EXPECT_EQ(r.returned, 24u);
    // Sixteen bytes hold one of the two runs. The count tells how many runs were stored, not how
    // many exist.
    r = Call(v, CtlGetBadClusterRuns, {}, 16);
    EXPECT_EQ(r.status, VEXL_ERR_MORE_DATA);
    EXPECT_EQ(r.U32(0), 1u);
}

// Builds a chain from a run list, then reads it back as runs from different starting points.
TEST(FatCtl, SetRunsThenRetrievalPointers) {
    Fixture fx;
    FatFile* f = fx.Create("chain.bin");
    ASSERT_NE(f, nullptr);
    // Chain 10, 11, 20 (indexes 8, 9, 18).
    Ctl r = Call(fx.vol, CtlSetRuns, SetRunsInput(f, 0, {{2, 8}, {3, 18}}), 0);
    ASSERT_EQ(r.status, VEXL_SUCCESS) << std::hex << r.status;
    u64 size = 0, valid = 0;
    f->GetSize(&size, &valid);
    // The file was empty, and its size becomes that of the whole clusters it was given: 3 * 2048 =
    // 6144.
    EXPECT_EQ(size, 3u * 2048);
    EXPECT_EQ(f->FirstCluster(), 10u);
    u32 next = 0;
    fx.vol->GetFatEntry(11, &next);
    // Cluster 11 ends the first run, so its FAT entry has to jump to cluster 20, where the second
    // begins.
    EXPECT_EQ(next, 20u);

    // An answer starts with the run holding the VCN asked for, not with the VCN itself: 1 lies in
    // the run from 0 and gets the same words as 0, while 2 gets the last run alone. The lengths
    // are 8 bytes plus 8 for each run. VCN 3, just past the end, and VCN 4, beyond it, fail with
    // different codes.
    struct Case {
        std::uint32_t vcn;
        VexlStatus want;
        std::vector<std::uint32_t> words;  // count, start, runs...
        std::uint32_t returned;
    } cases[] = {
        {0, VEXL_SUCCESS, {2, 0, 2, 8, 3, 18}, 24},
        {1, VEXL_SUCCESS, {2, 0, 2, 8, 3, 18}, 24},
        {2, VEXL_SUCCESS, {1, 2, 3, 18}, 16},
        {3, VEXL_ERR_CORRUPT, {}, 0},
        {4, VEXL_ERR_INVALID_PARAMETER, {}, 0},
    };
    for (const Case& c : cases) {
        r = Call(fx.vol, CtlGetRetrievalPointers, RetrievalInput(f, c.vcn), 64);
        EXPECT_EQ(r.status, c.want) << "vcn " << c.vcn;
        if (c.want != VEXL_SUCCESS) continue;
        EXPECT_EQ(r.returned, c.returned) << "vcn " << c.vcn;
        for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(r.U32(4 * i), c.words[i]) << "vcn " << c.vcn << " word " << i;
    }
    r = Call(fx.vol, CtlGetRetrievalPointers, RetrievalInput(f, 0), 16);
    EXPECT_EQ(r.status, VEXL_ERR_MORE_DATA);
    // Sixteen bytes have room for one run, and the count says so.
    EXPECT_EQ(r.U32(0), 1u);
    // The FAT16 root has no chain; a stale handle is refused.
    r = Call(fx.vol, CtlGetRetrievalPointers, RetrievalInput(fx.root, 0), 16);
    EXPECT_EQ(r.status, VEXL_SUCCESS);
    // The root answers with success and no runs, in the least length of 16 bytes, and not with an
    // error.
    EXPECT_EQ(r.U32(0), 0u);
    EXPECT_EQ(r.returned, 16u);
    EXPECT_EQ(Call(fx.vol, CtlGetRetrievalPointers, Words({0x7777777, 0, 0, 0, 0, 0}), 16).status,
              VEXL_ERR_INVALID_PARAMETER);
    std::vector<std::uint8_t> named = RetrievalInput(f, 0);
    // The same request passed above with zero in this word; a 2 there is refused even though the
    // token is good.
    named[8] = 2;
    EXPECT_EQ(Call(fx.vol, CtlGetRetrievalPointers, named, 16).status, VEXL_ERR_INVALID_PARAMETER);
    fx.root->CloseFile(f);
}

// A refused run list must leave the size, the chain and the free count as they were. A good list
// then replaces the tail of the file from a given VCN on.
TEST(FatCtl, SetRunsRefusesBadListsAndKeepsTheFile) {
    Fixture fx;
    FatFile* f = fx.Create("keep.bin");
    // 6244 bytes, which take four clusters, so a list starting at VCN 1 always has a tail to
    // replace.
    std::string data(3 * 2048 + 100, 'k');
    u32 done = 0;
    u64 zero = 0;
    ASSERT_EQ(f->Write(&zero, &done, data.data(), u32(data.size())), VEXL_SUCCESS);
    const u32 first = f->FirstCluster();
    const u64 freeBefore = fx.vol->FreeCount();
    const u32 clusters = fx.vol->ClusterCount();
    // The lists start at VCN 1. In "shared cluster" the first run covers indexes 500 and 501 and
    // the second 501 and 502, so 501 is named twice. "Past the end" asks for two clusters from the
    // last index. In "no progress" the run ends at VCN 1 where it starts, and in "going back" the
    // second run ends at 2, before the first run's 3.
    struct Case {
        const char* what;
        std::uint32_t start;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    } bad[] = {
        {"shared cluster", 1, {{3, 500}, {5, 501}}},
        {"cluster in use", 1, {{2, first - 2 - 0 + 0 == 0 ? 1 : 0}}},
        {"past the end", 1, {{3, clusters - 1}}},
        {"no progress", 1, {{1, 600}}},
        {"going back", 1, {{3, 600}, {2, 700}}},
    };
    // The second case names a cluster another file holds: make one.
    FatFile* other = fx.Create("other.bin");
    ASSERT_EQ(other->Write(&zero, &done, "x", 1), VEXL_SUCCESS);
    // Run lists count clusters from 0 and FirstCluster from 2, hence the subtraction.
    bad[1].runs = {{2, other->FirstCluster() - 2}};
    for (const Case& c : bad) {
        EXPECT_EQ(Call(fx.vol, CtlSetRuns, SetRunsInput(f, c.start, c.runs), 0).status, VEXL_ERR_INVALID_PARAMETER)
            << c.what;
        u64 size = 0, valid = 0;
        f->GetSize(&size, &valid);
        EXPECT_EQ(size, data.size()) << c.what;
        EXPECT_EQ(f->FirstCluster(), first) << c.what;
    }
    // freeBefore was taken before other.bin got its cluster. A difference of exactly one shows
    // that the refused lists neither lost nor freed a cluster.
    EXPECT_EQ(fx.vol->FreeCount(), freeBefore - 1);

    // The clusters the cut frees may be named again; a run ending at the volume's last cluster fits.
    u32 second = 0;
    ASSERT_EQ(fx.vol->SkipClusters(1, first, &second), VEXL_SUCCESS);
    // VCN 0 stays. VCN 1 names the file's old second cluster again, which works because the tail
    // is cut before the new runs claim their clusters. VCN 2 and 3 take the last two indexes,
    // clusters - 2 and clusters - 1.
    ASSERT_EQ(Call(fx.vol, CtlSetRuns, SetRunsInput(f, 1, {{2, second - 2}, {4, clusters - 2}}), 0).status,
              VEXL_SUCCESS);
    u64 size = 0, valid = 0;
    f->GetSize(&size, &valid);
    EXPECT_EQ(size, 4u * 2048);
    std::string back(2048, 0);
    // The cluster before the start VCN must keep its data, not merely its number.
    ASSERT_EQ(f->Read(&zero, &done, back.data(), 2048), VEXL_SUCCESS);
    EXPECT_EQ(back, data.substr(0, 2048));
    u32 last = 0;
    ASSERT_EQ(fx.vol->LastCluster(first, &last), VEXL_SUCCESS);
    // The last index is clusters - 1, and the FAT number is two higher.
    EXPECT_EQ(last, clusters + 1);

    // No runs: the file is only cut.
    ASSERT_EQ(Call(fx.vol, CtlSetRuns, SetRunsInput(f, 1, {}), 0).status, VEXL_SUCCESS);
    f->GetSize(&size, &valid);
    EXPECT_EQ(size, 2048u);
    // Directories are refused.
    EXPECT_EQ(Call(fx.vol, CtlSetRuns, SetRunsInput(fx.root, 0, {}), 0).status, VEXL_ERR_INVALID_PARAMETER);
    fx.root->CloseFile(f);
    fx.root->CloseFile(other);
}

// Changes the short name of a file that also has a long one, follows the change into the raw
// directory entries, and reads attribute bytes.
TEST(FatCtl, ShortNameAndAttributes) {
    Fixture fx;
    FatFile* f = fx.Create("A long file name.text");
    FatFile* plain = fx.Create("PLAIN.TXT");
    // Builds the rename request: the node's token at 0, the name type at 8, the length at 12 and
    // the name itself from 16, without a terminator.
    auto input = [](FsNode* n, const std::string& name, std::uint32_t type = 1) {
        std::vector<std::uint8_t> b(16 + name.size());
        StoreLe32(b.data(), n->Token());
        StoreLe32(b.data() + 8, type);
        StoreLe16(b.data() + 12, std::uint16_t(name.size()));
        memcpy(b.data() + 16, name.data(), name.size());
        return b;
    };
    EXPECT_EQ(Call(fx.vol, CtlSetShortName, input(f, "AB.C"), 0).status, VEXL_SUCCESS);
    // The raw 32-byte entries of the file: its long-name slots first, the short entry last. They
    // are read in the root's own buffer, so a rename that changed nothing but the open node would
    // be caught.
    const u8* slots = fx.root->Entries() + size_t(f->SlotIndex()) * 32;
    const u32 n = f->SlotCount();
    // The rename needs a file with at least one long-name slot, and the checksum loop below would
    // otherwise compare nothing.
    ASSERT_GE(n, 2u);
    const u8* shortEntry = slots + (n - 1) * 32;
    // The name is stored as 8 and 3 characters padded with blanks, without the dot.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(shortEntry), 11), "AB      C  ");
    const u8 sum = FatShortNameChecksum(shortEntry);
    // Byte 13 of a long-name slot is the checksum of the short name it belongs to. If the rename
    // left an old sum there, readers would no longer tie the long name to this entry.
    for (u32 i = 0; i + 1 < n; ++i) EXPECT_EQ(slots[i * 32 + 13], sum);
    EXPECT_EQ(std::string(static_cast<const char*>(f->ShortName()), f->ShortNameLength()), "AB.C");
    // Its own name again is fine; another node's name, a single-slot node, a long name, a wrong
    // type and names that would hide the file are not.
    EXPECT_EQ(Call(fx.vol, CtlSetShortName, input(f, "AB.C"), 0).status, VEXL_SUCCESS);
    EXPECT_EQ(Call(fx.vol, CtlSetShortName, input(f, "PLAIN.TXT"), 0).status, VEXL_ERR_EXISTS);
    EXPECT_EQ(Call(fx.vol, CtlSetShortName, input(plain, "OTHER.TXT"), 0).status, VEXL_ERR_EXISTS);
    EXPECT_EQ(Call(fx.vol, CtlSetShortName, input(f, "ABCDEFGH.TXTX"), 0).status, VEXL_ERR_NAME_TOO_LONG);
    EXPECT_EQ(Call(fx.vol, CtlSetShortName, input(f, "AB.C", 2), 0).status, VEXL_ERR_INVALID_PARAMETER);
    // 0xE5 as the first byte marks a deleted entry, the second name has nothing before its dot,
    // the third holds a wildcard, and the last is in lower case where short names are kept in
    // upper case.
    for (std::string badName : {std::string("\xE5X.TXT"), std::string(".TXT"), std::string("A*B.TXT"), std::string("low.txt")})
        EXPECT_EQ(Call(fx.vol, CtlSetShortName, input(f, badName), 0).status, VEXL_ERR_INVALID_PARAMETER) << badName;

    Ctl r = Call(fx.vol, CtlGetAttributes, Words({plain->Token(), 0}), 4);
    EXPECT_EQ(r.status, VEXL_SUCCESS);
    EXPECT_EQ(r.U32(0), u32(kAttrArchive));
    EXPECT_EQ(r.returned, 4u);
    EXPECT_EQ(Call(fx.vol, CtlGetAttributes, Words({fx.root->Token(), 0}), 4).U32(0), 0u);  // the root has no entry
    fx.root->CloseFile(f);
    fx.root->CloseFile(plain);
}

// Checks the counters after one write and one read of five bytes, and the memory answer with one
// file open.
TEST(FatCtl, StatisticsAndMemory) {
    Fixture fx;
    FatFile* f = fx.Create("s.bin");
    u32 done = 0;
    u64 zero = 0;
    ASSERT_EQ(f->Write(&zero, &done, "hello", 5), VEXL_SUCCESS);
    char buf[5];
    ASSERT_EQ(f->Read(&zero, &done, buf, 5), VEXL_SUCCESS);
    Ctl s = Call(fx.vol, CtlGetStatistics, {}, 224);
    EXPECT_EQ(s.returned, 224u);
    // Reading and writing the same number of bytes makes both counters 5, so these two checks do
    // not tell which is which.
    EXPECT_EQ(s.U64(0), 5u);
    EXPECT_EQ(s.U64(8), 5u);
    EXPECT_EQ(LoadLe16(s.out.data() + 32), 0x20);
    EXPECT_EQ(LoadLe16(s.out.data() + 34), 1);
    EXPECT_EQ(s.U32(36), 1u);
    EXPECT_EQ(s.U32(44), 1u);
    EXPECT_EQ(s.U32(64), 1u);
    EXPECT_EQ(s.U32(68), 1u);
    EXPECT_EQ(s.U32(72), 0u);
    Ctl m = Call(fx.vol, CtlGetMemoryUsage, {}, 16);
    // The memory of the single open file.
    EXPECT_EQ(m.U32(8), 112u);
    EXPECT_EQ(m.U32(4), fx.root->MemorySize(true));
    // A lower bound, not an exact value: the first word has to exceed the directory and file words
    // together with the fixed parts.
    EXPECT_GT(m.U32(0), 880u + 2048 + m.U32(4) + m.U32(8));
    fx.root->CloseFile(f);
}

// Wiping needs a volume with nothing open. In the flags word 1 clears the space behind the data of
// files, 2 clears free clusters, and 3 does both.
TEST(FatCtl, WipeRefusalsAndZeroFill) {
    Fixture fx;
    vexlkit::RecordingProgress sink;
    // The request is made of 32-bit words, so the sink travels as a token and not as a pointer.
    // The token is released at the end of the test, before the sink it stands for is destroyed.
    const std::uint32_t sinkToken = kit::TokenTable::Instance().Issue(&sink, kTokenProgress);
    FatFile* f = fx.Create("open.bin");
    Ctl r = Call(fx.vol, CtlWipe, Words({sinkToken, 3, 0}), 0);
    EXPECT_EQ(r.status, VEXL_ERR_CANCELLED);
    ASSERT_EQ(sink.Messages(1).size(), 1u);
    EXPECT_EQ(sink.Messages(1)[0], "This operation requires no opened files and/or direcrories");
    u64 zero = 0;
    u32 done = 0;
    ASSERT_EQ(f->Write(&zero, &done, "abc", 3), VEXL_SUCCESS);
    fx.root->CloseFile(f);
    FsFind* find = nullptr;
    // With the file closed, an unfinished search must by itself be enough to refuse the wipe.
    ASSERT_EQ(fx.root->FindFirst(VEXL_NAME_8BIT, "*", 1, &find), VEXL_SUCCESS);
    EXPECT_EQ(Call(fx.vol, CtlWipe, Words({sinkToken, 3, 0}), 0).status, VEXL_ERR_CANCELLED);
    // Ends the search; while it is open the wipes below would be cancelled too.
    delete find;
    // A token of another kind is refused.
    EXPECT_EQ(Call(fx.vol, CtlWipe, Words({fx.root->Token(), 3, 0}), 0).status, VEXL_ERR_INVALID_PARAMETER);

    // Garbage in a free cluster and after the data of the file; flags 0x1 leave free space alone.
    FatLookupRecord rec{};
    // The file is closed by now, so its first cluster is taken from the directory record.
    ASSERT_EQ(fx.root->Lookup(VEXL_NAME_8BIT, "open.bin", 8, &rec, 3), VEXL_SUCCESS);
    std::vector<std::uint8_t> junk(2048, 0x5A);
    ASSERT_EQ(fx.vol->IoClusters(Lcn(rec.firstCluster), 1, junk.data(), true), VEXL_SUCCESS);
    // The cluster ends up with the file's three bytes followed by 2045 bytes of 0x5A. IoClusters
    // works below the file, so the junk behind the end of the data does not change the file's
    // size.
    memcpy(junk.data(), "abc", 3);
    ASSERT_EQ(fx.vol->IoClusters(Lcn(rec.firstCluster), 1, junk.data(), true), VEXL_SUCCESS);
    // This is the volume's single file and it has one cluster, so five clusters further on nothing
    // is allocated.
    const u32 freeCluster = rec.firstCluster + 5;
    ASSERT_EQ(fx.vol->IoClusters(Lcn(freeCluster), 1, junk.data(), true), VEXL_SUCCESS);
    ASSERT_EQ(Call(fx.vol, CtlWipe, Words({0, 1, 0}), 0).status, VEXL_SUCCESS);
    std::vector<std::uint8_t> back(2048);
    fx.vol->IoClusters(Lcn(rec.firstCluster), 1, back.data(), false);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data()), 3), "abc");
    // The 2048 bytes of the cluster less the three of data.
    EXPECT_EQ(std::count(back.begin() + 3, back.end(), 0), 2045);
    fx.vol->IoClusters(Lcn(freeCluster), 1, back.data(), false);
    EXPECT_EQ(back[100], 0x5A);
    // Without a request both passes run.
    ASSERT_EQ(Call(fx.vol, CtlWipe, {}, 0).status, VEXL_SUCCESS);
    fx.vol->IoClusters(Lcn(freeCluster), 1, back.data(), false);
    EXPECT_EQ(std::count(back.begin(), back.end(), 0), 2048);

    // Cancelling stops the free pass.
    sink.CancelNow();
    // Flag 2 alone, so the cancellation has to be noticed by the free pass.
    EXPECT_EQ(Call(fx.vol, CtlWipe, Words({sinkToken, 2, 0}), 0).status, VEXL_ERR_CANCELLED);
    kit::TokenTable::Instance().Release(sinkToken, kTokenProgress);
}

// A wipe the device refuses must return the device's error, tell the sink and leave the bytes as
// they were.
TEST(FatCtl, WipeOnReadOnlyDeviceReportsTheFailure) {
    auto dev = MakeFat16();
    {
        Mounted m;
        ASSERT_EQ(m.Mount(*dev, 0x70), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/a.txt", "12345"), VEXL_SUCCESS);
    }
    // Taken after the first mount has gone out of scope, so that what its closing writes is
    // already in the copy.
    auto before = dev->Bytes();
    dev->SetReadOnly(true);
    Mounted m;
    ASSERT_EQ(m.Mount(*dev, 0x70), VEXL_SUCCESS);
    vexlkit::RecordingProgress sink;
    const std::uint32_t t = kit::TokenTable::Instance().Issue(&sink, kTokenProgress);
    // The temporary vector lives until the end of the full expression, so its data pointer holds
    // for the whole call.
    EXPECT_EQ(m.Shell().Volume()->IoControl(CtlWipe, Words({t, 3, 0}).data(), 12, nullptr, 0, nullptr),
              VEXL_ERR_READ_ONLY);
    EXPECT_FALSE(sink.Messages(1).empty());
    kit::TokenTable::Instance().Release(t, kTokenProgress);
    EXPECT_TRUE(dev->Bytes() == before);
}

namespace {

// A 16 MiB FAT16 volume (2 KiB clusters) on a device of 64 MiB.
struct GrowFixture {
    std::unique_ptr<vexlkit::MemoryDevice> dev = MakeFat16("GROWME");
    // The device grows after formatting, so the volume still describes 16 MiB and has 48 MiB
    // behind it to extend into.
    GrowFixture() { dev->Bytes().resize(64 * kMiB); }

    // Asks code 30 on a fresh mount; the answer, with the sink's events.
    VexlStatus Extend(std::uint64_t size, vexlkit::RecordingProgress* sink = nullptr,
                      const std::function<void(Mounted&)>& before = nullptr) {
        // The mount lasts for this one call. A test therefore sees what reached the device, and
        // files opened by before go away with it.
        Mounted m;
        EXPECT_EQ(m.Mount(*dev, 0x70), VEXL_SUCCESS);
        if (before) before(m);
        std::vector<std::uint8_t> in(16, 0);
        // The request has the new size in bytes at 0, the sink token at 8 and a word at 12 that
        // stays zero here. Token 0 means no sink.
        StoreLe64(in.data(), size);
        std::uint32_t t = sink ? kit::TokenTable::Instance().Issue(sink, kTokenProgress) : 0;
        StoreLe32(in.data() + 8, t);
        VexlStatus st = m.Shell().Volume()->IoControl(CtlExtend, in.data(), 16, nullptr, 0, nullptr);
        // Released before returning, since the sink belongs to the caller and may not outlive the
        // call by long.
        if (t) kit::TokenTable::Instance().Release(t, kTokenProgress);
        return st;
    }
    std::vector<std::uint8_t> Snapshot() const { return dev->Bytes(); }
};

// Matches a whole message, not a part of one.
bool Contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

// Asks for extensions that must not happen and compares the device byte by byte afterwards.
TEST(FatExtend, RefusalsChangeNothing) {
    GrowFixture g;
    {
        Mounted m;
        ASSERT_EQ(m.Mount(*g.dev, 0x70), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/a.txt", "alpha"), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/b.txt", "beta"), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/dir"), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/dir/c.txt", "gamma"), VEXL_SUCCESS);
    }
    const auto before = g.Snapshot();
    vexlkit::RecordingProgress sink;
    // An open file.
    EXPECT_EQ(g.Extend(64 * kMiB, &sink,
                       [](Mounted& m) {
                           // Static, so that the handle outlives the lambda: the file has to be
                           // still open when the request follows.
                           static VexlHandle h;
                           m.Shell().OpenFile(&h, VEXL_NAME_8BIT, "/a.txt", 0);
                       }),
              VEXL_ERR_CANCELLED);
    EXPECT_TRUE(Contains(sink.Messages(1), "This operation requires no opened files and/or direcrories"));
    // Sizes out of range, a short request.
    EXPECT_EQ(g.Extend(8 * kMiB), VEXL_ERR_NOT_IMPLEMENTED);
    // The present size is accepted as nothing to do, while a smaller one is not supported.
    EXPECT_EQ(g.Extend(16 * kMiB), VEXL_SUCCESS);
    // One MiB more than the device has.
    EXPECT_EQ(g.Extend(65 * kMiB), VEXL_ERR_INVALID_PARAMETER);
    // 2^42 bytes is 2^33 sectors, more than a 32-bit sector count can express.
    EXPECT_EQ(g.Extend(1ull << 42), VEXL_ERR_INVALID_PARAMETER);
    {
        Mounted m;
        ASSERT_EQ(m.Mount(*g.dev, 0x70), VEXL_SUCCESS);
        std::uint8_t in[15] = {};
        EXPECT_EQ(m.Shell().Volume()->IoControl(CtlExtend, in, 15, nullptr, 0, nullptr), VEXL_ERR_INVALID_PARAMETER);
    }
    // This covers the successful request for the present size as well: it must not write either.
    EXPECT_TRUE(g.Snapshot() == before);
    // A read-only device.
    g.dev->SetReadOnly(true);
    EXPECT_EQ(g.Extend(64 * kMiB), VEXL_ERR_READ_ONLY);
    g.dev->SetReadOnly(false);
    EXPECT_TRUE(g.Snapshot() == before);
}

// Damages a volume in one way per case and expects the extension to notice before its first write,
// so that the device stays as it was.
TEST(FatExtend, DamageFoundByPlanningWritesNothing) {
    struct Case {
        const char* what;
        // Runs on a mounted volume; the extension later uses another mount, so the damage has to
        // reach the device. An ASSERT failing in here leaves the lambda, not the test.
        std::function<void(FatVolume*, FatDir*)> damage;
        VexlStatus want;
        const char* message;  // level 1, empty: none checked
    } cases[] = {
        {"cross link",
         [](FatVolume*, FatDir* root) {
             FatLookupRecord a{}, b{};
             ASSERT_EQ(root->Lookup(VEXL_NAME_8BIT, "a.txt", 5, &a, 3), VEXL_SUCCESS);
             ASSERT_EQ(root->Lookup(VEXL_NAME_8BIT, "b.txt", 5, &b, 3), VEXL_SUCCESS);
             // The short entry is the last slot of the file's group, behind its long-name slots.
             // It holds the first cluster at byte 26 and the size at byte 28.
             u8* eb = root->Entries() + size_t(b.firstSlot + b.slotCount - 1) * 32;
             StoreLe16(eb + 26, std::uint16_t(a.firstCluster));
             // The edit went straight into the directory's buffer, so the directory must be marked
             // for it to be written out.
             root->MarkChanged();
         },
         VEXL_ERR_CORRUPT, "\"/b.txt\" is cross linked"},
        {"bad cluster in the new system area", [](FatVolume* v, FatDir*) { ASSERT_EQ(v->SetFatEntry(2, kFatBad), VEXL_SUCCESS); },
         VEXL_ERR_INVALID_PARAMETER, ""},
        {"no dot-dot",
         [](FatVolume* v, FatDir* root) {
             FatLookupRecord d{};
             ASSERT_EQ(root->Lookup(VEXL_NAME_8BIT, "dir", 3, &d, 3), VEXL_SUCCESS);
             std::vector<std::uint8_t> c(v->ClusterSize());
             ASSERT_EQ(v->IoClusters(Lcn(d.firstCluster), 1, c.data(), false), VEXL_SUCCESS);
             // The second entry of a subdirectory is "..", so at byte 32 its name is overwritten
             // and the entry itself stays in use.
             memcpy(c.data() + 32, "NOTDOTS    ", 11);
             ASSERT_EQ(v->IoClusters(Lcn(d.firstCluster), 1, c.data(), true), VEXL_SUCCESS);
         },
         VEXL_ERR_CORRUPT, "Directory \"/dir/\" does not contain \"..\" entry"},
        {"chain shorter than the size",
         [](FatVolume*, FatDir* root) {
             FatLookupRecord a{};
             ASSERT_EQ(root->Lookup(VEXL_NAME_8BIT, "a.txt", 5, &a, 3), VEXL_SUCCESS);
             // 9000 bytes need five 2 KiB clusters, but the file has one.
             StoreLe32(root->Entries() + size_t(a.firstSlot + a.slotCount - 1) * 32 + 28, 9000);
             root->MarkChanged();
         },
         VEXL_ERR_CORRUPT, ""},
    };
    for (const Case& c : cases) {
        // Each case starts from a new volume, so damage does not add up.
        GrowFixture g;
        {
            Mounted m;
            ASSERT_EQ(m.Mount(*g.dev, 0x70), VEXL_SUCCESS);
            ASSERT_EQ(m.WriteFile("/a.txt", "alpha"), VEXL_SUCCESS);
            ASSERT_EQ(m.WriteFile("/b.txt", "beta"), VEXL_SUCCESS);
            ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/dir"), VEXL_SUCCESS);
            ASSERT_EQ(m.WriteFile("/dir/c.txt", "gamma"), VEXL_SUCCESS);
            auto* v = static_cast<FatVolume*>(m.Shell().Volume());
            c.damage(v, static_cast<FatDir*>(m.Root()));
        }
        const auto before = g.Snapshot();
        vexlkit::RecordingProgress sink;
        EXPECT_EQ(g.Extend(64 * kMiB, &sink), c.want) << c.what;
        EXPECT_TRUE(g.Snapshot() == before) << c.what;
        if (*c.message) {
            EXPECT_TRUE(Contains(sink.Messages(1), c.message)) << c.what;
        }
    }
}

// Extends a volume with a page file and a large file, with a cancellation in the middle that the
// user then takes back.
TEST(FatExtend, PagefileKeepsItsChainAndCancelAnsweredNoGoesOn) {
    GrowFixture g;
    {
        Mounted m;
        ASSERT_EQ(m.Mount(*g.dev, 0x70), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/pagefile.sys", std::string(9000, 'p')), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/keep.bin", std::string(70000, 'k')), VEXL_SUCCESS);
    }
    vexlkit::RecordingProgress counting;
    {
        // A trial on a copy with the same bytes counts how often the extension asks about
        // cancelling. The real run does the same work, so half of that count falls in its later
        // part.
        GrowFixture copy;
        copy.dev->Bytes() = g.dev->Bytes();
        ASSERT_EQ(copy.Extend(64 * kMiB, &counting), VEXL_SUCCESS);
    }
    // Cancel once the applying pass has begun; answering no goes on.
    vexlkit::RecordingProgress sink;
    sink.SetVerbose(false);
    // If the trial asked 10 times, this cancels at 6.
    sink.CancelAfter(std::int64_t(counting.CancelChecks() / 2 + 1));
    sink.SetAnswer(7);
    ASSERT_EQ(g.Extend(64 * kMiB, &sink), VEXL_SUCCESS);
    bool asked = false;
    // An event string may carry more than the message, so a part of it is searched for.
    for (const auto& e : sink.Events()) asked |= e.find("If you break the operation") != std::string::npos;
    EXPECT_TRUE(asked);
    Mounted m;
    ASSERT_EQ(m.Mount(*g.dev, 0x70), VEXL_SUCCESS);
    auto* v = static_cast<FatVolume*>(m.Shell().Volume());
    // The system area and the clusters together must fill the new size exactly. Multiplying by
    // 2048 also fails the test if the cluster size changed.
    EXPECT_EQ(u64(v->ClusterCount()) * 2048 + u64(v->FirstDataSector()) * 512, 64 * kMiB);
    std::string data;
    ASSERT_EQ(m.ReadFile("/keep.bin", &data), VEXL_SUCCESS);
    EXPECT_EQ(data, std::string(70000, 'k'));
    FatLookupRecord p{};
    ASSERT_EQ(static_cast<FatDir*>(m.Root())->Lookup(VEXL_NAME_8BIT, "pagefile.sys", 12, &p, 3), VEXL_SUCCESS);
    EXPECT_EQ(p.info.size, 9000u);
    u32 count = 0, last = 0;
    ASSERT_EQ(v->ChainLength(p.firstCluster, &count, &last), VEXL_SUCCESS);
    // 9000 bytes in 2 KiB clusters, rounded up: the chain must be neither cut nor lengthened.
    EXPECT_EQ(count, 5u);
}

// Asks for a scan of the added space and expects the unreadable sector to end up inside a cluster
// marked bad.
TEST(FatExtend, ScannedBadSectorBecomesBadCluster) {
    GrowFixture g;
    // Sector 122880, well behind the old end at 16 MiB, so it is in the space being added.
    g.dev->AddBadSectors(60 * kMiB / 512, 1);
    vexlkit::RecordingProgress sink;
    Mounted m;
    ASSERT_EQ(m.Mount(*g.dev, 0x70), VEXL_SUCCESS);
    std::vector<std::uint8_t> in(16, 0);
    StoreLe64(in.data(), 64 * kMiB);
    // The word at 12 asks for the scan; the token word stays 0, so there is no sink.
    StoreLe32(in.data() + 12, 1);
    ASSERT_EQ(m.Shell().Volume()->IoControl(CtlExtend, in.data(), 16, nullptr, 0, nullptr), VEXL_SUCCESS);
    Ctl r = Call(m.Shell().Volume(), CtlGetBadClusterRuns, {}, 64);
    EXPECT_EQ(r.U32(0), 1u);
    auto* v = static_cast<FatVolume*>(m.Shell().Volume());
    // The word at 12 is the index of the first run's first cluster. FirstDataSector is read after
    // the extension because a larger FAT moves the data area.
    const u64 bad = 60 * kMiB / 512, first = u64(r.U32(12)) * 4 + v->FirstDataSector();
    EXPECT_LE(first, bad);
    // With the check before it this places the bad sector within the cluster's four sectors.
    EXPECT_GT(first + 4, bad);
}

namespace {

// An extended-attribute file of 1 KiB clusters: header cluster, then the entries of the handles
// given (handle, data length), in that order.
std::string EaFile(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
    const std::uint32_t cs = 1024;
    std::string header(cs, '\0');
    header[0] = 'E', header[1] = 'D';
    // One word for each handle of the first two groups; 0xFFFF says that a handle has no entry.
    // Handles passed in must be below 256.
    std::vector<std::uint16_t> table(256, 0xFFFF);
    std::string body;
    std::uint32_t offset = 1;
    for (auto [h, len] : entries) {
        table[h] = std::uint16_t(offset - 1);  // group 0 starts at cluster 1
        // A 30-byte head and the data, filled with the handle's own value so that entries can be
        // told apart after a move. The signature, handle and length then overwrite their places.
        std::string e(30 + len, char(h));
        e[0] = 'E', e[1] = 'A';
        StoreLe16(reinterpret_cast<std::uint8_t*>(&e[2]), h);
        StoreLe32(reinterpret_cast<std::uint8_t*>(&e[26]), len);
        // Entries start on cluster boundaries: 130 bytes take one cluster, 1530 take two and 2130
        // take three, which puts handles 1, 2 and 5 at clusters 1, 2 and 4 with the end at 7.
        const std::uint32_t span = (30 + len + cs - 1) / cs;
        e.resize(span * cs, '\0');
        body += e;
        offset += span;
    }
    StoreLe16(reinterpret_cast<std::uint8_t*>(&header[32]), 1);
    // The later groups point at the end of the entries. The 240 words from byte 32 end at 512,
    // where the handle table starts, and its 256 words end at 1024, exactly filling the header
    // cluster.
    for (int g = 1; g < 240; ++g) StoreLe16(reinterpret_cast<std::uint8_t*>(&header[32 + 2 * g]), std::uint16_t(offset));
    for (int h = 0; h < 256; ++h) StoreLe16(reinterpret_cast<std::uint8_t*>(&header[512 + 2 * h]), table[h]);
    return header + body;
}

}  // namespace

// Entries sit on cluster boundaries, so a larger cluster size means laying the file out again.
// Sorted entries are rebuilt; an unsorted file is reported and kept byte for byte, while the
// extension itself succeeds in both cases.
TEST(FatExtend, ExtendedAttributeFileFollowsBiggerClusters) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint16_t, std::uint32_t>> entries;
        bool rebuilt;
        const char* message;
    } cases[] = {
        {"sorted", {{1, 100}, {2, 1500}, {5, 2100}}, true, "Modifying file \"EA DATA. SF\" on disk"},
        {"not sorted", {{2, 100}, {1, 1500}}, false, "Ea entry at offset 0x800 (Vcn 0x2) is not sorted"},
    };
    for (const Case& c : cases) {
        auto dev = std::make_unique<vexlkit::MemoryDevice>(16 * kMiB);
        {
            vexlkit::CheckedMemory mem;
            vexlhost::FullStrings s;
            vexlkit::FixedClock clock;
            ASSERT_EQ(fattest::Format(dev.get(), &mem, &s, &clock, 0x20, 1024, "EAVOL"), VEXL_SUCCESS);
        }
        // 72 MiB in 1 KiB clusters would be more than FAT16 can number, about 65500, so the
        // extension has to go to 2 KiB clusters.
        dev->Bytes().resize(72 * kMiB);
        const std::string ea = EaFile(c.entries);
        {
            Mounted m;
            ASSERT_EQ(m.Mount(*dev, 0x70), VEXL_SUCCESS);
            ASSERT_EQ(m.WriteFile("/before.bin", std::string(3000, 'b')), VEXL_SUCCESS);
            ASSERT_EQ(m.WriteFile("/EA DATA. SF", ea), VEXL_SUCCESS);
            ASSERT_EQ(m.WriteFile("/after.txt", "after"), VEXL_SUCCESS);
        }
        vexlkit::RecordingProgress sink;
        Mounted m;
        ASSERT_EQ(m.Mount(*dev, 0x70), VEXL_SUCCESS);
        std::vector<std::uint8_t> in(16, 0);
        StoreLe64(in.data(), 72 * kMiB);
        const std::uint32_t t = kit::TokenTable::Instance().Issue(&sink, kTokenProgress);
        StoreLe32(in.data() + 8, t);
        ASSERT_EQ(m.Shell().Volume()->IoControl(CtlExtend, in.data(), 16, nullptr, 0, nullptr), VEXL_SUCCESS) << c.what;
        kit::TokenTable::Instance().Release(t, kTokenProgress);
        EXPECT_TRUE(Contains(sink.Messages(1), c.message)) << c.what;
        auto* v = static_cast<FatVolume*>(m.Shell().Volume());
        ASSERT_EQ(v->ClusterSize(), 2048u);
        std::string got;
        ASSERT_EQ(m.ReadFile("/EA DATA. SF", &got), VEXL_SUCCESS);
        // A neighbouring file is read between the two reads of the attribute file, to see that
        // moving clusters left it whole.
        ASSERT_EQ(m.ReadFile("/after.txt", &got), VEXL_SUCCESS);
        EXPECT_EQ(got, "after");
        ASSERT_EQ(m.ReadFile("/EA DATA. SF", &got), VEXL_SUCCESS);
        if (!c.rebuilt) {
            // Here handle 2 comes first in cluster 1 and handle 1 follows in cluster 2, at 0x800,
            // which is the place the message names.
            EXPECT_TRUE(got == ea) << c.what;
            continue;
        }
        // Header cluster, then each entry on a 2 KiB boundary.
        const auto* g = reinterpret_cast<const std::uint8_t*>(got.data());
        // The header, one cluster each for 130 and 1530 bytes, and two for 2130 bytes.
        ASSERT_EQ(got.size(), 5u * 2048);
        EXPECT_EQ(got.substr(0, 2), "ED");
        EXPECT_EQ(LoadLe16(g + 32), 1);
        // The first group starts at cluster 1 and the next one at 5, the new end of the file.
        EXPECT_EQ(LoadLe16(g + 34), 5);
        // Positions relative to the group's start at cluster 1, so handles 1, 2 and 5 are at
        // clusters 1, 2 and 3. Handles 0, 3 and 4 have no entry.
        const std::uint16_t rel[6] = {0xFFFF, 0, 1, 0xFFFF, 0xFFFF, 2};
        for (int h = 0; h < 6; ++h) EXPECT_EQ(LoadLe16(g + 512 + 2 * h), rel[h]) << "handle " << h;
        const std::uint32_t at[3] = {1, 2, 3};
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t from = at[k] * 2048, len = c.entries[k].second + 30;
            // The old places are the 1 KiB clusters 1, 2 and 4. The head and data must match; the
            // padding behind them is not compared.
            const std::string old = ea.substr(size_t(k == 0 ? 1 : k == 1 ? 2 : 4) * 1024, len);
            EXPECT_TRUE(got.substr(from, len) == old) << "entry " << k;
        }
    }
}

// Open nodes are found over the whole tree: the delete refusals, the memory answer and the test for
// an open entry all walk the same open lists.
TEST(FatDirOpen, OpenNodesAreFoundAcrossTheTree) {
    Fixture fx;
    FsDir* d = nullptr;
    FsDir* e = nullptr;
    // The tree is d with e and f.bin inside it, and z.txt and y.txt beside d. All but y.txt stay
    // open.
    ASSERT_EQ(fx.root->CreateSubdir(VEXL_NAME_8BIT, "d", 1, &d), VEXL_SUCCESS);
    ASSERT_EQ(d->CreateSubdir(VEXL_NAME_8BIT, "e", 1, &e), VEXL_SUCCESS);
    FsFile* f = nullptr;
    ASSERT_EQ(d->CreateFile(VEXL_NAME_8BIT, "f.bin", 5, &f), VEXL_SUCCESS);
    u32 done = 0;
    u64 zero = 0;
    ASSERT_EQ(f->Write(&zero, &done, "data", 4), VEXL_SUCCESS);
    // Two empty files: no clusters, so only their entries tell them apart.
    FatFile* z = fx.Create("z.txt");
    fx.root->CloseFile(fx.Create("y.txt"));
    FatDir* fd = static_cast<FatDir*>(d);

    auto lookup = [](FatDir* dir, const char* name) {
        FatLookupRecord r{};
        EXPECT_EQ(dir->Lookup(VEXL_NAME_8BIT, name, u32(strlen(name)), &r, 3), VEXL_SUCCESS) << name;
        return r;
    };
    FatLookupRecord rd = lookup(fx.root, "d"), re = lookup(fd, "e"), rf = lookup(fd, "f.bin");
    FatLookupRecord rz = lookup(fx.root, "z.txt"), ry = lookup(fx.root, "y.txt");
    // The answer is 1 for an open directory, 2 for an open file and 0 for an entry that is not
    // open.
    EXPECT_EQ(fx.root->IsOpen(&rd), 1u);
    EXPECT_EQ(fd->IsOpen(&re), 1u);
    EXPECT_EQ(fd->IsOpen(&rf), 2u);
    EXPECT_EQ(fx.root->IsOpen(&rz), 2u);
    EXPECT_EQ(fx.root->IsOpen(&ry), 0u);
    EXPECT_EQ(fx.root->Delete(VEXL_NAME_8BIT, "d", 1), VEXL_ERR_DIR_EXISTS);
    EXPECT_EQ(fd->Delete(VEXL_NAME_8BIT, "f.bin", 5), VEXL_ERR_FILE_EXISTS);
    EXPECT_EQ(fx.root->Delete(VEXL_NAME_8BIT, "z.txt", 5), VEXL_ERR_FILE_EXISTS);
    EXPECT_EQ(fx.root->Delete(VEXL_NAME_8BIT, "y.txt", 5), VEXL_SUCCESS);

    // Depth first, and a callback answering true ends the walk at its node.
    std::vector<FsNode*> dirs, files;
    // Visitors that collect nodes through the untyped context pointer. Answering false keeps the
    // walk going, so they see each open node.
    auto keepDir = [](FatDir* n, void* seen) noexcept {
        static_cast<std::vector<FsNode*>*>(seen)->push_back(n);
        return false;
    };
    auto keepFile = [](FatFile* n, void* seen) noexcept {
        static_cast<std::vector<FsNode*>*>(seen)->push_back(n);
        return false;
    };
    // A null result means that no visitor stopped the walk.
    EXPECT_EQ(fx.root->ForEachOpenDir(keepDir, &dirs), nullptr);
    EXPECT_EQ(fx.root->ForEachOpenFile(keepFile, &files), nullptr);
    // The root starts the walk but is not reported itself.
    EXPECT_EQ(dirs, (std::vector<FsNode*>{d, e}));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], z);  // the root's own files come before those of its subdirectories
    EXPECT_EQ(files[1], f);
    // d is the first directory visited and has a parent, so the walk ends there and never reaches
    // e.
    EXPECT_EQ(fx.root->ForEachOpenDir([](FatDir* n, void*) noexcept { return n->Parent() != nullptr; }, nullptr), d);
    // e lies two levels down and is found from the root by its first cluster.
    EXPECT_EQ(fx.root->FindOpenDir(static_cast<FatDir*>(e)->FirstCluster()), e);

    Ctl m = Call(fx.vol, CtlGetMemoryUsage, {}, 16);
    EXPECT_EQ(m.U32(4), fx.root->MemorySize(true) + fd->MemorySize(true) + static_cast<FatDir*>(e)->MemorySize(true));
    // The two open files, f.bin and z.txt.
    EXPECT_EQ(m.U32(8), 2 * FatFile::MemorySize());

    // A temporary directory object is linked nowhere.
    FatDir* tmp = nullptr;
    ASSERT_EQ(fx.root->NewChildDir(&rd, &tmp), VEXL_SUCCESS);
    // A second object for a directory that is already open: it has the same first cluster but is
    // another node, so the next check compares pointers.
    EXPECT_EQ(tmp->FirstCluster(), fd->FirstCluster());
    EXPECT_EQ(fx.root->ForEachOpenDir([](FatDir* n, void* t) noexcept { return n == t; }, tmp), nullptr);
    // The open lists do not hold it, so the caller has to delete it.
    delete tmp;
    FatLookupRecord bad = rd;
    bad.firstCluster = fx.vol->Limit();
    EXPECT_NE(fx.root->NewChildDir(&bad, &tmp), VEXL_SUCCESS);
    // tmp still held the address of the deleted object, so null here shows that a failed call also
    // sets its output.
    EXPECT_EQ(tmp, nullptr);

    EXPECT_EQ(d->CloseFile(f), VEXL_SUCCESS);
    EXPECT_EQ(fx.root->CloseFile(z), VEXL_SUCCESS);
    // e is still open below d at this point; closing d succeeds nevertheless, and d then no longer
    // counts as open.
    EXPECT_EQ(fx.root->CloseSubdir(d), VEXL_SUCCESS);
    EXPECT_EQ(fx.root->IsOpen(&rd), 0u);
}

// The label entry is the first one in use with the label bit that is not a long-name slot; the end
// marker ends the search.
TEST(FatDirOpen, ReadLabelEntryFindsTheLabelBeforeTheEndMarker) {
    // Makes a 32-byte directory entry in which the first byte and the attribute at byte 11 carry
    // meaning and the rest is blank.
    auto entry = [](u8 first, u8 attr) {
        std::vector<u8> e(32, ' ');
        e[0] = first;
        e[11] = attr;
        return e;
    };
    // A long-name slot has the label bit among its attributes, so testing that bit alone would
    // pick the slot at index 1. The first row also has a deleted label to pass over, and its true
    // label carries the archive bit as well.
    struct Case {
        const char* what;
        std::vector<std::vector<u8>> entries;
        int want;  // index of the label entry, -1 none
    } cases[] = {
        {"label after a deleted label, a slot and a file",
         {entry(0xE5, kAttrVolume), entry('A', kAttrLfn), entry('F', kAttrArchive), entry('L', kAttrVolume | kAttrArchive)}, 3},
        {"end marker first", {entry(0, 0), entry('L', kAttrVolume)}, -1},
        {"no label at all", {entry('F', kAttrArchive), entry('D', kAttrDir)}, -1},
    };
    for (const Case& c : cases) {
        // The entries lie one after another as on disk, so the result can be compared as an
        // address.
        std::vector<u8> dir;
        for (const auto& e : c.entries) dir.insert(dir.end(), e.begin(), e.end());
        u8* found = nullptr;
        bool stop = false;
        // The function judges one entry per call, and stopping is up to the caller. In the second
        // row the end marker sets stop at index 0, so the label behind it is never looked at and
        // found stays null.
        for (size_t i = 0; i < c.entries.size() && !stop; ++i)
            ASSERT_EQ(FatDir::ReadLabelEntry(dir.data() + 32 * i, &found, &stop), VEXL_SUCCESS);
        EXPECT_EQ(found, c.want < 0 ? nullptr : dir.data() + 32 * c.want) << c.what;
    }
}
