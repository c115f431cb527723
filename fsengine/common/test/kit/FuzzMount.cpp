/*
 * Drives one fuzz input through a whole mount. The first byte picks a sample image and the flags,
 * and the rest either patches that sample or replaces it. The resulting device is mounted, walked,
 * read and, if the flags allow it, changed and walked again, with the plan's hooks called after
 * patching, mounting and walking. The return value is 0 on each path, so a finding has to show
 * itself as a crash or trap.
 */
#include "vexlkit/FuzzMount.h"

#include "vexlkit/Memory.h"
#include "vexlkit/Pattern.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"
#include "vexl/host/FullStrings.h"

namespace vexlkit {

namespace {

// Applies a fixed set of changes chosen from the first walk. Statuses are mostly ignored, since a
// damaged image may refuse any of these calls and the run simply goes on.
void CommonChanges(VexlVolume& shell, const TreeWalk& tree) {
    const std::string data = Pattern(20000, 1);
    WriteWhole(shell, "/fuzz new file", data, VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE);
    VexlHandle h = 0;
    shell.CreateDirectory(VEXL_NAME_8BIT, "/fuzz dir");
    if (!tree.files.empty()) shell.Rename(VEXL_NAME_8BIT, tree.files.front().c_str(), "/fuzz dir/moved");
    for (std::size_t i = 1; i < tree.files.size(); i += 2) {
        // File 0 was moved above. Of the others, 1, 5 and 9 are deleted, 3, 7 and 11 are
        // truncated, and even indexes stay untouched.
        if (i % 4 == 1) {
            shell.DeleteFile(VEXL_NAME_8BIT, tree.files[i].c_str());
        } else if (shell.OpenFile(&h, VEXL_NAME_8BIT, tree.files[i].c_str(), VEXL_OPEN_TRUNCATE) == VEXL_SUCCESS) {
            shell.CloseFile(h);
        }
    }
    if (!tree.dirs.empty()) shell.RemoveDirectory(VEXL_NAME_8BIT, tree.dirs.back().c_str());
    if (shell.Volume() != nullptr) shell.Volume()->Flush();
}

// Where patch (unit, offset) lands in the sample.
std::uint64_t PatchOffset(const FuzzPlan& plan, const FuzzSample& sample, std::uint64_t unit, std::uint64_t offset) {
    if (!sample.blocks.empty()) {
        // Wrapping keeps each input usable: unit 5 with 3 blocks picks block 2, and the offset
        // wraps within that block's size.
        const FuzzBlock& block = sample.blocks[unit % sample.blocks.size()];
        return block.offset + (block.size != 0 ? offset % block.size : 0);
    }
    // Without a block list the sample is treated as equal units. At 512 bytes, unit 3 and offset
    // 515 land at 3 * 512 + 3 = 1539.
    const std::uint64_t size = plan.patchUnit != 0 ? plan.patchUnit : 512;
    if (plan.patchUnits != 0) unit %= plan.patchUnits;
    return unit * size + offset % size;
}

}  // namespace

int FuzzMount(const FuzzPlan& plan, const std::vector<FuzzSample>& samples, const std::uint8_t* data,
              std::size_t size) {
    if (size < 1 || samples.empty()) return 0;
    // One byte carries both choices: the remainder picks the sample and the quotient gives the
    // flags. With 3 samples, 17 means sample 2 and flags 5. Changing the number of samples
    // therefore changes what saved inputs mean.
    const FuzzSample& sample = samples[data[0] % samples.size()];
    std::uint32_t flags = data[0] / samples.size();
    if (!plan.writes) flags &= ~kFuzzWrite;
    if (!plan.wholeImages) flags &= ~kFuzzWholeImage;

    std::vector<std::uint8_t> whole;
    if ((flags & kFuzzWholeImage) != 0) whole.assign(data + 1, data + size);
    const std::vector<std::uint8_t>& image = (flags & kFuzzWholeImage) != 0 ? whole : sample.bytes;
    OverlayDevice device(&image, (flags & kFuzzWholeImage) != 0 ? 0 : sample.spare);
    if ((flags & kFuzzWholeImage) == 0 && !image.empty()) {
        // Each patch takes five bytes: unit and offset as little-endian 16-bit values, then the
        // new byte. So 01 00 02 00 FF writes 255 at unit 1, offset 2; an incomplete record at the
        // end is ignored.
        for (std::size_t i = 1; i + 5 <= size; i += 5) {
            const std::uint64_t at = PatchOffset(plan, sample, std::uint64_t(data[i] | data[i + 1] << 8),
                                                 std::uint64_t(data[i + 2] | data[i + 3] << 8));
            // The modulo keeps a patch inside the image, and is why an empty image is excluded
            // above.
            device.Patch(at % image.size(), data[i + 4]);
        }
    }
    if (plan.afterPatch) plan.afterPatch(device, flags);
    device.SetReadOnly((flags & kFuzzWrite) == 0);

    CheckedMemory memory;
    memory.SetMaxBlock(plan.maxBlock);
    vexlhost::FullStrings full;
    MinimalStrings minimal;
    StringOps* strings = (flags & kFuzzMinimalStrings) != 0 ? static_cast<StringOps*>(&minimal) : &full;
    FixedClock clock;
    {
        // The inner scope destroys the volume before the check below that its memory was all given
        // back.
        VexlVolume shell(&memory);
        if (shell.Mount(strings, &device, plan.mountMask, &clock, nullptr, 0) != VEXL_SUCCESS) return 0;
        if (plan.afterMount) plan.afterMount(shell, flags);
        FuzzRun run{shell, device, flags, WalkTree(shell, "/", plan.walkBudget)};
        ReadFiles(shell, run.tree.files);
        if ((flags & kFuzzWrite) != 0) {
            CommonChanges(shell, run.tree);
            // The changes have made the first walk's paths stale, so the tree is walked again,
            // with a quarter of the budget.
            const TreeWalk after = WalkTree(shell, "/", plan.walkBudget / 4);
            ReadFiles(shell, after.files);
        }
        if (plan.afterWalk) plan.afterWalk(run);
        FsEntryInfo info;
        shell.GetEntryInfo(VEXL_NAME_8BIT, "/", &info);
        char label[40];
        shell.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, label, sizeof label, nullptr,
                                      nullptr);
    }
    if (!memory.AllFreed()) __builtin_trap();
    return 0;
}

}  // namespace vexlkit
