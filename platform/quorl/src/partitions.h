// Changes of one disk's partition table inside a view: placing, relocating and removing entries.
// Only the view changes here; the data moves are pending writes of the batch (commands_sectors).
#pragma once
#include <cstdint>

#include "engine.h"

namespace quorl {

constexpr uint32_t kAlign = 2048;  // partitions start on 1 MiB boundaries, EBRs 1 MiB before them
inline uint64_t alignUp(uint64_t v) { return (v + kAlign - 1) / kAlign * kAlign; }
inline uint64_t alignDown(uint64_t v) { return v / kAlign * kAlign; }
inline uint64_t endOf(const Entry& x) { return uint64_t(x.start) + x.size; }

Entry* extendedOf(Disk& d);
// The free space right before or after the entry on its level; null when none touches it.
Entry* freeBefore(Disk& d, const Entry& x);
Entry* freeAfter(Disk& d, const Entry& x);
// Recomputes the free spaces and the Linux numbers after a change.
void settle(Engine& e, View& v, Disk& d);
// True when [lo, hi) on the entry's level touches no other partition (the entry itself left out).
bool placeIsFree(const Disk& d, const Entry* self, bool inside, uint64_t lo, uint64_t hi);
// The area a new entry may take: within the disk, or within the extended partition for logicals.
bool levelBounds(Disk& d, bool inside, uint64_t& lo, uint64_t& hi);
// The entry with this id in the batch's view; null without a batch.
struct Target {
  Batch* batch = nullptr;
  Disk* disk = nullptr;
  Entry* entry = nullptr;
};
Target targetOf(Engine& e, Call& c, uint32_t at);
// The same for the record's id field.
template <uint32_t O>
Target targetOf(Engine& e, Call& c, Field<O, 4>) { return targetOf(e, c, O); }
// A new partition in a free space: start and size already checked.
Entry& addEntry(Disk& d, EntryKind kind, uint64_t start, uint64_t size, uint8_t type);
int freeSlot(const Disk& d);
// No free slot for a new primary or extended partition: kNoRoom, with the reason (free sectors may
// remain).
uint32_t tableFull(JournalLine& line);

}  // namespace quorl
