// The registry hive driver over hives laid out by a small writer: mount checks, listings, lookups,
// value data in its three forms, entry records, control codes and damaged hives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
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

std::vector<std::uint8_t> Bytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

std::vector<std::uint8_t> Pattern(std::size_t n) { return vexlkit::PatternBytes(n, 1); }

using Mounted = vexlkit::MountedVolume;

// A directory's entries as "name/size", "d" after keys; UTF-16 names unit by unit, marked "(w)".
VexlStatus List(Mounted& m, const std::string& dir, std::vector<std::string>* names, const char* pattern = "*") {
    std::vector<vexlkit::ListedEntry> entries;
    const VexlStatus st = m.List(dir, &entries, pattern);
    for (const auto& e : entries) {
        std::string name;
        if (!e.wideName) {
            name = e.name;
        } else {
            for (std::uint32_t i = 0; i < e.info.longNameLength; ++i) name.push_back(static_cast<char>(e.info.longName.wide[i]));
            name += "(w)";
        }
        names->push_back(name + "/" + std::to_string(e.info.size) + (e.IsDir() ? "d" : ""));
    }
    return st;
}

Key SampleTree() {
    Key root;
    root.name = "ROOT";
    Key software;
    software.name = "Software";
    software.values.push_back(Value{"", Bytes("default!"), 1});
    software.values.push_back(Value{"Small", Bytes("abc"), 4});
    software.values.push_back(Value{"Four", Bytes("wxyz"), 3});
    software.values.push_back(Value{"Text", Bytes("hello registry"), 1});
    software.values.push_back(Value{"Wide", Bytes("12345"), 3, true});
    Key vendor;
    vendor.name = "Vendor";
    vendor.listKind = "lf";
    for (const char* n : {"Alpha", "beta", "Gamma"}) {
        Key k;
        k.name = n;
        vendor.subkeys.push_back(k);
    }
    software.subkeys.push_back(vendor);
    Key system;
    system.name = "System";
    system.listKind = "li";
    Key cs;
    cs.name = "Control";
    cs.wideName = true;
    system.subkeys.push_back(cs);
    root.subkeys.push_back(software);
    root.subkeys.push_back(system);
    root.values.push_back(Value{"Empty", {}, 0});
    return root;
}

TEST(RegMount, ListsKeysAsDirectoriesAndValuesAsFiles) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(regtest::Build(SampleTree())), VEXL_SUCCESS);
    EXPECT_EQ(m.Matched(), VEXL_FS_REGISTRY);
    std::vector<std::string> names;
    ASSERT_EQ(List(m, "/", &names), VEXL_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{"Software/0d", "System/0d", "Empty/0"}));
    names.clear();
    ASSERT_EQ(List(m, "/Software", &names), VEXL_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{"Vendor/0d", "(default)/8", "Small/3", "Four/4", "Text/14",
                                               "Wide(w)/5"}));
    names.clear();
    ASSERT_EQ(List(m, "/software/VENDOR", &names), VEXL_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha/0d", "beta/0d", "Gamma/0d"}));
    names.clear();
    ASSERT_EQ(List(m, "/System", &names), VEXL_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{"Control(w)/0d"}));
    names.clear();
    ASSERT_EQ(List(m, "/Software", &names, "*a*"), VEXL_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{"(default)/8", "Small/3"}));
}

TEST(RegMount, ReadsValueDataInEveryForm) {
    Key root;
    root.name = "R";
    const auto cell = Pattern(16344);
    const auto big = Pattern(40000);
    root.values.push_back(Value{"inline", Bytes("ab"), 3});
    root.values.push_back(Value{"four", Bytes("1234"), 3});
    root.values.push_back(Value{"cell", cell, 3});
    root.values.push_back(Value{"big", big, 3, false, true});
    Mounted m;
    ASSERT_EQ(m.MountBytes(regtest::Build(root, 5)), VEXL_SUCCESS);
    std::string out;
    ASSERT_EQ(m.ReadFile("/inline", &out, 5003), VEXL_SUCCESS);
    EXPECT_EQ(out, "ab");
    ASSERT_EQ(m.ReadFile("/four", &out, 5003), VEXL_SUCCESS);
    EXPECT_EQ(out, "1234");
    ASSERT_EQ(m.ReadFile("/cell", &out, 5003), VEXL_SUCCESS);
    EXPECT_EQ(out, std::string(cell.begin(), cell.end()));
    ASSERT_EQ(m.ReadFile("/big", &out, 5003), VEXL_SUCCESS);
    EXPECT_EQ(out, std::string(big.begin(), big.end()));
}

