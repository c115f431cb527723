// Corruption campaign over every writable format: a volume made by the format's own tool (hfsgen for
// HFS+) gets a small tree through the engine; then one metadata sector of it is zeroed or has a byte
// flipped, or one field of its structures is damaged on purpose (vexlkit/AimedDamage.h), and a put, a
// mkdir, an rm, a put into the new folder, an mv, a growth, a rename and a put beside names as long
// are judged (vexlkit/Mutants.h): a refused change writes the format's error mark only, a change that
// succeeds leaves every other file as the engine and the peer reader read it, after the mark a new
// mount takes no write, and no read returns another file's bytes, the format's structures or a chain
// past its loop. The metadata regions come from the format's own structures: the FAT boot sector,
// dumpe2fs, the NTFS record signatures, the HFS+ volume header. FAT mutants also damage both FAT
// copies at once. CI judges the first mutants of each kind and every aimed damage;
// VEXLKIT_FULL_CAMPAIGN=1 judges 300 random ones of each, VEXLKIT_MUTANTS=<n> n of them, and
// --gtest_filter='*/fat16' picks a kind. Each kind prints its line of figures ("figures fat16: ...").
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "hfsgen.h"
#include "vexlkit/AimedDamage.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

using Image = std::vector<std::uint8_t>;

Image Bytes(const std::string& path) {
    const std::string s = vexlkit::Slurp(path);
    return Image(s.begin(), s.end());
}

// Where a FAT volume keeps its structures, in 512-byte sectors, from its boot sector.
struct FatLayout {
    std::uint64_t reserved, fat, copies, root;
    explicit FatLayout(const Image& img) {
        const std::uint32_t bytes = Vexl::LoadLe16(&img[11]) / 512;  // 512-byte sectors per volume sector
        reserved = std::uint64_t(Vexl::LoadLe16(&img[14])) * bytes;
        fat = Vexl::LoadLe16(&img[22]);
        if (fat == 0) fat = Vexl::LoadLe32(&img[36]);
        fat *= bytes;
        copies = img[16];
        root = (Vexl::LoadLe16(&img[17]) * 32 + 511) / 512;
    }
};

// FAT: the reserved sectors (boot sector, FSInfo, backup), each FAT (also both at once, alike or each
// in its own way), and the fixed root folder of FAT12/16; the folders' clusters fall to "other".
void FatRegions(vexlkit::MutantCampaign* c) {
    const FatLayout l(c->Image());
    c->Region("boot", 0, l.reserved);
    c->Region("fat1", l.reserved, l.fat);
    c->Region("fat2", l.reserved + l.fat, l.copies > 1 ? l.fat : 0);
    c->Region("root", l.reserved + l.copies * l.fat, l.root);
    if (l.copies > 1) c->Mirror("fat1", "fat2", l.fat);
}

// FAT's error mark: FAT12 keeps it in the boot sector, FAT16 and FAT32 in the first sector of each FAT.
bool FatMark(std::uint32_t mask, const Image& img, std::uint64_t sector) {
    if (mask == VEXL_FS_FAT12) return sector == 0;
    const FatLayout l(img);
    return sector >= l.reserved && (sector - l.reserved) % l.fat == 0 && (sector - l.reserved) / l.fat < l.copies;
}

// Ext: what dumpe2fs lists per group (super block and descriptors, bitmaps, inode table); folders,
// indirect blocks and the journal fall to "other".
void ExtRegions(vexlkit::MutantCampaign* c, const std::string& image) {
    const std::string out = vexlkit::Run({"dumpe2fs", image}).out;
    std::smatch m;
    std::uint64_t blockSectors = 2;
    if (std::regex_search(out, m, std::regex("Block size:\\s+(\\d+)"))) blockSectors = std::stoull(m[1]) / 512;
    const std::pair<const char*, const char*> kinds[] = {
        {"super", "superblock at (\\d+)()"},
        {"descriptors", "Group descriptors at (\\d+)-(\\d+)"},
        {"block bitmap", "Block bitmap at (\\d+)()"},
        {"inode bitmap", "Inode bitmap at (\\d+)()"},
        {"inode table", "Inode table at (\\d+)-(\\d+)"}};
    for (const auto& [name, pattern] : kinds) {
        const std::regex re(pattern);
        for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
            const std::uint64_t first = std::stoull((*it)[1]);
            const std::uint64_t last = (*it)[2].length() != 0 ? std::stoull((*it)[2]) : first;
            c->Region(name, first * blockSectors, (last - first + 1) * blockSectors);
        }
    }
}

