// Mounts mutated FAT12/16/32 images, lists them, reads every file, changes a few things, wipes the
// file tails and grows the volume.
//
// Input: byte 0 picks the base image (a small populated FAT12, FAT16 or FAT32 volume made once by
// the engine) and the host's string services (full, or without conversions and comparisons), then 5-byte patches {u16 sector, u16 offset, u8 value} land in its first sectors,
// where the boot sector, FSInfo, FATs and directories live. The device is a copy-on-write overlay,
// so a run costs only the sectors it touches.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fat.h"
#include "vexl/Format.h"
#include "vexl/Volume.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"
#include "vexlkit/Tools.h"

namespace {

constexpr std::uint32_t kSector = 512;

class OverlayDevice : public Vexl::CRWBlock {
public:
    // The device spans the base image and extra zero bytes after it (room to grow the volume).
    OverlayDevice(const std::vector<std::uint8_t>* base, std::uint64_t extra) : base_(base), size_(base->size() + extra) {}
    void Patch(std::uint64_t byte, std::uint8_t v) {
        if (byte < size_) Sector(byte / kSector)[byte % kSector] = v;
    }
    VexlStatus Read(const std::uint64_t* first, void* buffer, std::uint32_t count) noexcept override {
        return Io(*first, static_cast<std::uint8_t*>(buffer), count, false);
    }
    VexlStatus Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept override {
        return Io(*first, static_cast<std::uint8_t*>(const_cast<void*>(buffer)), count, true);
    }
    std::uint32_t GetBlockSize() noexcept override { return block_; }
    void SetBlockSize(std::uint32_t b) noexcept override { block_ = b ? b : kSector; }
    std::uint64_t GetSizeInBlocks() noexcept override { return size_ / block_; }
    VexlStatus Flush() noexcept override { return VEXL_SUCCESS; }
    bool IsReadOnly() noexcept override { return false; }
    std::uint32_t GetSectorSize() noexcept override { return kSector; }
    std::uint32_t Verify(const std::uint64_t*, std::uint32_t) noexcept override { return 0; }

private:
    std::uint8_t* Sector(std::uint64_t s) {
        auto it = over_.find(s);
        if (it == over_.end()) {
            std::vector<std::uint8_t> v(kSector, 0);
            if ((s + 1) * kSector <= base_->size()) std::memcpy(v.data(), base_->data() + s * kSector, kSector);
            it = over_.emplace(s, std::move(v)).first;
        }
        return it->second.data();
    }
    VexlStatus Io(std::uint64_t first, std::uint8_t* p, std::uint32_t count, bool write) {
        std::uint64_t start = first * block_, bytes = std::uint64_t(count) * block_;
        if (start + bytes > size_ || start + bytes < start) return VEXL_ERR_INVALID_PARAMETER;
        for (std::uint64_t off = 0; off < bytes;) {
            std::uint64_t s = (start + off) / kSector, in = (start + off) % kSector;
            std::uint64_t n = kSector - in < bytes - off ? kSector - in : bytes - off;
            auto it = over_.find(s);
            if (write) {
                std::memcpy(Sector(s) + in, p + off, n);
            } else {
                if (it == over_.end() && (s + 1) * kSector > base_->size()) {
                    std::memset(p + off, 0, n);
                } else {
                    const std::uint8_t* src = it != over_.end() ? it->second.data() : base_->data() + s * kSector;
                    std::memcpy(p + off, src + in, n);
                }
            }
            off += n;
        }
        return VEXL_SUCCESS;
    }

