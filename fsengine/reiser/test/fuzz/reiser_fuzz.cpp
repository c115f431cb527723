// Mounts damaged ReiserFS volumes through the kit's fuzz harness.
//
// The samples are small volumes mkreiserfs made (formats 3.6 and 3.5) whose root leaf the test image
// builder filled with tails, indirect items with holes, colliding names and a subdirectory. Patches
// aim at the super block, the bitmap and the root leaf; writable runs also fill a hole and set a label.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../reiser_image.h"
#include "vexlkit/Kit.h"

namespace {

vexlkit::FuzzSample MakeSample(const char* format, const char* hash) {
    vexlkit::TempDir dir("vexl-reiser-fuzz");
    const std::string image = dir / "img";
    vexlkit::MakeSparseFile(image, 3u << 20);
    vexlkit::RunProgram({"mkreiserfs", "-q", "-f", "-f", "-s", "513", "--format", format, "-h", hash, image});
    const std::string bytes = vexlkit::Slurp(image);
    vexlkit::FuzzSample sample;
    if (bytes.size() < (3u << 20)) {
        std::fprintf(stderr, "reiser fuzz: mkreiserfs made no sample image\n");
        return sample;
    }
    reisertest::ImageBuilder b(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    const std::uint32_t bs = b.BlockSize();
    b.Add(reisertest::File("tail.txt", std::string(100, 't'), true));
    b.Add(reisertest::File("mixed.bin", std::string(2 * bs + 300, 'm'), true));
    b.Add(reisertest::File("sparse.bin", std::string(5 * bs, '\0'), false, {1, 2, 3}));
    b.Add(reisertest::Dir("sub"));
    b.Add(reisertest::File("inner.txt", std::string(777, 'i'), true, {}, "sub"));
    sample.bytes = b.Build();
    const std::uint64_t super = reisertest::ImageBuilder::kSuper;
    const std::uint64_t root = Vexl::LoadLe32(&sample.bytes[super + 8]);
    sample.blocks = {{super, 204}, {super + bs, bs}, {root * bs, bs}};
    return sample;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<vexlkit::FuzzSample> samples = {MakeSample("3.6", "r5"), MakeSample("3.5", "tea")};
    if (samples[0].bytes.empty() || samples[1].bytes.empty()) return 0;
    vexlkit::FuzzPlan plan;
    plan.mountMask = VEXL_FS_REISER;
    plan.writes = true;
    plan.maxBlock = 1u << 20;
    plan.afterWalk = [](vexlkit::FuzzRun& run) {
        if (!(run.flags & vexlkit::kFuzzWrite)) return;
        VexlHandle h = 0;
        if (run.shell.OpenFile(&h, VEXL_NAME_8BIT, "/sparse.bin", 0) == VEXL_SUCCESS) {
            const std::string fill(6000, 'f');
            std::uint32_t written = 0;
            run.shell.WriteFile(&written, fill.data(), static_cast<std::uint32_t>(fill.size()), h);
            run.shell.CloseFile(h);
        }
        if (FsVolume* volume = run.shell.Volume()) volume->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, "fuzzed", 2);
    };
    return vexlkit::FuzzMount(plan, samples, data, size);
}
