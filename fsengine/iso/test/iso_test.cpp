// The ISO 9660 driver over images laid out by hand: names, dates, lookups, reads, refusals, damage.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "iso.h"
#include "iso_image.h"
#include "vexl/Volume.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Kit.h"

namespace {

using isotest::Image;
using isotest::Record;

using Mounted = vexlkit::MountedVolume;

// A directory's entries as "NAME/size", "d" after directories and "h" after hidden entries.
VexlStatus List(Mounted& m, const std::string& dir, std::vector<std::string>* names) {
    std::vector<vexlkit::ListedEntry> entries;
    const VexlStatus st = m.List(dir, &entries);
    for (const auto& e : entries) {
        names->push_back(e.name + "/" + std::to_string(e.info.size) + (e.IsDir() ? "d" : "") +
                         ((e.info.attributes & 0x2) ? "h" : ""));
    }
    return st;
}

TEST(IsoNames, IdentifiersBecomeEntryNames) {
    const struct {
        std::string id;
        const char* name;
    } cases[] = {
        {"A.B;1", "A.B"},          {"A.;1", "A"},         {"A.B;12", "A_12.B"}, {"README;3", "README_3"},
        {"FILE.TXT;2", "FILE_2.TXT"}, {"NOVERSION", "NOVERSION"}, {"X.Y.Z;4", "X.Y_4.Z"}, {"DIR.", "DIR"},
        {std::string(1, '\0'), "."}, {std::string(1, '\1'), ".."}, {"lower name.txt", "lower name.txt"},
        {"A;", "A"},           {std::string("AB\0CD;1", 7), "AB"},
    };
    for (const auto& c : cases) {
        auto r = Record(c.id, 0, 0, 0);
        char name[Vexl::iso::kNameBytes];
        std::uint32_t n = Vexl::iso::RecordName(r.data(), name);
        EXPECT_EQ(std::string(name, n), c.name) << c.id;
    }
    // Every length either side of the word boundaries, with the ';', '.', '/' and zero bytes anywhere,
    // against the rules written plainly.
    auto plain = [](const std::string& id, bool* listed) {
        *listed = true;
        if (id.size() == 1 && (id[0] == 0 || id[0] == 1)) return std::string(id[0] == 1 ? ".." : ".");
        const std::string s = id.substr(0, id.find('\0'));
        const std::size_t semi = s.rfind(';');
        std::string base = semi == std::string::npos ? s : s.substr(0, semi);
        std::string version = semi == std::string::npos ? "" : s.substr(semi + 1);
        if (version == "1") version.clear();
        if (!base.empty() && base.back() == '.') base.pop_back();
        std::string name = base;
        if (!version.empty()) {
            const std::size_t dot = base.rfind('.');
            name = dot == std::string::npos ? base + "_" + version
                                            : base.substr(0, dot) + "_" + version + base.substr(dot);
        }
        *listed = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
        return name;
    };
    std::uint32_t seed = 56;
    for (int i = 0; i < 4000; ++i) {
        seed = seed * 1103515245u + 12345u;
        std::string id(1 + (seed >> 8) % 20, 'A');
        for (char& c : id) {
            seed = seed * 1103515245u + 12345u;
            c = "AB.;/12\0"[(seed >> 12) % 8];
        }
        auto r = Record(id, 0, 0, 0);
        char name[Vexl::iso::kNameBytes];
        bool listed = false;
        bool want = false;
        const std::uint32_t n = Vexl::iso::RecordName(r.data(), name, &listed);
        ASSERT_EQ(std::string(name, n), plain(id, &want)) << id;
        ASSERT_EQ(name[n], '\0') << id;
        ASSERT_EQ(listed, want) << id;
    }
    // The longest identifier with a long version still fits.
    auto r = Record(std::string(200, 'N') + "." + std::string(48, 'E') + ";12345", 0, 0, 0);
    char name[Vexl::iso::kNameBytes];
    EXPECT_EQ(Vexl::iso::RecordName(r.data(), name), 255u);
}

std::uint64_t DaysSince1601(int y, unsigned m, unsigned d) {
    // Civil date to days since 1970 (Howard Hinnant's algorithm), then moved to 1601.
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return std::uint64_t(era * 146097 + int(doe) - 719468 + 134774);
}

TEST(IsoDates, RecordingDatesInFileTime) {
    auto at = [](int year, int mon, int day, int h, int mi, int s) {
        isotest::Date d;
        d.year = std::uint8_t(year - 1900), d.month = std::uint8_t(mon), d.day = std::uint8_t(day);
        d.hour = std::uint8_t(h), d.minute = std::uint8_t(mi), d.second = std::uint8_t(s);
        return Vexl::iso9660::RecordDate(Record("X", 0, 0, 0, d).data());
    };
    EXPECT_EQ(at(1979, 12, 31, 23, 59, 59), 0u);
    EXPECT_EQ(at(1980, 1, 1, 0, 0, 0), 119600064000000000ull);
    const int samples[][6] = {{2000, 3, 1, 0, 0, 0},   {2000, 2, 29, 12, 0, 0}, {1999, 3, 1, 1, 2, 3},
                              {2024, 12, 31, 23, 59, 59}, {2100, 3, 1, 0, 0, 0},  {1981, 7, 4, 5, 6, 7}};
    for (const auto& s : samples) {
        std::uint64_t want = (DaysSince1601(s[0], unsigned(s[1]), unsigned(s[2])) * 86400 + s[3] * 3600 +
                              s[4] * 60 + s[5]) * 10000000ull;
        if (s[0] == 2100) want += 86400 * 10000000ull;  // the every-fourth-year rule knows no 2100 exception
        EXPECT_EQ(at(s[0], s[1], s[2], s[3], s[4], s[5]), want) << s[0] << "-" << s[1] << "-" << s[2];
    }
    // Day 0 counts as day 1; month 0 counts no month before it, a month above 12 all twelve.
    EXPECT_EQ(at(1980, 1, 0, 0, 0, 0), 119600064000000000ull);
    EXPECT_EQ(at(1981, 0, 5, 1, 2, 3), at(1981, 1, 5, 1, 2, 3));
    EXPECT_EQ(at(1981, 13, 1, 0, 0, 0), at(1982, 1, 1, 0, 0, 0));
    EXPECT_EQ(at(1981, 200, 1, 0, 0, 0), at(1982, 1, 1, 0, 0, 0));
}

TEST(IsoMount, RecognisesTheDescriptorAndNothingElse) {
    {
        Image img = isotest::Sample();
        Mounted m;
        ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
        EXPECT_EQ(m.Matched(), VEXL_FS_ISO9660);
    }
    {
        // A type-1 descriptor without "CD001" mounts too.
        Image img = isotest::Sample();
        std::memset(img.bytes.data() + 16 * 2048 + 1, 0, 5);
        Mounted m;
        EXPECT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
    }
    struct Damage {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
    };
    const Damage refused[] = {{"type byte", 0, 2},          {"block size halves", 128, 0x04},
                              {"space size halves", 80, 9}, {"set size halves", 120, 7},
                              {"sequence halves", 127, 7},  {"path table halves", 139, 1}};
    for (const auto& d : refused) {
        Image img = isotest::Sample();
        img.bytes[16 * 2048 + d.offset] = d.value;
        Mounted m;
        EXPECT_EQ(m.MountBytes(img.bytes), VEXL_ERR_UNRECOGNIZED_FS) << d.what;
        EXPECT_EQ(m.Matched(), 0u);
    }
    for (std::uint16_t size : {0, 256, 1000, 4096}) {
        Image img = isotest::Sample();
        isotest::StoreBoth16(img.bytes.data() + 16 * 2048 + 128, size);
        Mounted m;
        EXPECT_EQ(m.MountBytes(img.bytes), VEXL_ERR_UNRECOGNIZED_FS) << size;
    }
    {
        Mounted m;
        EXPECT_EQ(m.MountBytes(std::vector<std::uint8_t>(16 * 2048)), VEXL_ERR_UNRECOGNIZED_FS);  // too short
    }
}

TEST(IsoVolumeInfo, LabelSizesAndTypeQuery) {
    Image img = isotest::Sample();
    Mounted m;
    ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
    FsVolume* v = m.Shell().Volume();
    std::uint64_t freeClusters = 9, total = 0;
    std::uint32_t clusterSize = 0, serial = 7, state = 0, sector = 0;
    char label[64];
    ASSERT_EQ(v->GetVolumeInfo(&freeClusters, &total, &clusterSize, &serial, VEXL_NAME_8BIT, label, sizeof label,
                               &state, &sector),
              VEXL_SUCCESS);
    EXPECT_EQ(freeClusters, 0u);
    EXPECT_EQ(total, 64u);
    EXPECT_EQ(clusterSize, 2048u);
    EXPECT_EQ(serial, 0u);
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(sector, 512u);
    EXPECT_EQ(std::string(label), "TEST_LABEL                     ");  // 31 characters, blanks kept
    char small[5];
    v->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, small, sizeof small, nullptr, nullptr);
    EXPECT_EQ(std::string(small), "TEST");
    char16_t wide[12];
    v->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_UTF16, wide, sizeof wide, nullptr, nullptr);
    EXPECT_EQ(std::u16string(wide), u"TEST_LABEL ");

    std::uint8_t out[8] = {};
    std::uint32_t returned = 0;
    EXPECT_EQ(v->IoControl(Vexl::CtlGetFsType, nullptr, 0, out, sizeof out, &returned), VEXL_SUCCESS);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(Vexl::LoadLe32(out), 0x400u);
    EXPECT_EQ(v->IoControl(Vexl::CtlGetFsType, nullptr, 0, out, 3, &returned), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(v->IoControl(Vexl::CtlGetFsType, nullptr, 0, nullptr, 8, &returned), VEXL_ERR_INVALID_PARAMETER);
    returned = 99;
    EXPECT_EQ(v->IoControl(Vexl::CtlGetFsAttributes, nullptr, 0, out, sizeof out, &returned), VEXL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(returned, 0u);
}

TEST(IsoDirectories, ListsLooksUpAndOpens) {
    Image img = isotest::Sample();
    Mounted m;
    ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
    std::vector<std::string> names;
    ASSERT_EQ(List(m, "/", &names), VEXL_SUCCESS);
    const std::vector<std::string> want = {"./2048d",     "../0d",      "BIG.BIN/5000", "EMPTY.DAT/0",
                                           "EMPTY2.DAT/0", "FILE_2.TXT/7", "HIDDEN/3h",   "README.TXT/100",
                                           "SUB/2048d"};
    EXPECT_EQ(names, want);
    names.clear();
    ASSERT_EQ(List(m, "/SUB/DEEP", &names), VEXL_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{"./2048d", "../0d"}));

    // Lookups ignore case with this host; a directory is not a file and a file not a directory.
    FsEntryInfo info;
    EXPECT_EQ(m.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/sub/inner.txt", &info), VEXL_SUCCESS);
    EXPECT_EQ(info.size, 2049u);
    EXPECT_EQ(info.identity, 40u);
    EXPECT_EQ(info.writeTime, Vexl::iso9660::RecordDate(Record("X", 0, 0, 0).data()));
    EXPECT_EQ(m.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/", &info), VEXL_SUCCESS);
    EXPECT_EQ(info.attributes, 0x10u);
    std::string data;
    EXPECT_EQ(m.ReadFile("/SUB", &data, 777), VEXL_ERR_NOT_FOUND);
    EXPECT_EQ(m.ReadFile("/README.TXT;1", &data, 777), VEXL_ERR_NOT_FOUND);
    EXPECT_EQ(m.Shell().SetCurrentDirectory(VEXL_NAME_8BIT, "/BIG.BIN"), VEXL_ERR_NOT_FOUND);
    EXPECT_EQ(m.Shell().SetCurrentDirectory(VEXL_NAME_8BIT, "/SUB/DEEP"), VEXL_SUCCESS);
    EXPECT_EQ(m.ReadFile("../INNER.TXT", &data, 777), VEXL_SUCCESS);
    EXPECT_EQ(data, isotest::Pattern(2049, 3));
    ASSERT_EQ(m.Shell().SetCurrentDirectory(VEXL_NAME_8BIT, "/"), VEXL_SUCCESS);

    // The same subdirectory twice is one object; two empty files sharing an extent stay two.
    FsDir* root = m.Shell().Volume()->Root();
    FsDir* a = nullptr;
    FsDir* b = nullptr;
    ASSERT_EQ(root->OpenSubdir(VEXL_NAME_8BIT, "SUB", 3, &a), VEXL_SUCCESS);
    ASSERT_EQ(root->OpenSubdir(VEXL_NAME_8BIT, "sub", 3, &b), VEXL_SUCCESS);
    EXPECT_EQ(a, b);
    std::uint32_t id = 0;
    EXPECT_EQ(root->GetEntryId(VEXL_NAME_8BIT, "SUB", 3, &id), VEXL_SUCCESS);
    EXPECT_EQ(id, a->GetId());
    FsFile* e1 = nullptr;
    FsFile* e2 = nullptr;
    ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "EMPTY.DAT", 9, &e1), VEXL_SUCCESS);
    ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "EMPTY2.DAT", 10, &e2), VEXL_SUCCESS);
    EXPECT_NE(e1, e2);
    ASSERT_EQ(e2->GetInfo(&info), VEXL_SUCCESS);
    EXPECT_EQ(std::string(info.longName.narrow), "EMPTY2.DAT");
    // Closing a node that is not open here is refused.
    EXPECT_EQ(a->CloseFile(e1), VEXL_ERR_NO_MORE);
    EXPECT_EQ(root->CloseFile(e1), VEXL_SUCCESS);
    EXPECT_EQ(root->CloseFile(e2), VEXL_SUCCESS);
    FsFile* inner = nullptr;
    ASSERT_EQ(a->OpenFile(VEXL_NAME_8BIT, "INNER.TXT", 9, &inner), VEXL_SUCCESS);
    EXPECT_EQ(root->CloseSubdir(a), VEXL_SUCCESS);  // closes INNER.TXT with it
    EXPECT_EQ(root->OpenSubdirs(), nullptr);
}

