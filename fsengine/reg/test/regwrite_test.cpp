// Writes to hives: new keys and values, the three data forms and the moves between them, list
// growth ("lf" to "li", leaves split under "ri"), deletion of subtrees, new and cut-off bins, the
// type control codes and the label; every change is checked again after a fresh mount.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "reg.h"
#include "reg_hive.h"
#include "vexl/Volume.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Kit.h"

namespace {

using regtest::Key;
using regtest::Value;

std::vector<std::uint8_t> Pattern(std::size_t n, int seed) { return vexlkit::PatternBytes(n, seed); }

// A hive on a memory device with room to grow, mounted through the kit's volume.
struct Hive {
    vexlkit::MemoryDevice dev;
    vexlkit::MountedVolume volume;

    Hive(const std::vector<std::uint8_t>& bytes, std::size_t room) : dev(bytes.size() + room) {
        std::copy(bytes.begin(), bytes.end(), dev.Bytes().begin());
    }
    VexlStatus Mount() { return volume.Mount(dev, VEXL_FS_REGISTRY); }
    VexlStatus Remount() { return volume.Remount(); }
    RegVolume* Vol() { return static_cast<RegVolume*>(volume.Volume()); }
    FsDir* Root() { return volume.Root(); }
    // Written 7001 bytes at a time, read 9000 at a time: neither lines up with a cell.
    VexlStatus Put(const std::string& path, const std::vector<std::uint8_t>& data) {
        return volume.WriteFile(path, std::string(data.begin(), data.end()), VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE, 7001);
    }
    std::vector<std::uint8_t> Get(const std::string& path, VexlStatus* st) {
        std::string out;
        *st = volume.ReadFile(path, &out, 9000);
        return std::vector<std::uint8_t>(out.begin(), out.end());
    }
    std::vector<std::string> List(const std::string& path) { return volume.Names(path); }
    std::uint32_t Bins() const { return Vexl::LoadLe32(&dev.Bytes()[40]); }
};

Key Root() {
    Key r;
    r.name = "ROOT";
    Key sw;
    sw.name = "Software";
    sw.values.push_back(Value{"Old", {1, 2, 3, 4, 5, 6}, 3});
    r.subkeys.push_back(sw);
    return r;
}

TEST(RegWrite, ValuesGrowAndShrinkThroughEveryForm) {
    for (std::uint32_t minor : {4u, 5u}) {
        SCOPED_TRACE(minor);
        Hive h(regtest::Build(Root(), minor), 1 << 20);
        ASSERT_EQ(h.Mount(), VEXL_SUCCESS);
        // Sizes in the order written: inline, one cell, segmented (minor 5), and back down.
        for (std::size_t n : {0, 4, 5, 100, 16344, 16345, 50000, 100, 2, 0}) {
            SCOPED_TRACE(n);
            const auto data = Pattern(n, static_cast<int>(n));
            ASSERT_EQ(h.Put("/Software/v", data), VEXL_SUCCESS);
            ASSERT_EQ(h.Remount(), VEXL_SUCCESS);
            VexlStatus st = 0;
            EXPECT_EQ(h.Get("/Software/v", &st), data);
            EXPECT_EQ(st, VEXL_SUCCESS);
            const std::uint8_t* vk = nullptr;
            std::uint32_t id = 0;
            FsDir* sw = nullptr;
            ASSERT_EQ(h.Root()->OpenSubdir(VEXL_NAME_8BIT, "Software", 8, &sw), VEXL_SUCCESS);
            ASSERT_EQ(sw->GetEntryId(VEXL_NAME_8BIT, "v", 1, &id), VEXL_SUCCESS);
            vk = h.Vol()->CellAt(id, nullptr);
            ASSERT_NE(vk, nullptr);
            const std::uint32_t raw = Vexl::LoadLe32(vk + 8);
            EXPECT_EQ(raw, n <= 4 ? 0x80000000u | n : n);
            if (n > 4) {
                std::uint32_t size = 0;
                const std::uint8_t* d = h.Vol()->CellAt(Vexl::LoadLe32(vk + 12), &size);
                ASSERT_NE(d, nullptr);
                const bool db = d[4] == 'd' && d[5] == 'b';
                EXPECT_EQ(db, minor >= 5 && n > 16344);
                if (db) {
                    EXPECT_EQ(Vexl::LoadLe16(d + 6), (n + 16343) / 16344);
                }
                if (n == 16345 && minor == 4) {
                    EXPECT_EQ(size, 16352u);
                }
            }
        }
        // The value that was there is untouched.
        VexlStatus st = 0;
        EXPECT_EQ(h.Get("/Software/Old", &st), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    }
}

TEST(RegWrite, PartialWritesAndLimits) {
    Hive h(regtest::Build(Root(), 5), 1 << 20);
    ASSERT_EQ(h.Mount(), VEXL_SUCCESS);
    FsDir* sw = nullptr;
    ASSERT_EQ(h.Root()->OpenSubdir(VEXL_NAME_8BIT, "Software", 8, &sw), VEXL_SUCCESS);
    ASSERT_EQ(sw->CreateFile(VEXL_NAME_8BIT, "p", 1, nullptr), VEXL_SUCCESS);
    EXPECT_EQ(sw->CreateFile(VEXL_NAME_8BIT, "P", 1, nullptr), VEXL_ERR_EXISTS);
    FsFile* f = nullptr;
    ASSERT_EQ(sw->OpenFile(VEXL_NAME_8BIT, "p", 1, &f), VEXL_SUCCESS);
    std::uint64_t size = 9;
    ASSERT_EQ(f->GetSize(&size, nullptr), VEXL_SUCCESS);
    EXPECT_EQ(size, 0u);
    std::uint32_t done = 0;
    std::uint64_t pos = 0;
    ASSERT_EQ(f->Write(&pos, &done, "abcd", 4), VEXL_SUCCESS);
    pos = 4;
    ASSERT_EQ(f->Write(&pos, &done, "e", 1), VEXL_SUCCESS);
    char buf[8] = {};
    pos = 0;
    ASSERT_EQ(f->Read(&pos, &done, buf, 8), VEXL_SUCCESS);
    EXPECT_EQ(std::string(buf, done), "abcde");
    // A write past the end leaves zeros in the gap.
    pos = 8;
    ASSERT_EQ(f->Write(&pos, &done, "Z", 1), VEXL_SUCCESS);
    pos = 0;
    ASSERT_EQ(f->Read(&pos, &done, buf, 8), VEXL_SUCCESS);
    EXPECT_EQ(std::string(buf, done), std::string("abcde\0\0\0", 8));
    pos = 0x7FFFFFFF;
    EXPECT_EQ(f->Write(&pos, &done, "x", 1), VEXL_ERR_INVALID_PARAMETER);
    std::uint64_t huge = 0x80000000ull;
    EXPECT_EQ(f->SetSize(&huge, 0), VEXL_ERR_INVALID_PARAMETER);
    ASSERT_EQ(f->GetSize(&size, nullptr), VEXL_SUCCESS);
    EXPECT_EQ(size, 9u);
    // The type through the control codes, by the file's token.
    std::uint8_t in[12] = {};
    Vexl::StoreLe32(in, f->Token());
    Vexl::StoreLe32(in + 8, 7);
    std::uint8_t out[4];
    EXPECT_EQ(h.Vol()->IoControl(Vexl::CtlSetValueType, in, 12, nullptr, 0, nullptr), VEXL_SUCCESS);
    ASSERT_EQ(h.Vol()->IoControl(Vexl::CtlGetValueType, in, 8, out, 4, nullptr), VEXL_SUCCESS);
    EXPECT_EQ(Vexl::LoadLe32(out), 7u);
    ASSERT_EQ(h.Remount(), VEXL_SUCCESS);
    FsEntryInfo info;
    ASSERT_EQ(h.volume.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/Software/p", &info), VEXL_SUCCESS);
    EXPECT_EQ(info.size, 9u);
}

TEST(RegWrite, KeysAreCreatedFoundAndDeletedWithTheirSubtree) {
    Hive h(regtest::Build(Root(), 5), 1 << 20);
    ASSERT_EQ(h.Mount(), VEXL_SUCCESS);
    ASSERT_EQ(h.volume.Shell().CreateDirectory(VEXL_NAME_8BIT, "/Software/Vendor"), VEXL_SUCCESS);
    ASSERT_EQ(h.volume.Shell().CreateDirectory(VEXL_NAME_8BIT, "/Software/Vendor/App"), VEXL_SUCCESS);
    ASSERT_EQ(h.volume.Shell().CreateDirectory(VEXL_NAME_8BIT, "/Software/Acme"), VEXL_SUCCESS);
    EXPECT_EQ(h.volume.Shell().CreateDirectory(VEXL_NAME_8BIT, "/Software/ACME"), VEXL_ERR_EXISTS);
    ASSERT_EQ(h.Put("/Software/Vendor/App/(default)", Pattern(30, 1)), VEXL_SUCCESS);
    ASSERT_EQ(h.Put("/Software/Vendor/App/Path", Pattern(3, 2)), VEXL_SUCCESS);
    // A UTF-16 name with every character below 256 is stored one byte a character.
    const char16_t wide[] = u"\u00c9t\u00e9";
    FsDir* sw = nullptr;
    ASSERT_EQ(h.Root()->OpenSubdir(VEXL_NAME_8BIT, "Software", 8, &sw), VEXL_SUCCESS);
    ASSERT_EQ(sw->CreateSubdir(VEXL_NAME_UTF16, wide, 3, nullptr), VEXL_SUCCESS);
    ASSERT_EQ(h.Remount(), VEXL_SUCCESS);
    // Stored compressed (one Latin-1 byte a character), listed as UTF-8.
    EXPECT_EQ(h.List("/Software"), (std::vector<std::string>{"Acme", "Vendor", "\xC3\x89t\xC3\xA9", "Old"}));
    EXPECT_EQ(h.List("/Software/Vendor/App"), (std::vector<std::string>{"(default)", "Path"}));
    FsEntryInfo info;
    const char16_t upper[] = u"\u00c9T\u00c9";
    ASSERT_EQ(h.Root()->OpenSubdir(VEXL_NAME_8BIT, "Software", 8, &sw), VEXL_SUCCESS);
    EXPECT_EQ(sw->LookupEntry(VEXL_NAME_UTF16, upper, 3, &info), VEXL_SUCCESS);
    EXPECT_EQ(info.longNameType, VEXL_NAME_UTF16);
    EXPECT_EQ(std::u16string(info.longName.wide, info.longNameLength), u"\u00c9t\u00e9");
    // Its UTF-8 form finds it too.
    EXPECT_EQ(sw->LookupEntry(VEXL_NAME_8BIT, "\xC3\x89T\xC3\x89", 5, &info), VEXL_SUCCESS);
    // The root's security cell counts every key that shares it.
    const std::uint8_t* root = h.Vol()->CellAt(h.Root()->GetId(), nullptr);
    const std::uint32_t sk = Vexl::LoadLe32(root + 48);
    EXPECT_EQ(Vexl::LoadLe32(h.Vol()->CellAt(sk, nullptr) + 16), 6u);
    // Deleting a key takes its subtree along.
    EXPECT_EQ(sw->Delete(VEXL_NAME_8BIT, "Vendor", 6), VEXL_SUCCESS);
    EXPECT_EQ(Vexl::LoadLe32(h.Vol()->CellAt(sk, nullptr) + 16), 4u);
    EXPECT_EQ(sw->Delete(VEXL_NAME_8BIT, "Old", 3), VEXL_SUCCESS);
    EXPECT_EQ(sw->Delete(VEXL_NAME_8BIT, "Old", 3), VEXL_ERR_NOT_FOUND);
    ASSERT_EQ(h.Remount(), VEXL_SUCCESS);
    EXPECT_EQ(h.List("/Software"), (std::vector<std::string>{"Acme", "\xC3\x89t\xC3\xA9"}));
    const std::uint8_t* swCell = nullptr;
    ASSERT_EQ(h.Root()->OpenSubdir(VEXL_NAME_8BIT, "Software", 8, &sw), VEXL_SUCCESS);
    swCell = h.Vol()->CellAt(sw->GetId(), nullptr);
    EXPECT_EQ(Vexl::LoadLe32(swCell + 40), 0u);
    EXPECT_EQ(Vexl::LoadLe32(swCell + 44), 0xFFFFFFFFu);
}

TEST(RegWrite, ListsGrowPastTheirLimits) {
    struct Case {
        std::uint32_t minor, keys;
        const char* kind;  // of the list at the end
    } cases[] = {{4, 520, "li"}, {5, 1100, "ri"}, {4, 1100, "ri"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Hive h(regtest::Build(Root(), c.minor), 1 << 20);
        ASSERT_EQ(h.Mount(), VEXL_SUCCESS);
        FsDir* sw = nullptr;
        ASSERT_EQ(h.Root()->OpenSubdir(VEXL_NAME_8BIT, "Software", 8, &sw), VEXL_SUCCESS);
        std::set<std::string> want;
        for (std::uint32_t i = 0; i < c.keys; ++i) {
            // Names in a scrambled order so that inserts land everywhere.
            std::string name = std::to_string((i * 7919) % c.keys);
            name.insert(name.begin(), 'K');
            ASSERT_EQ(sw->CreateSubdir(VEXL_NAME_8BIT, name.c_str(), static_cast<std::uint32_t>(name.size()), nullptr),
                      VEXL_SUCCESS);
            want.insert(name);
        }
        ASSERT_EQ(h.Remount(), VEXL_SUCCESS);
        auto listed = h.List("/Software");
        listed.pop_back();  // the value "Old"
        ASSERT_EQ(listed.size(), c.keys);
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), want);
        // Listed in name order, case folded.
        auto upper = [](std::string s) {
            for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            return s;
        };
        EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                                   [&](const std::string& a, const std::string& b) { return upper(a) < upper(b); }));
        ASSERT_EQ(h.Root()->OpenSubdir(VEXL_NAME_8BIT, "Software", 8, &sw), VEXL_SUCCESS);
        const std::uint8_t* k = h.Vol()->CellAt(sw->GetId(), nullptr);
        const std::uint8_t* list = h.Vol()->CellAt(Vexl::LoadLe32(k + 32), nullptr);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(list + 4), 2), c.kind);
        FsEntryInfo info;
        EXPECT_EQ(sw->LookupEntry(VEXL_NAME_8BIT, "k17", 3, &info), VEXL_SUCCESS);
        // Every key deleted again leaves an empty list.
        for (const std::string& n : want) {
            ASSERT_EQ(sw->Delete(VEXL_NAME_8BIT, n.c_str(), static_cast<std::uint32_t>(n.size())), VEXL_SUCCESS) << n;
        }
        k = h.Vol()->CellAt(sw->GetId(), nullptr);
        EXPECT_EQ(Vexl::LoadLe32(k + 24), 0u);
        EXPECT_EQ(Vexl::LoadLe32(k + 32), 0xFFFFFFFFu);
    }
}