TEST(RegValue, PartialReadsAndPositions) {
    Key root;
    root.name = "R";
    root.values.push_back(Value{"v", Bytes("wxyz"), 3});
    const auto big = Pattern(33000);
    root.values.push_back(Value{"big", big, 3, false, true});
    Mounted m;
    ASSERT_EQ(m.MountBytes(regtest::Build(root, 5)), VEXL_SUCCESS);
    FsFile* file = nullptr;
    FsDir* rootDir = m.Shell().Volume()->Root();
    ASSERT_EQ(rootDir->OpenFile(VEXL_NAME_8BIT, "v", 1, &file), VEXL_SUCCESS);
    char buf[8] = {};
    std::uint32_t done = 0;
    std::uint64_t pos = 2;
    ASSERT_EQ(file->Read(&pos, &done, buf, 2), VEXL_SUCCESS);
    EXPECT_EQ(std::string(buf, done), "yz");
    pos = 4;
    EXPECT_EQ(file->Read(&pos, &done, buf, 2), VEXL_SUCCESS);
    EXPECT_EQ(done, 0u);
    pos = 5;
    EXPECT_EQ(file->Read(&pos, &done, buf, 2), VEXL_ERR_INVALID_PARAMETER);
    // A read across a segment boundary.
    FsFile* bigFile = nullptr;
    ASSERT_EQ(rootDir->OpenFile(VEXL_NAME_8BIT, "BIG", 3, &bigFile), VEXL_SUCCESS);
    std::vector<std::uint8_t> got(100);
    pos = 16344 - 50;
    ASSERT_EQ(bigFile->Read(&pos, &done, got.data(), 100), VEXL_SUCCESS);
    EXPECT_EQ(done, 100u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin() + (16344 - 50)));
    EXPECT_EQ(rootDir->CloseFile(file), VEXL_SUCCESS);
    EXPECT_EQ(rootDir->CloseFile(bigFile), VEXL_SUCCESS);
}

TEST(RegLookup, NamesAndDefaultValue) {
    Key root;
    root.name = "R";
    Key e;
    e.name = "caf\xE9";
    root.subkeys.push_back(e);
    root.values.push_back(Value{"", Bytes("dflt"), 1});
    Mounted m;
    ASSERT_EQ(m.MountBytes(regtest::Build(root)), VEXL_SUCCESS);
    FsDir* r = m.Shell().Volume()->Root();
    FsEntryInfo info;
    EXPECT_EQ(r->LookupEntry(VEXL_NAME_8BIT, "(default)", 9, &info), VEXL_SUCCESS);
    EXPECT_EQ(r->LookupEntry(VEXL_NAME_8BIT, "", 0, &info), VEXL_SUCCESS);
    EXPECT_EQ(r->LookupEntry(VEXL_NAME_8BIT, "(Default)", 9, &info), VEXL_ERR_NOT_FOUND);
    const char16_t lower[] = u"caf\u00e9";
    const char16_t upper[] = u"CAF\u00c9";
    EXPECT_EQ(r->LookupEntry(VEXL_NAME_UTF16, lower, 4, &info), VEXL_SUCCESS);
    EXPECT_EQ(info.attributes, VEXL_ATTR_DIRECTORY);
    EXPECT_EQ(r->LookupEntry(VEXL_NAME_UTF16, upper, 4, &info), VEXL_SUCCESS);
    std::uint32_t id = 0;
    EXPECT_EQ(r->GetEntryId(VEXL_NAME_8BIT, "missing", 7, &id), VEXL_ERR_NOT_FOUND);
    bool empty = true;
    std::uint32_t subs = 0, files = 0;
    EXPECT_EQ(r->CountEntries(&empty, &subs, &files), VEXL_SUCCESS);
    EXPECT_FALSE(empty);
    EXPECT_EQ(subs, 1u);
    EXPECT_EQ(files, 1u);
    // A file name is not a subdirectory and a key is not a file.
    FsDir* d = nullptr;
    FsFile* f = nullptr;
    EXPECT_EQ(r->OpenSubdir(VEXL_NAME_8BIT, "(default)", 9, &d), VEXL_ERR_NOT_FOUND);
    EXPECT_EQ(r->OpenFile(VEXL_NAME_8BIT, "caf\xE9", 4, &f), VEXL_ERR_NOT_FOUND);
}

// Names as Windows stores them: compressed names are Latin-1 (listed as UTF-8 through UTF-16),
// and key and value names may hold '/', which paths cannot: it is listed as U+FF0F (EF BC 8F in
// UTF-8) and every listed name opens again, in every kind of subkey list.
class RegShownNames : public ::testing::TestWithParam<const char*> {};