TEST(IsoDirectories, UnicodeNamesGoThroughTheHost) {
    Image img = isotest::Sample();
    {
        Mounted m;
        ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
        FsEntryInfo info;
        EXPECT_EQ(m.Shell().GetEntryInfo(VEXL_NAME_UTF16, u"/SUB/INNER.TXT", &info), VEXL_SUCCESS);
        EXPECT_EQ(info.size, 2049u);
        VexlHandle f = 0;
        ASSERT_EQ(m.Shell().FindFirst(&f, VEXL_NAME_UTF16, u"/", VEXL_NAME_UTF16, u"*.DAT"), VEXL_SUCCESS);
        int n = 0;
        while (m.Shell().FindNext(f, &info) == VEXL_SUCCESS) ++n;
        EXPECT_EQ(n, 2);
        m.Shell().FindClose(&f);
    }
    {
        // A host without conversions cannot look up UTF-16 names, and says so.
        Mounted m;
        m.UseMinimalStrings();
        ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
        FsEntryInfo info;
        EXPECT_EQ(m.Shell().Volume()->Root()->LookupEntry(VEXL_NAME_UTF16, u"SUB", 3, &info), VEXL_ERR_NOT_IMPLEMENTED);
    }
}

TEST(IsoFiles, ReadsAnyRangeAndClipsAtTheEnd) {
    Image img = isotest::Sample();
    Mounted m;
    ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
    const std::string big = isotest::Pattern(5000, 2);
    std::string data;
    ASSERT_EQ(m.ReadFile("/BIG.BIN", &data, 777), VEXL_SUCCESS);
    EXPECT_EQ(data, big);
    ASSERT_EQ(m.ReadFile("/EMPTY.DAT", &data, 777), VEXL_SUCCESS);
    EXPECT_EQ(data, "");
    ASSERT_EQ(m.ReadFile("/FILE_2.TXT", &data, 777), VEXL_SUCCESS);
    EXPECT_EQ(data, "version");

    FsFile* f = nullptr;
    FsDir* root = m.Shell().Volume()->Root();
    ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "BIG.BIN", 7, &f), VEXL_SUCCESS);
    std::uint64_t size = 0, valid = 0;
    ASSERT_EQ(f->GetSize(&size, &valid), VEXL_SUCCESS);
    EXPECT_EQ(size, 5000u);
    EXPECT_EQ(valid, 5000u);
    const std::uint64_t ranges[][2] = {{0, 1},    {0, 2048}, {0, 4096}, {1, 2047},  {1, 4095}, {2047, 2},
                                       {100, 4900}, {2048, 2952}, {4999, 1}, {4000, 5000}, {0, 9999},
                                       {5000, 10}, {6000, 10}, {0x100000000ull, 10}, {10, 0}};
    std::vector<char> buf(12000);
    for (const auto& r : ranges) {
        std::uint32_t done = 77;
        ASSERT_EQ(f->Read(&r[0], &done, buf.data(), std::uint32_t(r[1])), VEXL_SUCCESS) << r[0];
        const std::uint64_t want = r[0] >= 5000 ? 0 : std::min<std::uint64_t>(r[1], 5000 - r[0]);
        ASSERT_EQ(done, want) << r[0] << "+" << r[1];
        EXPECT_EQ(std::string(buf.data(), done), big.substr(std::min<std::uint64_t>(r[0], 5000), done));
    }
    std::uint64_t zero = 0;
    std::uint32_t done = 0;
    EXPECT_EQ(f->Read(&zero, &done, nullptr, 10), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(f->Write(&zero, &done, buf.data(), 10), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(f->SetSize(&zero, 0), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(root->CloseFile(f), VEXL_SUCCESS);
}

TEST(IsoFiles, LookupThenOpenReadsTheDirectoryOnce) {
    Image img = isotest::Sample();
    Mounted m;
    ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
    FsDir* root = m.Shell().Volume()->Root();
    FsEntryInfo info;
    ASSERT_EQ(root->LookupEntry(VEXL_NAME_8BIT, "README.TXT", 10, &info), VEXL_SUCCESS);
    const std::uint64_t before = m.OwnMemoryDevice()->Reads();
    FsFile* f = nullptr;
    ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "README.TXT", 10, &f), VEXL_SUCCESS);
    EXPECT_EQ(m.OwnMemoryDevice()->Reads(), before);
    // A read of whole middle blocks is one request.
    std::vector<char> buf(5000);
    FsFile* big = nullptr;
    ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "BIG.BIN", 7, &big), VEXL_SUCCESS);
    const std::uint64_t start = m.OwnMemoryDevice()->Reads();
    std::uint64_t pos = 0;
    std::uint32_t done = 0;
    ASSERT_EQ(big->Read(&pos, &done, buf.data(), 4096), VEXL_SUCCESS);
    EXPECT_EQ(m.OwnMemoryDevice()->Reads(), start + 1);
    EXPECT_EQ(root->CloseFile(f), VEXL_SUCCESS);
    EXPECT_EQ(root->CloseFile(big), VEXL_SUCCESS);
}