TEST(RegWrite, BinsAreAddedAndFreeOnesCutOff) {
    Hive h(regtest::Build(Root(), 5), 1 << 20);
    ASSERT_EQ(h.Mount(), VEXL_SUCCESS);
    const std::uint32_t before = h.Bins();
    ASSERT_EQ(h.Put("/Software/big", Pattern(5000, 3)), VEXL_SUCCESS);
    // A 5000-byte cell does not fit the first bin: one bin of 8192 bytes is added and the base
    // block on the device says so at once, with a valid checksum.
    EXPECT_EQ(h.Bins(), before + 8192);
    std::vector<std::uint8_t> head(h.dev.Bytes().begin(), h.dev.Bytes().begin() + 512);
    EXPECT_EQ(Vexl::reg::RegBaseBlockChecksum(head.data()), Vexl::LoadLe32(&head[508]));
    ASSERT_EQ(h.volume.Shell().DeleteFile(VEXL_NAME_8BIT, "/Software/big"), VEXL_SUCCESS);
    ASSERT_EQ(h.Remount(), VEXL_SUCCESS);
    EXPECT_EQ(h.Bins(), before);
    head.assign(h.dev.Bytes().begin(), h.dev.Bytes().begin() + 512);
    EXPECT_EQ(Vexl::reg::RegBaseBlockChecksum(head.data()), Vexl::LoadLe32(&head[508]));
}

