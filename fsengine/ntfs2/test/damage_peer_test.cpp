// Writes on a volume whose $Bitmap frees clusters that files hold: the allocator would hand them out
// and the next file would overwrite $MFT or a file. Such a volume is only read: the put answers an
// error and the image stays byte for byte as it was, and ntfscat still reads the file put before.
// An intact volume takes the same put.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ntfs_fixture.h"
#include "base/ByteOrder.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

using Image = std::vector<std::uint8_t>;

std::uint64_t ClusterBytes(const Image& img) { return std::uint64_t(Vexl::LoadLe16(&img[0x0B])) * img[0x0D]; }

// The first cluster of a system file's unnamed data ($Bitmap's by default), as istat lists it.
std::uint64_t DataLcn(const std::string& path, const char* record = "6") {
    std::istringstream out(vexlkit::Run({"istat", "-f", "ntfs", path, record}).out);
    std::string line;
    while (std::getline(out, line))
        if (line.rfind("Type: $DATA", 0) == 0 && std::getline(out, line)) return std::stoull(line);
    return 0;
}

struct Damage {
    const char* name;
    void (*apply)(Image* img, std::uint64_t bitmapAt);
    bool refused;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

const Damage kDamages[] = {
    {"Intact", [](Image*, std::uint64_t) {}, false},
    // every cluster of the volume's start reads as free, $MFT's among them
    {"BitmapSectorZeroed", [](Image* img, std::uint64_t at) { std::memset(&(*img)[at], 0, 512); }, true},
    // only the bit of $MFT's first cluster
    {"MftClusterFree",
     [](Image* img, std::uint64_t at) {
         const std::uint64_t lcn = Vexl::LoadLe64(&(*img)[0x30]);
         (*img)[at + lcn / 8] &= static_cast<std::uint8_t>(~(1u << (lcn % 8)));
     },
     true},
};

class NtfsDamagedBitmap : public ::testing::TestWithParam<Damage> {};

TEST_P(NtfsDamagedBitmap, APutKeepsTheFilesOrChangesNothing) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfscat", "istat");
    vexlkit::TempDir tmp("ntfsdamage");
    const std::string img = tmp / "v.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(16)).code, 0);
    const std::string keep = vexlkit::Pattern(40000, 5);
    Image image;
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(img, VEXL_FS_NTFS), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/keep.bin", keep), VEXL_SUCCESS);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
        const std::string bytes = vexlkit::Slurp(img);
        image.assign(bytes.begin(), bytes.end());
    }
    GetParam().apply(&image, DataLcn(img) * ClusterBytes(image));

    vexlkit::MemoryDevice dev(0);
    dev.Bytes() = image;
    vexlkit::MountedVolume m;
    m.SetEndChecks(false, true);
    VexlStatus st = m.Mount(dev, VEXL_FS_NTFS);
    if (st == VEXL_SUCCESS) st = m.WriteFile("/new.bin", vexlkit::Pattern(30000, 6));
    if (st == VEXL_SUCCESS) st = m.Unmount();
    (void)m.Unmount();
    if (GetParam().refused) {
        EXPECT_NE(st, VEXL_SUCCESS);
        EXPECT_TRUE(dev.Bytes() == image) << "the refused put changed the image";
    } else {
        EXPECT_EQ(st, VEXL_SUCCESS);
    }
    ASSERT_TRUE(vexlkit::WriteHostFile(img, std::string(dev.Bytes().begin(), dev.Bytes().end())));
    EXPECT_EQ(vexlkit::Run({"ntfscat", "-f", img, "/keep.bin"}).out, keep);
    if (!GetParam().refused) {
        EXPECT_EQ(vexlkit::Run({"ntfscat", "-f", img, "/new.bin"}).out, vexlkit::Pattern(30000, 6));
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, NtfsDamagedBitmap, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The header of a system record's unnamed non-resident attribute of the given type (records 0-15 lie
// together at $MFT's start, 1 KiB each); null when it is not found, or its size fields would cross a
// sector's fixup bytes.
std::uint8_t* SystemAttribute(Image* img, std::uint32_t number, std::uint32_t type) {
    const std::uint64_t record = Vexl::LoadLe64(&(*img)[0x30]) * ClusterBytes(*img) + 1024ull * number;
    if (record + 1024 > img->size()) return nullptr;
    std::uint8_t* r = &(*img)[record];
    for (std::uint32_t at = Vexl::LoadLe16(r + 0x14); at + 0x40 <= 1024;) {
        const std::uint32_t t = Vexl::LoadLe32(r + at), length = Vexl::LoadLe32(r + at + 4);
        if (t == 0xFFFFFFFFu || length == 0) return nullptr;
        if (t == type && r[at + 8] == 1 && r[at + 9] == 0) return (at + 0x28) % 512 > 486 ? nullptr : r + at;
        at += length;
    }
    return nullptr;
}

// Stores the three sizes (allocated, data, initialised) of record 0's attribute of the given type.
bool SetMftAttributeSizes(Image* img, std::uint32_t type, std::uint64_t bytes) {
    std::uint8_t* a = SystemAttribute(img, 0, type);
    if (a == nullptr) return false;
    for (std::uint32_t field : {0x28u, 0x30u, 0x38u}) Vexl::StoreLe64(a + field, bytes);
    return true;
}

// Sizes in $MFT's own record far past what the 16 MiB volume holds ($MFT's data 256 GiB, its record
// bitmap 32 MiB, enough bits for those records): the mount is refused before a map is sized by them
// (no allocation is asked past 4 MiB), and writes nothing.
TEST(NtfsDamagedSizes, MftSizesPastTheVolumeSizeNoMap) {
    VEXLKIT_SKIP_WITHOUT("mkntfs");
    vexlkit::TempDir tmp("ntfssizes");
    const std::string img = tmp / "v.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(16)).code, 0);
    const std::string bytes = vexlkit::Slurp(img);
    Image image(bytes.begin(), bytes.end());
    ASSERT_TRUE(SetMftAttributeSizes(&image, 0x80, 1ull << 38));
    ASSERT_TRUE(SetMftAttributeSizes(&image, 0xB0, 1ull << 25));
    vexlkit::MemoryDevice dev(0);
    dev.Bytes() = image;
    vexlkit::MountedVolume m;
    m.SetEndChecks(false, true);
    m.Memory().SetMaxBlock(4u << 20);
    EXPECT_NE(m.Mount(dev, VEXL_FS_NTFS), VEXL_SUCCESS);
    EXPECT_EQ(m.Memory().FailedAllocations(), 0u);
    EXPECT_TRUE(dev.Bytes() == image);
}

}  // namespace

