// Mounts a damaged small NTFS volume through the kit's fuzz harness; writable runs also put a name
// into every directory's damaged index, rename it and take it out again, then wipe the slack of the
// first records.
//
// The sample is made once in memory by our formatter and filled through the shell: a directory whose
// index has several blocks, nested directories, files with data. Patches land in its FILE records and
// INDX blocks only, which are patched in their clean form and protected again afterwards, so that
// mutations reach the index and record parsers instead of stopping at the update-sequence check.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Ntfs.h"
#include "protected_sample.h"
#include "vexl/Format.h"
#include "vexlkit/Kit.h"

using namespace Vexl;

namespace {

VexlStatus Put(VexlVolume& shell, const std::string& path, std::size_t size) {
    return vexlkit::WriteWhole(shell, path, vexlkit::Pattern(size, 13), VEXL_OPEN_CREATE);
}

std::vector<std::uint8_t> MakeImage() {
    vexlkit::CheckedMemory memory;
    vexlkit::MinimalStrings strings;
    vexlkit::FixedClock clock;
    vexlkit::MemoryDevice dev(20u << 20);  // the smallest volume the formatter makes
    const std::uint64_t sectors = dev.Bytes().size() / 512;
    ClusterSizeRange range{};
    if (!GetClusterSizeRange(VEXL_FS_NTFS, &sectors, 512, &range)) {
        std::fprintf(stderr, "ntfs_dir_fuzz: no cluster size for the sample\n");
        return {};
    }
    const VexlStatus f = VexlFormatVolume(VEXL_FS_NTFS, &memory, &strings, &dev, &clock, nullptr, 1, 512,
                                          range.minimum, VEXL_NAME_UTF16, u"Fuzz", nullptr);
    if (f != VEXL_SUCCESS) {
        std::fprintf(stderr, "ntfs_dir_fuzz: no sample (format: 0x%X)\n", f);
        return {};
    }
    bool ok = false;
    {
        VexlVolume shell(&memory);
        ok = shell.Mount(&strings, &dev, VEXL_FS_NTFS, &clock, nullptr, 0) == VEXL_SUCCESS;
        ok = ok && shell.CreateDirectory(VEXL_NAME_8BIT, "/big") == VEXL_SUCCESS;
        ok = ok && shell.CreateDirectory(VEXL_NAME_8BIT, "/a") == VEXL_SUCCESS;
        ok = ok && shell.CreateDirectory(VEXL_NAME_8BIT, "/a/b") == VEXL_SUCCESS;
        for (int i = 0; ok && i < 120; ++i)
            ok = Put(shell, "/big/entry-" + std::to_string(i) + std::string(i % 17, 'x'), i % 10 == 0 ? 3000 : 0) ==
                 VEXL_SUCCESS;
        ok = ok && Put(shell, "/a/b/data", 9000) == VEXL_SUCCESS && Put(shell, "/a/small", 100) == VEXL_SUCCESS;
        ok = shell.Unmount() == VEXL_SUCCESS && ok;
    }
    if (!ok) std::fprintf(stderr, "ntfs_dir_fuzz: no sample (filling failed)\n");
    return ok ? dev.Bytes() : std::vector<std::uint8_t>();
}

// The FILE records and INDX blocks of the image.
std::vector<vexlkit::FuzzBlock> Blocks(const std::vector<std::uint8_t>& img) {
    std::vector<vexlkit::FuzzBlock> out;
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

ntfsfuzz::ProtectedSample MakeSample() {
    std::vector<std::uint8_t> img = MakeImage();
    std::vector<vexlkit::FuzzBlock> blocks = Blocks(img);
    const std::vector<vexlkit::FuzzBlock> protect = blocks;
    return ntfsfuzz::MakeProtectedSample(std::move(img), std::move(blocks), protect);
}

// Changes through the damaged indexes, then the slack wipe over the damaged records and index blocks.
void DriverSteps(vexlkit::FuzzRun& run) {
    if ((run.flags & vexlkit::kFuzzWrite) == 0) return;
    std::vector<std::string> dirs = {"/"};
    dirs.insert(dirs.end(), run.tree.dirs.begin(), run.tree.dirs.end());
    for (std::size_t i = 0; i < dirs.size() && i < 40; ++i) {
        const std::string added = dirs[i] + (dirs[i] == "/" ? "" : "/") + "fuzz-new";
        Put(run.shell, added, 10);
        run.shell.Rename(VEXL_NAME_8BIT, added.c_str(), (added + "-renamed").c_str());
        run.shell.DeleteFile(VEXL_NAME_8BIT, (added + "-renamed").c_str());
    }
    auto* vol = static_cast<NtfsVolume*>(run.shell.Volume());
    std::vector<std::uint8_t> pattern(vol->ClusterSize());
    for (std::uint32_t r = 5; r < 64; r = r == 5 ? 24 : r + 1) {
        NtfsFileRecord* file = NtfsFileRecord::Get(vol, r);
        if (file == nullptr) continue;
        file->WipeSlack(nullptr, pattern.data(), 1, nullptr, nullptr);
        file->Flush(nullptr, false);
        NtfsFileRecord::Release(file);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ntfsfuzz::ProtectedSample sample = MakeSample();
    vexlkit::FuzzPlan plan;
    plan.afterWalk = DriverSteps;
    return ntfsfuzz::FuzzProtected(sample, plan, data, size);
}