TEST(RegWrite, LabelAndSerialSurviveARemount) {
    Hive h(regtest::Build(Root(), 5), 4096);
    ASSERT_EQ(h.Mount(), VEXL_SUCCESS);
    const std::uint64_t serial = 0x0123456789ABCDEFull;
    ASSERT_EQ(h.Vol()->SetVolumeInfo(&serial, VEXL_NAME_8BIT, "\\Registry\\Machine\\SOFTWARE-LONGER-THAN-32", 0),
              VEXL_SUCCESS);
    ASSERT_EQ(h.Remount(), VEXL_SUCCESS);
    std::uint64_t got = 0;
    char label[64];
    ASSERT_EQ(h.Vol()->GetVolumeInfo(nullptr, nullptr, nullptr, &got, VEXL_NAME_8BIT, label, sizeof label, nullptr,
                                     nullptr),
              VEXL_SUCCESS);
    EXPECT_EQ(got, serial);
    EXPECT_EQ(std::string(label), std::string("\\Registry\\Machine\\SOFTWARE-LONGER-THAN-32").substr(0, 31));
}

// A hive of a later minor version, a hive left in use (sequence numbers apart: its logs are not
// applied, so a write could lose what they hold), or any hive on a read-only device.
struct ReadOnlyCase {
    const char* what;
    std::uint32_t minor;
    bool sequenceApart;
    bool deviceReadOnly;
};