TEST_P(RegShownNames, EveryListedNameOpens) {
    Key root;
    root.name = "R";
    root.listKind = GetParam();
    root.riLeaf = 2;
    for (const char* n : {"A", "caf\xE9", "MATSHITALS-120/240____00", "MATSHITALS-120_COSM", "Z"}) {
        Key k;
        k.name = n;
        k.values.push_back(Value{"x/y", Bytes("slash"), 1});
        k.values.push_back(Value{"\xEBt\xE9", Bytes("latin"), 1, true});
        root.subkeys.push_back(k);
    }
    root.subkeys[3].wideName = true;
    Mounted m;
    ASSERT_EQ(m.MountBytes(regtest::Build(root)), VEXL_SUCCESS);
    const std::vector<std::string> keys = {"A", "caf\xC3\xA9", "MATSHITALS-120\xEF\xBC\x8F" "240____00",
                                           "MATSHITALS-120_COSM", "Z"};
    EXPECT_EQ(m.Names("/"), keys);
    for (const std::string& k : keys) {
        SCOPED_TRACE(k);
        EXPECT_EQ(m.Names("/" + k), (std::vector<std::string>{"x\xEF\xBC\x8Fy", "\xC3\xABt\xC3\xA9"}));
        std::string data;
        EXPECT_EQ(m.ReadFile("/" + k + "/x\xEF\xBC\x8Fy", &data), VEXL_SUCCESS);
        EXPECT_EQ(data, "slash");
        EXPECT_EQ(m.ReadFile("/" + k + "/\xC3\x8BT\xC3\x89", &data), VEXL_SUCCESS);  // any case
        EXPECT_EQ(data, "latin");
    }
    // The upper-case form finds the Latin-1 key too; a plain '/' stays a separator.
    FsDir* r = m.Shell().Volume()->Root();
    FsEntryInfo info;
    EXPECT_EQ(r->LookupEntry(VEXL_NAME_8BIT, "CAF\xC3\x89", 5, &info), VEXL_SUCCESS);
    EXPECT_EQ(m.Names("/MATSHITALS-120/240____00").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lists, RegShownNames, ::testing::Values("lf", "lh", "li", "ri"));

TEST(RegLookup, IndexOverSeveralLeavesListsEveryKeyOnce) {
    Key root;
    root.name = "R";
    root.listKind = "ri";
    root.riLeaf = 3;
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
        Key k;
        k.name = "K" + std::to_string(i);
        root.subkeys.push_back(k);
        expected.push_back(k.name + "/0d");
    }
    Mounted m;
    ASSERT_EQ(m.MountBytes(regtest::Build(root)), VEXL_SUCCESS);
    std::vector<std::string> names;
    ASSERT_EQ(List(m, "/", &names), VEXL_SUCCESS);
    EXPECT_EQ(names, expected);
    FsEntryInfo info;
    EXPECT_EQ(m.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/K7", &info), VEXL_SUCCESS);
}

TEST(RegVolumeInfo, LabelSerialAndControlCodes) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(regtest::Build(SampleTree(), 5, u"\\SystemRoot\\SAM")), VEXL_SUCCESS);
    FsVolume* v = m.Shell().Volume();
    std::uint64_t freeC = 1, total = 0, serial = 0;
    std::uint32_t cs = 0, state = 0, sector = 0;
    char label[64];
    ASSERT_EQ(v->GetVolumeInfo(&freeC, &total, &cs, &serial, VEXL_NAME_8BIT, label, sizeof label, &state, &sector),
              VEXL_SUCCESS);
    EXPECT_EQ(freeC, 0u);
    EXPECT_EQ(cs, 512u);
    EXPECT_EQ(serial, 0x01D9ABCD12345678ull);
    EXPECT_EQ(std::string(label), "\\SystemRoot\\SAM");
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(sector, 512u);
    std::uint8_t out[168];
    std::uint32_t n = 0;
    ASSERT_EQ(v->IoControl(Vexl::CtlGetFsType, nullptr, 0, out, 4, &n), VEXL_SUCCESS);
    EXPECT_EQ(Vexl::LoadLe32(out), VEXL_FS_REGISTRY);
    ASSERT_EQ(v->IoControl(Vexl::CtlGetVersion, nullptr, 0, out, 4, &n), VEXL_SUCCESS);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 5);
    ASSERT_EQ(v->IoControl(Vexl::CtlGetFsAttributes, nullptr, 0, out, 168, &n), VEXL_SUCCESS);
    EXPECT_EQ(n, 168u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "REG");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 16)), "\\SystemRoot\\SAM");
    EXPECT_EQ(Vexl::LoadLe32(out + 152), 0xFFFFFFFFu);
    EXPECT_EQ(Vexl::LoadLe32(out + 160), 255u);
    EXPECT_EQ(v->IoControl(Vexl::CtlGetFsAttributes, nullptr, 0, out, 100, &n), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(v->IoControl(Vexl::CtlGetVolumeBitmap, nullptr, 0, out, 100, &n), VEXL_ERR_NOT_IMPLEMENTED);
    // The type of an open value, by its token.
    FsFile* f = nullptr;
    ASSERT_EQ(v->Root()->OpenFile(VEXL_NAME_8BIT, "Empty", 5, &f), VEXL_SUCCESS);
    std::uint8_t in[8] = {};
    Vexl::StoreLe32(in, f->Token());
    ASSERT_EQ(v->IoControl(Vexl::CtlGetValueType, in, 8, out, 4, &n), VEXL_SUCCESS);
    EXPECT_EQ(Vexl::LoadLe32(out), 0u);
    Vexl::StoreLe32(in, v->Root()->Token());
    EXPECT_EQ(v->IoControl(Vexl::CtlGetValueType, in, 8, out, 4, &n), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(v->Root()->CloseFile(f), VEXL_SUCCESS);
}

TEST(RegNames, CompareHashAndChecksum) {
    using namespace Vexl::reg;
    EXPECT_EQ(RegCompareNames("abc", false, 3, "ABC", false, 3), 0);
    EXPECT_LT(RegCompareNames("ab", false, 2, "ABC", false, 3), 0);
    EXPECT_GT(RegCompareNames("b", false, 1, "A", false, 1), 0);
    const char16_t wide[] = u"ABC";
    EXPECT_EQ(RegCompareNames("abc", false, 3, wide, true, 6), 0);
    EXPECT_EQ(RegNameHash("ab", false, 2), RegNameHash("AB", false, 2));
    EXPECT_EQ(RegNameHash("A", false, 1), static_cast<std::uint32_t>('A'));
    EXPECT_EQ(RegNameHash("AB", false, 2), 'A' * 37u + 'B');
    std::uint8_t block[512] = {};
    EXPECT_EQ(RegBaseBlockChecksum(block), 1u);
    Vexl::StoreLe32(block, 0xFFFFFFFFu);
    EXPECT_EQ(RegBaseBlockChecksum(block), 0xFFFFFFFEu);
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    RegVolume vol(&mem, &strings, &clock);
    EXPECT_TRUE(vol.CompareNames(VEXL_NAME_8BIT, "Key", "Key", 3, false));
    EXPECT_TRUE(vol.CompareNames(VEXL_NAME_8BIT, "Key", "KEY", 3, true));
    EXPECT_FALSE(vol.CompareNames(VEXL_NAME_8BIT, "Key", "KEY", 3, false));
    EXPECT_FALSE(vol.CompareNames(VEXL_NAME_8BIT, "\xE9", "\xC9", 1, true));
}

TEST(RegMount, ChecksumEdgeValuesMount) {
    // Choose a spare base-block word so that the XOR is 0, then all ones.
    for (std::uint32_t want : {0u, 0xFFFFFFFFu}) {
        auto bytes = regtest::Build(SampleTree());
        regtest::Writer::Put32(bytes, 508, 0);
        std::uint32_t x = 0;
        for (int i = 0; i < 508; i += 4) x ^= Vexl::LoadLe32(&bytes[i]);
        regtest::Writer::Put32(bytes, 112, Vexl::LoadLe32(&bytes[112]) ^ x ^ want);
        regtest::Writer::Checksum(bytes);
        EXPECT_EQ(Vexl::LoadLe32(&bytes[508]), want == 0 ? 1u : 0xFFFFFFFEu);
        Mounted m;
        EXPECT_EQ(m.MountBytes(bytes), VEXL_SUCCESS);
    }
}

TEST(RegMount, DamagedHivesGiveClearErrors) {
    const auto good = regtest::Build(SampleTree());
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        bool fixChecksum;
        VexlStatus expect;
    } cases[] = {
        {"signature", 0, 0x66676572u ^ 1, false, VEXL_ERR_UNRECOGNIZED_FS},
        {"checksum", 508, 0, false, VEXL_ERR_UNRECOGNIZED_FS},
        {"major", 20, 2, true, VEXL_ERR_UNRECOGNIZED_FS},
        {"minor", 24, 2, true, VEXL_ERR_UNRECOGNIZED_FS},
        {"file type", 28, 1, true, VEXL_ERR_UNRECOGNIZED_FS},
        {"bins length past the file", 40, 0x100000, true, VEXL_ERR_CORRUPT},
        {"bins length zero", 40, 0, true, VEXL_ERR_CORRUPT},
        {"root outside", 36, 0x7FFFFFF0, true, VEXL_ERR_CORRUPT},
        {"root not a key", 36, 0, true, VEXL_ERR_CORRUPT},
        {"bin signature", 4096, 0, false, VEXL_ERR_CORRUPT},
        {"bin offset", 4096 + 4, 512, false, VEXL_ERR_CORRUPT},
        {"bin size zero", 4096 + 8, 0, false, VEXL_ERR_CORRUPT},
        {"bin size past the end", 4096 + 8, 0x10000000, false, VEXL_ERR_CORRUPT},
        {"first cell zero", 4096 + 32, 0, false, VEXL_ERR_CORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = good;
        regtest::Writer::Put32(bytes, c.at, c.value);
        if (c.fixChecksum) regtest::Writer::Checksum(bytes);
        Mounted m;
        vexlkit::CheckedMemory mem;
        vexlhost::FullStrings strings;
        vexlkit::FixedClock clock;
        vexlkit::MemoryDevice dev(bytes.size());
        dev.Bytes() = bytes;
        FsVolume* v = CreateRegVolume(&mem, &strings, &clock);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->Init(&dev, 0), c.expect);
        delete v;
        EXPECT_TRUE(mem.AllFreed());
    }
}