// A directory of many blocks is read a window (64 KiB) at a time, not a block per request; a lookup
// goes on from the record found last, so entries looked up in the order they are listed read
// nothing more. One that runs off the image lists what it has there and then answers the device's
// status.
TEST(IsoDirectories, ADirectoryIsReadAWindowAtATime) {
    Image img(160);
    std::vector<std::vector<std::uint8_t>> records;
    for (int i = 0; i < 1800; ++i) records.push_back(Record("F" + std::to_string(1000 + i) + ".TXT;1", 150, 1, 0));
    const std::uint32_t length = img.Directory(20, 20, 20, records);
    ASSERT_GT(length, 32u * 2048);  // more than one window
    img.Descriptor(20, length);
    {
        Mounted m;
        ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
        const std::uint64_t before = m.OwnMemoryDevice()->Reads();
        std::vector<std::string> names;
        ASSERT_EQ(List(m, "/", &names), VEXL_SUCCESS);
        EXPECT_EQ(names.size(), 1802u);
        EXPECT_EQ(names[1801], "F2799.TXT/1");
        EXPECT_EQ(m.OwnMemoryDevice()->Reads(), before + 2);  // two windows, not 39 blocks
        FsDir* root = m.Shell().Volume()->Root();
        FsEntryInfo info;
        // from the start (the listing let go of its window): both windows
        ASSERT_EQ(root->LookupEntry(VEXL_NAME_8BIT, "F2799.TXT", 9, &info), VEXL_SUCCESS);
        EXPECT_EQ(m.OwnMemoryDevice()->Reads(), before + 4);
        // round from the end to the first window
        ASSERT_EQ(root->LookupEntry(VEXL_NAME_8BIT, "F1000.TXT", 9, &info), VEXL_SUCCESS);
        EXPECT_EQ(m.OwnMemoryDevice()->Reads(), before + 5);
        for (int i = 1001; i < 1400; ++i) {
            const std::string n = "F" + std::to_string(i) + ".TXT";
            ASSERT_EQ(root->LookupEntry(VEXL_NAME_8BIT, n.c_str(), 9, &info), VEXL_SUCCESS) << n;
            EXPECT_EQ(info.identity, 150u);
        }
        EXPECT_EQ(m.OwnMemoryDevice()->Reads(), before + 5);
        EXPECT_EQ(root->LookupEntry(VEXL_NAME_8BIT, "F0999.TXT", 9, &info), VEXL_ERR_NOT_FOUND);
    }
    // The image ends inside the directory's second window.
    img.bytes.resize(40 * 2048);
    Mounted m;
    ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
    std::vector<std::string> names;
    EXPECT_EQ(List(m, "/", &names), VEXL_ERR_INVALID_PARAMETER);  // the memory device's answer past its end
    EXPECT_GT(names.size(), 900u);
    EXPECT_LT(names.size(), 1000u);
}

