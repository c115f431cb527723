/*
 * Records one archive file on an optical disc and copies a file back off one. recordOnDisc has the
 * library build an ISO 9660 image with Rock Ridge names, then writes it to the recorder in one
 * session. copyOffDisc goes the other way: a recorder's disc is first copied to a host file, an
 * image drive's file is used directly, and the result is mounted to take the file out. Work with a
 * recorder starts the library on first need, and stopRecorders ends it.
 */
#include "archive_optical.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archive_mount.h"
#include "archive_volume.h"
#include "orv.h"
#include "base/ByteOrder.h"
#include "vexl/iso/Iso9660.h"

namespace quorl {
namespace {

namespace iso = Vexl::iso9660;

constexpr uint32_t kBlock = iso::kSectorSize;
// With 2048-byte blocks a piece is 32768 bytes, well under that limit.
constexpr uint32_t kPiece = 16;  // blocks a write or a read: orvWrite takes 61440 bytes at most
constexpr ORV_SESSION_MODE kSessionMode = ORV_MODE_OPC | ORV_MODE_FORMATTED_CAPACITY;
constexpr uint8_t kDataTrack = 1;
constexpr uint64_t kMaxFileBytes = 0xFFFFFFFFull;  // one extent of ISO 9660

bool& started() {
  static bool s = false;
  return s;
}

// The library, started once a run: a simulated recorder keeps its disc only while it lives.
bool startLibrary(JournalLine& line) {
  if (started()) return true;
  ORV_STATUS s = orvInit(1024, 1, nullptr);
  if (s != 0) {
    line.text("error", "the optical library cannot start (status " + std::to_string(s) + ")");
    return false;
  }
  // Set only after a successful start, so a failed one is tried again at the next call.
  started() = true;
  return true;
}

bool orvFailed(ORV_STATUS s, const char* what, JournalLine& line) {
  if (s == 0) return false;
  line.text("error", std::string(what) + " failed on the optical drive (status " + std::to_string(s) + ")");
  return true;
}

// The ISO 9660 identifier of a file name: upper-case d-characters, 8.3, version 1.
std::string isoIdentifier(const std::string& name) {
  // Only the last dot separates the extension, and characters other than ASCII letters and digits
  // become '_': "backup-2024.tar.gz" gives "BACKUP_2.GZ;1". A name without a dot keeps an empty
  // extension, "files" giving "FILES.;1", and ".arc" gives "ARCHIVE.ARC;1".
  size_t dot = name.find_last_of('.');
  auto clean = [](const std::string& part, size_t max) {
    std::string out;
    for (char ch : part) {
      if (out.size() == max) break;
      unsigned char u = static_cast<unsigned char>(ch);
      out += std::isalnum(u) && u < 0x80 ? char(std::toupper(u)) : '_';
    }
    return out;
  };
  std::string base = clean(name.substr(0, dot), 8), ext = dot == std::string::npos ? "" : clean(name.substr(dot + 1), 3);
  if (base.empty()) base = "ARCHIVE";
  return base + "." + ext + ";1";
}

// A recording date: years since 1900, month, day, hour, minute, second, offset from GMT (UTC here).
void recordingDate(uint8_t out[7]) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  out[0] = uint8_t(t.tm_year);
  // tm_mon counts months from 0, the recording date from 1.
  out[1] = uint8_t(t.tm_mon + 1);
  out[2] = uint8_t(t.tm_mday);
  out[3] = uint8_t(t.tm_hour);
  out[4] = uint8_t(t.tm_min);
  out[5] = uint8_t(t.tm_sec);
  out[6] = 0;
}

// An image of the one file, laid out by the library's image builder.
struct DiscImage {
  ORV_HANDLE fs = 0;
  ~DiscImage() {
    if (fs) orvDestroyFileSystem(&fs);
  }
};

// The recorder's disc, copied block by block into the host file.
bool copyDisc(uint32_t drive, const std::string& host, JournalLine& line) {
  std::vector<uint8_t> buf(size_t(kPiece) * kBlock);
  if (orvFailed(orvReadBlocks(drive, buf.data(), kBlock, iso::kSystemAreaBlocks, 1), "reading the volume descriptor", line))
    return false;
  if (buf[iso::kVdType] != iso::kTypePrimary || !iso::HasStandardId(buf.data())) {
    line.text("error", "the disc holds no ISO 9660 file system");
    return false;
  }
  // How much to copy comes from the volume's own descriptor, read just above, not from the drive.
  const uint32_t blocks = Vexl::LoadLe32(buf.data() + iso::kPvdVolumeSpaceSize);
  std::FILE* out = std::fopen(host.c_str(), "wbe");
  bool ok = out != nullptr;
  for (uint32_t at = 0; ok && at < blocks; at += kPiece) {
    // The last piece may be short: 40 blocks are read as 16, 16 and 8.
    uint32_t n = std::min(kPiece, blocks - at);
    ok = !orvFailed(orvReadBlocks(drive, buf.data(), n * kBlock, at, n), "reading the disc", line) &&
         std::fwrite(buf.data(), 1, size_t(n) * kBlock, out) == size_t(n) * kBlock;
  }
  // fclose writes out what is still buffered, so a failure here, such as a full file system, means
  // the copy is incomplete.
  if (out && std::fclose(out) != 0) ok = false;
  return ok;
}

}  // namespace

