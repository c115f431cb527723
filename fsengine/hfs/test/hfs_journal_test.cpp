// The HFS+ journal: replay of journals laid out by hand (either byte order, damaged lists, falling
// sequence numbers), and power cuts at every write of a workload: each mount after a cut replays and
// finds the volume as it was before or after each transaction, never in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "hfs.h"
#include "hfs_check.h"
#include "hfs_fixtures.h"
#include "hfs_recording.h"
#include "base/ByteOrder.h"
#include "vexlkit/Kit.h"

namespace {

using Mounted = vexlkit::MountedVolume;
using Bytes = std::vector<std::uint8_t>;
using hfsfixture::Blank;
using hfsfixture::Image;

// Where the journal of an hfsgen volume lies (bytes from the start of the volume).
struct JournalPlace {
    std::uint64_t offset;
    std::uint64_t size;
};

JournalPlace Place(const Bytes& v) {
    const std::uint32_t info = hfscheck::B32(v.data() + 1024 + Vexl::hfs::kVhJournalInfoBlock) * 4096u;
    return {hfscheck::B64(v.data() + info + 36), hfscheck::B64(v.data() + info + 44)};
}

std::uint64_t Start(const Bytes& v) { return Vexl::LoadLe64(v.data() + Place(v).offset + 8); }
std::uint64_t End(const Bytes& v) { return Vexl::LoadLe64(v.data() + Place(v).offset + 16); }

// ---------------------------------------------------------------- journals laid out by hand

// Free blocks of the 16 MB blank volume that the transactions write: one of its own each, and one
// that every transaction writes (the last one applied wins).
constexpr std::uint64_t kOwnBlock = 3000;
constexpr std::uint64_t kSharedBlock = 3100;

struct Txn {
    std::uint32_t sequence;
    bool badListChecksum = false;
    bool badDataChecksum = false;
    bool tooManyBlocks = false;
};

Bytes BlockOf(std::uint32_t t) { return Bytes(4096, static_cast<std::uint8_t>(0xA0 + t)); }

// A 16 MB journaled volume whose journal holds the transactions, written in big- or little-endian
// order; transaction t writes block kOwnBlock + t and kSharedBlock.
Bytes Journaled(const std::vector<Txn>& txns, bool bigEndian) {
    Bytes v = Blank({false, true, ""});
    const JournalPlace j = Place(v);
    auto put16 = [&](std::uint8_t* p, std::uint16_t x) { bigEndian ? Vexl::StoreBe16(p, x) : Vexl::StoreLe16(p, x); };
    auto put32 = [&](std::uint8_t* p, std::uint32_t x) { bigEndian ? Vexl::StoreBe32(p, x) : Vexl::StoreLe32(p, x); };
    auto put64 = [&](std::uint8_t* p, std::uint64_t x) { bigEndian ? Vexl::StoreBe64(p, x) : Vexl::StoreLe64(p, x); };
    constexpr std::uint32_t kListHeader = 16384;
    std::uint64_t pos = 512;
    for (std::size_t t = 0; t < txns.size(); ++t) {
        const Txn& x = txns[t];
        Bytes list(kListHeader, 0);
        const std::vector<std::uint64_t> sectors = {(kOwnBlock + t) * 8, kSharedBlock * 8};
        Bytes data;
        for (std::size_t i = 0; i < sectors.size(); ++i) {
            const Bytes block = BlockOf(static_cast<std::uint32_t>(t));
            std::uint8_t* e = list.data() + 32 + 16 * i;
            put64(e, sectors[i]);
            put32(e + 8, 4096);
            std::uint32_t sum = HfsJournalChecksum(block.data(), 4096);
            put32(e + 12, x.badDataChecksum ? sum ^ 1 : sum);
            data.insert(data.end(), block.begin(), block.end());
        }
        put16(list.data(), kListHeader / 16 - 1);
        put16(list.data() + 2, x.tooManyBlocks ? kListHeader / 16 : static_cast<std::uint16_t>(sectors.size() + 1));
        put32(list.data() + 4, static_cast<std::uint32_t>(kListHeader + data.size()));
        put32(list.data() + 12, 0x3);
        put32(list.data() + 28, x.sequence);
        const std::uint32_t sum = HfsJournalChecksum(list.data(), 32);
        put32(list.data() + 8, x.badListChecksum ? sum + 1 : sum);
        list.insert(list.end(), data.begin(), data.end());
        std::copy(list.begin(), list.end(), v.begin() + j.offset + pos);
        pos += list.size();
    }
    std::uint8_t* h = v.data() + j.offset;
    put32(h, 0x4A4E4C78);
    put32(h + 4, 0x12345678);
    put64(h + 8, 512);
    put64(h + 16, pos);
    put64(h + 24, j.size);
    put32(h + 32, kListHeader);
    put32(h + 40, 512);
    put32(h + 44, txns.empty() ? 0 : txns.back().sequence);
    return v;
}

struct ReplayCase {
    const char* name;
    std::vector<Txn> txns;
    bool bigEndian;
    bool readOnlyDevice;
    std::uint32_t applied;  // transactions written home
    bool writable;          // mounted for writing (else read only, nothing written)
};

class HfsReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(HfsReplay, WholeTransactionsOnlyAndNeverALoop) {
    const ReplayCase& c = GetParam();
    vexlkit::MemoryDevice device(16u << 20);
    device.Bytes() = Journaled(c.txns, c.bigEndian);
    device.SetReadOnly(c.readOnlyDevice);
    {
        // Not asked for, the replay does not happen: read only, nothing written, the journal waits.
        Mounted first;
        ASSERT_EQ(first.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
        EXPECT_TRUE(static_cast<HfsVolume*>(first.Volume())->JournalPending());
        EXPECT_EQ(first.WriteFile("/f", "x"), VEXL_ERR_READ_ONLY);
        ASSERT_EQ(first.Unmount(), VEXL_SUCCESS);
        EXPECT_EQ(device.Writes(), 0u);
    }
    Mounted m;
    ASSERT_EQ(m.Mount(device, VEXL_FS_HFS, VEXL_MOUNT_REPLAY_JOURNAL), VEXL_SUCCESS);
    auto* v = static_cast<HfsVolume*>(m.Volume());
    EXPECT_EQ(v->ReadOnlyReason() == nullptr, c.writable) << (v->ReadOnlyReason() ? v->ReadOnlyReason() : "");
    const Bytes& bytes = device.Bytes();
    for (std::uint32_t t = 0; t < c.txns.size(); ++t) {
        const Bytes want = t < c.applied ? BlockOf(t) : Bytes(4096, 0);
        EXPECT_EQ(Bytes(bytes.begin() + (kOwnBlock + t) * 4096, bytes.begin() + (kOwnBlock + t + 1) * 4096), want)
            << "block of transaction " << t;
    }
    const Bytes shared(bytes.begin() + kSharedBlock * 4096, bytes.begin() + (kSharedBlock + 1) * 4096);
    EXPECT_EQ(shared, c.applied == 0 ? Bytes(4096, 0) : BlockOf(c.applied - 1));
    if (!c.writable) {
        EXPECT_EQ(device.Writes(), 0u);
        EXPECT_EQ(m.WriteFile("/f", "x"), VEXL_ERR_READ_ONLY);
        return;
    }
    // The journal is empty now, and the volume takes changes through it.
    EXPECT_EQ(Start(bytes), End(bytes));
    ASSERT_EQ(m.WriteFile("/after.txt", "after the replay"), VEXL_SUCCESS);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    EXPECT_EQ(Start(device.Bytes()), End(device.Bytes()));
    EXPECT_EQ(hfscheck::Check(device.Bytes()), "");
    Mounted again;
    ASSERT_EQ(again.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
    std::string back;
    ASSERT_EQ(again.ReadFile("/after.txt", &back), VEXL_SUCCESS);
    EXPECT_EQ(back, "after the replay");
}

INSTANTIATE_TEST_SUITE_P(
    Journals, HfsReplay,
    ::testing::Values(
        ReplayCase{"two_little_endian", {Txn{5}, Txn{6}}, false, false, 2, true},
        ReplayCase{"two_big_endian", {Txn{5}, Txn{6}}, true, false, 2, true},
        ReplayCase{"third_with_a_bad_block_checksum", {Txn{1}, Txn{2}, Txn{3, false, true}}, false, false, 2, true},
        // An unreadable list may have belonged to the second transaction: only the first is known whole.
        ReplayCase{"third_with_a_bad_list_checksum", {Txn{1}, Txn{2}, Txn{3, true}}, true, false, 1, true},
        ReplayCase{"sequence_falls", {Txn{7}, Txn{3}}, false, false, 1, true},
        ReplayCase{"first_with_a_bad_list_checksum", {Txn{1, true}, Txn{2}}, false, false, 0, false},
        ReplayCase{"first_with_a_bad_block_checksum", {Txn{1, false, true}}, true, false, 0, false},
        ReplayCase{"first_with_more_blocks_than_room", {Txn{1, false, false, true}}, false, false, 0, false},
        ReplayCase{"read_only_device", {Txn{1}}, false, true, 0, false}),
    [](const ::testing::TestParamInfo<ReplayCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- the journal alone

// A journal on a blank journaled volume, opened and prepared as the mount does.
struct OpenJournal {
    vexlkit::CheckedMemory memory;
    vexlkit::MemoryDevice device{16u << 20};
    HfsJournal journal{&memory};
    OpenJournal() {
        device.Bytes() = Blank({false, true, ""});
        const std::uint64_t info = hfscheck::B32(device.Bytes().data() + 1024 + Vexl::hfs::kVhJournalInfoBlock) * 8ull;
        EXPECT_EQ(journal.Open(&device, 9, info, 0, (16u << 20) / 512), VEXL_SUCCESS);
        EXPECT_EQ(journal.Create(false), VEXL_SUCCESS);
    }
    // The entries of the first block list at the journal's start: {sector, bytes}.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> FirstList() {
        const Bytes& v = device.Bytes();
        const std::uint8_t* l = v.data() + Place(v).offset + 512;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
        for (std::uint32_t i = 1; i < Vexl::LoadLe16(l + 2); ++i) {
            out.push_back({Vexl::LoadLe64(l + 16 * (i + 1)), Vexl::LoadLe32(l + 16 * (i + 1) + 8)});
        }
        return out;
    }
};

TEST(HfsJournal, ASectorWrittenTwiceIsOneEntryWithTheSecondData) {
    OpenJournal j;
    const std::uint64_t sector = kOwnBlock * 8;
    ASSERT_EQ(j.journal.Begin(), VEXL_SUCCESS);
    ASSERT_EQ(j.journal.Write(sector, BlockOf(1).data(), 8), VEXL_SUCCESS);
    ASSERT_EQ(j.journal.Write(sector, BlockOf(2).data(), 8), VEXL_SUCCESS);
    Bytes read(4096, 0);
    j.journal.OverlayRead(sector, read.data(), 8);
    EXPECT_EQ(read, BlockOf(2));  // reads inside the transaction see its writes
    ASSERT_EQ(j.journal.End(), VEXL_SUCCESS);
    EXPECT_EQ(j.FirstList(), (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{sector, 4096}}));
    const Bytes& v = j.device.Bytes();
    EXPECT_EQ(Bytes(v.begin() + sector * 512, v.begin() + sector * 512 + 4096), BlockOf(2));
    EXPECT_EQ(Start(v), End(v));
}

TEST(HfsJournal, ATransactionWithoutWritesTouchesNothing) {
    OpenJournal j;
    const std::uint64_t before = j.device.Writes();
    ASSERT_EQ(j.journal.Begin(), VEXL_SUCCESS);
    ASSERT_EQ(j.journal.Begin(), VEXL_SUCCESS);  // nested
    ASSERT_EQ(j.journal.End(), VEXL_SUCCESS);
    ASSERT_EQ(j.journal.End(), VEXL_SUCCESS);
    EXPECT_EQ(j.device.Writes(), before);
    // Writes outside a transaction are refused.
    EXPECT_EQ(j.journal.Write(kOwnBlock * 8, BlockOf(1).data(), 8), VEXL_ERR_INVALID_PARAMETER);
}

// One write larger than a block list's room goes in as several entries and lands whole; a
// transaction larger than the journal is refused.
TEST(HfsJournal, LargeWritesAreSplitAndTooLargeTransactionsRefused) {
    OpenJournal j;
    Bytes big;
    for (std::uint32_t b = 0; b < 100; ++b) {
        const Bytes block = BlockOf(b);
        big.insert(big.end(), block.begin(), block.end());
    }
    const std::uint64_t sector = kOwnBlock * 8;
    ASSERT_EQ(j.journal.Begin(), VEXL_SUCCESS);
    ASSERT_EQ(j.journal.Write(sector, big.data(), 800), VEXL_SUCCESS);
    ASSERT_EQ(j.journal.End(), VEXL_SUCCESS);
    EXPECT_GE(j.FirstList().size(), 1u);
    const Bytes& v = j.device.Bytes();
    EXPECT_EQ(Bytes(v.begin() + sector * 512, v.begin() + sector * 512 + big.size()), big);
    ASSERT_EQ(j.journal.Begin(), VEXL_SUCCESS);
    VexlStatus st = VEXL_SUCCESS;
    for (std::uint64_t b = 0; b < 300 && st == VEXL_SUCCESS; ++b) st = j.journal.Write((2000 + b) * 8, big.data(), 8);
    EXPECT_EQ(st, VEXL_ERR_NO_SPACE);  // 1 MB of journal
    ASSERT_EQ(j.journal.End(), VEXL_SUCCESS);
}

// ---------------------------------------------------------------- power cuts

using hfsfixture::Tree;
using hfsfixture::TreeOf;

// A workload of every kind of change; files of several 64 KB pieces are written a piece per
// transaction.
void Workload(Mounted& m) {
    ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/d/big.bin", vexlkit::Pattern(150000, 3)), VEXL_SUCCESS);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(m.WriteFile("/d/f" + std::to_string(i), std::string(i + 1, 'a' + i)), VEXL_SUCCESS);
    ASSERT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/d/f1", "/moved"), VEXL_SUCCESS);
    ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/d/f2"), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/d/big.bin", "short now"), VEXL_SUCCESS);
    ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/old.txt"), VEXL_SUCCESS);
}

// The journal header's sector of a write that empties the journal: the end of a transaction.
bool EndsATransaction(const hfsfixture::RecordingDevice::Recorded& w, std::uint64_t journal) {
    return w.offset == journal && w.data.size() >= 24 && Vexl::LoadLe64(w.data.data() + 8) ==
                                                             Vexl::LoadLe64(w.data.data() + 16);
}

class HfsPowerCut : public ::testing::TestWithParam<bool> {};

TEST_P(HfsPowerCut, EveryPrefixReadsAsBeforeOrAfterATransaction) {
    Bytes base;
    {
        Mounted w;
        ASSERT_EQ(w.MountBytes(Blank({GetParam(), true, ""}), VEXL_FS_HFS), VEXL_SUCCESS);
        ASSERT_EQ(w.WriteFile("/old.txt", "from before"), VEXL_SUCCESS);
        ASSERT_EQ(w.Unmount(), VEXL_SUCCESS);
        base = Image(w);
    }
    hfsfixture::RecordingDevice device(base);
    {
        Mounted m;
        ASSERT_EQ(m.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
        Workload(m);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    const std::uint64_t journal = Place(base).offset;
    const auto& log = device.Log();
    // The states the volume may be found in: as it was, and after each transaction.
    std::vector<Tree> states;
    std::vector<std::size_t> ends;  // prefixes that end a transaction
    auto treeAt = [&](std::size_t n, Bytes* after) {
        vexlkit::MemoryDevice d(base.size());
        d.Bytes() = device.After(n);
        Mounted m;
        EXPECT_EQ(m.Mount(d, VEXL_FS_HFS, VEXL_MOUNT_REPLAY_JOURNAL), VEXL_SUCCESS) << "after " << n << " writes";
        if (!m.IsMounted()) return Tree{};
        EXPECT_EQ(static_cast<HfsVolume*>(m.Volume())->ReadOnlyReason(), nullptr) << "after " << n << " writes";
        Tree t = TreeOf(m);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
        *after = d.Bytes();
        return t;
    };
    Bytes scratch;
    states.push_back(treeAt(0, &scratch));
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (EndsATransaction(log[i], journal)) {
            ends.push_back(i + 1);
            Tree t = treeAt(i + 1, &scratch);
            if (t != states.back()) states.push_back(t);
        }
    }
    ASSERT_GE(states.size(), 10u);
    // Every prefix: the state of the last transaction ended before it or of the one it was in. CI
    // takes every third prefix (each shape its own third) and those at each transaction's end;
    // VEXL_HFS_EVERY_CUT=1 takes them all.
    const bool every = std::getenv("VEXL_HFS_EVERY_CUT") != nullptr;
    const std::size_t phase = GetParam() ? 1 : 0;
    std::size_t reached = 0;
    for (std::size_t n = 0; n <= log.size(); ++n) {
        const bool atEnd = std::find(ends.begin(), ends.end(), n) != ends.end() ||
                           std::find(ends.begin(), ends.end(), n + 1) != ends.end();
        if (!every && !atEnd && n % 3 != phase && n != log.size()) continue;
        SCOPED_TRACE("after " + std::to_string(n) + " of " + std::to_string(log.size()) + " writes");
        Bytes after;
        const Tree t = treeAt(n, &after);
        std::size_t k = reached;
        while (k < states.size() && states[k] != t) ++k;
        ASSERT_LT(k, states.size()) << "a state between two transactions";
        EXPECT_LE(k, reached + 1) << "a transaction skipped";
        reached = k;
        EXPECT_EQ(hfscheck::Check(after), "");
        EXPECT_EQ(Start(after), End(after));
    }
    EXPECT_EQ(reached, states.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(Shapes, HfsPowerCut, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "hfsx" : "hfsplus"; });

}  // namespace