// A key of many values written one after another, read bin by bin: a listing in hive order reads the
// bins ahead of it in a few large requests, and a bin that changed under us after the mount is still
// refused when reached, whether it was read ahead or alone.
TEST(RegMount, ListingInHiveOrderReadsBinsAhead) {
    Key root;
    root.name = "ROOT";
    Key many;
    many.name = "Many";
    const int kValues = 6000;
    for (int i = 0; i < kValues; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "v%05d", i);
        many.values.push_back(Value{name, {std::uint8_t(i), std::uint8_t(i >> 8), 0, 0}, 4});
    }
    root.subkeys.push_back(many);
    const auto bytes = regtest::Build(root);
    std::vector<std::size_t> starts;  // file offsets of the bins
    for (std::size_t at = 4096; at + 12 <= bytes.size();) {
        starts.push_back(at);
        const std::size_t size = bytes[at + 8] | bytes[at + 9] << 8 | bytes[at + 10] << 16 | std::size_t{bytes[at + 11]} << 24;
        ASSERT_GT(size, 0u);
        at += size;
    }
    const auto bins = static_cast<std::uint32_t>(starts.size());
    ASSERT_GT(bins, 40u);
    const RegCacheLimitsScope limits(0, 4u << 20);
    {
        Mounted m;
        ASSERT_EQ(m.MountBytes(bytes), VEXL_SUCCESS);
        auto* dev = static_cast<vexlkit::MemoryDevice*>(m.Device());
        const std::uint64_t before = dev->Reads();
        std::vector<std::string> names;
        ASSERT_EQ(List(m, "/Many", &names), VEXL_SUCCESS);
        ASSERT_EQ(names.size(), std::size_t(kValues));
        EXPECT_EQ(names[4321], "v04321/4");
        EXPECT_LT(dev->Reads() - before, std::uint64_t{bins} / 4);
    }
    // The bin that holds a value's cell.
    auto binOf = [&](const char* name) {
        const std::string text(bytes.begin(), bytes.end());
        const std::size_t at = text.find(name);
        std::uint32_t k = 0;
        while (k + 1 < bins && starts[k + 1] <= at) ++k;
        return k;
    };
    for (const std::uint32_t damaged : {binOf("v02000"), binOf("v02000") + 1, binOf("v05999")}) {
        SCOPED_TRACE(damaged);
        Mounted m;
        ASSERT_EQ(m.MountBytes(bytes), VEXL_SUCCESS);
        auto* dev = static_cast<vexlkit::MemoryDevice*>(m.Device());
        dev->Bytes()[starts[damaged]] = 'X';  // the bin's signature, after the mount
        std::vector<std::string> names;
        EXPECT_EQ(List(m, "/Many", &names), VEXL_ERR_CORRUPT);
        EXPECT_GT(names.size(), 100u);
        EXPECT_LT(names.size(), std::size_t(kValues));
    }
}