namespace {

// Damage to the name table ($UpCase), to the key order of the root's index, and index entries that
// name system records. Whatever the damage, a change either keeps every other file as it was or is
// refused writing nothing but the dirty mark (record 3 in $MFT and in $MFTMirr), after which the
// mount takes no further change; and no read hands out a system file's bytes as a user's file.
struct NamedFile {
    const char* path;
    std::string bytes;
};

std::vector<NamedFile> TreeFiles() {
    std::vector<NamedFile> files;
    std::uint64_t seed = 20;
    for (const char* p :
         {"/alpha.txt", "/beta.txt", "/delta.txt", "/empty.txt", "/gamma.txt", "/kappa.txt", "/lambda.txt",
          "/omega.txt", "/readme.txt", "/sigma.txt", "/tau.txt", "/zeta.txt", "/sub/inner.txt"})
        files.push_back({p, vexlkit::Pattern(300 + 97 * seed % 700, seed++)});
    return files;
}

// Offsets of the $I30 entries (in an INDX block or a folder's record) whose key is this name: the
// 16-byte entry header with its key length, then the $FILE_NAME key.
std::vector<std::size_t> IndexEntries(const Image& img, const std::string& name) {
    std::string wide;
    for (char c : name) wide += {c, '\0'};
    const std::uint32_t key = 66 + 2 * static_cast<std::uint32_t>(name.size());
    std::vector<std::size_t> out;
    const std::string bytes(img.begin(), img.end());
    for (std::size_t at = bytes.find(wide); at != std::string::npos; at = bytes.find(wide, at + 1)) {
        if (at < 82) continue;
        const std::size_t e = at - 82;
        if (Vexl::LoadLe16(&img[e + 10]) == key && Vexl::LoadLe16(&img[e + 8]) == (16 + key + 7) / 8 * 8 &&
            img[at - 2] == name.size() && e % 512 < 506 && at % 512 < 510)
            out.push_back(e);
    }
    return out;
}

bool RedirectEntry(Image* img, const std::string& name, std::uint32_t record) {
    const std::vector<std::size_t> at = IndexEntries(*img, name);
    for (std::size_t e : at) Vexl::StoreLe32(&(*img)[e], record);
    return at.size() == 1;
}

struct NameDamage {
    const char* name;
    bool (*apply)(Image* img, const std::string& path);
    VexlStatus put;           // what the put answers (0: anything that keeps the other files)
    VexlStatus mkdir;         // the same for the mkdir, an rm and an mv
    const char* refusedRead;  // a name whose read answers VEXL_ERR_CORRUPT, or null
};

void PrintTo(const NameDamage& d, std::ostream* os) { *os << d.name; }

std::uint8_t* UpcaseTable(Image* img, const std::string& path) {
    const std::uint64_t at = DataLcn(path, "10") * ClusterBytes(*img);
    return at != 0 && at + 0x20000 <= img->size() ? &(*img)[at] : nullptr;
}

const NameDamage kNameDamages[] = {
    {"Intact", [](Image*, const std::string&) { return true; }, VEXL_SUCCESS, VEXL_SUCCESS, nullptr},
    // ntfs-3g refuses the volume ("Corrupted file $UpCase"): past one byte the table reads as zeros
    {"UpcaseInitialisedSize",
     [](Image* img, const std::string&) {
         std::uint8_t* a = SystemAttribute(img, 10, 0x80);
         if (a != nullptr) Vexl::StoreLe64(a + 0x38, 1);
         return a != nullptr;
     },
     VEXL_ERR_READ_ONLY, VEXL_ERR_READ_ONLY, nullptr},
    {"UpcaseLowerAToB",
     [](Image* img, const std::string& path) {
         std::uint8_t* t = UpcaseTable(img, path);
         if (t != nullptr) Vexl::StoreLe16(t + 2 * 'a', 'B');
         return t != nullptr;
     },
     VEXL_ERR_READ_ONLY, VEXL_ERR_READ_ONLY, nullptr},
    {"UpcaseSectorZeroed",
     [](Image* img, const std::string& path) {
         std::uint8_t* t = UpcaseTable(img, path);
         if (t != nullptr) std::memset(t + 0x8000, 0, 512);
         return t != nullptr;
     },
     VEXL_ERR_READ_ONLY, VEXL_ERR_READ_ONLY, nullptr},
    // beta.txt becomes meta.txt where it stands, between alpha.txt and delta.txt: a mkdir that went
    // through lost empty.txt, gamma.txt, kappa.txt and lambda.txt
    {"RootKeyOutOfOrder",
     [](Image* img, const std::string&) {
         const std::vector<std::size_t> at = IndexEntries(*img, "beta.txt");
         for (std::size_t e : at) (*img)[e + 16 + 66] = 'm';
         return at.size() == 1;
     },
     0, VEXL_ERR_CORRUPT, nullptr},
    {"RootEntryNamesMft", [](Image* img, const std::string&) { return RedirectEntry(img, "readme.txt", 0); }, 0, 0,
     "/readme.txt"},
    {"RootEntryNamesMftMirr", [](Image* img, const std::string&) { return RedirectEntry(img, "readme.txt", 1); }, 0, 0,
     "/readme.txt"},
    {"FolderEntryNamesMft", [](Image* img, const std::string&) { return RedirectEntry(img, "inner.txt", 0); }, 0, 0,
     "/sub/inner.txt"},
};

// Whether the bytes differ only in record 3 of $MFT and of $MFTMirr (the dirty mark).
bool OnlyTheMarkDiffers(const Image& before, const Image& after) {
    if (before.size() != after.size()) return false;
    const std::uint64_t cluster = ClusterBytes(before);
    const std::uint64_t mft = Vexl::LoadLe64(&before[0x30]) * cluster + 3 * 1024;
    const std::uint64_t mirror = Vexl::LoadLe64(&before[0x38]) * cluster + 3 * 1024;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] == after[i] || (i >= mft && i < mft + 1024) || (i >= mirror && i < mirror + 1024)) continue;
        ADD_FAILURE() << "byte " << i << " changed";
        return false;
    }
    return true;
}

