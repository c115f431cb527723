// Mounts a damaged small NTFS volume and walks every record, attribute and data stream of it.
//
// The base image is made once by mkntfs (a tiny volume with files added by ntfscp). The input is
// a list of 3-byte patches {16-bit position, XOR byte} over the boot sector followed by the first
// 63 FILE records in their clean form; the records' update-sequence protection is applied again
// afterwards, so that mutations reach the record and attribute parsers instead of stopping at the
// fixup check.
#include <cstring>
#include <string>
#include <vector>

#include "Ntfs.h"
#include "NtfsDir.h"
#include "../test/ntfs_fixture.h"
#include "fuzz_host.h"
#include "vexlkit/Devices.h"
#include "vexlkit/TempDir.h"
#include "vexlkit/Tools.h"

using namespace Vexl;

namespace {

using ntfsfuzz::Memory;

std::vector<std::uint8_t> MakeBase() {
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

void Walk(NtfsVolume* vol) {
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

// Enumerates a directory, reads its files and goes down into its subdirectories (bounded).
void WalkDir(FsDir* dir, int depth, int* budget) {
    if (depth > 6 || *budget <= 0) return;
    FsFind* find = nullptr;
    if (dir->FindFirst(VEXL_NAME_8BIT, "*", 1, &find) != VEXL_SUCCESS) return;
    std::vector<std::u16string> names;
    std::vector<bool> dirs;
    FsEntryInfo info;
    while (--*budget > 0 && dir->FindNext(find, &info) == VEXL_SUCCESS) {
        if (info.longNameType != VEXL_NAME_UTF16 || info.longNameLength == 0 || info.longNameLength > 255) continue;
        names.emplace_back(info.longName.wide, info.longNameLength);
        dirs.push_back((info.attributes & VEXL_ATTR_DIRECTORY) != 0);
    }
    delete find;
    std::vector<std::uint8_t> buf(8192);
    for (std::size_t i = 0; i < names.size() && i < 40; ++i) {
        const auto n = static_cast<std::uint32_t>(names[i].size());
        if (dirs[i]) {
            FsDir* sub = nullptr;
            if (dir->OpenSubdir(VEXL_NAME_UTF16, names[i].data(), n, &sub) == VEXL_SUCCESS && sub != nullptr) {
                WalkDir(sub, depth + 1, budget);
                dir->CloseSubdir(sub);
            }
            continue;
        }
        FsFile* f = nullptr;
        if (dir->OpenFile(VEXL_NAME_UTF16, names[i].data(), n, &f) == VEXL_SUCCESS && f != nullptr) {
            std::uint32_t done = 0;
            const std::uint64_t at = 0;
            f->Read(&at, &done, buf.data(), static_cast<std::uint32_t>(buf.size()));
            dir->CloseFile(f);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> base = MakeBase();
    if (base.empty()) return 0;
    static Memory memory;
    vexlkit::MemoryDevice dev(base.size());
    dev.Bytes() = base;
    const std::uint32_t cluster = base[0x0D] * 512u;
    const std::size_t mft = static_cast<std::size_t>(LoadLe64(&base[0x30])) * cluster;
    constexpr std::size_t kRecords = 63;
    bool clean[kRecords];
    for (std::size_t r = 0; r < kRecords; ++r)
        clean[r] = RemoveFixups(dev.Bytes().data() + mft + r * 1024, 1024) == FixupResult::kOk;
    for (std::size_t i = 0; i + 3 <= size; i += 3) {
        const std::size_t pos = data[i] | data[i + 1] << 8;
        if (pos < 512) dev.Bytes()[pos] ^= data[i + 2];
        else if (pos - 512 < kRecords * 1024) dev.Bytes()[mft + pos - 512] ^= data[i + 2];
    }
    for (std::size_t r = 0; r < kRecords; ++r)
        if (clean[r]) ApplyFixups(dev.Bytes().data() + mft + r * 1024, 1024);
    auto* vol = static_cast<NtfsVolume*>(CreateNtfsVolume(&memory, nullptr, nullptr));
    if (vol == nullptr) return 0;
    if (vol->Init(&dev, 0) == VEXL_SUCCESS && vol->OpenRoot() == VEXL_SUCCESS) {
        Walk(vol);
        int budget = 2000;
        if (vol->Root() != nullptr) WalkDir(vol->Root(), 0, &budget);
    }
    delete vol;
    return 0;
}