// Every key below the current directory, listed as a recursive listing does: each subkey entered
// from the key above it. Counts the keys.
VexlStatus WalkFromHere(VexlVolume& shell, std::uint32_t depth, std::uint32_t* keys) {
    if (depth > 16) return VEXL_ERR_CORRUPT;
    ++*keys;
    VexlHandle find = 0;
    VexlStatus st = shell.FindFirst(&find, VEXL_NAME_8BIT, ".", VEXL_NAME_8BIT, "*");
    if (st != VEXL_SUCCESS) return st;
    FsEntryInfo info;
    std::vector<std::string> subkeys;
    while ((st = shell.FindNext(find, &info)) == VEXL_SUCCESS) {
        if ((info.attributes & VEXL_ATTR_DIRECTORY) != 0)
            subkeys.emplace_back(info.longName.narrow, info.longNameLength);
    }
    shell.FindClose(&find);
    if (st != VEXL_ERR_NOT_FOUND) return st;
    for (const std::string& k : subkeys) {
        st = shell.SetCurrentDirectory(VEXL_NAME_8BIT, k.c_str());
        if (st == VEXL_SUCCESS) st = WalkFromHere(shell, depth + 1, keys);
        if (st == VEXL_SUCCESS) st = shell.SetCurrentDirectory(VEXL_NAME_8BIT, "..");
        if (st != VEXL_SUCCESS) return st;
    }
    return VEXL_SUCCESS;
}

