// The archive reader over outside bytes: open with a password, walk every object.
// Run without a corpus folder, the target makes its own next to itself and fills it with the seeds
// of archive_seeds.h, so that every run starts from real archives (inputs it finds stay there); a
// corpus folder given empty gets the seeds too, as a run from nothing would never get past the
// header's checks.
// A mutation would almost never keep the header's, an object header's and an object's data CRC-32
// right, and the reader stops at the first that is wrong: the target puts them right before reading,
// so that mutations reach the fields and the contents behind the checksums (sealed objects still
// answer to their tag).
#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "../../src/archive_file.h"
#include "archive_seeds.h"

namespace {

bool IsEmptyFolder(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return false;
  bool empty = true;
  for (const dirent* e; empty && (e = ::readdir(dir)) != nullptr;) {
    empty = std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0;
  }
  ::closedir(dir);
  return empty;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  bool given = false;
  for (int i = 1; i < *argc; ++i) {
    const char* arg = (*argv)[i];
    if (arg[0] == '-') continue;
    given = true;  // a corpus folder or an input: used as it is, seeded when an empty folder
    if (IsEmptyFolder(arg) && quorl::archive::seeds::Write(arg) == 0) {
      std::fprintf(stderr, "archive_fuzz: no seed could be written to %s\n", arg);
    }
  }
  if (given) return 0;
  const std::string self = (*argv)[0];
  const size_t slash = self.rfind('/');
  static std::string corpus = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/fuzz_quorl_archive.corpus";
  ::mkdir(corpus.c_str(), 0755);
  if (quorl::archive::seeds::Write(corpus) == 0) {
    std::fprintf(stderr, "archive_fuzz: no seed could be written to %s\n", corpus.c_str());
    return 0;
  }
  static std::vector<char*> args(*argv, *argv + *argc);
  args.push_back(corpus.data());
  args.push_back(nullptr);
  *argc = int(args.size()) - 1;
  *argv = args.data();
  return 0;
}

namespace {

// Where the archive file keeps its checksums (archive_file.cpp): the header's CRC in its last four
// bytes; in each object header, the stored size, the CRC of the stored bytes and its own CRC.
constexpr size_t kHeaderCrc = 508;
constexpr size_t kObjectStored = 20, kObjectDataCrc = 64, kObjectCrc = 68;

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t Crc(const uint8_t* p, size_t n) { return uint32_t(crc32(crc32(0, nullptr, 0), p, uInt(n))); }

// Puts every checksum of the archive in bytes right, following the objects' stored sizes as far as
// the bytes go.
void RightChecksums(std::vector<uint8_t>& bytes) {
  if (bytes.size() < quorl::archive::kHeaderSize) return;
  PutLe32(&bytes[kHeaderCrc], Crc(bytes.data(), kHeaderCrc));
  for (size_t at = quorl::archive::kHeaderSize; bytes.size() - at >= quorl::archive::kObjectHeaderSize;) {
    uint8_t* oh = &bytes[at];
    const size_t stored = Le32(oh + kObjectStored);
    const size_t data = at + quorl::archive::kObjectHeaderSize;
    if (stored <= bytes.size() - data) PutLe32(oh + kObjectDataCrc, Crc(&bytes[data], stored));
    PutLe32(oh + kObjectCrc, Crc(oh, kObjectCrc));
    if (stored > bytes.size() - data) break;
    at = data + stored;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/archive_fuzz." + std::to_string(getpid());
  std::vector<uint8_t> bytes(data, data + size);
  RightChecksums(bytes);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  quorl::archive::Reader rd;
  quorl::archive::Result r = rd.open(path, "pw");
  quorl::archive::Object o;
  for (int i = 0; r == quorl::archive::kFine && !rd.ended() && i < 10000; ++i) r = rd.next(o);
  return 0;
}
