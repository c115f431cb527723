/*
 * Mounts a partition of an image through the engine's file system drivers and turns the cluster
 * bitmap into runs of sectors to store. It first asks for the volume's geometry and the sector of
 * cluster 0, then collects the bitmap in windows, and last walks the clusters once, cutting out
 * the free ones. Whatever the bitmap does not mark free counts as used, including sectors before
 * the first cluster and after the last. The ranges are filled only after all checks have passed,
 * so a false answer leaves them empty.
 */
#include "archive_usage.h"

#include <vector>

#include "archive_mount.h"
#include "base/ByteOrder.h"

namespace quorl::archive {
namespace {

// Bytes of bitmap asked for at a time: 1 MiB describes 8,388,608 clusters. The buffer is 8 bytes
// larger for the two numbers that precede the bits.
constexpr uint32_t kBitmapWindow = 1u << 20;
constexpr FsTypeMask kKnown = VEXL_FS_NTFS | VEXL_FS_EXT | VEXL_FS_FAT12 | VEXL_FS_FAT16 | VEXL_FS_FAT32;

}  // namespace

// The start and length are in sectors of 512 bytes and go to the device as bytes. Only the file
// systems in kKnown are tried.
bool PartitionMount::mount(const std::string& image, uint64_t start, uint64_t sectors, bool write) {
  if (device.Open(image, !write, start * 512, sectors * 512, 512) != VEXL_SUCCESS) return false;
  uint32_t matched = 0;
  return shell.Mount(&strings, &device, kKnown, &clock, &matched, 0) == VEXL_SUCCESS;
}

bool usedSectorRanges(const std::string& image, uint64_t start, uint64_t sectors, std::vector<SectorRange>& out) {
  out.clear();
  PartitionMount m;
  if (!m.mount(image, start, sectors, false)) return false;
  FsVolume* v = m.shell.Volume();
  uint64_t free_clusters = 0, total = 0;
  uint32_t cluster_bytes = 0, state = 0, sector_size = 0;
  uint8_t serial[64];  // drivers answer serials of their own width (up to 16 bytes)
  char label[64];
  // Clusters must be whole multiples of 512 bytes, as the ranges are counted in such sectors. The
  // cluster count must fit 32 bits because the bitmap requests and answers carry 32-bit cluster
  // numbers.
  if (v->GetVolumeInfo(&free_clusters, &total, &cluster_bytes, serial, VEXL_NAME_8BIT, label, sizeof label, &state,
                       &sector_size) != VEXL_SUCCESS ||
      cluster_bytes < 512 || cluster_bytes % 512 != 0 || total == 0 || total > 0xFFFFFFFFu)
    return false;
  uint8_t in[4] = {}, sec[8];
  uint32_t got = 0;
  // The input is zero, so this gives the sector of cluster 0. Each other cluster is found from it:
  // with clusters of 4096 bytes, spc is 8 and cluster 10 starts at base + 80.
  if (v->IoControl(Vexl::CtlClusterToSector, in, 4, sec, 8, &got) != VEXL_SUCCESS) return false;
  const uint64_t base = Vexl::LoadLe64(sec);
  const uint64_t spc = cluster_bytes / 512;
  // The bits start as used, so clusters the driver leaves out of its answers are stored rather
  // than lost.
  std::vector<uint8_t> bits((total + 7) / 8, 0xFF);
  std::vector<uint8_t> window(kBitmapWindow + 8);
  for (uint32_t at = 0; at < total;) {
    Vexl::StoreLe32(in, at);
    VexlStatus st = v->IoControl(Vexl::CtlGetVolumeBitmap, in, 4, window.data(), uint32_t(window.size()), &got);
    if ((st != VEXL_SUCCESS && st != VEXL_ERR_MORE_DATA) || got < 8) return false;
    uint32_t first = Vexl::LoadLe32(window.data()), count = Vexl::LoadLe32(window.data() + 4);
    // An answer must start at the requested cluster rounded down to a multiple of 8, so that its
    // bits line up with whole bytes here; a request for 13 is answered from 8. It must also stay
    // within the volume and bring all the bytes its count calls for.
    if (first != (at & ~7u) || count == 0 || uint64_t(first) + count > total || got - 8 < (count + 7) / 8) return false;
    // Whole bytes are copied, even when the count ends inside one. After 12 clusters from 0, the
    // next request is answered from 8 and writes that shared byte again in full.
    for (uint32_t i = 0; i < (count + 7) / 8; ++i) bits[first / 8 + i] = window[8 + i];
    at = first + count;
    if (st == VEXL_SUCCESS) break;
  }
  // Every sector but those of free clusters, as runs.
  uint64_t run = 0;
  // Here run is the first sector not yet dealt with. With base 100, 8 sectors a cluster, 200
  // sectors in all and only clusters 2 and 3 free, cluster 2 yields {0, 116}, cluster 3 adds
  // nothing as run is already 124, and the final call yields {132, 68}.
  auto keep = [&](uint64_t to) {
    if (to > sectors) to = sectors;
    if (to > run) out.push_back({run, to - run});
  };
  for (uint64_t c = 0; c < total; ++c) {
    if (bits[c / 8] & (1u << (c % 8))) continue;
    uint64_t first = base + c * spc;
    if (first >= sectors) break;
    keep(first);
    // A free cluster reaching past the partition's end puts run beyond it, and the last keep then
    // adds nothing.
    run = first + spc;
  }
  keep(sectors);
  m.shell.Unmount();
  return true;
}

}  // namespace quorl::archive