// A walk over the whole tree comes back to a key's list after the keys below each of its subkeys:
// the bins a hive read bin by bin let go first are those used longest ago, so that the walk reads
// each bin about once (letting go of every bin the last step did not reach read them over and over).
TEST(RegMount, WalkOverTheWholeTreeReadsEachBinAboutOnce) {
    Key root;
    root.name = "ROOT";
    for (int i = 0; i < 12; ++i) {
        Key child;
        child.name = "C" + std::to_string(10 + i);
        for (int j = 0; j < 12; ++j) {
            Key grandchild;
            grandchild.name = "G" + std::to_string(10 + j);
            for (int v = 0; v < 6; ++v) grandchild.values.push_back(Value{"v" + std::to_string(v), Pattern(100), 3});
            child.subkeys.push_back(grandchild);
        }
        root.subkeys.push_back(child);
    }
    const auto bytes = regtest::Build(root);
    const std::uint32_t bins = static_cast<std::uint32_t>((bytes.size() - 4096) / 4096);
    ASSERT_GT(bins, 30u);
    const RegCacheLimitsScope limits(0, 32u << 10);
    Mounted m;
    ASSERT_EQ(m.MountBytes(bytes), VEXL_SUCCESS);
    auto* dev = static_cast<vexlkit::MemoryDevice*>(m.Device());
    const std::uint64_t before = dev->Reads();
    std::uint32_t keys = 0;
    ASSERT_EQ(WalkFromHere(m.Shell(), 0, &keys), VEXL_SUCCESS);
    EXPECT_EQ(keys, 1u + 12u + 144u);
    // 61 reads of 35 bins when every bin but the last step's left the cache
    EXPECT_LE(dev->Reads() - before, std::uint64_t{bins} * 3 / 2);
}

// The bin of a key reached a few operations ago is still there when the cache is over its budget,
// as long as the bins reached since fit in it; the bins reached longest ago are read again.
TEST(RegMount, CacheLetsGoOfTheBinsUsedLongestAgoFirst) {
    const Key root = regtest::RootOfDataKeys(8, 10, [](int) { return Pattern(6000); });
    const auto bytes = regtest::Build(root);
    // Each key's data fills a bin of 8 KiB: the eight keys and the root's bins pass the budget, and
    // the cache goes back to three quarters of it, the root's bins and the last four keys'.
    const RegCacheLimitsScope limits(0, 64u << 10);
    Mounted m;
    ASSERT_EQ(m.MountBytes(bytes), VEXL_SUCCESS);
    auto* dev = static_cast<vexlkit::MemoryDevice*>(m.Device());
    FsEntryInfo info;
    auto look = [&](int i) {
        const std::string path = "/K" + std::to_string(10 + i) + "/data";
        EXPECT_EQ(m.Shell().GetEntryInfo(VEXL_NAME_8BIT, path.c_str(), &info), VEXL_SUCCESS) << path;
        EXPECT_EQ(info.size, 6000u) << path;
    };
    for (int i = 0; i < 8; ++i) look(i);
    const std::uint64_t before = dev->Reads();
    for (int i : {7, 6, 5, 4}) look(i);
    EXPECT_EQ(dev->Reads(), before);  // 3 when every bin but the last operation's left
    look(0);
    EXPECT_EQ(dev->Reads(), before + 1);
}

// A hive of 200 keys, each with a value of 6,000 bytes in a bin of its own, on a read-only device.
struct ReadOnlyHive {
    std::vector<std::uint8_t> bytes = regtest::Build(
        regtest::RootOfDataKeys(200, 100, [](int i) { return vexlkit::PatternBytes(6000, std::uint64_t(i)); }));

    // The file offset of the bin that holds key K<k>'s data.
    std::size_t DataBin(int k) const {
        Mounted probe;
        EXPECT_EQ(probe.MountBytes(bytes), VEXL_SUCCESS);
        FsDir* key = nullptr;
        const std::string name = "K" + std::to_string(k);
        std::uint32_t vk = 0;
        EXPECT_EQ(probe.Shell().Volume()->Root()->OpenSubdir(VEXL_NAME_8BIT, name.c_str(), 4, &key), VEXL_SUCCESS);
        EXPECT_EQ(key->GetEntryId(VEXL_NAME_8BIT, "data", 4, &vk), VEXL_SUCCESS);
        std::size_t at = (4096 + Vexl::LoadLe32(bytes.data() + 4096 + vk + Vexl::reg::kVkData)) & ~std::size_t{511};
        while (at > 4096 && std::memcmp(bytes.data() + at, "hbin", 4) != 0) at -= 512;
        return at;
    }
    // Key K<k>'s data read through a mount of bytes on a read-only device.
    static VexlStatus Read(Mounted& m, int k) {
        std::string out;
        const VexlStatus st = m.ReadFile("/K" + std::to_string(k) + "/data", &out, 8192);
        const auto want = vexlkit::PatternBytes(6000, std::uint64_t(k - 100));
        if (st == VEXL_SUCCESS) {
            EXPECT_TRUE(out == std::string(want.begin(), want.end())) << k;
        }
        return st;
    }
};

