// Mounts a damaged small NTFS volume through the kit's fuzz harness, and before the walk goes through
// every record, attribute and data stream of it.
//
// The sample is made once by mkntfs (a tiny volume with files added by ntfscp). Patches land in the
// boot sector and the first 63 FILE records, which are patched in their clean form and protected
// again afterwards, so that mutations reach the record and attribute parsers instead of stopping at
// the fixup check.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Ntfs.h"
#include "../ntfs_fixture.h"
#include "protected_sample.h"
#include "vexlkit/Kit.h"

using namespace Vexl;

namespace {

constexpr std::uint32_t kRecords = 63;

std::vector<std::uint8_t> MakeImage() {
    const vexlkit::TempDir dir("ntfsfuzz");
    if (!dir.Ok()) return {};
    const std::string path = dir / "base.img", payload = dir / "payload";
    std::string bytes(20000, '\0');
    for (int i = 0; i < 20000; ++i) bytes[i] = static_cast<char>((i * 7) & 0xFF);
    if (!vexlkit::WriteHostFile(payload, bytes)) return {};
    // one plain file and one whose 24 named streams need an attribute list and extension records
    bool ok = ntfskit::MakeNtfs(path, ntfskit::NtfsImage().MiB(3).Sector(512).Cluster(1024)).code == 0 &&
              vexlkit::RunProgram({"ntfscp", path, payload, "payload"}) == 0 &&
              vexlkit::RunProgram({"ntfscp", path, payload, "streams"}) == 0;
    for (int i = 0; ok && i < 24; ++i)
        ok = vexlkit::RunProgram({"ntfscp", "-N", "s" + std::to_string(i), path, payload, "streams"}) == 0;
    const std::string img = ok ? vexlkit::Slurp(path) : std::string();
    if (img.size() != (3u << 20)) return {};
    return std::vector<std::uint8_t>(img.begin(), img.end());
}

ntfsfuzz::ProtectedSample MakeSample() {
    std::vector<std::uint8_t> img = MakeImage();
    if (img.empty()) return {};
    const std::uint64_t cluster = img[0x0D] * 512ull;
    const std::uint64_t mft = LoadLe64(&img[0x30]) * cluster;
    std::vector<vexlkit::FuzzBlock> records;
    for (std::uint32_t r = 0; r < kRecords; ++r) records.push_back({mft + r * 1024ull, 1024});
    std::vector<vexlkit::FuzzBlock> patched = {{0, 512}};
    patched.insert(patched.end(), records.begin(), records.end());
    return ntfsfuzz::MakeProtectedSample(std::move(img), std::move(patched), records);
}

// Every attribute of the first 128 records read at its start and its end; records past the system
// ones get a data write.
void WalkRecords(VexlVolume& shell, std::uint32_t) {
    auto* vol = static_cast<NtfsVolume*>(shell.Volume());
    std::vector<std::uint8_t> buf(1 << 16);
    const std::uint32_t n = vol->RecordCount() < 128 ? vol->RecordCount() : 128;
    for (std::uint32_t i = 0; i < n; ++i) {
        NtfsFileRecord* r = NtfsFileRecord::Get(vol, i);
        if (r == nullptr) return;
        if (r->Load(i) == VEXL_SUCCESS) {
            std::uint8_t* cursor = nullptr;
            NtfsMftRecord* holder = nullptr;
            int guard = 0;
            for (std::uint8_t* a = r->NextAttribute(nullptr, &cursor, &holder); a != nullptr && guard < 256;
                 a = r->NextAttribute(a, &cursor, &holder), ++guard) {
                if (AttrNonResident(a) && LoadLe64(a + attr::kLowestVcn) != 0) continue;
                NtfsAttribute at(vol, r);
                if (at.LoadFromRecord(a, r, kRunHint) != VEXL_SUCCESS) continue;
                std::uint32_t done = 0;
                at.Read(0, buf.data(), static_cast<std::uint32_t>(buf.size()), &done);
                at.Read(at.DataSize() > 100 ? at.DataSize() - 100 : 0, buf.data(), 4096, &done);
                at.MarkClean();
            }
            std::uint32_t done = 0;
            if (i >= 64) r->WriteAttribute(kAttrData, nullptr, 0, nullptr, 1000, buf.data(), 3000, 0, &done);
        }
        NtfsFileRecord::Release(r);
    }
    vol->Flush();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ntfsfuzz::ProtectedSample sample = MakeSample();
    vexlkit::FuzzPlan plan;
    plan.afterMount = WalkRecords;
    return ntfsfuzz::FuzzProtected(sample, plan, data, size);
}