// One file read by a mount of its own (a lookup on a damaged index depends on the ones before it),
// which must write nothing.
VexlStatus ReadAlone(const Image& img, const std::string& path, std::string* out) {
    out->clear();
    vexlkit::MountedVolume m;
    m.SetEndChecks(false, true);
    VexlStatus st = m.MountBytes(img, VEXL_FS_NTFS);
    if (st == VEXL_SUCCESS) st = m.ReadFile(path, out);
    EXPECT_TRUE(m.OwnMemoryDevice() == nullptr || m.OwnMemoryDevice()->Bytes() == img)
        << "reading " << path << " wrote";
    return st;
}

std::vector<std::string> PeerNames(const Image& img, const std::string& path) {
    if (!vexlkit::WriteHostFile(path, std::string(img.begin(), img.end()))) return {};
    const vexlkit::RunResult run = vexlkit::Run({"ntfsls", "-f", path});
    std::vector<std::string> names;
    std::istringstream lines(run.code == 0 ? run.out : "");
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
}

class NtfsDamagedNames : public ::testing::TestWithParam<NameDamage> {};

TEST_P(NtfsDamagedNames, ChangesKeepOtherFilesAndReadsStayOutOfSystemFiles) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "istat", "ntfsls");
    const NameDamage& d = GetParam();
    vexlkit::TempDir tmp("ntfsnames");
    const std::string img = tmp / "v.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(16)).code, 0);
    const std::vector<NamedFile> files = TreeFiles();
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(img, VEXL_FS_NTFS), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/sub"), VEXL_SUCCESS);
        for (const NamedFile& f : files) ASSERT_EQ(m.WriteFile(f.path, f.bytes), VEXL_SUCCESS) << f.path;
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    const std::string bytes = vexlkit::Slurp(img);
    Image damaged(bytes.begin(), bytes.end());
    ASSERT_TRUE(d.apply(&damaged, img));

    // Reads: a file's own bytes or an error, never another's; an entry naming a system record is damage.
    std::vector<const NamedFile*> readable;
    for (const NamedFile& f : files) {
        std::string out;
        const VexlStatus st = ReadAlone(damaged, f.path, &out);
        if (d.refusedRead != nullptr && std::string(f.path) == d.refusedRead) {
            EXPECT_EQ(st, VEXL_ERR_CORRUPT) << f.path;
            EXPECT_TRUE(out.empty()) << f.path << " gave " << out.size() << " bytes";
        } else if (st == VEXL_SUCCESS) {
            EXPECT_TRUE(out == f.bytes) << f.path << " read other bytes";
            readable.push_back(&f);
        }
    }
    const std::vector<std::string> peerBefore = PeerNames(damaged, tmp / "before.img");

    struct Change {
        const char* what;
        VexlStatus expected;
        VexlStatus (*run)(vexlkit::MountedVolume& m);
        const char* removed;  // the file the change takes away, or null
    };
    const Change changes[] = {
        {"put", d.put, [](vexlkit::MountedVolume& m) { return m.WriteFile("/s5root.bin", vexlkit::Pattern(5000, 9)); },
         nullptr},
        {"mkdir", d.mkdir,
         [](vexlkit::MountedVolume& m) { return m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/s5new"); }, nullptr},
        {"rm", d.mkdir, [](vexlkit::MountedVolume& m) { return m.Shell().DeleteFile(VEXL_NAME_8BIT, "/alpha.txt"); },
         "/alpha.txt"},
        {"mv", d.mkdir,
         [](vexlkit::MountedVolume& m) { return m.Shell().Rename(VEXL_NAME_8BIT, "/alpha.txt", "/sub/alpha.txt"); },
         "/alpha.txt"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        vexlkit::MemoryDevice dev(0);
        dev.Bytes() = damaged;
        VexlStatus st = VEXL_SUCCESS;
        {
            vexlkit::MountedVolume m;
            m.SetEndChecks(false, true);
            ASSERT_EQ(m.Mount(dev, VEXL_FS_NTFS), VEXL_SUCCESS);
            st = c.run(m);
            if (c.expected != 0) {
                EXPECT_EQ(st, c.expected);
            }
            // a refusal leaves the mount taking nothing more
            if (st != VEXL_SUCCESS) {
                EXPECT_EQ(m.WriteFile("/later.bin", "x"), VEXL_ERR_READ_ONLY);
            }
            (void)m.Unmount();
        }
        if (st != VEXL_SUCCESS) {
            EXPECT_TRUE(OnlyTheMarkDiffers(damaged, dev.Bytes()));
        } else {
            for (const NamedFile* f : readable) {
                if (c.removed != nullptr && std::string(f->path) == c.removed) continue;
                std::string out;
                EXPECT_EQ(ReadAlone(dev.Bytes(), f->path, &out), VEXL_SUCCESS) << f->path;
                EXPECT_TRUE(out == f->bytes) << f->path << " changed";
            }
        }
        const std::vector<std::string> peerAfter = PeerNames(dev.Bytes(), tmp / "after.img");
        for (const std::string& name : peerBefore) {
            if (c.removed != nullptr && "/" + name == c.removed) continue;
            EXPECT_NE(std::find(peerAfter.begin(), peerAfter.end(), name), peerAfter.end()) << "ntfsls lost " << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, NtfsDamagedNames, ::testing::ValuesIn(kNameDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
