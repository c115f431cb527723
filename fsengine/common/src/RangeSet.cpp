/*
 * Keeps a set of 32-bit values as a sorted, circular, doubly linked list of closed ranges, with
 * head_ as the sentinel at both ends. Add joins ranges that overlap or touch, and Remove trims,
 * splits or drops them, so neighbours stay separated by a gap; both keep total_ equal to the
 * number of values held. The value and range iterators share cursor_, so starting one disturbs the
 * other. A cursor at head_ means the iteration is over.
 */
#include "vexl/driver/RangeSet.h"

RangeSet::RangeSet(MemoryOps* memory) noexcept : memory_(memory) {
    head_.next = &head_;
    head_.prev = &head_;
    head_.first = 0;
    head_.last = 0;
    cursor_ = &head_;
}

RangeSet::~RangeSet() { Clear(); }

void RangeSet::Init(MemoryOps* memory) noexcept {
    // The nodes must be freed through the old memory_ before it is replaced.
    Clear();
    memory_ = memory;
}

RangeSet::Node* RangeSet::NewNode(std::uint32_t first, std::uint32_t last) noexcept {
    if (memory_ == nullptr) return nullptr;
    auto* n = static_cast<Node*>(memory_->Alloc(sizeof(Node)));
    if (n == nullptr) return nullptr;
    n->next = n;
    n->prev = n;
    n->first = first;
    n->last = last;
    return n;
}

void RangeSet::LinkBefore(Node* node, Node* before) noexcept {
    node->next = before;
    node->prev = before->prev;
    before->prev->next = node;
    before->prev = node;
}

void RangeSet::UnlinkNode(Node* node) noexcept {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    // A cursor left on the freed node would dangle; at head_ the iteration ends instead.
    if (cursor_ == node) cursor_ = &head_;
    memory_->Free(node);
}

// Absorbs following ranges that overlap or touch node: [1,4] and [5,9] become [1,9]. The sum is
// taken in 64 bits because last may be 0xFFFFFFFF. total_ is not changed here, so callers have to
// count new values themselves.
void RangeSet::MergeForward(Node* node) noexcept {
    while (node->next != &head_ && std::uint64_t{node->next->first} <= std::uint64_t{node->last} + 1) {
        Node* n = node->next;
        if (n->last > node->last) node->last = n->last;
        UnlinkNode(n);
    }
}

void RangeSet::MergeBackward(Node* node) noexcept {
    while (node->prev != &head_ && std::uint64_t{node->prev->last} + 1 >= node->first) {
        Node* p = node->prev;
        if (p->first < node->first) node->first = p->first;
        UnlinkNode(p);
    }
}

// False means that there is no allocator, that the range runs past 0xFFFFFFFF or that no node
// could be allocated; the set is then unchanged.
bool RangeSet::Add(std::uint32_t first, std::uint32_t count) noexcept {
    if (count == 0) return true;
    if (memory_ == nullptr || std::uint64_t{first} + count - 1 > 0xFFFFFFFFull) return false;
    const std::uint32_t a = first;
    const std::uint32_t c = first + (count - 1);
    // Values usually come in ascending order: after the last range there is nothing to walk.
    Node* tail = head_.prev;
    if (tail != &head_ && tail->last < a) {
        if (tail->last + std::uint64_t{1} == a) {
            tail->last = c;
        } else {
            Node* node = NewNode(a, c);
            if (node == nullptr) return false;
            LinkBefore(node, &head_);
        }
        total_ += count;
        return true;
    }
    Node* n = head_.next;
    while (n != &head_ && n->last < a) n = n->next;
    if (n == &head_ || n->first > c) {
        Node* node = NewNode(a, c);
        if (node == nullptr) return false;
        LinkBefore(node, n);
        total_ += std::uint64_t{c} - a + 1;
        // The new range lies in a gap but may touch either neighbour: adding [4,5] to [1,3] and
        // [8,9] gives [1,5] and [8,9].
        MergeForward(node);
        MergeBackward(node);
        return true;
    }
    // Values of [a, c] already present.
    std::uint64_t present = 0;
    // Counted before any range is widened. Adding [2,7] to [1,3] and [6,8] finds 2 + 2 values
    // present, so total_ grows by 2, from 6 to 8, and the merge leaves [1,8].
    for (Node* m = n; m != &head_ && m->first <= c; m = m->next) {
        const std::uint32_t lo = m->first > a ? m->first : a;
        const std::uint32_t hi = m->last < c ? m->last : c;
        present += std::uint64_t{hi} - lo + 1;
    }
    total_ += (std::uint64_t{c} - a + 1) - present;
    if (a < n->first) n->first = a;
    if (c > n->last) n->last = c;
    MergeForward(n);
    MergeBackward(n);
    return true;
}