// The host's name comparisons a lookup asks for: one a record it passes over.
class CountingStrings : public vexlhost::FullStrings {
public:
    VexlStatus NameCompare(NameType type, const void* a, const void* b, std::uint32_t flag) noexcept override {
        compares += flag & 1;
        return FullStrings::NameCompare(type, a, b, flag);
    }
    std::uint64_t compares = 0;
};

// Entries opened in the order a listing gives them are each found at the record after the one found
// before (two comparisons: the last one found, then the next), not by a scan from the first record;
// a file of several extents is passed over whole, from either side.
TEST(IsoDirectories, LookupsInListedOrderGoOnFromTheLastOneFound) {
    Image img = isotest::MultiExtentSample(300);
    CountingStrings strings;
    vexlkit::CheckedMemory mem;
    vexlkit::FixedClock clock;
    vexlkit::MemoryDevice dev(img.bytes.size());
    dev.Bytes() = img.bytes;
    {
        VexlVolume shell(&mem);
        ASSERT_EQ(shell.Mount(&strings, &dev, VEXL_FS_ISO9660, &clock, nullptr, 0), VEXL_SUCCESS);
        FsDir* root = shell.Volume()->Root();
        FsEntryInfo info;
        ASSERT_EQ(root->LookupEntry(VEXL_NAME_8BIT, "F100.TXT", 8, &info), VEXL_SUCCESS);
        const std::uint64_t before = strings.compares;
        for (int i = 101; i < 400; ++i) {
            const std::string n = "F" + std::to_string(i) + ".TXT";
            ASSERT_EQ(root->LookupEntry(VEXL_NAME_8BIT, n.c_str(), 8, &info), VEXL_SUCCESS) << n;
        }
        EXPECT_LE(strings.compares - before, 2u * 299u);  // 45,000 when each scan began at the first record
        // after the file's first record come its other extents' records: passed over, not entries
        ASSERT_EQ(root->LookupEntry(VEXL_NAME_8BIT, "MULTI.BIN", 9, &info), VEXL_SUCCESS);
        EXPECT_EQ(info.size, 7144u);
        ASSERT_EQ(root->LookupEntry(VEXL_NAME_8BIT, "NEXT.TXT", 8, &info), VEXL_SUCCESS);
        EXPECT_EQ(info.size, 5u);
        ASSERT_EQ(root->LookupEntry(VEXL_NAME_8BIT, "MULTI.BIN", 9, &info), VEXL_SUCCESS);
        EXPECT_EQ(info.size, 7144u);
        EXPECT_EQ(info.identity, 40u);
        EXPECT_EQ(root->LookupEntry(VEXL_NAME_8BIT, "F99.TXT", 7, &info), VEXL_ERR_NOT_FOUND);
        ASSERT_EQ(root->LookupEntry(VEXL_NAME_8BIT, "F250.TXT", 8, &info), VEXL_SUCCESS);
        EXPECT_EQ(shell.Unmount(), VEXL_SUCCESS);
    }
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
}