// Read bin by bin and only read, a hive is indexed as it is reached: one value costs the base
// block, the bins on its path and the hive's last (its end is checked at mount), not a header in
// every bin; a hive that may be written has every header checked at mount.
TEST(RegMount, AHiveOnlyReadIsReadAlongThePath) {
    const ReadOnlyHive h;
    ASSERT_GT(h.bytes.size(), 1600000u);
    const RegCacheLimitsScope limits(0, 1u << 20);
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly);
        vexlkit::MemoryDevice dev(h.bytes.size());
        dev.Bytes() = h.bytes;
        dev.SetReadOnly(readOnly);
        Mounted m;
        ASSERT_EQ(m.Mount(dev, VEXL_FS_REGISTRY), VEXL_SUCCESS);
        EXPECT_EQ(ReadOnlyHive::Read(m, 250), VEXL_SUCCESS);
        if (readOnly) {
            EXPECT_LT(dev.BytesRead(), std::uint64_t{64} << 10);
        } else {
            EXPECT_GT(dev.BytesRead(), h.bytes.size() - 4096);
        }
        // Every key then, each value read whole.
        for (int k = 100; k < 300; ++k) EXPECT_EQ(ReadOnlyHive::Read(m, k), VEXL_SUCCESS) << k;
    }
}

// Damage to a hive read as reached is met where a lookup reaches it: that lookup fails with
// VEXL_ERR_CORRUPT, the others read on; bins that stop short of the hive's end are refused at mount.
TEST(RegMount, AHiveOnlyReadMeetsDamageWhereItIsReached) {
    const ReadOnlyHive h;
    const std::size_t bin150 = h.DataBin(150);
    const std::size_t last = h.DataBin(299);
    ASSERT_EQ(last + 8192, h.bytes.size());
    const struct {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        VexlStatus mount;
    } cases[] = {
        {"a bin's signature", bin150, 0x6E696258u, VEXL_SUCCESS},
        {"a bin's offset", bin150 + 4, 0, VEXL_SUCCESS},
        {"a bin that claims the next one too", bin150 + 8, 16384, VEXL_SUCCESS},
        {"a bin that claims past the end", bin150 + 8, 0x10000000, VEXL_SUCCESS},
        {"a first cell of size zero", bin150 + 32, 0, VEXL_SUCCESS},
        {"the last bin's signature", last, 0, VEXL_ERR_CORRUPT},
        {"the last bin cut short", last + 8, 4096, VEXL_ERR_CORRUPT},
    };
    const RegCacheLimitsScope limits(0, 1u << 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = h.bytes;
        regtest::Writer::Put32(bytes, c.at, c.value);
        vexlkit::MemoryDevice dev(bytes.size());
        dev.Bytes() = bytes;
        dev.SetReadOnly(true);
        Mounted m;
        ASSERT_EQ(m.Mount(dev, VEXL_FS_REGISTRY), c.mount == VEXL_SUCCESS ? VEXL_SUCCESS : VEXL_ERR_UNRECOGNIZED_FS);
        if (c.mount != VEXL_SUCCESS) {
            vexlkit::CheckedMemory mem;
            vexlhost::FullStrings strings;
            vexlkit::FixedClock clock;
            FsVolume* v = CreateRegVolume(&mem, &strings, &clock);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->Init(&dev, 0), c.mount);
            delete v;
            EXPECT_TRUE(mem.AllFreed());
            continue;
        }
        // In either order: the damaged bin reached first, or the key's data beside it.
        EXPECT_EQ(ReadOnlyHive::Read(m, 250), VEXL_SUCCESS);
        EXPECT_EQ(ReadOnlyHive::Read(m, 150), VEXL_ERR_CORRUPT);
        EXPECT_EQ(ReadOnlyHive::Read(m, 149), VEXL_SUCCESS);
        EXPECT_EQ(ReadOnlyHive::Read(m, 299), VEXL_SUCCESS);
    }
}