    const std::vector<std::uint8_t>* base_;
    std::uint64_t size_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> over_;
    std::uint32_t block_ = kSector;
};

void Populate(vexlkit::MemoryDevice* dev) {
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    VexlVolume shell(&mem);
    if (shell.Mount(&strings, dev, 0x70, &clock, nullptr, 0) != VEXL_SUCCESS) return;
    shell.CreateDirectory(VEXL_NAME_8BIT, "/Some Directory");
    shell.CreateDirectory(VEXL_NAME_8BIT, "/Some Directory/inner");
    auto put = [&](const char* path, std::size_t n) {
        VexlHandle h = 0;
        if (shell.OpenFile(&h, VEXL_NAME_8BIT, path, VEXL_OPEN_CREATE) != VEXL_SUCCESS) return;
        std::string data(n, 'd');
        std::uint32_t done = 0;
        if (n) shell.WriteFile(&done, data.data(), std::uint32_t(n), h);
        shell.CloseFile(h);
    };
    put("/readme.txt", 100);
    put("/A Long File Name.dat", 3000);
    put("/Some Directory/inner/deep file.bin", 1500);
    put("/Some Directory/x", 0);
}

std::vector<std::uint8_t> MakeFat12() {
    // 1 MiB, 512-byte sectors and clusters, 224 root entries, 6 sectors per FAT: 2021 clusters.
    vexlkit::MemoryDevice dev(1 << 20);
    auto& b = dev.Bytes();
    const std::uint8_t head[] = {0xEB, 0x3C, 0x90, 'F', 'U', 'Z', 'Z', ' ', ' ', ' ', ' ', 0x00, 0x02, 1, 1, 0,
                                 2, 224, 0, 0x00, 0x08, 0xF8, 6, 0, 32, 0, 2, 0};
    std::memcpy(b.data(), head, sizeof head);
    b[38] = 0x29;
    std::memcpy(&b[43], "NO NAME    FAT12   ", 19);
    b[510] = 0x55, b[511] = 0xAA;
    for (int k = 0; k < 2; ++k) {
        std::uint8_t* fat = &b[(1 + 6 * k) * 512];
        fat[0] = 0xF8, fat[1] = 0xFF, fat[2] = 0xFF;
    }
    Populate(&dev);
    return b;
}

std::vector<std::uint8_t> MakeFormatted(std::uint32_t type, std::uint64_t bytes) {
    vexlkit::MemoryDevice dev(bytes);
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    FormatFat(type, &mem, &dev, &strings, &clock, nullptr, 0, 512, VEXL_NAME_8BIT, "FUZZ", nullptr, nullptr);
    Populate(&dev);
    return dev.Bytes();
}

const std::vector<std::uint8_t>& Base(int i) {
    static const std::vector<std::uint8_t> bases[3] = {MakeFat12(), MakeFormatted(0x20, 4 << 20),
                                                       MakeFormatted(0x40, 34 << 20)};
    return bases[i];
}

void Walk(VexlVolume& shell, const std::string& dir, int depth, int* budget, std::vector<std::string>* files,
          std::vector<std::string>* dirs) {
    if (depth > 12 || *budget <= 0) return;
    VexlHandle f = 0;
    if (shell.FindFirst(&f, VEXL_NAME_8BIT, dir.c_str(), VEXL_NAME_8BIT, "*") != VEXL_SUCCESS) return;
    FsEntryInfo info;
    std::vector<std::string> subdirs;
    while (--*budget > 0 && shell.FindNext(f, &info) == VEXL_SUCCESS) {
        std::string name = info.longNameType == VEXL_NAME_UTF16
                               ? vexlhost::Utf16To8(std::u16string(info.longName.wide, info.longNameLength < 256 ? info.longNameLength : 256))
                               : std::string(info.longName.narrow, info.longNameLength < 513 ? info.longNameLength : 513);
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
        std::string path = (dir == "/" ? "" : dir) + "/" + name;
        if (info.attributes & 0x10) subdirs.push_back(path);
        else files->push_back(path);
    }
    shell.FindClose(&f);
    for (const auto& s : subdirs) {
        dirs->push_back(s);
        Walk(shell, s, depth + 1, budget, files, dirs);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto& base = Base(data[0] % 3);
    constexpr std::uint64_t kExtra = 4 << 20;
    OverlayDevice dev(&base, kExtra);
    for (std::size_t i = 1; i + 5 <= size; i += 5) {
        std::uint32_t sector = (data[i] | data[i + 1] << 8) % 4096;
        std::uint32_t offset = (data[i + 2] | data[i + 3] << 8) % kSector;
        dev.Patch(std::uint64_t(sector) * kSector + offset, data[i + 4]);
    }
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings full;
    vexlkit::MinimalStrings minimal;
    StringOps* strings = (data[0] / 3) % 2 ? static_cast<StringOps*>(&minimal) : &full;
    vexlkit::FixedClock clock;
    {
        VexlVolume shell(&mem);
        if (shell.Mount(strings, &dev, 0x70, &clock, nullptr, 0) != VEXL_SUCCESS) return 0;
        std::vector<std::string> files, dirs;
        int budget = 3000;
        Walk(shell, "/", 0, &budget, &files, &dirs);
        vexlkit::ReadFiles(shell, files);
        std::vector<char> buf(65536);
        // Changes on top of whatever the image holds.
        VexlHandle h = 0;
        if (shell.OpenFile(&h, VEXL_NAME_8BIT, "/fuzz new file.txt", VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE) ==
            VEXL_SUCCESS) {
            std::uint32_t done = 0;
            shell.WriteFile(&done, buf.data(), 5000, h);
            shell.CloseFile(h);
        }
        shell.CreateDirectory(VEXL_NAME_8BIT, "/fuzz dir");
        if (!files.empty()) {
            shell.Rename(VEXL_NAME_8BIT, files.front().c_str(), "/fuzz dir/moved");
            if (files.size() > 1) shell.DeleteFile(VEXL_NAME_8BIT, files.back().c_str());
        }
        if (!dirs.empty()) {
            FsDir* root = shell.Volume()->Root();
            std::string last = dirs.back().substr(dirs.back().rfind('/') + 1);
            if (dirs.back().rfind('/') == 0) root->Delete(VEXL_NAME_8BIT, last.c_str(), std::uint32_t(last.size()));
        }
        shell.Volume()->Flush();
        // Control codes over whatever the image holds: queries, the tail wipe and growing the volume.
        FsVolume* v = shell.Volume();
        std::vector<std::uint8_t> out(4096);
        std::uint32_t start = 13, returned = 0;
        v->IoControl(10, &start, 4, out.data(), std::uint32_t(out.size()), &returned);
        v->IoControl(15, nullptr, 0, out.data(), std::uint32_t(out.size()), &returned);
        const std::uint32_t wipe[3] = {0, 1, 0};
        v->IoControl(32, wipe, 12, nullptr, 0, nullptr);
        std::uint8_t grow[16] = {};
        const std::uint64_t newSize = base.size() + kExtra;
        std::memcpy(grow, &newSize, 8);
        v->IoControl(30, grow, 16, nullptr, 0, nullptr);
        for (const auto& p : files) {
            VexlHandle h = 0;
            if (shell.OpenFile(&h, VEXL_NAME_8BIT, p.c_str(), 0) != VEXL_SUCCESS) continue;
            std::uint32_t n = 0;
            shell.ReadFile(&n, buf.data(), std::uint32_t(buf.size()), h);
            shell.CloseFile(h);
        }
    }
    if (!mem.AllFreed()) __builtin_trap();
    return 0;
}