TEST(IsoVolume, EveryChangeIsRefused) {
    Image img = isotest::Sample();
    Mounted m;
    ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
    const auto before = m.OwnMemoryDevice()->Bytes();
    VexlHandle h = 0;
    EXPECT_EQ(m.Shell().OpenFile(&h, VEXL_NAME_8BIT, "/NEW.TXT", VEXL_OPEN_CREATE), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/NEWDIR"), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/README.TXT"), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(m.Shell().RemoveDirectory(VEXL_NAME_8BIT, "/SUB/DEEP"), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/README.TXT", "/X.TXT"), VEXL_ERR_READ_ONLY);
    ASSERT_EQ(m.Shell().OpenFile(&h, VEXL_NAME_8BIT, "/README.TXT", 0), VEXL_SUCCESS);
    std::uint32_t written = 0;
    EXPECT_EQ(m.Shell().WriteFile(&written, "x", 1, h), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(m.Shell().CloseFile(h), VEXL_SUCCESS);
    FsEntryInfo info = {};
    FsDir* root = m.Shell().Volume()->Root();
    EXPECT_EQ(root->SetEntryInfo(VEXL_NAME_8BIT, "BIG.BIN", 7, &info, 1), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(root->SetInfo(&info, 1), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(m.Shell().Volume()->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, "L", 0), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(m.OwnMemoryDevice()->Writes() + m.OwnMemoryDevice()->RefusedWrites(), 0u);
    EXPECT_EQ(m.OwnMemoryDevice()->Bytes(), before);
}

// A file recorded in several extents (a file of 4 GiB or more, or one a mastering tool split): its
// records follow one another under one name, each but the last flagged 0x80.
constexpr std::uint8_t kMore = Vexl::iso9660::kFlagMultiExtent;

// The parts of a file's data: image block and bytes, in file order.
struct Part {
    std::uint32_t block;
    std::uint32_t length;
};

std::vector<std::vector<std::uint8_t>> PartRecords(const std::string& id, const std::vector<Part>& parts) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out.push_back(Record(id, parts[i].block, parts[i].length, i + 1 < parts.size() ? kMore : 0));
    }
    return out;
}

TEST(IsoMultiExtent, OneFileAllExtentsInOrder) {
    // Fillers move the records across the directory's first block end in every way (the chain's first
    // record last in the block, a continuation first in the next).
    const std::string data = isotest::Pattern(7144, 9);
    for (int fillers = 40; fillers <= 46; ++fillers) {
        SCOPED_TRACE(fillers);
        Image img = isotest::MultiExtentSample(fillers);
        Mounted m;
        ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
        std::vector<std::string> names;
        ASSERT_EQ(List(m, "/", &names), VEXL_SUCCESS);
        ASSERT_EQ(names.size(), std::size_t(2 + fillers + 2));
        EXPECT_EQ(names[2 + fillers], "MULTI.BIN/7144");
        EXPECT_EQ(names[3 + fillers], "NEXT.TXT/5");
        // One page of a listing at a time: continuing after the file passes over the rest of its records.
        VexlHandle f = 0;
        FsEntryInfo info;
        ASSERT_EQ(m.Shell().FindFirst(&f, VEXL_NAME_8BIT, "/", VEXL_NAME_8BIT, "M*"), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().FindNext(f, &info), VEXL_SUCCESS);
        EXPECT_EQ(info.size, 7144u);
        EXPECT_EQ(info.identity, 40u);
        EXPECT_EQ(m.Shell().FindNext(f, &info), VEXL_ERR_NOT_FOUND);
        m.Shell().FindClose(&f);

        ASSERT_EQ(m.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/MULTI.BIN", &info), VEXL_SUCCESS);
        EXPECT_EQ(info.size, 7144u);
        std::string back;
        ASSERT_EQ(m.ReadFile("/MULTI.BIN", &back, 777), VEXL_SUCCESS);
        EXPECT_TRUE(back == data);
        ASSERT_EQ(m.ReadFile("/MULTI.BIN", &back, 65536), VEXL_SUCCESS);
        EXPECT_TRUE(back == data);
        ASSERT_EQ(m.ReadFile("/NEXT.TXT", &back, 777), VEXL_SUCCESS);
        EXPECT_EQ(back, "after");

        FsFile* file = nullptr;
        FsDir* root = m.Shell().Volume()->Root();
        ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "MULTI.BIN", 9, &file), VEXL_SUCCESS);
        std::uint64_t size = 0;
        ASSERT_EQ(file->GetSize(&size, nullptr), VEXL_SUCCESS);
        EXPECT_EQ(size, 7144u);
        // Ranges inside one extent, across the ends of extents, and clipped at the file's end.
        const std::uint64_t ranges[][2] = {{0, 4096}, {4095, 2}, {4000, 3000}, {6143, 1}, {6144, 1000},
                                           {100, 7044}, {7000, 500},  {2048, 4096}, {7144, 1}};
        std::vector<char> buf(8000);
        for (const auto& r : ranges) {
            std::uint32_t done = 0;
            ASSERT_EQ(file->Read(&r[0], &done, buf.data(), std::uint32_t(r[1])), VEXL_SUCCESS) << r[0];
            const std::uint64_t want = r[0] >= 7144 ? 0 : std::min<std::uint64_t>(r[1], 7144 - r[0]);
            ASSERT_EQ(done, want) << r[0];
            EXPECT_TRUE(std::string(buf.data(), done) == data.substr(std::min<std::uint64_t>(r[0], 7144), done)) << r[0];
        }
        FsEntryInfo fileInfo;
        ASSERT_EQ(file->GetInfo(&fileInfo), VEXL_SUCCESS);
        EXPECT_EQ(fileInfo.size, 7144u);
        EXPECT_EQ(root->CloseFile(file), VEXL_SUCCESS);
    }
}

// A listing goes on from the record after the one it gave last: two listings of one directory taken
// in turns, lookups that move the directory's window between their steps, and a listing set back
// to its start each give the entries one listing gives, a file of several extents once.
TEST(IsoMultiExtent, ListingsInTurnsGoOnWhereEachStopped) {
    for (int fillers : {40, 42, 44, 46, 300}) {
        SCOPED_TRACE(fillers);
        Image img = isotest::MultiExtentSample(fillers);
        Mounted m;
        ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
        std::vector<std::string> want;
        ASSERT_EQ(List(m, "/", &want), VEXL_SUCCESS);
        ASSERT_EQ(want.size(), std::size_t(2 + fillers + 2));
        EXPECT_EQ(want[2 + fillers], "MULTI.BIN/7144");
        FsDir* root = m.Shell().Volume()->Root();
        FsFind* f[2] = {};
        for (auto& find : f) ASSERT_EQ(root->FindFirst(VEXL_NAME_8BIT, "*", 1, &find), VEXL_SUCCESS);
        auto step = [&](FsFind* find, std::vector<std::string>* got) {
            FsEntryInfo info;
            const VexlStatus st = root->FindNext(find, &info);
            if (st == VEXL_SUCCESS) {
                got->push_back(std::string(info.longName.narrow, info.longNameLength) + "/" +
                               std::to_string(info.size) + ((info.attributes & 0x10) != 0 ? "d" : ""));
            }
            return st;
        };
        std::vector<std::string> got[2];
        FsEntryInfo info;
        for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(step(f[0], &got[0]), VEXL_SUCCESS) << i;
            ASSERT_EQ(root->LookupEntry(VEXL_NAME_8BIT, i % 2 != 0 ? "NEXT.TXT" : "F100.TXT", 8, &info), VEXL_SUCCESS);
            ASSERT_EQ(step(f[1], &got[1]), VEXL_SUCCESS) << i;
        }
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(step(f[k], &got[k]), VEXL_ERR_NOT_FOUND);
            EXPECT_EQ(got[k], want);
        }
        // Set back to its start, a listing gives every entry again.
        f[1]->Reset();
        got[1].clear();
        while (step(f[1], &got[1]) == VEXL_SUCCESS) {
        }
        EXPECT_EQ(got[1], want);
        for (auto* find : f) delete find;
    }
}

