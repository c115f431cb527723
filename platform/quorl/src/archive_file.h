// The engine's archive file: a 512-byte header with the archive record's fields, then objects,
// each with its own header and a CRC-32 of the bytes stored, then an end object that counts them.
// Objects are zlib-compressed at the archive's level; with a password they are also sealed with
// AES-256-GCM (the object header is authenticated), and the header carries the scrypt salt and a
// tag that tells a wrong password before anything is read. Neither the password nor the key is
// ever written.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archive_crypto.h"

namespace quorl::archive {

constexpr uint32_t kHeaderSize = 512;
constexpr uint32_t kObjectHeaderSize = 72;
constexpr uint32_t kMaxObject = 4u << 20;  // plain bytes of one object
constexpr uint32_t kChunkSectors = 2048;   // sectors of one sector object
constexpr size_t kLabelMax = 127;
constexpr size_t kPasswordMax = 16;

enum Kind : uint32_t {
  kPartitionClusters = 1,  // a partition of a file system the engine knows: its used clusters
  kPartitionSectors = 2,   // any other partition, sector by sector
  kDisk = 3,               // a disk, its MBR or its first track
  kFiles = 4,              // files read through the engine
  kSet = 5,                // the names of archives stored together
};

// kIncrement: the archive holds the sectors that changed since its base archive, which a
// kBaseRef object (its first) names; a restore writes the base first.
enum Flag : uint32_t { kEncrypted = 1, kMbr = 2, kTrack = 4, kIncrement = 8 };

enum ObjectType : uint32_t { kSectors = 1, kFileEntry = 2, kEnd = 3, kSetMember = 4, kFileData = 5, kBaseRef = 6 };

constexpr size_t kIdSize = 8;

struct Header {
  uint32_t kind = 0;
  uint32_t flags = 0;
  uint8_t bios = 0x80;          // BIOS number of the source disk
  uint8_t type_byte = 0;        // partition type of the source
  uint8_t fs_code = 0;
  uint32_t disk_number = 0;
  uint32_t level = 0;           // compression level 0-10
  uint64_t source_start = 0;    // sectors
  uint64_t source_sectors = 0;
  uint64_t stored_sectors = 0;  // sectors held by sector objects
  uint64_t created = 0;         // seconds since 1970
  uint8_t id[kIdSize] = {};     // random, made at the store: what an increment names its base by
  std::string label;
  uint8_t salt[kSaltSize] = {};
  KdfParams kdf;
  uint8_t check_nonce[kNonceSize] = {};
  uint8_t check_tag[kTagSize] = {};
};

struct Object {
  uint32_t type = 0;
  uint64_t position = 0;  // first sector (sector objects), running number (others)
  uint32_t count = 0;     // sectors (sector objects)
  std::vector<uint8_t> data;
};

// Archive statuses, as the engine answers them.
enum Result : uint32_t { kFine = 0, kIo = 1, kDamaged = 2, kWrongPassword = 3, kNoMemory = 4 };

class Writer {
 public:
  ~Writer();
  // Writes into path + ".part" and renames at finish, so that no half archive is left under its
  // name. An empty password stores in clear. A new archive gets a new id unless keep_id is set.
  Result create(const std::string& path, Header header, const std::string& password, bool keep_id = false);
  Result add(uint32_t type, uint64_t position, uint32_t count, const uint8_t* data, size_t size);
  // The end object, the header's final counts, then the rename.
  Result finish();
  void abandon();
  Header& header() { return h_; }
  // The system's error of the first write that failed (0 when none did): why the file was not made.
  int systemError() const { return errno_; }

 private:
  Result writeHeader();
  Result ioFailure() {
    if (errno_ == 0) errno_ = errno;
    return kIo;
  }
  int errno_ = 0;
  std::string path_, temp_;
  FILE* f_ = nullptr;
  Header h_;
  std::unique_ptr<ArchiveKey> key_;
  uint64_t objects_ = 0;
  uint64_t written_ = 0, flushing_ = 0;  // bytes written, bytes handed to the storage so far
  std::vector<uint8_t> work_;
};

class Reader {
 public:
  ~Reader();
  // Reads and checks the header; with an encrypted archive the password must fit.
  Result open(const std::string& path, const std::string& password);
  // Header only: no key is derived (listings and sizes of encrypted archives).
  Result openHeader(const std::string& path);
  const Header& header() const { return h_; }
  // The next object; kEnd ends the walk (then `ended` is set).
  Result next(Object& out);
  // Checks the object checksums and the end object without opening the objects.
  Result verifyChecksums();
  bool ended() const { return ended_; }
  Result rewind();

 private:
  Result readRaw(uint8_t* oh, std::vector<uint8_t>& stored);
  FILE* f_ = nullptr;
  Header h_;
  std::unique_ptr<ArchiveKey> key_;
  uint64_t seen_ = 0;
  bool ended_ = false;
  std::vector<uint8_t> stored_;
};

// Opens the archive and hands each object after the header to `visit`, in order, until the end or
// the first result other than kFine (an archive's failure, or what `visit` answers).
template <class Visit>
Result eachObject(const std::string& path, const std::string& password, Visit visit) {
  Reader rd;
  Result r = rd.open(path, password);
  Object o;
  while (r == kFine) {
    r = rd.next(o);
    if (r != kFine || rd.ended()) break;
    r = visit(static_cast<const Object&>(o));
  }
  return r;
}

// Compression levels of the store option (0-10) as zlib levels; 0 stores.
int zlibLevel(uint32_t level);

}  // namespace quorl::archive