// Damaged copies of a hive only read, each walked whole and every value read with a small cache (bins
// let go and reached again, with the bins after them still to index): errors, never a crash nor a
// read of memory let go. Patches land on bin headers, on sectors as forged headers, and anywhere.
TEST(RegMount, AHiveOnlyReadSurvivesDamageAnywhere) {
    const ReadOnlyHive h;
    std::uint64_t seed = 1;
    auto next = [&seed] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(seed >> 33);
    };
    const std::size_t bins = h.bytes.size() - 4096;
    int mounted = 0;
    for (int run = 0; run < 40; ++run) {
        const RegCacheLimitsScope limits(0, (next() % 3) * (256u << 10));
        auto bytes = h.bytes;
        for (std::uint32_t n = 1 + next() % 12; n > 0; --n) {
            const std::size_t sector = 4096 + next() % (bins / 512) * 512;
            switch (next() % 4) {
            case 0:  // a bin header's signature, offset or size
                regtest::Writer::Put32(bytes, sector / 4096 * 4096 + next() % 3 * 4, next());
                break;
            case 1:  // a header forged on a sector: its own offset and a size of whole sectors
                regtest::Writer::Put32(bytes, sector, 0x6E696268u);
                regtest::Writer::Put32(bytes, sector + 4, static_cast<std::uint32_t>(sector - 4096));
                regtest::Writer::Put32(bytes, sector + 8, 512u * (1 + next() % 40));
                break;
            default: regtest::Writer::Put32(bytes, 4096 + next() % (bins - 4), next()); break;
            }
        }
        vexlkit::MemoryDevice dev(bytes.size());
        dev.Bytes() = bytes;
        dev.SetReadOnly(true);
        Mounted m;
        if (m.Mount(dev, VEXL_FS_REGISTRY) != VEXL_SUCCESS) continue;
        ++mounted;
        const vexlkit::TreeWalk walk = vexlkit::WalkTree(m.Shell(), "/", 1000);
        vexlkit::ReadFiles(m.Shell(), walk.files);
    }
    EXPECT_GT(mounted, 20);
}

TEST(RegMount, DamagedCellsFailTheirLookupOnly) {
    Key root = SampleTree();
    regtest::Writer w;
    const std::uint32_t r = w.Write(root, 0xFFFFFFFF);
    auto bytes = w.File(r, 5);
    // Point the "Text" value's data at a place no cell starts, and claim a huge length for "Four".
    Mounted probe;
    ASSERT_EQ(probe.MountBytes(bytes), VEXL_SUCCESS);
    std::uint32_t textId = 0, fourId = 0, vendorId = 0;
    FsDir* sw = nullptr;
    ASSERT_EQ(probe.Shell().Volume()->Root()->OpenSubdir(VEXL_NAME_8BIT, "Software", 8, &sw), VEXL_SUCCESS);
    ASSERT_EQ(sw->GetEntryId(VEXL_NAME_8BIT, "Text", 4, &textId), VEXL_SUCCESS);
    ASSERT_EQ(sw->GetEntryId(VEXL_NAME_8BIT, "Four", 4, &fourId), VEXL_SUCCESS);
    ASSERT_EQ(sw->GetEntryId(VEXL_NAME_8BIT, "Vendor", 6, &vendorId), VEXL_SUCCESS);
    regtest::Writer::Put32(bytes, 4096 + textId + 12, 0x7FFFFFF0);
    regtest::Writer::Put32(bytes, 4096 + fourId + 8, 0x80000010);
    regtest::Writer::Put32(bytes, 4096 + vendorId + 24, 5000);  // more subkeys than the list holds
    Mounted m;
    ASSERT_EQ(m.MountBytes(bytes), VEXL_SUCCESS);
    std::string out;
    EXPECT_EQ(m.ReadFile("/Software/Text", &out, 5003), VEXL_ERR_CORRUPT);
    EXPECT_EQ(m.ReadFile("/Software/Four", &out, 5003), VEXL_ERR_CORRUPT);
    EXPECT_EQ(m.ReadFile("/Software/Small", &out, 5003), VEXL_SUCCESS);
    EXPECT_EQ(out, "abc");
    std::vector<std::string> names;
    EXPECT_EQ(List(m, "/Software/Vendor", &names), VEXL_ERR_CORRUPT);
}

TEST(RegMount, HiveOfALaterMinorVersionIsServedReadOnly) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(regtest::Build(SampleTree(), 6)), VEXL_SUCCESS);
    FsDir* r = m.Shell().Volume()->Root();
    EXPECT_EQ(r->CreateSubdir(VEXL_NAME_8BIT, "New", 3, nullptr), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(r->Delete(VEXL_NAME_8BIT, "Empty", 5), VEXL_ERR_READ_ONLY);
    std::uint8_t out[168];
    ASSERT_EQ(m.Shell().Volume()->IoControl(Vexl::CtlGetFsAttributes, nullptr, 0, out, 168, nullptr), VEXL_SUCCESS);
    EXPECT_EQ(Vexl::LoadLe32(out + 164), 0x80000u);
}

}  // namespace