// A lookup that finds nothing comes round to the record found last and says so, also where the
// record before that one is a later extent of a file.
TEST(IsoMultiExtent, AMissingNameAfterTheFileIsNotFound) {
    Image img = isotest::MultiExtentSample(44);
    Mounted m;
    ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
    FsEntryInfo info;
    for (const char* found : {"/NEXT.TXT", "/MULTI.BIN"}) {
        SCOPED_TRACE(found);
        ASSERT_EQ(m.Shell().GetEntryInfo(VEXL_NAME_8BIT, found, &info), VEXL_SUCCESS);
        EXPECT_EQ(m.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/NOPE.TXT", &info), VEXL_ERR_NOT_FOUND);
    }
}

TEST(IsoMultiExtent, FilesOfFourGigabytesAndMore) {
    // Two extents of the largest size a record holds and a short last one: positions past 4 GiB reach
    // the last extent's data; the image ends long before the first extent does.
    Image img(64);
    img.Data(30, isotest::Pattern(2048, 1));
    img.Data(40, isotest::Pattern(2048, 2));
    img.Data(45, isotest::Pattern(100, 3));
    const std::uint32_t kMax = 0xFFFFF800u;
    img.Descriptor(20, img.Directory(20, 20, 20, PartRecords("HUGE.BIN;1", {{30, kMax}, {40, kMax}, {45, 100}})));
    Mounted m;
    ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
    FsEntryInfo info;
    ASSERT_EQ(m.Shell().GetEntryInfo(VEXL_NAME_8BIT, "/HUGE.BIN", &info), VEXL_SUCCESS);
    EXPECT_EQ(info.size, 2ull * kMax + 100);
    FsFile* file = nullptr;
    FsDir* root = m.Shell().Volume()->Root();
    ASSERT_EQ(root->OpenFile(VEXL_NAME_8BIT, "HUGE.BIN", 8, &file), VEXL_SUCCESS);
    const struct {
        std::uint64_t at;
        std::string want;
    } reads[] = {{0, isotest::Pattern(2048, 1)}, {kMax, isotest::Pattern(2048, 2)},
                 {2ull * kMax, isotest::Pattern(100, 3)}, {2ull * kMax + 50, isotest::Pattern(100, 3).substr(50)}};
    std::vector<char> buf(4096);
    for (const auto& r : reads) {
        std::uint32_t done = 0;
        ASSERT_EQ(file->Read(&r.at, &done, buf.data(), std::uint32_t(r.want.size())), VEXL_SUCCESS) << r.at;
        EXPECT_TRUE(std::string(buf.data(), done) == r.want) << r.at;
    }
    // Past the image: the device's error, not made-up bytes.
    std::uint64_t far = kMax - 4096;
    std::uint32_t done = 0;
    EXPECT_NE(file->Read(&far, &done, buf.data(), 4096), VEXL_SUCCESS);
    EXPECT_EQ(root->CloseFile(file), VEXL_SUCCESS);
}

TEST(IsoMultiExtent, ChainsThatEndOddly) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::uint8_t>> records;
        std::vector<std::string> listing;  // after "." and ".."
        VexlStatus list;
    };
    auto rec = [](const char* id, std::uint32_t block, std::uint32_t length, std::uint8_t flags) {
        return Record(id, block, length, flags);
    };
    const Case cases[] = {
        {"the directory's last record flagged", {rec("A.BIN;1", 30, 2048, kMore), rec("B.BIN;1", 31, 10, 0),
                                                 rec("C.BIN;1", 32, 2048, kMore)},
         {"A.BIN/2048", "B.BIN/10", "C.BIN/2048"}, VEXL_SUCCESS},
        {"a different name ends the file", {rec("A.BIN;1", 30, 2048, kMore), rec("B.BIN;1", 31, 10, 0)},
         {"A.BIN/2048", "B.BIN/10"}, VEXL_SUCCESS},
        {"a directory after the flag is no part of it",
         {rec("A.BIN;1", 30, 2048, kMore), rec("A.BIN;1", 22, 2048, 2)}, {"A.BIN/2048", "A.BIN/2048d"}, VEXL_SUCCESS},
        {"a flagged directory spans nothing", {rec("D;1", 22, 2048, 2 | kMore), rec("D;1", 23, 2048, 2)},
         {"D/2048d", "D/2048d"}, VEXL_SUCCESS},
        {"a continuation with torn halves", {rec("A.BIN;1", 30, 2048, kMore), [] {
             auto r = Record("A.BIN;1", 31, 10, 0);
             r[3] ^= 1;
             return r;
         }()},
         {}, VEXL_ERR_NO_MORE},
    };
    for (const auto& c : cases) {
        Image img(64);
        img.Descriptor(20, img.Directory(20, 20, 20, c.records));
        Mounted m;
        ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS) << c.what;
        std::vector<std::string> names;
        EXPECT_EQ(List(m, "/", &names), c.list) << c.what;
        if (c.list != VEXL_SUCCESS) continue;
        names.erase(names.begin(), names.begin() + 2);
        EXPECT_EQ(names, c.listing) << c.what;
        std::string data;
        EXPECT_EQ(m.ReadFile("/A.BIN", &data, 777), names[0][0] == 'A' && names[0].back() != 'd' ? VEXL_SUCCESS
                                                                                                 : VEXL_ERR_NOT_FOUND)
            << c.what;
    }
}

