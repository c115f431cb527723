// Feeds control-code requests of the caller's making to a small undamaged NTFS volume mounted by the
// kit's fuzz harness: every record of the table, with inputs and outputs of any size (each buffer
// exactly as long as it claims, so a read or write past it is caught), handles of open nodes, stale
// and forged tokens. The harness then walks and reads what the requests left (and with its write flag
// changes it), and checks that no memory is left over.
//
// Input: byte 0 is the harness's flags (kFuzzWrite makes the device writable). Then up to 16 requests,
// each {code index, node choice, input length (16-bit), output length (16-bit), input bytes}. The node
// choice puts a handle into the first input dword: the root, a file, a directory, a closed node's
// token, or the bytes as they are.
#include <cstdint>
#include <string>
#include <vector>

#include "Ntfs.h"
#include "vexl/Format.h"
#include "vexlkit/Kit.h"

using namespace Vexl;

namespace {

// Every code NTFS answers, and two that no driver answers.
// clang-format off
constexpr std::uint32_t kCodes[] = {
    CtlGetFsType, CtlGetVolumeBitmap, CtlGetVersion, CtlGetTotalSectors, CtlClusterToSector, CtlSectorToCluster,
    CtlGetBadClusterRuns, CtlGetDirtyFlag, CtlSetDirty, CtlClearDirty, CtlGetStatistics, CtlGetMemoryUsage,
    CtlGetFsAttributes, CtlGetOptionBit, CtlSetOptionBit, CtlExtend, CtlReserved31, CtlWipe, CtlGetShrinkLimit,
    CtlShrink, CtlGetRetrievalPointers, CtlSetRuns, CtlIsCompressed, CtlSetCompression, CtlIsSparse, CtlMakeSparse,
    CtlGetSecurity, CtlSetSecurity, CtlMoveRange, CtlGetInfoRecord, CtlSetInfoRecord, CtlGetTimes, CtlSetTimes,
    CtlIsSystemFile, CtlSetShortName, CtlCreateLink, CtlGetObjectId, CtlSetObjectId, CtlDeleteObjectId, CtlGetSizes,
    CtlSetValidDataLength, CtlZeroRange, CtlGetAttributes, CtlGetReparseData, CtlListAttributes, CtlSetAttributeFlags,
    CtlReadAttribute, CtlWriteAttribute, CtlResetAttribute, CtlDeleteAttribute, CtlSetAttributeSize, CtlGetRawRecords,
    CtlReadMftRecord, CtlGetAllocatorCounts, CtlGetNtfsVolumeData, CtlCompactMft, CtlCountRecords, 2, 200};
// clang-format on

VexlStatus Put(VexlVolume& shell, const char* path, std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i / 700 % 3 == 0 ? 0 : i * 7);
    return vexlkit::WriteWhole(shell, path, data, VEXL_OPEN_CREATE);
}

std::vector<std::uint8_t> MakeImage() {
    vexlkit::CheckedMemory memory;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    vexlkit::MemoryDevice dev(20u << 20);
    if (VexlFormatVolume(VEXL_FS_NTFS, &memory, &strings, &dev, &clock, nullptr, 1, 512, 4096, VEXL_NAME_8BIT, "Ctl",
                         nullptr) != VEXL_SUCCESS)
        return {};
    bool ok = false;
    {
        VexlVolume shell(&memory);
        ok = shell.Mount(&strings, &dev, VEXL_FS_NTFS, &clock, nullptr, 0) == VEXL_SUCCESS;
        ok = ok && shell.CreateDirectory(VEXL_NAME_8BIT, "/d") == VEXL_SUCCESS;
        ok = ok && Put(shell, "/f", 70000) == VEXL_SUCCESS && Put(shell, "/d/g", 300) == VEXL_SUCCESS;
        ok = shell.Unmount() == VEXL_SUCCESS && ok;
    }
    return ok ? dev.Bytes() : std::vector<std::uint8_t>();
}

void Requests(VexlVolume& shell, const std::uint8_t* data, std::size_t size) {
    FsVolume* volume = shell.Volume();
    FsDir* root = volume->Root();
    if (root == nullptr) return;
    FsFile* file = nullptr;
    FsDir* dir = nullptr;
    root->OpenFile(VEXL_NAME_8BIT, "f", 1, &file);
    root->OpenSubdir(VEXL_NAME_8BIT, "d", 1, &dir);
    // a token whose node is gone
    std::uint32_t stale = 0;
    FsFile* gone = nullptr;
    if (root->OpenFile(VEXL_NAME_8BIT, "f", 1, &gone) == VEXL_SUCCESS) {
        stale = gone->Token();
        root->CloseFile(gone);
    }
    std::size_t at = 0;
    for (int request = 0; request < 16 && size - at >= 6; ++request) {
        const std::uint32_t code = kCodes[data[at] % (sizeof kCodes / sizeof kCodes[0])];
        const std::uint8_t choice = data[at + 1];
        std::uint32_t inLength = (data[at + 2] | (data[at + 3] << 8)) % 600;
        const std::uint32_t outLength = (data[at + 4] | (data[at + 5] << 8)) % 9000;
        at += 6;
        if (inLength > size - at) inLength = static_cast<std::uint32_t>(size - at);
        std::vector<std::uint8_t> in(data + at, data + at + inLength);
        at += inLength;
        if (in.size() >= 4) {
            FsNode* node = choice % 5 == 0 ? static_cast<FsNode*>(root)
                           : choice % 5 == 1 ? static_cast<FsNode*>(file)
                           : choice % 5 == 2 ? static_cast<FsNode*>(dir)
                                             : nullptr;
            if (node != nullptr) StoreLe32(in.data(), node->Token());
            else if (choice % 5 == 3) StoreLe32(in.data(), stale);
        }
        std::vector<std::uint8_t> out(outLength);
        std::uint32_t returned = 0;
        volume->IoControl(code, in.empty() ? nullptr : in.data(), static_cast<std::uint32_t>(in.size()),
                          out.empty() ? nullptr : out.data(), outLength, &returned);
    }
    if (file != nullptr) root->CloseFile(file);
    if (dir != nullptr) root->CloseSubdir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<vexlkit::FuzzSample> samples = {{MakeImage()}};
    if (samples[0].bytes.empty() || size < 1) return 0;
    vexlkit::FuzzPlan plan;
    plan.mountMask = VEXL_FS_NTFS;
    plan.writes = true;
    plan.maxBlock = 64u << 20;
    plan.afterMount = [data, size](VexlVolume& shell, std::uint32_t) { Requests(shell, data + 1, size - 1); };
    // byte 0 alone: the volume stays undamaged
    return vexlkit::FuzzMount(plan, samples, data, 1);
}
