// Mounts a damaged small NTFS volume, walks its directories, reads its files and changes names in
// them through the volume shell, then wipes the slack of its first files.
//
// The base image is made once in memory by our formatter and filled through the shell: a directory
// whose index has several blocks, nested directories, files with data. The input is a list of
// 4-byte patches {24-bit position, XOR byte} counted through the image's FILE records and INDX
// blocks only; these are protected again afterwards, so that mutations reach the index and record
// parsers instead of stopping at the update-sequence check.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vexl/Format.h"
#include "vexl/Volume.h"
#include "Ntfs.h"
#include "fuzz_host.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"

using namespace Vexl;

namespace {

using ntfsfuzz::Memory;

Memory g_memory;
vexlkit::MinimalStrings g_strings;  // the wizard's host: no conversions, no name matching
vexlkit::FixedClock g_clock(133000000000000000ull);

VexlStatus Put(VexlVolume* shell, const std::string& path, std::size_t size) {
    VexlHandle h = 0;
    VexlStatus s = shell->OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), VEXL_OPEN_CREATE);
    if (s != VEXL_SUCCESS) return s;
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    std::uint32_t n = 0;
    if (size != 0) s = shell->WriteFile(&n, data.data(), static_cast<std::uint32_t>(size), h);
    shell->CloseFile(h);
    return s;
}

std::vector<std::uint8_t> MakeBase() {
    vexlkit::MemoryDevice dev(20u << 20);  // the smallest volume the formatter makes
    const std::uint64_t sectors = dev.Bytes().size() / 512;
    ClusterSizeRange range{};
    if (!GetClusterSizeRange(VEXL_FS_NTFS, &sectors, 512, &range)) {
        std::fprintf(stderr, "ntfs_dir_fuzz: no cluster size for the base image\n");
        return {};
    }
    const VexlStatus f = VexlFormatVolume(VEXL_FS_NTFS, &g_memory, &g_strings, &dev, &g_clock, nullptr, 1, 512,
                                          range.minimum,
                                          VEXL_NAME_UTF16, u"Fuzz", nullptr);
    if (f != VEXL_SUCCESS) {
        std::fprintf(stderr, "ntfs_dir_fuzz: no base image (format: 0x%X)\n", f);
        return {};
    }
    auto* shell = new (&g_memory) VexlVolume(&g_memory);
    std::uint32_t matched = 0;
    bool ok = shell->Mount(&g_strings, &dev, VEXL_FS_NTFS, &g_clock, &matched, 0) == VEXL_SUCCESS;
    ok = ok && shell->CreateDirectory(VEXL_NAME_8BIT, "/big") == VEXL_SUCCESS;
    ok = ok && shell->CreateDirectory(VEXL_NAME_8BIT, "/a") == VEXL_SUCCESS;
    ok = ok && shell->CreateDirectory(VEXL_NAME_8BIT, "/a/b") == VEXL_SUCCESS;
    for (int i = 0; ok && i < 120; ++i)
        ok = Put(shell, "/big/entry-" + std::to_string(i) + std::string(i % 17, 'x'), i % 10 == 0 ? 3000 : 0) ==
             VEXL_SUCCESS;
    ok = ok && Put(shell, "/a/b/data", 9000) == VEXL_SUCCESS && Put(shell, "/a/small", 100) == VEXL_SUCCESS;
    ok = shell->Unmount() == VEXL_SUCCESS && ok;
    shell->DeletingDestructor(1);
    if (!ok) std::fprintf(stderr, "ntfs_dir_fuzz: no base image (filling failed)\n");
    return ok ? dev.Bytes() : std::vector<std::uint8_t>();
}

