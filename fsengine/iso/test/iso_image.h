// A tiny ISO 9660 image writer for the driver's unit tests and fuzzer: records placed by hand, so
// tests can also lay down the damage a real mastering tool never would.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "vexlkit/Pattern.h"

namespace isotest {

using Vexl::StoreBoth16;
using Vexl::StoreBoth32;

struct Date {
    std::uint8_t year = 124, month = 5, day = 17, hour = 10, minute = 20, second = 30;
};

inline std::vector<std::uint8_t> Record(const std::string& id, std::uint32_t extent, std::uint32_t length,
                                        std::uint8_t flags, Date d = {}) {
    std::size_t n = 33 + id.size();
    n += n & 1;
    std::vector<std::uint8_t> r(n, 0);
    r[0] = std::uint8_t(n);
    StoreBoth32(&r[2], extent);
    StoreBoth32(&r[10], length);
    r[18] = d.year, r[19] = d.month, r[20] = d.day, r[21] = d.hour, r[22] = d.minute, r[23] = d.second;
    r[25] = flags;
    StoreBoth16(&r[28], 1);
    r[32] = std::uint8_t(id.size());
    std::memcpy(&r[33], id.data(), id.size());
    return r;
}

struct Image {
    std::uint32_t block = 2048;
    std::vector<std::uint8_t> bytes;

    explicit Image(std::uint32_t blocks = 64) : bytes(std::size_t(blocks) * 2048, 0) {}
    std::uint8_t* At(std::uint32_t lb) { return bytes.data() + std::size_t(lb) * block; }

    // The primary volume descriptor with the root directory at rootExtent (rootLength bytes).
    void Descriptor(std::uint32_t rootExtent, std::uint32_t rootLength, const char* label = "TEST_LABEL",
                    bool magic = true) {
        std::uint8_t* d = bytes.data() + 16 * 2048;
        std::memset(d, 0, 2048);
        d[0] = 1;
        if (magic) std::memcpy(d + 1, "CD001", 5);
        d[6] = 1;
        std::memset(d + 40, ' ', 32);
        std::memcpy(d + 40, label, std::strlen(label));
        StoreBoth32(d + 80, std::uint32_t(bytes.size() / block));
        StoreBoth16(d + 120, 1);
        StoreBoth16(d + 124, 1);
        StoreBoth16(d + 128, std::uint16_t(block));
        StoreBoth32(d + 132, 10);
        auto root = Record(std::string(1, '\0'), rootExtent, rootLength, 2);
        std::memcpy(d + 156, root.data(), 34);
        std::uint8_t* t = bytes.data() + 17 * 2048;
        t[0] = 255;
        std::memcpy(t + 1, "CD001", 5);
    }
    // A directory's records from extent on, never straddling a block; answers its data length.
    std::uint32_t Directory(std::uint32_t extent, std::uint32_t self, std::uint32_t parent,
                            const std::vector<std::vector<std::uint8_t>>& records, std::uint32_t length = 0) {
        std::vector<std::vector<std::uint8_t>> all;
        all.push_back(Record(std::string(1, '\0'), self, length, 2));
        all.push_back(Record(std::string(1, '\1'), parent, 0, 2));
        all.insert(all.end(), records.begin(), records.end());
        std::uint32_t off = 0;
        for (const auto& r : all) {
            if (off % block + r.size() > block) off += block - off % block;
            std::memcpy(At(extent) + off, r.data(), r.size());
            off += std::uint32_t(r.size());
        }
        std::uint32_t used = (off + block - 1) / block * block;
        if (length == 0) {
            length = used;
            StoreBoth32(At(extent) + 10, length);  // the "." record tells its own size
        }
        return length;
    }
    void Data(std::uint32_t extent, const std::string& data) { std::memcpy(At(extent), data.data(), data.size()); }
};

using vexlkit::Pattern;

// The image the unit tests and the fuzzer start from:
//   /README.TXT (100 bytes), /EMPTY.DAT, /EMPTY2.DAT (0 bytes, same extent), /BIG.BIN (5000 bytes),
//   /FILE.TXT;2 (7 bytes), /HIDDEN. (hidden, 3 bytes), /SUB/ with /SUB/INNER.TXT (2049 bytes) and /SUB/DEEP/.
inline Image Sample() {
    Image img(64);
    const std::uint32_t kRoot = 20, kSub = 22, kDeep = 23;
    img.Data(30, Pattern(100, 1));
    img.Data(31, Pattern(5000, 2));
    img.Data(34, "version");
    img.Data(35, "abc");
    img.Data(40, Pattern(2049, 3));
    std::uint32_t deep = img.Directory(kDeep, kDeep, kSub, {});
    std::uint32_t sub = img.Directory(kSub, kSub, kRoot,
                                      {Record("DEEP", kDeep, deep, 2), Record("INNER.TXT;1", 40, 2049, 0)});
    std::uint32_t root = img.Directory(kRoot, kRoot, kRoot,
                                       {Record("BIG.BIN;1", 31, 5000, 0), Record("EMPTY.DAT;1", 50, 0, 0),
                                        Record("EMPTY2.DAT;1", 50, 0, 0), Record("FILE.TXT;2", 34, 7, 0),
                                        Record("HIDDEN.;1", 35, 3, 1), Record("README.TXT;1", 30, 100, 0),
                                        Record("SUB", kSub, sub, 2)});
    img.Descriptor(kRoot, root);
    return img;
}

// One file recorded in three extents, out of order on the image (blocks 40-41, 30, 45), between
// fillers that move its records across the end of the root's first block, and a file after it:
//   /F100.TXT ... (5 bytes each), /MULTI.BIN (7144 bytes of Pattern(7144, 9)), /NEXT.TXT ("after").
inline Image MultiExtentSample(int fillers) {
    Image img(64);
    const std::string data = Pattern(7144, 9);
    img.Data(40, data.substr(0, 4096));
    img.Data(30, data.substr(4096, 2048));
    img.Data(45, data.substr(6144));
    img.Data(50, "after");
    std::vector<std::vector<std::uint8_t>> records;
    for (int i = 0; i < fillers; ++i) records.push_back(Record("F" + std::to_string(100 + i) + ".TXT;1", 50, 5, 0));
    records.push_back(Record("MULTI.BIN;1", 40, 4096, 0x80));
    records.push_back(Record("MULTI.BIN;1", 30, 2048, 0x80));
    records.push_back(Record("MULTI.BIN;1", 45, 1000, 0));
    records.push_back(Record("NEXT.TXT;1", 50, 5, 0));
    img.Descriptor(20, img.Directory(20, 20, 20, records));
    return img;
}

}  // namespace isotest