// Fills the root's first block with records up to its last bytes, then has a record there claim more.
void ClaimPastBlockEnd(Image& i) {
    std::uint32_t off = 0;
    while (i.At(20)[off] != 0) off += i.At(20)[off];
    for (int n = 0; 2048 - off >= 254; ++n, off += 254) {
        auto pad = Record(std::string(218, 'P') + std::to_string(100 + n), 30, 1, 0);
        std::memcpy(i.At(20) + off, pad.data(), pad.size());
    }
    i.At(20)[off] = std::uint8_t(2048 - off + 2);
}

// Damage a mastering tool never writes: each gives a clear error and leaves nothing behind.
TEST(IsoDamage, BadRecordsAreErrorsNotCrashes) {
    constexpr VexlStatus kAnyFailure = 1;
    struct Case {
        const char* what;
        void (*damage)(Image&);
        VexlStatus list;  // listing the root
    };
    const Case cases[] = {
        {"record runs past its block",
         [](Image& i) { i.At(20)[0] = 0xF0, i.At(20)[34] = 0; (void)i; },
         VEXL_SUCCESS},
        {"record near the block end claims more than is left", ClaimPastBlockEnd, VEXL_ERR_CORRUPT},
        {"extent halves differ", [](Image& i) { i.At(20)[34 + 34 + 2] ^= 1; }, VEXL_ERR_NO_MORE},
        {"identifier longer than its record", [](Image& i) { i.At(20)[34 + 34 + 32] = 200; }, VEXL_ERR_NO_MORE},
        {"directory past the end of the image", [](Image& i) { isotest::StoreBoth32(i.At(20) + 34 * 0 + 10, 1u << 30);
                                                                isotest::StoreBoth32(i.bytes.data() + 16 * 2048 + 156 + 10, 1u << 30); },
         kAnyFailure},
    };
    for (const auto& c : cases) {
        Image img = isotest::Sample();
        c.damage(img);
        Mounted m;
        VexlStatus st = m.MountBytes(img.bytes);
        if (st != VEXL_SUCCESS) {
            ADD_FAILURE() << c.what << ": mount " << std::hex << st;
            continue;
        }
        std::vector<std::string> names;
        st = List(m, "/", &names);
        if (c.list == kAnyFailure) {
            EXPECT_NE(st, VEXL_SUCCESS) << c.what;
        } else if (c.list != VEXL_SUCCESS) {
            EXPECT_EQ(st, c.list) << c.what;
        }
        std::string data;
        m.ReadFile("/SUB/INNER.TXT", &data, 777);
    }
    {
        // A file whose extent lies past the image reads as an error.
        Image img = isotest::Sample();
        auto rec = Record("FAR.BIN;1", 1000, 100, 0);
        std::memcpy(img.At(23) + 68, rec.data(), rec.size());
        Mounted m;
        ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
        std::string data;
        EXPECT_NE(m.ReadFile("/SUB/DEEP/FAR.BIN", &data, 777), VEXL_SUCCESS);
    }
    {
        // A truncated image: the root is there, the subdirectory and the data are not.
        Image img = isotest::Sample();
        img.bytes.resize(21 * 2048);
        Mounted m;
        ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
        std::vector<std::string> names;
        EXPECT_EQ(List(m, "/", &names), VEXL_SUCCESS);
        EXPECT_NE(List(m, "/SUB", &names), VEXL_SUCCESS);
        std::string data;
        EXPECT_NE(m.ReadFile("/BIG.BIN", &data, 777), VEXL_SUCCESS);
    }
    {
        // A root record that is not a valid record.
        Image img = isotest::Sample();
        img.bytes[16 * 2048 + 156 + 2] ^= 1;
        Mounted m;
        EXPECT_EQ(m.MountBytes(img.bytes), VEXL_ERR_NO_MORE);
        EXPECT_EQ(m.Volume(), nullptr);
    }
}