// Removing values that are not in the set succeeds. Allocation is needed just for a split, the one
// case where this can fail on memory.
bool RangeSet::Remove(std::uint32_t first, std::uint32_t count) noexcept {
    if (count == 0) return true;
    if (std::uint64_t{first} + count - 1 > 0xFFFFFFFFull) return false;
    const std::uint32_t a = first;
    const std::uint32_t c = first + (count - 1);
    Node* n = head_.next;
    while (n != &head_ && n->last < a) n = n->next;
    if (n == &head_ || n->first > c) return true;
    if (n->first < a && n->last > c) {  // a hole inside one range: split it
        // Allocated before anything changes, so a failure leaves the set whole. Removing [4,6]
        // from [1,9] leaves [1,3] and [7,9]; a - 1 and c + 1 cannot wrap, as the range extends
        // beyond both ends.
        Node* tail = NewNode(c + 1, n->last);
        if (tail == nullptr) return false;
        n->last = a - 1;
        LinkBefore(tail, n->next);
        total_ -= std::uint64_t{c} - a + 1;
        return true;
    }
    while (n != &head_ && n->first <= c) {
        // Read now because UnlinkNode frees n.
        Node* next = n->next;
        const std::uint32_t lo = n->first > a ? n->first : a;
        const std::uint32_t hi = n->last < c ? n->last : c;
        total_ -= std::uint64_t{hi} - lo + 1;
        if (a <= n->first && n->last <= c) {
            UnlinkNode(n);
        } else if (n->first < a) {
            n->last = a - 1;
        } else {
            n->first = c + 1;
        }
        n = next;
    }
    return true;
}

bool RangeSet::Contains(std::uint32_t value) const noexcept {
    // Ranges ascend, so the search can stop at the first one that starts above value.
    for (const Node* n = head_.next; n != &head_ && n->first <= value; n = n->next) {
        if (value <= n->last) return true;
    }
    return false;
}

void RangeSet::Clear() noexcept {
    while (head_.next != &head_) UnlinkNode(head_.next);
    total_ = 0;
    cursor_ = &head_;
}

std::uint32_t RangeSet::RangeCount() const noexcept {
    std::uint32_t k = 0;
    for (const Node* n = head_.next; n != &head_; n = n->next) ++k;
    return k;
}

bool RangeSet::FirstValue(std::uint32_t* value) noexcept {
    cursor_ = head_.next;
    if (cursor_ == &head_) return false;
    *value = cursor_->first;
    return true;
}

// *value must still hold the value returned last, as the position inside the range is kept there
// and not in the set. At the end of a range it jumps to the start of the next.
bool RangeSet::NextValue(std::uint32_t* value) noexcept {
    if (cursor_ == &head_) return false;
    if (*value >= cursor_->first && *value < cursor_->last) {
        ++*value;
        return true;
    }
    cursor_ = cursor_->next;
    if (cursor_ == &head_) return false;
    *value = cursor_->first;
    return true;
}

void RangeSet::ReportRange(const Node* node, std::uint32_t* first, std::uint32_t* length) const noexcept {
    const std::uint64_t len = std::uint64_t{node->last} - node->first + 1;
    if (first != nullptr) *first = node->first;
    // The full range 0 to 0xFFFFFFFF has 2^32 values, one more than length can hold, and is
    // reported as 0xFFFFFFFF.
    if (length != nullptr) *length = len > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(len);
}

bool RangeSet::FirstRange(std::uint32_t* first, std::uint32_t* length) noexcept {
    cursor_ = head_.next;
    if (cursor_ == &head_) return false;
    ReportRange(cursor_, first, length);
    return true;
}

// Moves on from the range at cursor_, wherever the value iterator left it.
bool RangeSet::NextRange(std::uint32_t* first, std::uint32_t* length) noexcept {
    if (cursor_ == &head_) return false;
    cursor_ = cursor_->next;
    if (cursor_ == &head_) return false;
    ReportRange(cursor_, first, length);
    return true;
}