void stopRecorders() {
  if (!started()) return;
  orvDone();
  // Clearing the flag lets a later recording or copy start the library anew.
  started() = false;
}

namespace archive {

const OpticalDrive* opticalDrive(const Engine& e, uint32_t number) {
  for (const auto& d : e.opticals)
    if (d.number == number) return &d;
  return nullptr;
}

bool discFileName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name.find_first_of("/\\") == std::string::npos && name != "." &&
         name != "..";
}

uint32_t recordOnDisc(const OpticalDrive& drive, const std::string& host, const std::string& name, JournalLine& line) {
  if (!drive.recorder) return kNotPossible;  // an image drive is read-only
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return kBadName;
  // The limit also keeps the cast of the size to 32 bits below from losing anything.
  if (uint64_t(st.st_size) > kMaxFileBytes) {
    line.text("error", "an archive of 4 GiB or more does not fit one file of a disc");
    return kNotPossible;
  }
  if (!startLibrary(line)) return kNotPossible;
  uint8_t date[7];
  recordingDate(date);
  DiscImage image;
  ORV_HANDLE root = 0, node = 0;
  const std::string id = isoIdentifier(name);
  // The image is laid out before a session is opened, so a failure in these steps leaves the disc
  // untouched. The file gets both names: `id` for plain ISO 9660 and `name` for Rock Ridge.
  if (orvFailed(orvCreateRockRidgeFileSystem(0, date, &image.fs), "making the image", line) ||
      orvFailed(orvGetFileSystemRootNode(image.fs, &root), "making the image", line) ||
      orvFailed(orvAddRockRidgeTreeNode(root, 0, 0, host.c_str(), date, id.c_str(), name.c_str(), uint32_t(st.st_size),
                                        nullptr, nullptr, &node),
                "adding the archive to the image", line) ||
      orvFailed(orvBuildImage(image.fs), "laying out the image", line))
    return kNotPossible;
  uint32_t blocks = 0;
  if (orvFailed(orvGetImageSizeInLBs(image.fs, &blocks), "laying out the image", line)) return kNotPossible;
  line.num("disc_blocks", blocks);
  // A session that fails half-way is aborted: the disc is left as the recorder leaves a failed one.
  if (orvFailed(orvOpenSession(drive.recorder, kSessionMode, kDataTrack), "opening a session", line))
    return kNotPossible;
  // From here a failure must not return at once: the session is open, so `ok` skips the remaining
  // steps and control still reaches orvCloseSession.
  bool ok = !orvFailed(orvCreateFile(id.c_str(), blocks), "starting the track", line);
  std::vector<uint8_t> piece(size_t(kPiece) * kBlock);
  for (uint32_t at = 0; ok && at < blocks; at += kPiece) {
    uint32_t n = std::min(kPiece, blocks - at);
    // The library hands out the image one block at a time, so a piece is gathered first and then
    // written in one call.
    for (uint32_t k = 0; ok && k < n; ++k)
      ok = !orvFailed(orvGetImageData(image.fs, at + k, piece.data() + size_t(k) * kBlock, nullptr), "reading the image",
                      line);
    ok = ok && !orvFailed(orvWrite(piece.data(), n * kBlock), "recording", line);
  }
  ok = ok && !orvFailed(orvCloseFile(), "closing the track", line);
  if (!ok) orvAbort();
  ORV_STATUS closed = orvCloseSession();
  // A failed close is logged only when nothing failed before it, so the log keeps the first cause.
  if (ok && orvFailed(closed, "closing the session", line)) ok = false;
  return ok ? kOk : kNotPossible;
}

uint32_t copyOffDisc(const OpticalDrive& drive, const std::string& name, const std::string& host, JournalLine& line) {
  if (!discFileName(name)) return kBadName;
  std::string disc = drive.image ? drive.image->path() : privateHostFile();
  bool ok = !disc.empty();
  if (ok && drive.recorder) ok = startLibrary(line) && copyDisc(drive.recorder, disc, line);
  {
    // The inner scope destroys the mount, and the device in it, before the recorder's temporary
    // copy is unlinked below.
    PartitionMount m;
    const bool mounted = ok && m.mountDisc(disc);
    if (ok && !mounted) line.text("error", "the disc holds no ISO 9660 file system");
    ok = mounted;
    if (ok && !copyOutOfMount(m, "/" + name, host)) {
      line.text("error", "the disc holds no file " + name);
      ok = false;
    }
    if (mounted) m.shell.Unmount();
  }
  if (drive.recorder && !disc.empty()) ::unlink(disc.c_str());
  return ok ? kOk : kBadName;
}

bool PartitionMount::mountDisc(const std::string& image) {
  if (device.Open(image, true, 0, 0, kBlock) != VEXL_SUCCESS) return false;
  uint32_t matched = 0;
  return shell.Mount(&strings, &device, VEXL_FS_ISO9660, &clock, &matched, 0) == VEXL_SUCCESS;
}

}  // namespace archive
}  // namespace quorl
