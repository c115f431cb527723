// The check a write mount makes once, before its first change: every chain the directory tree names is
// held against the FAT in use, so that no change frees or hands out a cluster that a file still holds.
#include "fat.h"

using namespace Vexl::fat;
using Vexl::Lcn;
using Vexl::MemBuffer;

namespace {
const char kModule[] = "fatfs\\fatcheck";

class TreeCheck {
public:
    explicit TreeCheck(FatVolume* v) noexcept : v_(v), memory_(v->Memory()) {}

    VexlStatus Run() noexcept {
        if (!held_.Allocate(memory_, (size_t(v_->ClusterCount()) + 7) / 8)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
        if (!cluster_.Allocate(memory_, v_->ClusterSize())) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
        VexlStatus st;
        const u32 root = v_->GetRootCluster();
        // The mounted root holds its entries as read, until its first change: they are not read again.
        FatDir* open = v_->RootDir();
        const bool loaded = open != nullptr && !open->Changed() && open->FirstCluster() == root;
        if (root == 0 && loaded) {
            if ((st = Entries(open->Entries(), open->EntryCount(), 0, false)) != VEXL_SUCCESS) return st;
        } else if (root == 0) {
            MemBuffer<u8> area;
            u32 entries = 0;
            if ((st = v_->ReadRootArea(&area, &entries)) != VEXL_SUCCESS) return st;
            if ((st = Entries(area.data(), entries, 0, false)) != VEXL_SUCCESS) return st;
        } else if ((st = Directory(root, false, loaded ? open->Entries() : nullptr, loaded ? open->EntryCount() : 0)) !=
                   VEXL_SUCCESS) {
            return st;
        }
        while (pending_ != 0) {
            const u32 dir = stack_[--pending_];
            if ((st = Directory(dir, true)) != VEXL_SUCCESS) return st;
        }
        return VEXL_SUCCESS;
    }

private:
    // Marks the chain from first as held, calling back with each of its clusters when asked. A chain
    // that runs into a free, reserved or bad entry, past the cluster count, or into a cluster some
    // chain (itself included) already holds is damage.
    template <class Each>
    VexlStatus Hold(u32 first, Each each) noexcept {
        for (u32 c = first, n = 0;; ++n) {
            if (!v_->IsValidCluster(c)) return FAT_FAIL(VEXL_ERR_CORRUPT);
            u8& byte = held_[(c - 2) >> 3];
            const u8 bit = u8(1u << ((c - 2) & 7));
            if ((byte & bit) != 0) return FAT_FAIL(VEXL_ERR_CORRUPT);
            byte |= bit;
            VexlStatus st = each(c, n);
            if (st != VEXL_SUCCESS) return st;
            u32 next;
            if ((st = v_->GetFatEntry(c, &next)) != VEXL_SUCCESS) return st;
            if (next >= kFatEocMin) return VEXL_SUCCESS;
            c = next;
        }
    }

    // A chained directory: its chain held, then its entries, a cluster at a time (from `known`, the
    // first knownCount entries as they are on the disk, where given).
    VexlStatus Directory(u32 first, bool sub, const u8* known = nullptr, u32 knownCount = 0) noexcept {
        const u32 perCluster = v_->ClusterSize() / 32;
        return Hold(first, [&](u32 c, u32 n) noexcept {
            const u8* entries = cluster_.data();
            if (known != nullptr && u64(n + 1) * perCluster <= knownCount) {
                entries = known + size_t(n) * perCluster * 32;
            } else {
                VexlStatus st = v_->IoClusters(Lcn(c), 1, cluster_.data(), false);
                if (st != VEXL_SUCCESS) return st;
            }
            return Entries(entries, perCluster, n == 0 ? first : 0, sub);
        });
    }

    // Entries of a directory as the driver's scans see them. The first two entries of a subdirectory
    // (self is its first cluster, 0 past its first cluster) must be "." and "..": lookups pass over
    // those slots, so anything else there would be lost.
    VexlStatus Entries(const u8* p, u32 count, u32 self, bool sub) noexcept {
        for (u32 i = 0; i < count; ++i, p += 32) {
            const FatDirEntry<const u8> e(p);
            if (sub && self != 0 && i < 2) {
                static const u8 kDots[2][11] = {{'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
                                                {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}};
                if (!e.IsDirectory() || e.IsLongNameSlot() || memory_->Compare(p, kDots[i], 11) != 0)
                    return FAT_FAIL(VEXL_ERR_CORRUPT);
                continue;
            }
            if (p[0] == kEntryFree || p[0] == kEntryDeleted || e.IsLongNameSlot() || e.IsVolumeLabel()) continue;
            if (p[0] == '.' && (p[1] == ' ' || (p[1] == '.' && p[2] == ' ')))
                continue;  // names of itself and its parent
            const u32 first = v_->GetEntryCluster(p);
            if (e.IsDirectory()) {
                // Every directory has a chain; one without would be read as the fixed root.
                if (!v_->IsValidCluster(first)) return FAT_FAIL(VEXL_ERR_CORRUPT);
                if (!Push(first)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
                continue;
            }
            if (first == 0) continue;  // an empty file
            const VexlStatus st = Hold(first, [](u32, u32) noexcept { return VEXL_SUCCESS; });
            if (st != VEXL_SUCCESS) return st;
        }
        return VEXL_SUCCESS;
    }

    bool Push(u32 dir) noexcept {
        if (pending_ == stack_.size() && !stack_.Resize(memory_, stack_.size() < 64 ? 64 : stack_.size() * 2))
            return false;
        stack_[pending_++] = dir;
        return true;
    }

    FatVolume* v_;
    MemoryOps* memory_;
    MemBuffer<u8> held_;     // one bit per cluster a named chain holds
    MemBuffer<u8> cluster_;  // one directory cluster
    MemBuffer<u32> stack_;   // directories still to visit
    u32 pending_ = 0;
};

}  // namespace

VexlStatus FatVolume::CheckTree() noexcept {
    TreeCheck check(this);
    return check.Run();
}
