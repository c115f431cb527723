// A small ZIP writer for tests: stored or deflated entries, traditional encryption, and fields that
// a test may falsify (CRC, sizes, offsets) to make damaged archives.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ziptest {

// Builds a whole ZIP archive in memory from a list of members. Build turns each Entry into a local
// header with its data plus a central record, then adds the central directory and an end record
// that Options may falsify. RawDeflate and Crypt prepare the data, compression before encryption,
// while Put16 and Put32 write the number fields. A value of -1 in a field that may be falsified
// means that Build works out the true one.
struct Entry {
    Entry(std::string n, std::string d = {}) : name(std::move(n)), data(std::move(d)) {}
    std::string name;
    std::string data;
    bool deflate = false;
    std::uint32_t dosTime = 0x5A8C6000;  // 2025-04-12 12:00:00
    std::uint32_t external = 0;
    std::uint16_t internal = 0;
    std::string password;  // non-empty: traditional PKWARE encryption
    std::uint16_t flags = 0;   // general-purpose bits besides encryption (0x800: the name is UTF-8)
    std::int32_t method = -1;  // the method recorded (-1: stored or deflate as the data is)
    std::string extra;         // the central record's extra fields
    // Falsified central-directory fields (-1: the true value).
    std::int64_t crc = -1;
    // Like crc, this goes into the local header as well as the central record, so the two headers
    // agree with each other even when both are wrong.
    std::int64_t uncompressed = -1;
    std::int64_t localOffset = -1;
};

struct Options {
    std::int64_t announced = -1;      // entry count of the end record
    std::int64_t centralOffset = -1;  // offset of the central directory in the end record
};

// Low byte first, as ZIP stores its numbers: 0x031E becomes 1E 03. Higher bits of v are dropped,
// so a count or length above 65535 wraps.
inline void Put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}
inline void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// Gives a bare deflate stream: the negative window size leaves out zlib's own header and checksum,
// which a ZIP member does not carry. The buffer holds deflateBound's worst case, so a single call
// with Z_FINISH completes the stream, and total_out is then the length to cut it to.
inline std::string RawDeflate(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Traditional PKWARE encryption.
class Crypt {
public:
    explicit Crypt(const std::string& password) {
        for (char c : password) Update(static_cast<std::uint8_t>(c));
    }
    // Takes the mask from k2_ before Update and feeds Update the plain byte, so a reader has to
    // decode a byte before it can step its own keys. Bytes must therefore pass in archive order. t
    // is at most 0xFFFF, so the product fits 32 bits.
    std::uint8_t Encrypt(std::uint8_t plain) {
        const std::uint32_t t = (k2_ & 0xFFFF) | 2;
        const auto c = static_cast<std::uint8_t>(plain ^ static_cast<std::uint8_t>((t * (t ^ 1)) >> 8));
        Update(plain);
        return c;
    }

private:
    void Update(std::uint8_t c) {
        k0_ = Crc(k0_, c);
        k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
        k2_ = Crc(k2_, static_cast<std::uint8_t>(k1_ >> 24));
    }
    // Works bit by bit and without the inversion at start and end that zlib's crc32 applies, so
    // the two are not interchangeable.
    static std::uint32_t Crc(std::uint32_t crc, std::uint8_t c) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        return crc;
    }
    std::uint32_t k0_ = 0x12345678, k1_ = 0x23456789, k2_ = 0x34567890;
};

// An Info-ZIP Unicode path field (0x7075) naming the member whose stored name is stored, version 1
// unless told otherwise; crcOf (when given) is the name its CRC is made for.
inline std::string UnicodePathField(const std::string& utf8, const std::string& stored, std::uint8_t version = 1,
                                    const std::string* crcOf = nullptr) {
    std::vector<std::uint8_t> b;
    Put16(b, 0x7075);
    // The version byte and the four CRC bytes make the 5: a name of 6 UTF-8 bytes gives a size of
    // 11.
    Put16(b, static_cast<std::uint32_t>(5 + utf8.size()));
    b.push_back(version);
    const std::string& c = crcOf != nullptr ? *crcOf : stored;
    Put32(b, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(c.data()), static_cast<uInt>(c.size()))));
    std::string out(b.begin(), b.end());
    return out + utf8;
}

