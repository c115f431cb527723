// A small hive writer for tests: keys with subkeys and values laid out in one or more bins.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace regtest {

// One value as WriteValue lays it out. The flags, not the data, pick most of the layout: a value
// above 16344 bytes with bigData false still goes into one large cell. Data of four bytes or fewer
// is stored inline whatever bigData says.
struct Value {
    std::string name;           // empty: the unnamed value
    std::vector<std::uint8_t> data;
    std::uint32_t type = 3;
    bool wideName = false;      // store the name as UTF-16
    bool bigData = false;       // "db" segments (data above 16344 bytes)
};

// Write walks this tree depth first, and the order of subkeys is the order on disk. listKind
// shapes the list of this key's own subkeys, not the list this key stands in.
struct Key {
    std::string name;
    std::vector<Key> subkeys;   // listed in the order given (callers sort them)
    std::vector<Value> values;
    std::string listKind = "lh";  // "lf", "lh", "li", or "ri" (over "lh" leaves of riLeaf entries)
    // Must be above 0 when listKind is "ri", as the loop that cuts the leaves advances by it.
    std::uint32_t riLeaf = 2;
    bool wideName = false;
    std::uint64_t time = 0x01D0000000000000ull;
};

// A root "ROOT" of count keys named K<first>, K<first + 1>..., key i with one binary value "data"
// of the bytes data(i).
template <class Data>
Key RootOfDataKeys(int count, int first, Data data) {
    Key root;
    root.name = "ROOT";
    for (int i = 0; i < count; ++i) {
        Key k;
        // Names count from first but data(i) counts from 0: with first = 100, K250 holds
        // data(150). The names stay sorted only while they have the same number of digits, since
        // "K10" sorts before "K9".
        k.name = "K" + std::to_string(first + i);
        k.values.push_back(Value{"data", data(i), 3});
        root.subkeys.push_back(k);
    }
    return root;
}

// Appends cells to a growing image and links them by offset. Offsets are kept rather than pointers
// because a new bin may reallocate hive. A cell's offset is that of its size field, so its data
// starts 4 bytes on. Write the root first, then pass the offset it returned to File.
class Writer {
public:
    std::vector<std::uint8_t> hive;  // bins only, hive offset = index

    static void Put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
        for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
    }
    static void Put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x) {
        v[at] = static_cast<std::uint8_t>(x);
        v[at + 1] = static_cast<std::uint8_t>(x >> 8);
    }

    // A used cell of n data bytes (rounded to 8 with its size field); a new 4096-multiple bin when
    // the current one is full.
    std::uint32_t Cell(std::uint32_t n) {
        // The size includes its own 4 bytes: n = 6000 gives 6011 / 8 * 8 = 6008.
        const std::uint32_t c = (n + 4 + 7) / 8 * 8;
        if (hive.empty() || free_ < c) NewBin(c);
        const std::uint32_t at = pos_;
        // A negative size marks a cell in use, a positive one a free cell.
        Put32(hive, at, static_cast<std::uint32_t>(-static_cast<std::int32_t>(c)));
        pos_ += c;
        free_ -= c;
        // What is left of the bin must stay one valid free cell. When the cell fills the bin
        // exactly, pos_ may be the end of hive, and writing there would run past it.
        if (free_ != 0) Put32(hive, pos_, free_);
        return at;
    }

    // The key's own cell comes first, because its children store its offset as their parent. Its
    // list and count fields are filled in afterwards, once the cells they name exist. Fields not
    // set here stay 0, as new bins are zeroed.
    std::uint32_t Write(const Key& k, std::uint32_t parent) {
        const std::string stored = StoredName(k.name, k.wideName);
        const std::uint32_t nk = Cell(76 + static_cast<std::uint32_t>(stored.size()));
        hive[nk + 4] = 'n';
        hive[nk + 5] = 'k';
        // 0x20 says the name is stored one byte per character; 4 marks the root, recognised by its
        // parent of 0xFFFFFFFF.
        Put16(hive, nk + 6, static_cast<std::uint16_t>((k.wideName ? 0 : 0x20) | (parent == 0xFFFFFFFF ? 4 : 0)));
        for (int i = 0; i < 8; ++i) hive[nk + 8 + i] = static_cast<std::uint8_t>(k.time >> (8 * i));
        Put32(hive, nk + 20, parent);
        Put32(hive, nk + 32, 0xFFFFFFFF);
        Put32(hive, nk + 36, 0xFFFFFFFF);
        Put32(hive, nk + 44, 0xFFFFFFFF);
        Put32(hive, nk + 48, 0xFFFFFFFF);
        Put32(hive, nk + 52, 0xFFFFFFFF);
        Put16(hive, nk + 76, static_cast<std::uint16_t>(stored.size()));
        std::memcpy(&hive[nk + 80], stored.data(), stored.size());
        if (parent == 0xFFFFFFFF) {
            // One security cell, linked to itself, that every key of the hive shares.
            sk_ = Cell(20 + 20);
            hive[sk_ + 4] = 's';
            hive[sk_ + 5] = 'k';
            Put32(hive, sk_ + 8, sk_);
            Put32(hive, sk_ + 12, sk_);
            Put32(hive, sk_ + 20, 20);
            hive[sk_ + 24] = 1;                // revision
            Put16(hive, sk_ + 26, 0x8000);     // self-relative, nothing else
        }
        // The root has just made the cell, so it is counted here too, and the reference count ends
        // up equal to the number of keys.
        if (sk_ != 0xFFFFFFFF) {
            Put32(hive, nk + 48, sk_);
            Put32(hive, sk_ + 16, Get32(sk_ + 16) + 1);
        }
        std::vector<std::uint32_t> subs;
        for (const Key& s : k.subkeys) subs.push_back(Write(s, nk));
        if (!subs.empty()) {
            std::uint32_t list;
            if (k.listKind == "ri") {
                std::vector<std::uint32_t> leaves;
                // Five subkeys with riLeaf 2 give leaves of 2, 2 and 1.
                for (std::size_t i = 0; i < subs.size(); i += k.riLeaf) {
                    std::vector<std::uint32_t> part(subs.begin() + i,
                                                    subs.begin() + std::min(subs.size(), i + k.riLeaf));
                    std::vector<const Key*> keys;
                    for (std::size_t j = i; j < i + part.size(); ++j) keys.push_back(&k.subkeys[j]);
                    leaves.push_back(Leaf("lh", part, keys));
                }
                list = Cell(4 + 4 * static_cast<std::uint32_t>(leaves.size()));
                hive[list + 4] = 'r';
                hive[list + 5] = 'i';
                Put16(hive, list + 6, static_cast<std::uint16_t>(leaves.size()));
                for (std::size_t i = 0; i < leaves.size(); ++i) Put32(hive, list + 8 + 4 * i, leaves[i]);
            } else {
                std::vector<const Key*> keys;
                for (const Key& s : k.subkeys) keys.push_back(&s);
                list = Leaf(k.listKind, subs, keys);
            }
            // The total of subkeys, not of the leaves under an "ri" list.
            Put32(hive, nk + 24, static_cast<std::uint32_t>(subs.size()));
            Put32(hive, nk + 32, list);
        }
        if (!k.values.empty()) {
            std::vector<std::uint32_t> vks;
            for (const Value& v : k.values) vks.push_back(WriteValue(v));
            // This list has neither signature nor count of its own; the count is kept only in the
            // key.
            const std::uint32_t list = Cell(4 * static_cast<std::uint32_t>(vks.size()));
            for (std::size_t i = 0; i < vks.size(); ++i) Put32(hive, list + 4 + 4 * i, vks[i]);
            Put32(hive, nk + 40, static_cast<std::uint32_t>(vks.size()));
            Put32(hive, nk + 44, list);
        }
        return nk;
    }

    // The whole file: base block of the given minor version, then the bins.
    std::vector<std::uint8_t> File(std::uint32_t root, std::uint32_t minor, const std::u16string& label = u"") {
        std::vector<std::uint8_t> f(4096 + hive.size(), 0);
        std::memcpy(&f[0], "regf", 4);
        Put32(f, 4, 7);
        Put32(f, 8, 7);
        Put32(f, 12, 0x12345678u);
        Put32(f, 16, 0x01D9ABCDu);
        Put32(f, 20, 1);
        Put32(f, 24, minor);
        Put32(f, 32, 1);
        // Relative to the first bin, so file offset 4096 + root.
        Put32(f, 36, root);
        Put32(f, 40, static_cast<std::uint32_t>(hive.size()));
        Put32(f, 44, 1);
        for (std::size_t i = 0; i < label.size() && i < 32; ++i) Put16(f, 48 + 2 * i, label[i]);
        // Has to follow the last header field written, as it covers them all.
        Checksum(f);
        std::memcpy(&f[4096], hive.data(), hive.size());
        return f;
    }

    // XOR of the 127 words before offset 508. The results 0 and 0xFFFFFFFF are reserved and become
    // 1 and 0xFFFFFFFE. Tests call it again after patching a header field.
    static void Checksum(std::vector<std::uint8_t>& f) {
        std::uint32_t x = 0;
        for (int i = 0; i < 508; i += 4) x ^= f[i] | f[i + 1] << 8 | f[i + 2] << 16 | std::uint32_t(f[i + 3]) << 24;
        if (x == 0) x = 1;
        if (x == 0xFFFFFFFF) x = 0xFFFFFFFE;
        Put32(f, 508, x);
    }