TEST(IsoDamage, FailuresReportToTraceError) {
    {
        // A session without failures reports nothing; a name that is not there is an answer, not a failure.
        vexlkit::TraceRecorder trace;
        Image img = isotest::Sample();
        Mounted m;
        ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
        std::vector<std::string> names;
        EXPECT_EQ(List(m, "/SUB", &names), VEXL_SUCCESS);
        std::string data;
        EXPECT_EQ(m.ReadFile("/BIG.BIN", &data, 777), VEXL_SUCCESS);
        EXPECT_EQ(m.ReadFile("/MISSING.TXT", &data, 777), VEXL_ERR_NOT_FOUND);
        // (The drivers tried before ours at mount may report their own refusals.)
        for (const auto& e : trace.Entries()) EXPECT_NE(e.module.rfind("iso\\", 0), 0u) << e.module << ":" << e.line;
    }
    struct Case {
        const char* what;
        void (*damage)(Image&);
        VexlStatus (*act)(Mounted&);
        VexlStatus want;
    };
    auto listRoot = [](Mounted& m) {
        std::vector<std::string> names;
        return List(m, "/", &names);
    };
    const Case cases[] = {
        {"torn record", [](Image& i) { i.At(20)[34 + 34 + 2] ^= 1; }, listRoot, VEXL_ERR_NO_MORE},
        {"record over the block end", ClaimPastBlockEnd, listRoot, VEXL_ERR_CORRUPT},
        {"file past the image", [](Image& i) { i.bytes.resize(21 * 2048); },
         [](Mounted& m) {
             std::string data;
             return m.ReadFile("/BIG.BIN", &data, 777);
         },
         1},
        {"unknown control code", [](Image&) {},
         [](Mounted& m) {
             std::uint32_t n = 0;
             return m.Shell().Volume()->IoControl(Vexl::CtlGetFsAttributes, nullptr, 0, nullptr, 0, &n);
         },
         VEXL_ERR_NOT_IMPLEMENTED},
        {"closing what is not open", [](Image&) {},
         [](Mounted& m) {
             FsDir* root = m.Shell().Volume()->Root();
             FsDir* sub = nullptr;
             if (root->OpenSubdir(VEXL_NAME_8BIT, "SUB", 3, &sub) != VEXL_SUCCESS) return VEXL_SUCCESS;
             FsFile* f = nullptr;
             if (root->OpenFile(VEXL_NAME_8BIT, "BIG.BIN", 7, &f) != VEXL_SUCCESS) return VEXL_SUCCESS;
             VexlStatus st = sub->CloseFile(f);
             root->CloseFile(f);
             return st;
         },
         VEXL_ERR_NO_MORE},
    };
    for (const auto& c : cases) {
        Image img = isotest::Sample();
        c.damage(img);
        Mounted m;
        ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS) << c.what;
        vexlkit::TraceRecorder trace;
        const VexlStatus st = c.act(m);
        if (c.want == 1) {
            EXPECT_NE(st, VEXL_SUCCESS) << c.what;
        } else {
            EXPECT_EQ(st, c.want) << c.what;
        }
        ASSERT_FALSE(trace.Entries().empty()) << c.what;
        EXPECT_TRUE(trace.Saw(st)) << c.what;
        for (const auto& e : trace.Entries()) EXPECT_EQ(e.module.rfind("iso\\", 0), 0u) << c.what << " " << e.module;
    }
}

TEST(IsoDamage, OutOfMemoryAnywhereIsAnsweredAndLeaksNothing) {
    Image img = isotest::Sample();
    for (std::uint64_t n = 1; n < 80; ++n) {
        Mounted m;
        m.Memory().FailNth(n);
        if (m.MountBytes(img.bytes) != VEXL_SUCCESS) continue;
        std::vector<std::string> names;
        VexlStatus st = List(m, "/SUB", &names);
        std::string data;
        VexlStatus g = m.ReadFile("/SUB/INNER.TXT", &data, 777);
        if (g == VEXL_SUCCESS) {
            EXPECT_EQ(data, isotest::Pattern(2049, 3));
        }
        (void)st;
    }
}

// Identifiers that are no single name ("/" inside, or "." and ".." once the version and the trailing
// dot go) are neither listed nor found: a copy made from the listing could leave its directory.
TEST(IsoDamage, IdentifiersThatAreNoSingleNameArePassedOver) {
    const std::vector<std::string> hostile = {"../../EVIL.T;1", "A/B;1", "/", "..;1", "...;1", ".;1", "...",
                                              "../UP", "", "A;/", "B.C;/"};
    Image img(64);
    const std::uint32_t kRoot = 20, kSub = 22;
    img.Data(30, "evil");
    img.Data(31, "good");
    std::vector<std::vector<std::uint8_t>> records;
    for (const auto& id : hostile) records.push_back(Record(id, 30, 4, 0));
    records.push_back(Record("..", kRoot, 2048, 2));  // a directory record naming the parent again
    records.push_back(Record("OK.TXT;1", 31, 4, 0));
    std::uint32_t sub = img.Directory(kSub, kSub, kRoot, records);
    std::uint32_t root = img.Directory(kRoot, kRoot, kRoot, {Record("SUB", kSub, sub, 2)});
    img.Descriptor(kRoot, root);
    Mounted m;
    ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
    std::vector<std::string> names;
    ASSERT_EQ(List(m, "/SUB", &names), VEXL_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{"./2048d", "../0d", "OK.TXT/4"}));
    FsDir* root_ = m.Shell().Volume()->Root();
    FsDir* subDir = nullptr;
    ASSERT_EQ(root_->OpenSubdir(VEXL_NAME_8BIT, "SUB", 3, &subDir), VEXL_SUCCESS);
    for (const char* name : {"../../EVIL.T", "A/B", "/", "../UP", "EVIL.T", "UP"}) {
        SCOPED_TRACE(name);
        const auto n = static_cast<std::uint32_t>(std::strlen(name));
        FsEntryInfo info;
        FsFile* file = nullptr;
        FsDir* dir = nullptr;
        EXPECT_EQ(subDir->LookupEntry(VEXL_NAME_8BIT, name, n, &info), VEXL_ERR_NOT_FOUND);
        EXPECT_EQ(subDir->OpenFile(VEXL_NAME_8BIT, name, n, &file), VEXL_ERR_NOT_FOUND);
        EXPECT_EQ(subDir->OpenSubdir(VEXL_NAME_8BIT, name, n, &dir), VEXL_ERR_NOT_FOUND);
    }
    std::string data;
    EXPECT_EQ(m.ReadFile("/SUB/OK.TXT", &data, 100), VEXL_SUCCESS);
    EXPECT_EQ(data, "good");
}

TEST(IsoDamage, DirectoryLoopsStayBoundedByTheCaller) {
    // SUB names itself as its own subdirectory: every level is a new open directory, none is shared
    // with an ancestor, and everything goes at unmount.
    Image img(64);
    const std::uint32_t kRoot = 20, kSub = 22;
    std::uint32_t sub = img.Directory(kSub, kSub, kRoot, {Record("SUB", kSub, 2048, 2)});
    std::uint32_t root = img.Directory(kRoot, kRoot, kRoot, {Record("SUB", kSub, sub, 2)});
    img.Descriptor(kRoot, root);
    Mounted m;
    ASSERT_EQ(m.MountBytes(img.bytes), VEXL_SUCCESS);
    std::string path;
    for (int i = 0; i < 60; ++i) path += "/SUB";
    ASSERT_EQ(m.Shell().SetCurrentDirectory(VEXL_NAME_8BIT, path.c_str()), VEXL_SUCCESS);
    std::vector<std::string> names;
    EXPECT_EQ(List(m, ".", &names), VEXL_SUCCESS);
    EXPECT_EQ(names.size(), 3u);
}

}  // namespace