inline std::vector<std::uint8_t> Build(const std::vector<Entry>& entries, const Options& opt = {}) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> central;
    for (const Entry& e : entries) {
        const std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        std::string body = e.deflate ? RawDeflate(e.data) : e.data;
        std::uint16_t flags = e.flags;
        if (!e.password.empty()) {
            flags |= 1;
            Crypt k(e.password);
            std::string enc;
            // The 12-byte encryption header passes through the same Crypt ahead of the data,
            // because the keys depend on what was encrypted before. Its last byte is the top byte
            // of the true CRC, even when e.crc is falsified; readers use it to check the password.
            // The compressed size recorded below includes these 12 bytes.
            for (int i = 0; i < 11; ++i) enc.push_back(static_cast<char>(k.Encrypt(static_cast<std::uint8_t>(i * 37))));
            enc.push_back(static_cast<char>(k.Encrypt(static_cast<std::uint8_t>(crc >> 24))));
            for (char c : body) enc.push_back(static_cast<char>(k.Encrypt(static_cast<std::uint8_t>(c))));
            body = enc;
        }
        const std::uint32_t method = e.method >= 0 ? static_cast<std::uint32_t>(e.method) : (e.deflate ? 8 : 0);
        const std::uint32_t wantCrc = e.crc >= 0 ? static_cast<std::uint32_t>(e.crc) : crc;
        const std::uint32_t usize = e.uncompressed >= 0 ? static_cast<std::uint32_t>(e.uncompressed)
                                                        : static_cast<std::uint32_t>(e.data.size());
        // Taken before the header is written, so that it points at the signature.
        const auto local = static_cast<std::uint32_t>(out.size());
        Put32(out, 0x04034b50);
        Put16(out, 20);
        Put16(out, flags);
        Put16(out, method);
        Put32(out, e.dosTime);
        Put32(out, wantCrc);
        Put32(out, static_cast<std::uint32_t>(body.size()));
        Put32(out, usize);
        Put16(out, static_cast<std::uint32_t>(e.name.size()));
        Put16(out, 0);
        out.insert(out.end(), e.name.begin(), e.name.end());
        out.insert(out.end(), body.begin(), body.end());

        Put32(central, 0x02014b50);
        Put16(central, 0x031E);
        Put16(central, 20);
        Put16(central, flags);
        Put16(central, method);
        Put32(central, e.dosTime);
        Put32(central, wantCrc);
        Put32(central, static_cast<std::uint32_t>(body.size()));
        Put32(central, usize);
        Put16(central, static_cast<std::uint32_t>(e.name.size()));
        Put16(central, static_cast<std::uint32_t>(e.extra.size()));
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, e.internal);
        Put32(central, e.external);
        Put32(central, e.localOffset >= 0 ? static_cast<std::uint32_t>(e.localOffset) : local);
        central.insert(central.end(), e.name.begin(), e.name.end());
        central.insert(central.end(), e.extra.begin(), e.extra.end());
    }
    const auto cdOffset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    const std::uint32_t n = opt.announced >= 0 ? static_cast<std::uint32_t>(opt.announced)
                                               : static_cast<std::uint32_t>(entries.size());
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    // The count for this disk and the total count get the same n, cut to 16 bits.
    Put16(out, n);
    Put16(out, n);
    Put32(out, static_cast<std::uint32_t>(central.size()));
    Put32(out, opt.centralOffset >= 0 ? static_cast<std::uint32_t>(opt.centralOffset) : cdOffset);
    Put16(out, 0);
    return out;
}


}  // namespace ziptest
