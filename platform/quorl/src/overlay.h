// The sectors a batch has written and its disk has not: what the batch's files hold until the batch
// is applied. Chunks are shared between the views copied from one another until one of them
// writes (copy on write); a view that is dropped takes its writes with it.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace quorl {

class DiskImage;

class SectorOverlay {
 public:
  static constexpr uint32_t kChunkSectors = 128;  // 64 KiB
  SectorOverlay() : state_(std::make_shared<State>()) {}
  // A copy is a view of its own: it sees what the original holds now, and no later writes.
  SectorOverlay(const SectorOverlay& o) : state_(std::make_shared<State>(*o.state_)) {}
  SectorOverlay& operator=(const SectorOverlay& o) {
    if (this != &o) state_ = std::make_shared<State>(*o.state_);
    return *this;
  }
  SectorOverlay(SectorOverlay&&) = default;
  SectorOverlay& operator=(SectorOverlay&&) = default;

  // The sectors as the view sees them: its own where it wrote, the disk's elsewhere.
  bool read(const DiskImage& img, uint64_t sector, uint32_t count, uint8_t* out) const;
  bool write(const DiskImage& img, uint64_t sector, uint32_t count, const uint8_t* data);
  bool empty() const { return state_->chunks.empty(); }
  // Writes what the view holds onto the disk and forgets it (the disk now holds it).
  bool applyTo(DiskImage& img);
  // Drops the chunks this view still shares with `applied`, an older view about to be applied: a
  // view copied from it holds its writes too, and laid again later they would undo what was done
  // on the disk in between.
  void forgetShared(const SectorOverlay& applied);

  // The devices of mounted volumes keep the state they were opened on.
  struct State {
    std::map<uint64_t, std::shared_ptr<const std::vector<uint8_t>>> chunks;  // by chunk number
  };
  std::shared_ptr<State> state() const { return state_; }
  static bool read(const State& s, const DiskImage& img, uint64_t sector, uint32_t count, uint8_t* out);
  static bool write(State& s, const DiskImage& img, uint64_t sector, uint32_t count, const uint8_t* data);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorl
