// Mounts damaged ZIP archives, lists every directory and reads every file.
//
// Input: byte 0 picks the base archive (three small archives made by the test builder: stored,
// deflated with directories, encrypted) and the host's string services; with bit 7 set the rest
// of the input is the archive itself. Otherwise 3-byte patches {u16 offset, u8 value} land in the
// base archive, where headers and the central directory live.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../zip_builder.h"
#include "zip.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"

namespace {

std::vector<std::vector<std::uint8_t>> MakeBases() {
    using ziptest::Entry;
    std::vector<std::vector<std::uint8_t>> bases;
    bases.push_back(ziptest::Build({Entry{"a.txt", "hello"}, Entry{"b/c.txt", ziptest::Pattern(300, 1)}}));
    Entry big{"d/e/big.bin", ziptest::Pattern(150000, 2)};
    big.deflate = true;
    Entry dir{"d/"};
    dir.external = 0x10;
    Entry small{"d/e/small", ziptest::Pattern(40, 3)};
    small.deflate = true;
    bases.push_back(ziptest::Build({dir, big, small, Entry{"empty"}}));
    Entry secret{"secret.txt", ziptest::Pattern(500, 4)};
    secret.password = "pw";
    secret.deflate = true;
    bases.push_back(ziptest::Build({secret, Entry{"x/y/z", "z"}}));
    return bases;
}

void Walk(FsDir* dir, int depth, std::uint64_t* budget) {
    if (depth > 8 || *budget == 0) return;
    FsFind* find = nullptr;
    if (dir->FindFirst(VEXL_NAME_8BIT, "*", 1, &find) != VEXL_SUCCESS) return;
    FsEntryInfo info;
    for (int n = 0; n < 64 && dir->FindNext(find, &info) == VEXL_SUCCESS; ++n) {
        char name[1024];
        std::uint32_t len = 0;
        if (info.longNameType == VEXL_NAME_UTF16) {
            vexlhost::FullStrings s;
            if (s.Convert(VEXL_NAME_UTF16, info.longName.wide, info.longNameLength, name, sizeof name - 1, &len) !=
                VEXL_SUCCESS) {
                continue;
            }
        } else {
            len = info.longNameLength;
            std::memcpy(name, info.longName.narrow, len);
        }
        name[len] = 0;
        if (len == 0) continue;
        if (info.attributes & VEXL_ATTR_DIRECTORY) {
            FsDir* sub = nullptr;
            if (dir->OpenSubdir(VEXL_NAME_8BIT, name, len, &sub) == VEXL_SUCCESS) {
                Walk(sub, depth + 1, budget);
                dir->CloseSubdir(sub);
            }
            continue;
        }
        FsEntryInfo looked;
        dir->LookupEntry(VEXL_NAME_8BIT, name, len, &looked);
        FsFile* file = nullptr;
        if (dir->OpenFile(VEXL_NAME_8BIT, name, len, &file) != VEXL_SUCCESS) continue;
        const char pw[] = "pw";
        dir->Volume()->IoControl(280, pw, sizeof pw, nullptr, 0, nullptr);
        std::uint64_t size = 0;
        file->GetSize(&size, nullptr);
        static std::uint8_t buf[70000];
        std::uint64_t pos = 0;
        while (*budget > 0) {
            std::uint32_t done = 0;
            if (file->Read(&pos, &done, buf, sizeof buf) != VEXL_SUCCESS || done == 0) break;
            pos += done;
            *budget -= done < *budget ? done : *budget;
        }
        std::uint64_t back = 3;
        std::uint32_t done = 0;
        file->Read(&back, &done, buf, 10);
        dir->CloseFile(file);
    }
    delete find;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::vector<std::uint8_t>> bases = MakeBases();
    if (size < 1) return 0;
    std::vector<std::uint8_t> archive;
    if (data[0] & 0x80) {
        archive.assign(data + 1, data + size);
    } else {
        archive = bases[data[0] % bases.size()];
        for (std::size_t i = 1; i + 3 <= size; i += 3) {
            const std::size_t at = (data[i] | (data[i + 1] << 8)) % archive.size();
            archive[at] = data[i + 2];
        }
    }
    vexlkit::CheckedMemory memory;
    vexlhost::FullStrings full;
    vexlkit::MinimalStrings minimal;
    StringOps* strings = (data[0] & 0x40) ? static_cast<StringOps*>(&minimal) : &full;
    vexlkit::FixedClock clock;
    vexlkit::MemoryDevice device(archive.size());
    if (!archive.empty()) std::memcpy(device.Bytes().data(), archive.data(), archive.size());
    FsVolume* volume = CreateZipVolume(&memory, strings, &clock);
    if (volume == nullptr) return 0;
    if (volume->Init(&device, 0) == VEXL_SUCCESS && volume->OpenRoot() == VEXL_SUCCESS) {
        std::uint64_t budget = 1u << 20;
        Walk(volume->Root(), 0, &budget);
        volume->CloseRoot();
    }
    delete volume;
    if (!memory.AllFreed()) __builtin_trap();
    return 0;
}
