// Range sets: a sorted set of 32-bit values held as disjoint inclusive ranges.
//
// The NTFS formatter collects bad clusters in one, the NTFS control and record code record numbers
// and cluster ranges, the FAT file code clusters. Ranges never overlap or touch (values that follow
// each other are one range). The set keeps the number of values it holds.
#pragma once

#include <cstdint>

#include "vexl/driver/FsObject.h"

class RangeSet : public FsObject {
public:
    explicit RangeSet(MemoryOps* memory = nullptr) noexcept;
    ~RangeSet() override;

    // Empties the set and takes its nodes from memory from now on.
    void Init(MemoryOps* memory) noexcept;

    // Adds [first, first + count - 1]. False when no node could be had (the set is then unchanged),
    // when the set has no MemoryOps, or when the range runs past 0xFFFFFFFF. A count of 0 adds nothing.
    bool Add(std::uint32_t first, std::uint32_t count) noexcept;
    // Removes [first, first + count - 1]. False when a split needed a node that could not be had (the
    // set is then unchanged) or when the range runs past 0xFFFFFFFF.
    bool Remove(std::uint32_t first, std::uint32_t count) noexcept;
    bool Contains(std::uint32_t value) const noexcept;
    // Frees every node; the total becomes 0.
    void Clear() noexcept;

    // Walk every value in ascending order; false at the end (FirstValue: for an empty set). Changing
    // the set ends a walk whose current range was removed.
    bool FirstValue(std::uint32_t* value) noexcept;
    bool NextValue(std::uint32_t* value) noexcept;
    // Walk the ranges in ascending order; false at the end. A range of all 2^32 values reports the
    // length 0xFFFFFFFF.
    bool FirstRange(std::uint32_t* first, std::uint32_t* length) noexcept;
    bool NextRange(std::uint32_t* first, std::uint32_t* length) noexcept;

    // The number of values in the set.
    std::uint64_t Total() const noexcept { return total_; }
    bool Empty() const noexcept { return total_ == 0; }
    // The number of ranges.
    std::uint32_t RangeCount() const noexcept;

private:
    struct Node {
        Node* next;
        Node* prev;
        std::uint32_t first;
        std::uint32_t last;
    };

    Node* NewNode(std::uint32_t first, std::uint32_t last) noexcept;
    // Unlinks and frees node; a cursor on it moves to the end.
    void UnlinkNode(Node* node) noexcept;
    void LinkBefore(Node* node, Node* before) noexcept;
    // Absorb following (preceding) nodes that overlap or touch node.
    void MergeForward(Node* node) noexcept;
    void MergeBackward(Node* node) noexcept;
    void ReportRange(const Node* node, std::uint32_t* first, std::uint32_t* length) const noexcept;

    MemoryOps* memory_;
    Node head_;  // sentinel of the circular list
    Node* cursor_;
    std::uint64_t total_ = 0;
};
