/*
 * Holds written sectors in 128-sector chunks over a disk image until applyTo puts them on it.
 * Reads take a chunk from the map when it is there and from the image when not; writes replace a
 * chunk with a changed copy, so views sharing the old one are unaffected.
 */
#include "overlay.h"

#include <cstring>

#include "image.h"

namespace quorl {

namespace {
constexpr uint32_t kChunkBytes = SectorOverlay::kChunkSectors * 512;
}

bool SectorOverlay::read(const State& s, const DiskImage& img, uint64_t sector, uint32_t count, uint8_t* out) {
  // Compared by subtraction, so a huge sector number cannot wrap round and pass.
  if (sector > img.sectors() || count > img.sectors() - sector) return false;
  while (count > 0) {
    uint64_t chunk = sector / kChunkSectors;
    uint32_t in = uint32_t(sector % kChunkSectors);
    // Splits at chunk borders: 20 sectors from 250 become 6 at offset 122 of chunk 1 and 14 at the
    // start of chunk 2.
    uint32_t n = std::min<uint32_t>(count, kChunkSectors - in);
    auto it = s.chunks.find(chunk);
    if (it != s.chunks.end()) {
      std::memcpy(out, it->second->data() + size_t(in) * 512, size_t(n) * 512);
    } else if (!img.read(sector, n, out)) {
      return false;
    }
    sector += n;
    count -= n;
    out += size_t(n) * 512;
  }
  return true;
}

// A failed read stops the write midway; chunks already replaced stay replaced.
bool SectorOverlay::write(State& s, const DiskImage& img, uint64_t sector, uint32_t count, const uint8_t* data) {
  if (sector > img.sectors() || count > img.sectors() - sector) return false;
  while (count > 0) {
    uint64_t chunk = sector / kChunkSectors;
    uint32_t in = uint32_t(sector % kChunkSectors);
    uint32_t n = std::min<uint32_t>(count, kChunkSectors - in);
    // A chunk is never changed in place: another view may share it.
    auto copy = std::make_shared<std::vector<uint8_t>>(kChunkBytes, 0);
    auto it = s.chunks.find(chunk);
    uint64_t first = chunk * kChunkSectors;
    // The last chunk may reach past the image; only the sectors that exist are read, and the rest
    // stay zero. The read is skipped when the write covers them all.
    uint32_t whole = uint32_t(std::min<uint64_t>(kChunkSectors, img.sectors() - first));
    if (it != s.chunks.end()) {
      *copy = *it->second;
    } else if (n < whole && !img.read(first, whole, copy->data())) {
      return false;
    }
    std::memcpy(copy->data() + size_t(in) * 512, data, size_t(n) * 512);
    s.chunks[chunk] = std::move(copy);
    sector += n;
    count -= n;
    data += size_t(n) * 512;
  }
  return true;
}

bool SectorOverlay::read(const DiskImage& img, uint64_t sector, uint32_t count, uint8_t* out) const {
  return read(*state_, img, sector, count, out);
}

bool SectorOverlay::write(const DiskImage& img, uint64_t sector, uint32_t count, const uint8_t* data) {
  return write(*state_, img, sector, count, data);
}

// Chunks are compared by pointer, not by content: one rewritten since the copy is a new buffer and
// stays.
void SectorOverlay::forgetShared(const SectorOverlay& applied) {
  if (state_ == applied.state_) return;
  auto& mine = state_->chunks;
  for (const auto& [chunk, bytes] : applied.state_->chunks)
    if (auto it = mine.find(chunk); it != mine.end() && it->second == bytes) mine.erase(it);
}

bool SectorOverlay::applyTo(DiskImage& img) {
  if (state_->chunks.empty()) return true;
  for (const auto& [chunk, bytes] : state_->chunks) {
    uint64_t first = chunk * kChunkSectors;
    uint32_t whole = uint32_t(std::min<uint64_t>(kChunkSectors, img.sectors() - first));
    if (!img.write(first, whole, bytes->data())) return false;
  }
  // Chunks are dropped only after the flush, so a failure leaves them for another attempt.
  if (!img.flush()) return false;
  // Cleared in place: a volume still mounted on this view reads the disk from now on.
  state_->chunks.clear();
  return true;
}

}  // namespace quorl