// NTFS: the boot sectors, the data of the special files as sleuthkit's istat lists their clusters,
// $MFT and $MFTMirr records ("FILE") and index blocks ("INDX") found by their signatures.
void NtfsRegions(vexlkit::MutantCampaign* c, const std::string& image) {
    const Image& img = c->Image();
    const std::uint64_t cluster = std::uint64_t(Vexl::LoadLe16(&img[0x0B])) * img[0x0D];
    auto size = [&](std::size_t at) {
        const auto v = static_cast<std::int8_t>(img[at]);
        return v < 0 ? std::uint64_t(1) << -v : v * cluster;
    };
    c->Region("boot", 0, 1);
    c->Region("boot", img.size() / 512 - 1, 1);
    const std::pair<const char*, int> special[] = {
        {"logfile", 2}, {"attrdef", 4}, {"bitmap", 6}, {"secure", 9}, {"upcase", 10}};
    for (const auto& [name, record] : special) {
        // The cluster numbers listed below the first non-resident $DATA line.
        std::istringstream out(vexlkit::Run({"istat", "-f", "ntfs", image, std::to_string(record)}).out);
        std::string line;
        bool data = false;
        while (std::getline(out, line)) {
            if (line.rfind("Type: ", 0) == 0) {
                if (data) break;
                data = line.find("$DATA") != std::string::npos && line.find("Non-Resident") != std::string::npos;
                continue;
            }
            if (!data) continue;
            std::istringstream words(line);
            for (std::uint64_t lcn = 0; words >> lcn;) c->Region(name, lcn * cluster / 512, cluster / 512);
        }
    }
    const std::uint64_t record = size(0x40), index = size(0x44);
    for (std::uint64_t at = 0; at + 4 <= img.size(); at += 512) {
        if (at % record == 0 && std::memcmp(&img[at], "FILE", 4) == 0) c->Region("mft", at / 512, record / 512);
        if (at % index == 0 && std::memcmp(&img[at], "INDX", 4) == 0) c->Region("index", at / 512, index / 512);
    }
}

// HFS+: the volume header and its copy, and the special files the header's forks name.
void HfsRegions(vexlkit::MutantCampaign* c) {
    const Image& img = c->Image();
    auto be32 = [&](std::size_t at) {
        return std::uint32_t(img[at]) << 24 | std::uint32_t(img[at + 1]) << 16 | std::uint32_t(img[at + 2]) << 8 |
               img[at + 3];
    };
    const std::uint64_t block = be32(1024 + 40) / 512;
    c->Region("header", 2, 1);
    c->Region("header", img.size() / 512 - 2, 1);
    const std::pair<const char*, std::size_t> forks[] = {
        {"allocation", 112}, {"extents", 192}, {"catalog", 272}, {"attributes", 352}};
    for (const auto& [name, at] : forks)
        for (int e = 0; e < 8; ++e) {
            const std::size_t x = 1024 + at + 16 + 8 * e;
            c->Region(name, be32(x) * block, std::uint64_t(be32(x + 4)) * block);
        }
}

