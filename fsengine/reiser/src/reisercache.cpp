// The block cache of the tree and the bitmaps: write-through, bounded by reusing the least recently
// used node that nobody holds.
#include "reiser.h"

namespace Vexl::reiser {

// Keeps device blocks in memory in hash chains chosen by the low bits of the block number; block 0
// marks a node that holds nothing. Get hands out a counted reference, Release gives it back, and a
// node is reused only at count zero. Because the chain follows from node->block, a node must be
// unlinked before its number changes and pushed again after. Write goes straight to the device,
// and Forget drops copies of blocks written around the cache.
void BlockCache::Unlink(CacheNode* node) noexcept {
    const std::uint32_t bucket = static_cast<std::uint32_t>(node->block & (kBuckets - 1));
    if (node->prev != nullptr) node->prev->next = node->next;
    else buckets_[bucket] = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    node->prev = node->next = nullptr;
}

void BlockCache::PushFront(CacheNode* node) noexcept {
    const std::uint32_t bucket = static_cast<std::uint32_t>(node->block & (kBuckets - 1));
    node->prev = nullptr;
    node->next = buckets_[bucket];
    if (node->next != nullptr) node->next->prev = node;
    buckets_[bucket] = node;
}

// Walks the chains for the smallest lastUse among unheld nodes, but an empty one ends the search
// at once: of idle ticks 7, 3 and 9, tick 3 is chosen. Null when no node is idle.
CacheNode* BlockCache::Evictable() noexcept {
    CacheNode* best = nullptr;
    for (CacheNode* head : buckets_) {
        for (CacheNode* n = head; n != nullptr; n = n->next) {
            if (n->refs == 0 && (best == nullptr || n->block == 0 || n->lastUse < best->lastUse)) {
                best = n;
                if (n->block == 0) return best;
            }
        }
    }
    return best;
}

VexlStatus BlockCache::Get(std::uint64_t block, bool zero, CacheNode** out) noexcept {
    *out = nullptr;
    if (memory_ == nullptr || device_ == nullptr || blockSize_ == 0) return VEXL_ERR_NOT_INITIALIZED;
    const std::uint32_t bucket = static_cast<std::uint32_t>(block & (kBuckets - 1));
    CacheNode* node = nullptr;
    for (CacheNode* n = buckets_[bucket]; n != nullptr; n = n->next) {
        if (n->block == block && block != 0) {
            if (n->refs++ == 0) busy_++;
            n->lastUse = ++tick_;
            if (zero) memory_->Fill(n->data, 0, blockSize_);
            *out = n;
            return VEXL_SUCCESS;
        }
        // Empty nodes sit in chain 0, so only blocks with zero low bits find one here.
        if (node == nullptr && n->block == 0 && n->refs == 0) node = n;
    }
    // The bound counts the nodes nobody holds: held ones (bitmaps, paths) stay whatever their number.
    if (node == nullptr && nodes_ - busy_ >= kCacheLimit) node = Evictable();
    if (node != nullptr) {
        Unlink(node);
        if (node->block != 0) used_--;
    } else {
        // Header and data share one allocation, so one Free returns both.
        void* raw = memory_->Alloc(sizeof(CacheNode) + blockSize_);
        if (raw == nullptr) return VEXL_ERR_NO_MEMORY;
        node = static_cast<CacheNode*>(raw);
        node->data = static_cast<std::uint8_t*>(raw) + sizeof(CacheNode);
        nodes_++;
    }
    node->block = block;
    node->refs = 1;
    busy_++;
    node->lastUse = ++tick_;
    PushFront(node);
    used_++;
    VexlStatus st = VEXL_SUCCESS;
    if (zero) memory_->Fill(node->data, 0, blockSize_);
    else st = device_->Read(&block, node->data, 1);
    // After a failed read the node must not pass for a filled one; it returns to chain 0 as empty.
    if (st != VEXL_SUCCESS) {
        Unlink(node);
        node->refs = 0;
        node->block = 0;
        used_--;
        busy_--;
        PushFront(node);
        return st;
    }
    *out = node;
    return VEXL_SUCCESS;
}

void BlockCache::Release(CacheNode* node) noexcept {
    if (node != nullptr && node->refs != 0 && --node->refs == 0) busy_--;
}

// On failure the changed bytes stay in the node; restoring them is up to the caller.
VexlStatus BlockCache::Write(CacheNode* node) noexcept {
    const std::uint64_t block = node->block;
    return device_->Write(&block, node->data, 1);
}

void BlockCache::Forget(std::uint64_t first, std::uint64_t count) noexcept {
    if (used_ == 0) return;
    for (std::uint64_t b = first; b < first + count; ++b) {
        CacheNode* head = buckets_[b & (kBuckets - 1)];
        for (CacheNode* n = head; n != nullptr; n = n->next) {
            if (n->block == b && n->refs == 0) {
                Unlink(n);
                n->block = 0;
                used_--;
                PushFront(n);
                // n now heads chain 0, so following n->next would walk the wrong chain.
                break;
            }
        }
    }
}

// Frees held nodes too: no pointer from Get may be used afterwards.
void BlockCache::FreeAll() noexcept {
    for (CacheNode*& head : buckets_) {
        while (head != nullptr) {
            CacheNode* n = head;
            head = n->next;
            memory_->Free(n);
        }
    }
    nodes_ = 0;
    used_ = 0;
    busy_ = 0;
}

void BlockCache::SetBlockSize(std::uint32_t size) noexcept {
    if (size == blockSize_) return;
    // Node buffers have the old size, so they go before the new one is set.
    FreeAll();
    blockSize_ = size;
    if (device_ != nullptr) device_->SetBlockSize(size);
}

}  // namespace Vexl::reiser