private:
    // Wide names widen each byte to one UTF-16 unit, so they reach only U+00FF and take twice the
    // bytes: "Control" takes 14.
    static std::string StoredName(const std::string& name, bool wide) {
        if (!wide) return name;
        std::string s;
        for (unsigned char c : name) {
            s.push_back(static_cast<char>(c));
            s.push_back('\0');
        }
        return s;
    }

    // subs and keys run in parallel: keys[i] supplies the hint stored beside subs[i]. An "li"
    // entry is the bare offset, hence the step of 4.
    std::uint32_t Leaf(const std::string& kind, const std::vector<std::uint32_t>& subs,
                       const std::vector<const Key*>& keys) {
        const std::uint32_t step = kind == "li" ? 4 : 8;
        const std::uint32_t list = Cell(4 + step * static_cast<std::uint32_t>(subs.size()));
        hive[list + 4] = static_cast<std::uint8_t>(kind[0]);
        hive[list + 5] = static_cast<std::uint8_t>(kind[1]);
        Put16(hive, list + 6, static_cast<std::uint16_t>(subs.size()));
        for (std::size_t i = 0; i < subs.size(); ++i) {
            Put32(hive, list + 8 + step * i, subs[i]);
            if (kind == "lf") {
                // Names shorter than four characters leave the rest zero.
                for (std::size_t j = 0; j < 4 && j < keys[i]->name.size(); ++j) hive[list + 12 + step * i + j] = keys[i]->name[j];
            } else if (kind == "lh") {
                std::uint32_t h = 0;
                // Only a to z are folded, so "ab" and "AB" both give 65 * 37 + 66 = 2471.
                for (unsigned char c : keys[i]->name) h = h * 37 + static_cast<std::uint32_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
                Put32(hive, list + 12 + step * i, h);
            }
        }
        return list;
    }

    std::uint32_t WriteValue(const Value& v) {
        const std::string stored = StoredName(v.name, v.wideName);
        const std::uint32_t vk = Cell(20 + static_cast<std::uint32_t>(stored.size()));
        hive[vk + 4] = 'v';
        hive[vk + 5] = 'k';
        Put16(hive, vk + 6, static_cast<std::uint16_t>(stored.size()));
        const std::uint32_t m = static_cast<std::uint32_t>(v.data.size());
        if (m <= 4) {
            // The top bit says the data sits in the offset field itself: "abc" stores 0x80000003,
            // empty data 0x80000000.
            Put32(hive, vk + 8, m | 0x80000000u);
            for (std::uint32_t i = 0; i < m; ++i) hive[vk + 12 + i] = v.data[i];
        } else if (v.bigData) {
            // Rounded up: 40000 bytes take 3 segments, the last holding 7312.
            const std::uint32_t k = (m + 16343) / 16344;
            const std::uint32_t list = Cell(4 * k);
            const std::uint32_t db = Cell(8);
            hive[db + 4] = 'd';
            hive[db + 5] = 'b';
            Put16(hive, db + 6, static_cast<std::uint16_t>(k));
            Put32(hive, db + 8, list);
            for (std::uint32_t i = 0; i < k; ++i) {
                // Full size even for the last segment. It rounds to 16352 bytes, which with the
                // 32-byte header exactly fills a 16384-byte bin.
                const std::uint32_t seg = Cell(16348);
                Put32(hive, list + 4 + 4 * i, seg);
                const std::uint32_t from = i * 16344, n = std::min<std::uint32_t>(16344, m - from);
                std::memcpy(&hive[seg + 4], &v.data[from], n);
            }
            Put32(hive, vk + 8, m);
            Put32(hive, vk + 12, db);
        } else {
            const std::uint32_t d = Cell(m);
            std::memcpy(&hive[d + 4], v.data.data(), m);
            Put32(hive, vk + 8, m);
            Put32(hive, vk + 12, d);
        }
        Put32(hive, vk + 16, v.type);
        Put16(hive, vk + 20, v.wideName ? 0 : 1);
        std::memcpy(&hive[vk + 24], stored.data(), stored.size());
        return vk;
    }

    // Any room left in the previous bin stays behind as a free cell and is not used again. The
    // 6008-byte cell above needs 6040 bytes with the header, so its bin is 8192.
    void NewBin(std::uint32_t need) {
        const std::uint32_t size = (need + 32 + 4095) / 4096 * 4096;
        const std::uint32_t at = static_cast<std::uint32_t>(hive.size());
        hive.resize(at + size, 0);
        std::memcpy(&hive[at], "hbin", 4);
        Put32(hive, at + 4, at);
        Put32(hive, at + 8, size);
        Put32(hive, at + 28, size);
        pos_ = at + 32;
        free_ = size - 32;
        Put32(hive, pos_, free_);
    }

    std::uint32_t Get32(std::uint32_t at) const {
        return hive[at] | hive[at + 1] << 8 | hive[at + 2] << 16 | std::uint32_t(hive[at + 3]) << 24;
    }

    // The next free cell and its size, both within the newest bin.
    std::uint32_t pos_ = 0;
    std::uint32_t free_ = 0;
    std::uint32_t sk_ = 0xFFFFFFFF;
};

// A hive of the given tree.
inline std::vector<std::uint8_t> Build(const Key& root, std::uint32_t minor = 5, const std::u16string& label = u"") {
    Writer w;
    // The root's cell is the first in the first bin, so r is 32, just past the bin header.
    const std::uint32_t r = w.Write(root, 0xFFFFFFFF);
    return w.File(r, minor, label);
}

}  // namespace regtest