struct Kind {
    const char* name;
    std::uint32_t mask;
    std::vector<std::string> programs;  // the peers the case needs
    // The blank volume, made in tmp.
    std::function<Image(const vexlkit::TempDir& tmp)> blank;
    std::function<void(vexlkit::MutantCampaign*, const std::string& image)> regions;
    std::function<vexlkit::PeerJudge()> judge;
    vexlkit::MutantOptions options = {};
    // The sectors of the populated image that hold the format's error mark (none: not checked).
    std::function<bool(const Image& image, std::uint64_t sector)> mark = {};
    // The image carries that mark.
    std::function<bool(const Image& image)> marked = {};
    // Aims the format's damages at the populated image (also written at the path given).
    std::function<std::size_t(vexlkit::MutantCampaign*, const std::string& image)> aim = {};
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

std::function<Image(const vexlkit::TempDir&)> Mkfs(std::vector<std::string> args, std::uint64_t bytes) {
    return [args, bytes](const vexlkit::TempDir& tmp) {
        const std::string img = tmp.Image("blank.img", bytes);
        std::vector<std::string> a = args;
        a.push_back(img);
        vexlkit::RunOptions o;
        o.env = {"E2FSPROGS_FAKE_TIME=1700000000"};
        return vexlkit::Run(a, o).code == 0 ? Bytes(img) : Image();
    };
}

// Mutants judged in CI per kind: each costs a mount, two checker runs and a dozen peer reads, and the
// nine kinds share CI's two cores with the rest of the suite; the sample keeps every check.
constexpr std::size_t kCiMutants = 8;

// FAT, Ext and HFS+ take every change of the campaign.
vexlkit::MutantOptions AllChanges(std::size_t mutants) {
    vexlkit::MutantOptions o;
    o.mutants = mutants;
    o.moreChanges = true;
    return o;
}

// sectors: sectors per cluster ("" : mkfs.fat's choice); one-sector clusters keep FAT32 small.
Kind Fat(const char* name, const char* bits, const char* sectors, std::uint64_t bytes, std::uint32_t mask) {
    std::vector<std::string> mkfs = {"mkfs.fat", "-F", bits, "-i", "12345678", "--invariant"};
    if (*sectors != '\0') mkfs.insert(mkfs.end(), {"-s", sectors});
    return {name,
            mask,
            {"mkfs.fat", "fsck.fat", "mcopy"},
            Mkfs(mkfs, bytes),
            [](vexlkit::MutantCampaign* c, const std::string&) { FatRegions(c); },
            [mask] { return vexlkit::FatPeerJudge(mask); },
            AllChanges(kCiMutants),
            [mask](const Image& img, std::uint64_t s) { return FatMark(mask, img, s); },
            [mask](const Image& img) { return vexlkit::FatMarkedDirty(img, mask); },
            [mask](vexlkit::MutantCampaign* c, const std::string&) { return vexlkit::AimFat(c, mask); }};
}

// Ext and HFS+ keep their error mark at a fixed place (Ext: the super block, bytes 1024-2047; HFS+:
// the primary volume header, bytes 1024-1535).
std::function<bool(const Image&, std::uint64_t)> FixedMark(std::uint64_t first, std::uint64_t count) {
    return [first, count](const Image&, std::uint64_t s) { return s >= first && s < first + count; };
}

// block: "1024" or "4096"; the 4 KiB kinds, slower per mutant, judge fewer in CI.
Kind Ext(const char* name, const char* type, const char* block) {
    return {name,
            VEXL_FS_EXT,
            {"mke2fs", "e2fsck", "debugfs", "dumpe2fs"},
            Mkfs({"mke2fs", "-q", "-F", "-t", type, "-b", block, "-U", "6a2b3c4d-0000-4000-8000-000000000001", "-E",
                  "hash_seed=6a2b3c4d-0000-4000-8000-000000000002,root_owner=0:0"},
                 16 << 20),
            ExtRegions,
            [] { return vexlkit::ExtPeerJudge(); },
            AllChanges(std::string(block) == "1024" ? 6 : 4),
            FixedMark(2, 2),
            // s_state other than "valid" alone: in use, or errors recorded
            [](const Image& img) { return Vexl::LoadLe16(&img[1024 + 58]) != 1; },
            vexlkit::AimExt};
}

// NTFS marks $Volume (record 3) dirty, in $MFT and in $MFTMirr.
bool NtfsMark(const Image& img, std::uint64_t sector) {
    const std::uint64_t cluster = std::uint64_t(Vexl::LoadLe16(&img[0x0B])) * img[0x0D];
    const auto perRecord = static_cast<std::int8_t>(img[0x40]);
    const std::uint64_t record = perRecord < 0 ? std::uint64_t(1) << -perRecord : perRecord * cluster;
    for (const std::size_t lcn : {0x30, 0x38}) {
        const std::uint64_t first = (Vexl::LoadLe64(&img[lcn]) * cluster + 3 * record) / 512;
        if (sector >= first && sector < first + record / 512) return true;
    }
    return false;
}

Kind Ntfs() {
    return {"ntfs",
            VEXL_FS_NTFS,
            {"mkntfs", "ntfscat", "ntfsfix", "istat"},
            Mkfs({"mkntfs", "-F", "-Q", "-q"}, 16 << 20),
            NtfsRegions,
            [] { return vexlkit::NtfsPeerJudge(); },
            AllChanges(kCiMutants),
            NtfsMark,
            vexlkit::NtfsMarkedDirty,
            [](vexlkit::MutantCampaign* c, const std::string&) { return vexlkit::AimNtfs(c); }};
}

Kind Hfs() {
    return {"hfsplus",
            VEXL_FS_HFS,
            {"7zz"},
            [](const vexlkit::TempDir&) {
                hfsgen::Options o;
                o.bytes = 16u << 20;
                o.label = "Mutants";
                o.createDate = 3000000000u;
                return hfsgen::MakeVolume(o);
            },
            [](vexlkit::MutantCampaign* c, const std::string&) { HfsRegions(c); },
            [] { return vexlkit::HfsPeerJudge("Mutants"); },
            AllChanges(kCiMutants),
            FixedMark(2, 1),
            // the header's attributes: inconsistent, or not unmounted cleanly
            [](const Image& img) {
                const std::uint32_t a = Vexl::LoadBe32(&img[1024 + 4]);
                return (a & 0x0800) != 0 || (a & 0x0100) == 0;
            },
            [](vexlkit::MutantCampaign* c, const std::string&) { return vexlkit::AimHfs(c); }};
}

class MutantCampaign : public ::testing::TestWithParam<Kind> {};

TEST_P(MutantCampaign, AWriteKeepsWhatReadRight) {
    const Kind& k = GetParam();
    if (const std::string missing = vexlkit::MissingPrograms(k.programs); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    vexlkit::TempDir tmp("mutants");
    const Image blank = k.blank(tmp);
    ASSERT_FALSE(blank.empty());
    vexlkit::MutantCampaign c(k.name, blank, k.mask);
    ASSERT_EQ(c.Populate(), VEXL_SUCCESS);
    const std::string base = tmp / "base.img";
    ASSERT_TRUE(vexlkit::WriteHostFile(base, std::string(c.Image().begin(), c.Image().end())));
    const vexlkit::PeerJudge peer = k.judge();
    // The tree as written is clean and reads right through the peer.
    if (peer.checkClean) {
        EXPECT_TRUE(peer.checkClean(base));
    }
    for (const auto& [path, data] : c.Files()) {
        std::string got;
        EXPECT_TRUE(peer.read(base, path, &got) && got == data) << path;
    }
    k.regions(&c, base);
    // Every kind of damage the format's aims know finds its structure on the tree.
    EXPECT_GT(k.aim(&c, base), 0u);
    vexlkit::MutantOptions options = k.options;
    if (k.mark) options.markSector = [&](std::uint64_t s) { return k.mark(c.Image(), s); };
    options.marked = k.marked;
    const vexlkit::MutantReport r = c.Judge(peer, options);
    std::printf("%s\n", r.Text().c_str());
    RecordProperty("figures", r.Figures());
    EXPECT_EQ(r.failed, 0u) << r.Text();
}

INSTANTIATE_TEST_SUITE_P(Kinds, MutantCampaign,
                         ::testing::Values(Fat("fat12", "12", "", 4 << 20, VEXL_FS_FAT12),
                                           Fat("fat16", "16", "", 16 << 20, VEXL_FS_FAT16),
                                           Fat("fat32", "32", "1", 34 << 20, VEXL_FS_FAT32),
                                           Ext("ext2", "ext2", "1024"), Ext("ext3", "ext3", "1024"),
                                           Ext("ext2_4k", "ext2", "4096"), Ext("ext3_4k", "ext3", "4096"), Ntfs(),
                                           Hfs()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
