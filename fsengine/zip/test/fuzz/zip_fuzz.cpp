// Mounts damaged ZIP archives through the kit's fuzz harness. Samples: four small archives made by the
// test builder (stored; deflated with directories; encrypted, whose password is given after mounting;
// names to decode).
// Patches land anywhere in the archive, headers and central directory included; whole-image inputs
// are archives of their own.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../zip_builder.h"
#include "vexlkit/Kit.h"

namespace {

std::vector<vexlkit::FuzzSample> MakeSamples() {
    using ziptest::Entry;
    std::vector<vexlkit::FuzzSample> samples;
    samples.push_back({ziptest::Build({Entry{"a.txt", "hello"}, Entry{"b/c.txt", vexlkit::PatternText(300, 1)}})});
    Entry big{"d/e/big.bin", vexlkit::PatternText(150000, 2)};
    big.deflate = true;
    Entry dir{"d/"};
    dir.external = 0x10;
    Entry small{"d/e/small", vexlkit::PatternText(40, 3)};
    small.deflate = true;
    samples.push_back({ziptest::Build({dir, big, small, Entry{"empty"}})});
    Entry secret{"secret.txt", vexlkit::PatternText(500, 4)};
    secret.password = "pw";
    secret.deflate = true;
    samples.push_back({ziptest::Build({secret, Entry{"x/y/z", "z"}})});
    // Names to decode: code page 437, a Unicode path field, an absolute path; a method we do not read.
    Entry unicode{"\xc6\xdf.txt", "field"};
    unicode.extra = ziptest::UnicodePathField("\xe4\xb8\x83.txt", unicode.name);
    Entry other{"/abs/lzma", "xx"};
    other.method = 14;
    samples.push_back({ziptest::Build({Entry{"caf\x82", "cp"}, unicode, other})});
    return samples;
}

void GivePassword(VexlVolume& shell, std::uint32_t) {
    const char pw[] = "pw";
    shell.Volume()->IoControl(Vexl::CtlSetPassword, pw, sizeof pw, nullptr, 0, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<vexlkit::FuzzSample> samples = MakeSamples();
    vexlkit::FuzzPlan plan;
    plan.mountMask = VEXL_FS_ZIP;
    plan.patchUnit = 65536;
    plan.wholeImages = true;
    plan.afterMount = GivePassword;
    return vexlkit::FuzzMount(plan, samples, data, size);
}
