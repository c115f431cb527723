/*
 * Writes and reads archives made of one fixed-size header and a run of objects, each with its own
 * small header and checksums, closed by an end object. A Writer goes through create, add and
 * finish, filling a ".part" file that takes the final name only once it is complete. A Reader
 * opens the header, then takes the objects strictly in order, because both sides count them and
 * the count is stored in each one. Data is compressed first, then encrypted, and the checksum
 * covers the result, so the whole file can be checked without the password.
 */
#include "archive_file.h"

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "base/ByteOrder.h"

namespace quorl::archive {
namespace {

using Vexl::LoadLe32;
using Vexl::LoadLe64;
using Vexl::StoreLe32;
using Vexl::StoreLe64;

constexpr char kMagic[8] = {'Q', 'R', 'L', 'A', 'R', 'C', '0', '1'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kObjectMagic = 0x4A424F51;  // "QOBJ"
// Ends where the nonce begins: bytes 0 to 83 are authenticated, while the nonce, tag, label, id
// and CRC lie outside.
constexpr uint32_t kCheckAad = 84;              // header bytes the password check covers
// Covers everything before the nonce, so the type, position, count, sizes, method and sequence
// number of an encrypted object cannot change without the tag failing.
constexpr uint32_t kObjectAad = 36;             // object header bytes the seal covers
constexpr uint64_t kWriteBehind = 32u << 20;     // bytes written between two hand-overs to the storage

namespace hdr {
constexpr uint32_t kVersion = 8, kKind = 12, kFlags = 16, kBios = 20, kType = 21, kFs = 22, kLogN = 23,
                   kDiskNumber = 24, kLevel = 28, kStart = 32, kSectors = 40, kStored = 48, kCreated = 56,
                   kSalt = 64, kR = 80, kP = 81, kNonce = 84, kTag = 96, kLabel = 112, kId = 240, kCrc = 508;
}
namespace obj {
constexpr uint32_t kMagic = 0, kType = 4, kPosition = 8, kCount = 16, kStored = 20, kPlain = 24, kMethod = 28,
                   kSequence = 32, kNonce = 36, kTag = 48, kDataCrc = 64, kCrc = 68;
}
// The label needs room for a zero byte before the id, and the id must end before the CRC. A new
// field or a larger constant that breaks the layout stops the build here.
static_assert(hdr::kLabel + kLabelMax + 1 <= hdr::kId && hdr::kId + kIdSize <= hdr::kCrc);
static_assert(obj::kTag + kTagSize == obj::kDataCrc && obj::kCrc + 4 == kObjectHeaderSize);

uint32_t crc(const uint8_t* p, size_t n) { return uint32_t(crc32(crc32(0, nullptr, 0), p, uInt(n))); }

// The same Header must always give the same bytes, because Reader::open rebuilds them to check the
// password. Clearing the buffer first gives the unused bytes a fixed value, which the CRC covers
// too.
void encodeHeader(const Header& h, uint8_t* b) {
  std::memset(b, 0, kHeaderSize);
  std::memcpy(b, kMagic, sizeof kMagic);
  StoreLe32(b + hdr::kVersion, kVersion);
  StoreLe32(b + hdr::kKind, h.kind);
  StoreLe32(b + hdr::kFlags, h.flags);
  b[hdr::kBios] = h.bios;
  b[hdr::kType] = h.type_byte;
  b[hdr::kFs] = h.fs_code;
  b[hdr::kLogN] = (h.flags & kEncrypted) ? h.kdf.log_n : 0;
  StoreLe32(b + hdr::kDiskNumber, h.disk_number);
  StoreLe32(b + hdr::kLevel, h.level);
  StoreLe64(b + hdr::kStart, h.source_start);
  StoreLe64(b + hdr::kSectors, h.source_sectors);
  StoreLe64(b + hdr::kStored, h.stored_sectors);
  StoreLe64(b + hdr::kCreated, h.created);
  if (h.flags & kEncrypted) {
    std::memcpy(b + hdr::kSalt, h.salt, kSaltSize);
    b[hdr::kR] = h.kdf.r;
    b[hdr::kP] = h.kdf.p;
    std::memcpy(b + hdr::kNonce, h.check_nonce, kNonceSize);
    std::memcpy(b + hdr::kTag, h.check_tag, kTagSize);
  }
  std::memcpy(b + hdr::kLabel, h.label.data(), std::min(h.label.size(), kLabelMax));
  std::memcpy(b + hdr::kId, h.id, kIdSize);
  StoreLe32(b + hdr::kCrc, crc(b, hdr::kCrc));
}

// The magic, version and CRC are checked before any field is used. The scrypt parameters are only
// copied here; ArchiveKey::derive checks their range.
bool decodeHeader(const uint8_t* b, Header& h) {
  if (std::memcmp(b, kMagic, sizeof kMagic) != 0 || LoadLe32(b + hdr::kVersion) != kVersion) return false;
  if (LoadLe32(b + hdr::kCrc) != crc(b, hdr::kCrc)) return false;
  h.kind = LoadLe32(b + hdr::kKind);
  h.flags = LoadLe32(b + hdr::kFlags);
  if (h.kind < kPartitionClusters || h.kind > kSet) return false;
  h.bios = b[hdr::kBios];
  h.type_byte = b[hdr::kType];
  h.fs_code = b[hdr::kFs];
  h.kdf.log_n = b[hdr::kLogN];
  h.disk_number = LoadLe32(b + hdr::kDiskNumber);
  h.level = LoadLe32(b + hdr::kLevel);
  h.source_start = LoadLe64(b + hdr::kStart);
  h.source_sectors = LoadLe64(b + hdr::kSectors);
  h.stored_sectors = LoadLe64(b + hdr::kStored);
  h.created = LoadLe64(b + hdr::kCreated);
  std::memcpy(h.salt, b + hdr::kSalt, kSaltSize);
  h.kdf.r = b[hdr::kR];
  h.kdf.p = b[hdr::kP];
  std::memcpy(h.check_nonce, b + hdr::kNonce, kNonceSize);
  std::memcpy(h.check_tag, b + hdr::kTag, kTagSize);
  h.label.assign(reinterpret_cast<const char*>(b + hdr::kLabel), strnlen(reinterpret_cast<const char*>(b + hdr::kLabel), kLabelMax));
  std::memcpy(h.id, b + hdr::kId, kIdSize);
  return true;
}

// Whether data looks like it will not compress (already compressed or random): four samples spread
// over it, each compressed fast, shrink by less than 2 %. Such data is stored as it is, without the
// slow full compression that would find the same.
bool looksIncompressible(const uint8_t* data, size_t size) {
  constexpr size_t kSample = 16384, kSamples = 4;
  // Data under 64 KiB always gets the full compression.
  if (size < kSample * kSamples) return false;
  uint8_t out[kSample + kSample / 8 + 64];
  size_t plain = 0, packed = 0;
  for (size_t i = 0; i < kSamples; ++i) {
    uLongf n = sizeof out;
    // Spreads the samples from the first byte to the last: for 131072 bytes they start at 0,
    // 38229, 76458 and 114688, and the last one ends exactly at the end.
    if (compress2(out, &n, data + (size - kSample) * i / (kSamples - 1), kSample, 1) != Z_OK) return false;
    plain += kSample;
    packed += n;
  }
  // For the 65536 sampled bytes, a packed total of 64226 or more counts as incompressible.
  return packed * 100 >= plain * 98;
}

}  // namespace

int zlibLevel(uint32_t level) { return level == 0 ? 0 : level >= 9 ? 9 : int(level); }

// ------------------------------------------------------------------ writer

Writer::~Writer() { abandon(); }

// An open f_ means an unfinished archive. finish clears it, so the destructor does not touch a
// completed one, and a create that could not open its file does not delete a ".part" it does not
// own.
void Writer::abandon() {
  if (f_) {
    std::fclose(f_);
    f_ = nullptr;
    ::unlink(temp_.c_str());
  }
}

// Encodes twice when encrypted: first for the bytes the tag authenticates, then again with the tag
// in place. The empty message means that only the header is authenticated. Writing leaves the file
// position right after the header, where create needs it for the first object.
Result Writer::writeHeader() {
  uint8_t b[kHeaderSize];
  if (key_) {
    encodeHeader(h_, b);
    uint8_t none = 0;
    if (!key_->seal(h_.check_nonce, b, kCheckAad, &none, 0, h_.check_tag)) return kIo;
  }
  encodeHeader(h_, b);
  if (std::fseek(f_, 0, SEEK_SET) != 0 || std::fwrite(b, 1, kHeaderSize, f_) != kHeaderSize) return ioFailure();
  return kFine;
}

Result Writer::create(const std::string& path, Header header, const std::string& password, bool keep_id) {
  abandon();
  path_ = path;
  temp_ = path + ".part";
  h_ = std::move(header);
  if (h_.label.size() > kLabelMax) h_.label.resize(kLabelMax);
  h_.created = uint64_t(std::time(nullptr));
  h_.flags &= ~uint32_t(kEncrypted);
  key_.reset();
  // With keep_id the id the caller put in the header stays.
  if (!keep_id && !randomBytes(h_.id, kIdSize)) return kIo;
  if (!password.empty()) {
    h_.flags |= kEncrypted;
    key_ = std::make_unique<ArchiveKey>();
    if (!randomBytes(h_.salt, kSaltSize) || !randomBytes(h_.check_nonce, kNonceSize) ||
        !key_->derive(password, h_.salt, h_.kdf))
      return kIo;
  }
  // "x" makes the open fail when a ".part" file already exists, so two writers cannot share one;
  // "e" closes it in child processes.
  f_ = std::fopen(temp_.c_str(), "wbxe");
  if (!f_) return ioFailure();
  objects_ = 0;
  written_ = flushing_ = 0;
  h_.stored_sectors = 0;
  return writeHeader();
}

// Lays out one object in work_, compressed only when that makes it smaller, and appends it. The
// counters advance only after both writes succeed.
Result Writer::add(uint32_t type, uint64_t position, uint32_t count, const uint8_t* data, size_t size) {
  if (!f_ || size > kMaxObject) return kIo;
  uint8_t oh[kObjectHeaderSize] = {};
  size_t room = compressBound(uLong(size)) + 16;
  if (work_.size() < room) work_.resize(room);
  uint8_t method = 0;
  size_t stored = size;
  int level = zlibLevel(h_.level);
  if (level > 0 && size > 0 && !looksIncompressible(data, size)) {
    uLongf out = uLongf(work_.size());
    if (compress2(work_.data(), &out, data, uLong(size), level) != Z_OK) return kNoMemory;
    // Compression that gains nothing is dropped, so the stored size of an unencrypted or encrypted
    // object never exceeds its plain size.
    if (out < size) {
      method = 1;
      stored = out;
    }
  }
  if (method == 0 && size) std::memcpy(work_.data(), data, size);
  StoreLe32(oh + obj::kMagic, kObjectMagic);
  StoreLe32(oh + obj::kType, type);
  StoreLe64(oh + obj::kPosition, position);
  StoreLe32(oh + obj::kCount, count);
  StoreLe32(oh + obj::kStored, uint32_t(stored));
  StoreLe32(oh + obj::kPlain, uint32_t(size));
  oh[obj::kMethod] = method;
  StoreLe32(oh + obj::kSequence, uint32_t(objects_));
  if (key_) {
    if (!randomBytes(oh + obj::kNonce, kNonceSize) ||
        !key_->seal(oh + obj::kNonce, oh, kObjectAad, work_.data(), stored, oh + obj::kTag))
      return kIo;
  }
  // Taken after encryption, which is what lets readRaw check the data without a key. The header's
  // own CRC comes last because it covers this value, the nonce and the tag.
  StoreLe32(oh + obj::kDataCrc, crc(work_.data(), stored));
  StoreLe32(oh + obj::kCrc, crc(oh, obj::kCrc));
  if (std::fwrite(oh, 1, sizeof oh, f_) != sizeof oh) return ioFailure();
  if (stored && std::fwrite(work_.data(), 1, stored, f_) != stored) return ioFailure();
  written_ += sizeof oh + stored;
  // The storage starts writing what is done while the rest is compressed, so that the final fsync
  // waits only for the tail.
  if (written_ - flushing_ >= kWriteBehind) {
    // sync_file_range sees only what has left the stdio buffer, so the flush must come first. The
    // offsets count object bytes, hence the added header size.
    if (std::fflush(f_) != 0) return ioFailure();
    ::sync_file_range(fileno(f_), off_t(kHeaderSize + flushing_), off_t(written_ - flushing_), SYNC_FILE_RANGE_WRITE);
    flushing_ = written_;
  }
  ++objects_;
  if (type == kSectors) h_.stored_sectors += count;
  return kFine;
}

// Seals the archive with an end object, whose position holds the number of objects before it:
// after three objects numbered 0 to 2, both its sequence and its position are 3.
Result Writer::finish() {
  if (!f_) return kIo;
  uint64_t objects = objects_;
  Result r = add(kEnd, objects, 0, nullptr, 0);
  // The header goes out again because the count of stored sectors is known only now.
  if (r == kFine) r = writeHeader();
  // The data must be on the disk before the rename; otherwise a crash could leave the final name
  // on incomplete contents.
  if (r == kFine && (std::fflush(f_) != 0 || ::fsync(fileno(f_)) != 0)) r = ioFailure();
  if (std::fclose(f_) != 0 && r == kFine) r = ioFailure();
  f_ = nullptr;
  if (r == kFine && std::rename(temp_.c_str(), path_.c_str()) != 0) r = ioFailure();
  // On failure only the temporary file goes; whatever was at path_ before is still there.
  if (r != kFine) ::unlink(temp_.c_str());
  return r;
}

// ------------------------------------------------------------------ reader

Reader::~Reader() {
  if (f_) std::fclose(f_);
}

// Enough for callers that need just the header's fields, such as the id, since no password is
// involved.
Result Reader::openHeader(const std::string& path) {
  if (f_) std::fclose(f_);
  f_ = std::fopen(path.c_str(), "rbe");
  if (!f_) return kIo;
  uint8_t b[kHeaderSize];
  if (std::fread(b, 1, kHeaderSize, f_) != kHeaderSize || !decodeHeader(b, h_)) return kDamaged;
  seen_ = 0;
  ended_ = false;
  return kFine;
}

Result Reader::open(const std::string& path, const std::string& password) {
  Result r = openHeader(path);
  if (r != kFine) return r;
  key_.reset();
  if (!(h_.flags & kEncrypted)) return kFine;  // a password given to a clear archive is not needed
  if (password.empty()) return kWrongPassword;
  key_ = std::make_unique<ArchiveKey>();
  // The parameters come from the header, so a failed derivation is reported as damage, not as a
  // wrong password.
  if (!key_->derive(password, h_.salt, h_.kdf)) return kDamaged;
  uint8_t b[kHeaderSize];
  // Rebuilds the authenticated bytes from the decoded fields. A field added below byte 84 must
  // therefore be handled in both encodeHeader and decodeHeader, or right passwords will be
  // refused.
  encodeHeader(h_, b);
  uint8_t none = 0;
  if (!key_->open(h_.check_nonce, b, kCheckAad, &none, 0, h_.check_tag)) return kWrongPassword;
  return kFine;
}

// seen_ must restart with the file position, since readRaw compares it with each object's sequence
// number.
Result Reader::rewind() {
  if (!f_ || std::fseek(f_, kHeaderSize, SEEK_SET) != 0) return kIo;
  seen_ = 0;
  ended_ = false;
  return kFine;
}

// Reads one object and checks it without decrypting or unpacking. Once the end object has been
// read, a further call answers kDamaged, so callers must stop at kEnd.
Result Reader::readRaw(uint8_t* oh, std::vector<uint8_t>& stored) {
  if (!f_ || ended_) return kDamaged;
  if (std::fread(oh, 1, kObjectHeaderSize, f_) != kObjectHeaderSize) return kDamaged;
  if (LoadLe32(oh + obj::kMagic) != kObjectMagic || LoadLe32(oh + obj::kCrc) != crc(oh, obj::kCrc)) return kDamaged;
  uint32_t size = LoadLe32(oh + obj::kStored), plain = LoadLe32(oh + obj::kPlain);
  // The sizes are bounded before the buffer is resized, so a bad length cannot ask for a huge
  // allocation. The sequence test catches missing, repeated or reordered objects.
  if (plain > kMaxObject || size > compressBound(kMaxObject) || LoadLe32(oh + obj::kSequence) != uint32_t(seen_))
    return kDamaged;
  stored.resize(size);
  if (size && std::fread(stored.data(), 1, size, f_) != size) return kDamaged;
  if (LoadLe32(oh + obj::kDataCrc) != crc(stored.data(), size)) return kDamaged;
  if (LoadLe32(oh + obj::kType) == kEnd) {
    if (LoadLe64(oh + obj::kPosition) != seen_) return kDamaged;
    // A file that goes on past its end object is not the archive that was written.
    if (std::fgetc(f_) != EOF) return kDamaged;
    ended_ = true;
  }
  ++seen_;
  return kFine;
}

// Undoes add in reverse: decrypt in place, then unpack. On failure `out` may be partly filled and
// must not be used.
Result Reader::next(Object& out) {
  uint8_t oh[kObjectHeaderSize];
  Result r = readRaw(oh, stored_);
  if (r != kFine) return r;
  out.type = LoadLe32(oh + obj::kType);
  out.position = LoadLe64(oh + obj::kPosition);
  out.count = LoadLe32(oh + obj::kCount);
  uint32_t plain = LoadLe32(oh + obj::kPlain);
  if (key_ && !key_->open(oh + obj::kNonce, oh, kObjectAad, stored_.data(), stored_.size(), oh + obj::kTag))
    return kDamaged;
  if (oh[obj::kMethod] == 0) {
    if (stored_.size() != plain) return kDamaged;
    out.data.assign(stored_.begin(), stored_.end());
  } else if (oh[obj::kMethod] == 1) {
    out.data.resize(plain);
    uLongf got = plain;
    // The unpacked length must match the header exactly; too short is damage as well.
    if (uncompress(out.data.data(), &got, stored_.data(), uLong(stored_.size())) != Z_OK || got != plain)
      return kDamaged;
  } else {
    return kDamaged;
  }
  // A sector object of count 8 must hold exactly 4096 bytes.
  if (out.type == kSectors && uint64_t(out.count) * 512 != out.data.size()) return kDamaged;
  return kFine;
}

// Reads to the end object, so a truncated file fails here too. On success the reader stands at the
// first object again, ready for next.
Result Reader::verifyChecksums() {
  Result r = rewind();
  uint8_t oh[kObjectHeaderSize];
  while (r == kFine && !ended_) r = readRaw(oh, stored_);
  if (r == kFine) r = rewind();
  return r;
}

}  // namespace quorl::archive