class RegReadOnly : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(RegReadOnly, RefusesEveryChange) {
    const ReadOnlyCase& c = GetParam();
    auto bytes = regtest::Build(Root(), c.minor);
    if (c.sequenceApart) {
        regtest::Writer::Put32(bytes, 4, 41);
        regtest::Writer::Put32(bytes, 8, 40);
        regtest::Writer::Checksum(bytes);
    }
    Hive h(bytes, 4096);
    h.dev.SetReadOnly(c.deviceReadOnly);
    ASSERT_EQ(h.Mount(), VEXL_SUCCESS);
    const auto before = h.dev.Bytes();
    EXPECT_EQ(h.List("/Software"), (std::vector<std::string>{"Old"}));
    EXPECT_EQ(h.volume.Shell().CreateDirectory(VEXL_NAME_8BIT, "/New"), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(h.Put("/Software/x", {1}), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(h.volume.Shell().DeleteFile(VEXL_NAME_8BIT, "/Software/Old"), VEXL_ERR_READ_ONLY);
    const std::uint64_t serial = 1;
    EXPECT_EQ(h.Vol()->SetVolumeInfo(&serial, VEXL_NAME_8BIT, nullptr, 0), VEXL_ERR_READ_ONLY);
    FsFile* f = nullptr;
    FsDir* sw = nullptr;
    ASSERT_EQ(h.Root()->OpenSubdir(VEXL_NAME_8BIT, "Software", 8, &sw), VEXL_SUCCESS);
    ASSERT_EQ(sw->OpenFile(VEXL_NAME_8BIT, "Old", 3, &f), VEXL_SUCCESS);
    std::uint32_t done = 0;
    std::uint64_t pos = 0;
    EXPECT_EQ(f->Write(&pos, &done, "x", 1), VEXL_ERR_READ_ONLY);
    std::uint8_t record[168];
    ASSERT_EQ(h.Vol()->IoControl(Vexl::CtlGetFsAttributes, nullptr, 0, record, sizeof record, nullptr), VEXL_SUCCESS);
    EXPECT_EQ(Vexl::LoadLe32(record + 164), 0x80000u);
    ASSERT_EQ(h.Remount(), VEXL_SUCCESS);
    EXPECT_EQ(h.dev.Bytes(), before);
}

INSTANTIATE_TEST_SUITE_P(Causes, RegReadOnly,
                         ::testing::Values(ReadOnlyCase{"minor6", 6, false, false},
                                           ReadOnlyCase{"sequenceApart", 5, true, false},
                                           ReadOnlyCase{"sequenceApartMinor3", 3, true, false},
                                           ReadOnlyCase{"device", 5, false, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// Every write is framed by the sequence numbers: the first is raised before the first write, the
// second brought level after the last, with the checksum kept; a write cut short leaves them
// apart, and the next mount then only reads the hive.
TEST(RegWrite, SequenceNumbersFrameEveryWrite) {
    Hive h(regtest::Build(Root(), 5), 1 << 16);
    auto seq = [&](std::size_t at) { return Vexl::LoadLe32(&h.dev.Bytes()[at]); };
    auto checksumOk = [&] { return Vexl::reg::RegBaseBlockChecksum(h.dev.Bytes().data()) == seq(508); };
    const std::uint32_t start = seq(4);
    ASSERT_EQ(h.Mount(), VEXL_SUCCESS);
    ASSERT_EQ(h.volume.Shell().CreateDirectory(VEXL_NAME_8BIT, "/Software/Kept"), VEXL_SUCCESS);
    ASSERT_EQ(h.Put("/Software/big", Pattern(9000, 1)), VEXL_SUCCESS);  // a new bin too
    ASSERT_EQ(h.Remount(), VEXL_SUCCESS);
    EXPECT_GT(seq(4), start);
    EXPECT_EQ(seq(4), seq(8));
    EXPECT_TRUE(checksumOk());
    const std::uint32_t settled = seq(4);
    // The first write of a flush (the base block with the raised number) goes through, the bin
    // after it does not.
    h.dev.FailWritesAfter(1);
    EXPECT_NE(h.volume.Shell().CreateDirectory(VEXL_NAME_8BIT, "/Software/Torn"), VEXL_SUCCESS);
    EXPECT_NE(h.volume.Unmount(), VEXL_SUCCESS);
    h.dev.DisarmFailures();
    EXPECT_EQ(seq(4), settled + 1);
    EXPECT_EQ(seq(8), settled);
    EXPECT_TRUE(checksumOk());
    ASSERT_EQ(h.Mount(), VEXL_SUCCESS);
    EXPECT_EQ(h.volume.Shell().CreateDirectory(VEXL_NAME_8BIT, "/Software/More"), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(h.List("/Software"), (std::vector<std::string>{"Kept", "Old", "big"}));
}

TEST(RegWrite, FailedWritesAreReported) {
    Hive h(regtest::Build(Root(), 5), 1 << 16);
    ASSERT_EQ(h.Mount(), VEXL_SUCCESS);
    ASSERT_EQ(h.volume.Shell().CreateDirectory(VEXL_NAME_8BIT, "/Software/Kept"), VEXL_SUCCESS);
    h.dev.FailWritesAfter(0);
    // A value too large for the bins needs a new bin, written at once: that fails.
    EXPECT_NE(h.Put("/Software/big", Pattern(9000, 1)), VEXL_SUCCESS);
    EXPECT_NE(h.volume.Unmount(), VEXL_SUCCESS);
    h.dev.DisarmFailures();
    ASSERT_EQ(h.Mount(), VEXL_SUCCESS);
}

}  // namespace

namespace {

TEST(RegWrite, RenamesAndMovesKeepContents) {
    Hive h(regtest::Build(Root(), 5), 1 << 20);
    ASSERT_EQ(h.Mount(), VEXL_SUCCESS);
    ASSERT_EQ(h.volume.Shell().CreateDirectory(VEXL_NAME_8BIT, "/Software/Vendor"), VEXL_SUCCESS);
    ASSERT_EQ(h.volume.Shell().CreateDirectory(VEXL_NAME_8BIT, "/Software/Vendor/App"), VEXL_SUCCESS);
    ASSERT_EQ(h.volume.Shell().CreateDirectory(VEXL_NAME_8BIT, "/Other"), VEXL_SUCCESS);
    ASSERT_EQ(h.Put("/Software/Vendor/App/Path", Pattern(300, 9)), VEXL_SUCCESS);
    ASSERT_EQ(h.Put("/Software/Vendor/Small", Pattern(3, 8)), VEXL_SUCCESS);
    // A value renamed in place, to a longer name, and moved to another key.
    EXPECT_EQ(h.volume.Shell().Rename(VEXL_NAME_8BIT, "/Software/Old", "/Software/New"), VEXL_SUCCESS);
    EXPECT_EQ(h.volume.Shell().Rename(VEXL_NAME_8BIT, "/Software/New", "/Software/A-much-longer-name-than-before"),
              VEXL_SUCCESS);
    EXPECT_EQ(h.volume.Shell().Rename(VEXL_NAME_8BIT, "/Software/Vendor/Small", "/Other/Moved"), VEXL_SUCCESS);
    // A key renamed and then moved with its subtree.
    EXPECT_EQ(h.volume.Shell().Rename(VEXL_NAME_8BIT, "/Software/Vendor", "/Software/Maker"), VEXL_SUCCESS);
    EXPECT_EQ(h.volume.Shell().Rename(VEXL_NAME_8BIT, "/Software/Maker", "/Other/Maker"), VEXL_SUCCESS);
    EXPECT_EQ(h.volume.Shell().Rename(VEXL_NAME_8BIT, "/Other/Moved", "/Other/maker"), VEXL_ERR_EXISTS);
    ASSERT_EQ(h.Remount(), VEXL_SUCCESS);
    EXPECT_EQ(h.List("/Software"), (std::vector<std::string>{"A-much-longer-name-than-before"}));
    EXPECT_EQ(h.List("/Other"), (std::vector<std::string>{"Maker", "Moved"}));
    VexlStatus st = 0;
    EXPECT_EQ(h.Get("/Software/A-much-longer-name-than-before", &st), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(h.Get("/Other/Moved", &st), Pattern(3, 8));
    EXPECT_EQ(h.Get("/Other/Maker/App/Path", &st), Pattern(300, 9));
    // The moved key's children name it as their parent; the security cell counts stay right.
    FsDir* other = nullptr;
    FsDir* maker = nullptr;
    ASSERT_EQ(h.Root()->OpenSubdir(VEXL_NAME_8BIT, "Other", 5, &other), VEXL_SUCCESS);
    ASSERT_EQ(other->OpenSubdir(VEXL_NAME_8BIT, "Maker", 5, &maker), VEXL_SUCCESS);
    std::uint32_t app = 0;
    ASSERT_EQ(maker->GetEntryId(VEXL_NAME_8BIT, "App", 3, &app), VEXL_SUCCESS);
    EXPECT_EQ(Vexl::LoadLe32(h.Vol()->CellAt(app, nullptr) + 20), maker->GetId());
    const std::uint32_t sk = Vexl::LoadLe32(h.Vol()->CellAt(h.Root()->GetId(), nullptr) + 48);
    EXPECT_EQ(Vexl::LoadLe32(h.Vol()->CellAt(sk, nullptr) + 16), 5u);  // ROOT, Software, Other, Maker, App
    // Never into its own subtree.
    EXPECT_NE(h.volume.Shell().Rename(VEXL_NAME_8BIT, "/Other", "/Other/Maker/App/Other"), VEXL_SUCCESS);
}

}  // namespace

namespace {

// A hive of many bins read bin by bin with no cache budget: only the bins an operation reaches are
// read, and when it ends only the changed ones stay; what is read and written is what a whole read
// gives.
TEST(RegCache, BinsAreReadWhenReachedAndLeaveWhenTheOperationEnds) {
    const Key root = regtest::RootOfDataKeys(40, 100, [](int i) { return Pattern(3000, i); });
    const auto bytes = regtest::Build(root, 5);
    for (bool byBin : {true, false}) {
        SCOPED_TRACE(byBin);
        const RegCacheLimitsScope limits(byBin ? 0 : 0xFFFFFFFFu, 0);
        Hive h(bytes, 1 << 16);
        ASSERT_EQ(h.Mount(), VEXL_SUCCESS);
        ASSERT_EQ(h.Vol()->ReadWhole(), !byBin);
        const std::uint32_t all = h.Vol()->CachedBins();
        if (byBin) {
            EXPECT_LE(all, 2u);
        } else {
            EXPECT_GE(all, 20u);
        }
        VexlStatus st = 0;
        for (int i = 0; i < 40; ++i) {
            const std::string key = "/K" + std::to_string(100 + i);
            EXPECT_EQ(h.Get(key + "/data", &st), Pattern(3000, i));
            EXPECT_EQ(st, VEXL_SUCCESS);
            if (byBin) {
                EXPECT_LE(h.Vol()->CachedBins(), 4u);
            }
        }
        ASSERT_EQ(h.Put("/K120/more", Pattern(5000, 99)), VEXL_SUCCESS);
        ASSERT_EQ(h.volume.Shell().CreateDirectory(VEXL_NAME_8BIT, "/K105/Sub"), VEXL_SUCCESS);
        ASSERT_EQ(h.Remount(), VEXL_SUCCESS);
        EXPECT_EQ(h.Get("/K120/more", &st), Pattern(5000, 99));
        EXPECT_EQ(h.List("/K105"), (std::vector<std::string>{"Sub", "data"}));
        EXPECT_EQ(h.Get("/K139/data", &st), Pattern(3000, 39));
    }
}

}  // namespace