void Walk(VexlVolume* shell, const std::string& dir, int depth, int* budget) {
    if (depth > 8 || *budget <= 0) return;
    VexlHandle find = 0;
    if (shell->FindFirst(&find, VEXL_NAME_8BIT, dir.c_str(), VEXL_NAME_8BIT, "*") != VEXL_SUCCESS) return;
    std::vector<std::pair<std::string, bool>> entries;
    FsEntryInfo info;
    while (--*budget > 0 && shell->FindNext(find, &info) == VEXL_SUCCESS) {
        std::string name;
        for (std::uint32_t i = 0; i < info.longNameLength && i < 256; ++i) {
            const char16_t c = info.longName.wide[i];
            name += c < 0x80 && c != '/' && c != 0 ? static_cast<char>(c) : '_';
        }
        if (!name.empty()) entries.emplace_back(name, (info.attributes & VEXL_ATTR_DIRECTORY) != 0);
    }
    shell->FindClose(&find);
    std::vector<std::uint8_t> buf(8192);
    std::size_t visited = 0;
    for (const auto& [name, isDir] : entries) {
        if (++visited > 40) break;
        const std::string path = dir + (dir == "/" ? "" : "/") + name;
        if (isDir) {
            Walk(shell, path, depth + 1, budget);
            continue;
        }
        VexlHandle h = 0;
        if (shell->OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), 0) == VEXL_SUCCESS) {
            std::uint32_t n = 0;
            for (int i = 0; i < 4 && shell->ReadFile(&n, buf.data(), static_cast<std::uint32_t>(buf.size()), h) ==
                                         VEXL_SUCCESS && n != 0;
                 ++i) {
            }
            shell->CloseFile(h);
        }
    }
    // changes through the damaged index: a name in, a name out, one renamed
    const std::string added = dir + (dir == "/" ? "" : "/") + "fuzz-new";
    Put(shell, added, 10);
    shell->Rename(VEXL_NAME_8BIT, added.c_str(), (added + "-renamed").c_str());
    shell->DeleteFile(VEXL_NAME_8BIT, (added + "-renamed").c_str());
    if (!entries.empty() && !entries.front().second)
        shell->DeleteFile(VEXL_NAME_8BIT, (dir + (dir == "/" ? "" : "/") + entries.front().first).c_str());
}

struct Block {
    std::size_t offset;
    std::uint32_t size;
};

// The protected structures of the base image: FILE records and INDX blocks.
std::vector<Block> Blocks(const std::vector<std::uint8_t>& img) {
    std::vector<Block> out;
    for (std::size_t o = 0; o + 1024 <= img.size();) {
        if (std::memcmp(&img[o], "FILE", 4) == 0) {
            out.push_back({o, 1024});
            o += 1024;
        } else if (std::memcmp(&img[o], "INDX", 4) == 0 && o + 4096 <= img.size()) {
            out.push_back({o, 4096});
            o += 4096;
        } else {
            o += 512;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> base = MakeBase();
    if (base.empty()) return 0;
    static const std::vector<Block> blocks = Blocks(base);
    static std::size_t total = 0;
    if (total == 0)
        for (const Block& b : blocks) total += b.size;
    if (total == 0) return 0;
    // one device, refilled from the base each time: a fresh 20 MiB buffer costs more than the walk
    static vexlkit::MemoryDevice dev(base.size());
    std::memcpy(dev.Bytes().data(), base.data(), base.size());
    std::vector<bool> clean(blocks.size());
    for (std::size_t k = 0; k < blocks.size(); ++k)
        clean[k] = RemoveFixups(&dev.Bytes()[blocks[k].offset], blocks[k].size) == FixupResult::kOk;
    // patch positions count through the records and index blocks only
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        std::size_t pos = (data[i] | data[i + 1] << 8 | data[i + 2] << 16) % total;
        for (const Block& b : blocks) {
            if (pos < b.size) {
                dev.Bytes()[b.offset + pos] ^= data[i + 3];
                break;
            }
            pos -= b.size;
        }
    }
    for (std::size_t k = 0; k < blocks.size(); ++k)
        if (clean[k]) ApplyFixups(&dev.Bytes()[blocks[k].offset], blocks[k].size);
    auto* shell = new (&g_memory) VexlVolume(&g_memory);
    std::uint32_t matched = 0;
    if (shell->Mount(&g_strings, &dev, VEXL_FS_NTFS, &g_clock, &matched, 0) == VEXL_SUCCESS) {
        int budget = 2000;
        Walk(shell, "/", 0, &budget);
        // slack wiping over the damaged records and index blocks
        auto* vol = static_cast<NtfsVolume*>(shell->Volume());
        std::vector<std::uint8_t> pattern(vol->ClusterSize());
        for (std::uint32_t r = 5; r < 64; r = r == 5 ? 24 : r + 1) {
            NtfsFileRecord* file = NtfsFileRecord::Get(vol, r);
            if (file == nullptr) continue;
            file->WipeSlack(nullptr, pattern.data(), 1, nullptr, nullptr);
            file->Flush(nullptr, false);
            NtfsFileRecord::Release(file);
        }
    }
    shell->Unmount();
    shell->DeletingDestructor(1);
    return 0;
}
