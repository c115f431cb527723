// Maintenance views of one file: attribute listing, raw record dump and highest used cluster.
#include <algorithm>

#include "internal.h"
#include "NtfsDir.h"
#include "NtfsIndex.h"

namespace Vexl {

// These methods work on a whole file, walking its attributes with NextAttribute or its records
// through ext_. Listing, dump and cluster scan only read; WipeSlack overwrites unused space, and
// MoveBelow gives the file's records lower numbers. Methods that go through ext_ call
// LoadAllExtensions first. A move copies a record to its new slot, corrects what refers to it by
// number, such as parent entries, children and the attribute list, and gives the old slot back
// last. A dry run goes through the same checks and writes nothing.
constexpr char kModule[] = "ntfs2\\frecord_maint";
#define FAIL(s) VEXL_FAIL(kModule, s)

namespace {

constexpr std::uint32_t kBadClusRecord = 8;

// An attribute split over several records has one header for each piece, and the piece with lowest
// VCN 0 stands for the whole. Walks that skip the others count each attribute once.
bool IsFirstExtent(const std::uint8_t* a) noexcept {
    return !AttrNonResident(a) || LoadLe64(a + attr::kLowestVcn) == 0;
}

// In NTFS the $Bad stream of record 8 maps the volume's defective clusters. Its runs are not file
// data, so the cluster scan and the wiping leave it out.
bool IsBadStream(std::uint32_t record, const std::uint8_t* a) noexcept {
    static constexpr char16_t kBad[] = {u'$', u'B', u'a', u'd'};
    if (record != kBadClusRecord || AttrType(a) != kAttrData || AttrNameLength(a) != 4) return false;
    const std::uint8_t* n = AttrName(a);
    for (std::uint32_t i = 0; i < 4; ++i)
        if (LoadLe16(n + 2 * i) != kBad[i]) return false;
    return true;
}

// One listing record: the header fields of attribute a, its name after them.
void PutListRecord(std::uint8_t* out, const std::uint8_t* a, std::uint32_t size) noexcept {
    const std::uint32_t type = AttrType(a);
    const std::uint32_t nameBytes = 2 * AttrNameLength(a);
    const std::uint16_t flags = AttrFlags(a);
    const bool plain = type == kAttrStandardInfo || type == kAttrList || type == kAttrFileName ||
                       type == kAttrIndexAlloc || type == kAttrIndexRoot || type == kAttrBitmap;
    // kind is 0 for the types listed above and 1 for others, plus 2 when flag bit 0x4000 is set; a
    // data attribute with that bit gets 3.
    std::uint16_t kind = plain ? 0 : 1;
    if ((flags & 0x4000) != 0) kind = static_cast<std::uint16_t>(kind + 2);
    StoreLe32(out, size);
    StoreLe32(out + 4, nameBytes);
    StoreLe32(out + 8, type);
    StoreLe16(out + 12, flags);
    StoreLe16(out + 14, kind);
    StoreLe16(out + 16, AttrInstance(a));
    if (AttrNonResident(a)) {
        StoreLe64(out + 24, LoadLe64(a + attr::kDataSize));
        StoreLe64(out + 32, LoadLe64(a + attr::kAllocatedSize));
    } else {
        StoreLe64(out + 24, ValueLength(a));
        StoreLe64(out + 32, 0);
    }
    std::memcpy(out + 40, AttrName(a), nameBytes);
}

}  // namespace

// size ends up as the room needed for all records, even when buffer is null or too small, so a
// caller can ask first and allocate then. A file that cannot be loaded gives success with size 0.
VexlStatus NtfsFileRecord::ListAttributes(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* size) noexcept {
    *size = 0;
    if (EnsureLoaded() != VEXL_SUCCESS) return VEXL_SUCCESS;
    std::uint32_t last = ~0u;  // offset of the last record written
    const auto put = [&](const std::uint8_t* a) {
        const std::uint32_t r = 40 + 2 * AttrNameLength(a);
        // size grows for records that do not fit as well, so nothing after the first misfit is
        // written and the output has no gaps. With capacity 100 and records of 40, 48 and 40
        // bytes, two are written and size becomes 128.
        if (buffer != nullptr && *size + r <= capacity) {
            PutListRecord(buffer + *size, a, r);
            last = *size;
        }
        *size += r;
    };
    // The base class search looks in the base record, where NTFS keeps the attribute list.
    const std::uint8_t* list = NtfsMftRecord::FindAttribute(nullptr, kAttrList, nullptr, 0, nullptr);
    std::uint8_t* cursor = nullptr;
    NtfsMftRecord* holder = nullptr;
    for (std::uint8_t* a = NextAttribute(nullptr, &cursor, &holder); a != nullptr; a = NextAttribute(a, &cursor, &holder)) {
        if (AttrType(a) == kAttrList || !IsFirstExtent(a)) continue;
        put(a);
        // The walk skips the attribute list, so it is put in by hand right after the standard
        // information.
        if (AttrType(a) == kAttrStandardInfo && list != nullptr) put(list);
    }
    // Each record's first field holds its length, which leads to the next one. In the last record
    // written it becomes 0 to end the chain.
    if (last != ~0u) StoreLe32(buffer + last, 0);
    return VEXL_SUCCESS;
}

// Writes a 12-byte head with the record number, the record count and the record size, then the
// base record and its extensions. If the base record does not fit, the result is
// VEXL_ERR_MORE_DATA with size 0. If an extension does not fit, size tells how much was written,
// while the count in the head still covers all records.
VexlStatus NtfsFileRecord::GetRawRecords(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* size) noexcept {
    *size = 0;
    VexlStatus s = EnsureLoaded();
    if (s == VEXL_SUCCESS) s = LoadAllExtensions();
    if (s != VEXL_SUCCESS) return s;
    const std::uint32_t recordSize = volume_->RecordSize();
    // The first test keeps capacity - 12 from wrapping below zero.
    if (capacity < 12 || capacity - 12 < recordSize) return VEXL_ERR_MORE_DATA;
    // the extensions in ascending record number
    NtfsMftRecord* stack[16];
    // Up to 16 extensions are sorted in the stack array, more need an allocation. Sorting a copy
    // leaves the order of ext_ unchanged.
    NtfsMftRecord** order = extCount_ <= 16 ? stack : static_cast<NtfsMftRecord**>(memory_->Alloc(extCount_ * sizeof(NtfsMftRecord*)));
    if (order == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    std::copy(ext_, ext_ + extCount_, order);
    std::sort(order, order + extCount_, [](NtfsMftRecord* x, NtfsMftRecord* y) { return x->Number() < y->Number(); });
    StoreLe32(buffer, number_);
    StoreLe32(buffer + 4, 1 + extCount_);
    StoreLe32(buffer + 8, recordSize);
    std::memcpy(buffer + 12, buffer_, recordSize);
    std::uint32_t at = 12 + recordSize;
    s = VEXL_SUCCESS;
    for (std::uint32_t i = 0; i < extCount_; ++i) {
        // With 1024-byte records and capacity 3000, the base record ends at 1036 and the first
        // extension at 2060; the 940 bytes left are too few for another. Leaving by break lets the
        // order array still be freed.
        if (capacity - at < recordSize) {
            s = VEXL_ERR_MORE_DATA;
            break;
        }
        std::memcpy(buffer + at, order[i]->Buffer(), recordSize);
        at += recordSize;
    }
    if (order != stack) memory_->Free(order);
    *size = at;
    return s;
}

namespace {
// Raises the result to the cluster just past the run: LCN 100 with length 8 gives 108. Sparse runs
// occupy no clusters and are passed over.
VexlStatus RaiseHighest(Vcn, Lcn lcn, std::uint32_t length, void* context) noexcept {
    if (lcn == kSparseLcn) return VEXL_SUCCESS;
    auto* highest = static_cast<std::uint64_t*>(context);
    *highest = std::max<std::uint64_t>(*highest, static_cast<std::uint64_t>(lcn.value()) + length);
    return VEXL_SUCCESS;
}
}  // namespace

// highest is only ever raised, never reset, so the caller must set it beforehand and can carry it
// from file to file. The value is one past the last cluster in use. On failure it may already
// include some of the attributes.
VexlStatus NtfsFileRecord::HighestUsedCluster(std::uint64_t* highest) noexcept {
    VexlStatus s = EnsureLoaded();
    if (s == VEXL_SUCCESS) s = LoadAllExtensions();
    if (s != VEXL_SUCCESS) return s;
    std::uint8_t* cursor = nullptr;
    NtfsMftRecord* holder = nullptr;
    for (std::uint8_t* a = NextAttribute(nullptr, &cursor, &holder); a != nullptr; a = NextAttribute(a, &cursor, &holder)) {
        if (!AttrNonResident(a) || !IsFirstExtent(a) || AttrType(a) == kAttrList || IsBadStream(number_, a)) continue;
        NtfsAttribute t(volume_, this);
        s = t.LoadFromRecord(a, this, kRunHint);
        if (s == VEXL_SUCCESS) s = t.ForEachRun(RaiseHighest, highest);
        if (s != VEXL_SUCCESS) return s;
    }
    const std::uint8_t* list = NtfsMftRecord::FindAttribute(nullptr, kAttrList, nullptr, 0, nullptr);
    // The walk above leaves out the attribute list, but a non-resident one has clusters of its own
    // that count too.
    if (list != nullptr && AttrNonResident(list)) {
        if ((AttrFlags(list) & 0x8001) != 0) return FAIL(VEXL_ERR_CORRUPT);
        NtfsAttribute t(volume_, this);
        s = t.LoadFromRecord(list, this, kRunHint);
        if (s == VEXL_SUCCESS) s = t.ForEachRun(RaiseHighest, highest);
        if (s != VEXL_SUCCESS) return s;
    }
    return VEXL_SUCCESS;
}

// --- slack wiping ---------------------------------------------------------------------------------

VexlStatus NtfsFileRecord::WipeSlack(ProgressSink* sink, std::uint8_t* pattern, std::uint32_t patternClusters,
                                     NtfsWipeFill fill, std::uint32_t* counters) noexcept {
    // counters receives three running totals: file records changed, attributes whose tail was
    // touched, and what the index wiping reports as written. They are added to, not cleared, so
    // one array can serve many files.
    if (!volume_->CanWrite()) return FAIL(VEXL_ERR_READ_ONLY);
    VexlStatus s = EnsureLoaded();
    if (s == VEXL_SUCCESS) s = LoadAllExtensions();
    if (s != VEXL_SUCCESS) return s;
    std::uint32_t local[3] = {};
    std::uint32_t* k = counters != nullptr ? counters : local;
    for (std::uint32_t i = 0; i <= extCount_; ++i) {
        // The cast to the base class selects the WipeSlack of a single record for the file's own
        // record, the same one its extensions use.
        NtfsMftRecord* r = i == 0 ? static_cast<NtfsMftRecord*>(this) : ext_[i - 1];
        bool changed = false;
        if (!r->WipeSlack(fill, &changed)) return FAIL(VEXL_ERR_CORRUPT);
        if (changed) ++k[0];
    }
    VexlStatus first = VEXL_SUCCESS;
    // Keeps the first failure and lets the walk go on, so one bad attribute does not stop the
    // wiping of the rest. Cancelling is not noted: it returns at once.
    auto note = [&first](VexlStatus st) {
        if (st != VEXL_SUCCESS && first == VEXL_SUCCESS) first = st;
    };
    std::uint8_t* cursor = nullptr;
    NtfsMftRecord* holder = nullptr;
    for (std::uint8_t* a = NextAttribute(nullptr, &cursor, &holder); a != nullptr; a = NextAttribute(a, &cursor, &holder)) {
        const std::uint32_t type = AttrType(a);
        // An index is wiped as a whole from its root, found by name. That is why index allocation
        // attributes are skipped further down.
        if (type == kAttrIndexRoot) {
            char16_t name[256];
            const std::uint32_t nameLength = AttrNameLength(a);
            for (std::uint32_t u = 0; u < nameLength; ++u) name[u] = NameUnit(AttrName(a), u);
            NtfsIndex index(volume_, NtfsCollateFileNames, 0);
            if (index.Open(this, name, nameLength) != VEXL_SUCCESS) continue;
            std::uint32_t written = 0;
            s = index.WipeSlack(sink, fill, &written);
            // The amount is added before the status is looked at, so work done before a cancel or
            // a failure still counts.
            k[2] += written;
            if (s == VEXL_ERR_CANCELLED) return s;
            note(s);
            continue;
        }
        if (!AttrNonResident(a) || !IsFirstExtent(a) || type == kAttrIndexAlloc || type == kAttrList ||
            IsBadStream(number_, a))
            continue;
        NtfsAttribute t(volume_, this);
        if (t.LoadFromRecord(a, this, kRunHint) != VEXL_SUCCESS) continue;
        bool touched = false;
        s = t.WipeTail(sink, pattern, patternClusters, fill, &touched);
        if (touched) ++k[1];
        if (s == VEXL_ERR_CANCELLED) return s;
        note(s);
    }
    const std::uint8_t* list = NtfsMftRecord::FindAttribute(nullptr, kAttrList, nullptr, 0, nullptr);
    if (list != nullptr && AttrNonResident(list)) {
        NtfsAttribute t(volume_, this);
        if (t.LoadFromRecord(list, this, kRunHint) == VEXL_SUCCESS) {
            bool touched = false;
            s = t.WipeTail(sink, pattern, patternClusters, fill, &touched);
            if (touched) ++k[1];
            if (s == VEXL_ERR_CANCELLED) return s;
            note(s);
        }
    }
    return first;
}

// --- moving a file to lower records -----------------------------------------------------------------

namespace {

// NTFS sets the records below 24 aside for its own files.
constexpr std::uint32_t kFirstUserRecord = 24;
constexpr std::size_t kHeaderRecordNumber = 0x2C;  // present when the update sequence starts at 48 or later

// Lowest free record above `after` (0: from the first user record) and below limit, never `aside`.
bool LowestFreeRecord(NtfsVolume* v, std::uint32_t after, std::uint32_t limit, std::uint32_t aside,
                      std::uint32_t* out) noexcept {
    // The search starts at the later of after + 1 and 24: after 0 starts at 24, after 30 at 31. A
    // dry run marks nothing as used, so passing in the last record chosen is what keeps it from
    // choosing the same one twice.
    for (std::uint32_t n = std::max(after + 1, kFirstUserRecord); n < limit; ++n) {
        if (n != aside && v->IsMftRecordFree(n)) {
            *out = n;
            return true;
        }
    }
    return false;
}

// A move writes the record's image under its new number n first; the old slot is given back only
// once every reference names n, so that a write failing half way leaves the file reachable under
// one of its two numbers.
VexlStatus CopyRecordTo(NtfsMftRecord* r, std::uint32_t n) noexcept {
    const std::uint32_t old = r->Number();
    std::uint8_t* b = r->Buffer();
    StoreLe16(b + rec::kFlags, static_cast<std::uint16_t>(LoadLe16(b + rec::kFlags) | rec::kInUse));
    // The number has to change before WriteBack, which is to write the image to the new slot and
    // not over the old one.
    r->Renumber(n);
    r->Volume()->MarkMftRecordUsed(n);
    r->SetDirty();
    VexlStatus s = r->WriteBack();
    if (s != VEXL_SUCCESS) {
        // The write failed, so the record takes its old number back and the new slot is released.
        // The old slot has not been touched.
        r->Renumber(old);
        r->Volume()->FreeMftRecord(n);
    }
    return s;
}

// The old slot of a moved record: written as not in use (its own number in the header) and freed.
VexlStatus FreeOldSlot(NtfsMftRecord* r, std::uint32_t old) noexcept {
    NtfsVolume* v = r->Volume();
    MemBuffer<std::uint8_t> copy;
    if (!copy.Allocate(v->Memory(), v->RecordSize())) return FAIL(VEXL_ERR_NO_MEMORY);
    // The work is done on a copy, because the record's own buffer now belongs to the new number
    // and must stay marked in use.
    std::memcpy(copy.data(), r->Buffer(), v->RecordSize());
    StoreLe16(copy.data() + rec::kFlags, static_cast<std::uint16_t>(LoadLe16(copy.data() + rec::kFlags) & ~rec::kInUse));
    if (LoadLe16(copy.data() + rec::kUsaOffset) >= 48) StoreLe32(copy.data() + kHeaderRecordNumber, old);
    VexlStatus s = v->IoMftRecord(old, copy.data(), true);
    if (s != VEXL_SUCCESS) return s;
    // The slot is released only after the write succeeded; otherwise the volume could hand out a
    // record that is still marked in use on disk.
    v->FreeMftRecord(old);
    return VEXL_SUCCESS;
}

void Step(ProgressSink* sink) noexcept {
    if (sink == nullptr) return;
    const std::uint64_t one = 1;
    sink->Advance(&one);
}

// The parent's entries of one name (and of its DOS twin) take the new record number. The root is
// reached through its own directory object, whose index would not see a change made beside it.
VexlStatus UpdateParent(NtfsVolume* v, std::uint32_t parent, const std::uint8_t* name, const std::uint8_t* twin,
                        std::uint32_t record, bool dryRun) noexcept {
    auto* root = static_cast<NtfsDir*>(v->Root());
    // Record 5 is the root directory in NTFS. If it has no open index, the general path below
    // handles it like other directories.
    if (parent == 5 && root != nullptr && root->Index() != nullptr && root->Record() != nullptr) {
        VexlStatus s = root->Index()->UpdateReferences(name, twin, record, dryRun);
        if (s == VEXL_SUCCESS && !dryRun) s = root->Record()->Flush(nullptr, false);
        return s;
    }
    NtfsFileRecord* p = NtfsFileRecord::Get(v, parent);
    if (p == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = p->EnsureLoaded();
    if (s == VEXL_SUCCESS) {
        NtfsNameIndex index(v);
        s = index.OpenDir(p);
        if (s == VEXL_SUCCESS) s = index.UpdateReferences(name, twin, record, dryRun);
        // The index is closed on failure as well, and before the parent is flushed and released.
        index.Close();
        if (s == VEXL_SUCCESS && !dryRun) s = p->Flush(nullptr, false);
    }
    NtfsFileRecord::Release(p);
    return s;
}

}  // namespace

// Changes the number in memory and, where the header has the field, in the buffer. Writing is up
// to the caller.
void NtfsMftRecord::Renumber(std::uint32_t record) noexcept {
    number_ = record;
    if (buffer_ != nullptr && LoadLe16(buffer_ + rec::kUsaOffset) >= 48) StoreLe32(buffer_ + kHeaderRecordNumber, record);
}

// Called for each entry of a moved directory; points both the entry and the child's matching file
// name at the directory's new record. The return value says whether the entry was changed.
// Failures go into the context, where the first one stays, so MoveBelow has to look at the
// context's status after the walk.
bool NtfsRenumberChild(std::uint8_t* entry, void* context) noexcept {
    auto* c = static_cast<NtfsRenumberContext*>(context);
    const std::uint32_t keyLength = EntryKeyLength(entry);
    const std::uint8_t* key = entry + ie::kKey;
    // A file name key has 66 fixed bytes before the name, so 68 is the least for a name of one
    // character.
    if (keyLength < 68 || !NtfsFileNameKeyIsSound(key, keyLength)) {
        if (c->status == VEXL_SUCCESS) c->status = FAIL(VEXL_ERR_CORRUPT);
        return false;
    }
    NtfsFileRecord* child = NtfsFileRecord::Get(c->volume, EntryRecord(entry));
    if (child == nullptr) {
        if (c->status == VEXL_SUCCESS) c->status = FAIL(VEXL_ERR_NO_MEMORY);
        return false;
    }
    bool changed = false;
    VexlStatus s = child->EnsureLoaded();
    // The child's file names may sit in extension records, so these are loaded before the search.
    if (s == VEXL_SUCCESS) s = child->LoadAllExtensions();
    const std::uint32_t keyName = key[fn::kNameLength];
    std::uint8_t* found = nullptr;
    NtfsMftRecord* holder = nullptr;
    if (s == VEXL_SUCCESS) {
        std::uint8_t* cursor = nullptr;
        NtfsMftRecord* h = nullptr;
        for (std::uint8_t* a = child->FindAttribute(nullptr, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr, &h);
             a != nullptr; a = child->FindAttribute(a, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr, &h)) {
            // The value must be long enough for a name of the key's length before the two are
            // compared; 5 characters need 66 + 10 = 76 bytes.
            if (AttrNonResident(a) || ValueLength(a) < fn::kName + 2 * keyName) continue;
            const std::uint8_t* v = Value(a);
            // The low 48 bits of a reference are the record number and the upper 16 the sequence
            // number. A file with links in several directories has several names, and the ones
            // with another parent must stay as they are.
            if (static_cast<std::uint32_t>(LoadLe64(v + fn::kParent) & 0xFFFFFFFFFFFFull) != c->oldRecord) continue;
            // Namespace and name must match byte for byte, so a DOS name and a Win32 name are each
            // matched with their own entry.
            if (v[fn::kNameLength] != keyName || v[fn::kNamespace] != key[fn::kNamespace] ||
                std::memcmp(v + fn::kName, key + fn::kName, 2 * keyName) != 0)
                continue;
            found = a;
            holder = h;
            break;
        }
        if (found == nullptr) s = FAIL(VEXL_ERR_CORRUPT);
    }
    // A dry run has by now shown that the child loads and that its name is found, and stops short
    // of changing either copy.
    if (s == VEXL_SUCCESS && !c->dryRun) {
        // the parent reference keeps its sequence number: only the record half changes
        StoreLe32(found + LoadLe16(found + attr::kValueOffset) + fn::kParent, c->newRecord);
        StoreLe32(entry + ie::kKey + fn::kParent, c->newRecord);
        holder->SetDirty();
        s = child->Flush(nullptr, false);
        // Set even if the flush failed, because the entry in memory already has the new number.
        changed = true;
    }
    if (s != VEXL_SUCCESS && c->status == VEXL_SUCCESS) c->status = s;
    NtfsFileRecord::Release(child);
    return changed;
}

// Moves the base record and the extension records that lie at or above limit to free records below
// it. moved counts them, in a dry run too. A file with all its records below limit succeeds with
// moved at 0.
VexlStatus NtfsFileRecord::MoveBelow(ProgressSink* sink, std::uint32_t limit, bool dryRun, std::uint32_t* moved) noexcept {
    *moved = 0;
    if (!dryRun && !volume_->CanWrite()) return FAIL(VEXL_ERR_READ_ONLY);
    VexlStatus s = EnsureLoaded();
    if (s == VEXL_SUCCESS) s = LoadAllExtensions();
    if (s == VEXL_SUCCESS && (!InUse() || BaseReference() != 0)) s = FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (s != VEXL_SUCCESS) return s;
    const std::uint32_t old = number_;
    const std::uint64_t oldReference = Reference();  // the $R key names the file by it
    // system files keep their fixed numbers (their extension records may still move)
    if (old >= limit && (volume_->IsMetadataRecord(old) || old < kFirstUserRecord)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // the record the volume keeps aside for its next extension record is not free to take
    const std::uint32_t aside = volume_->reservedCandidate_;
    std::uint32_t taken = 0;  // the last record chosen on this call
    if (old >= limit) {
        if (!dryRun) Step(sink);
        std::uint32_t n = 0;
        if (!LowestFreeRecord(volume_, taken, limit, aside, &n)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        taken = n;
        // The first pass with true only checks that the list can take the new number, in a dry run
        // as well, so a refusal comes before anything is written.
        if (attrList_ != nullptr && !attrList_->ReplaceRecordNumber(old, n, true)) return FAIL(VEXL_ERR_CORRUPT);
        if (!dryRun) {
            // a list kept in the record goes along with the copy
            if (attrList_ != nullptr) {
                attrList_->ReplaceRecordNumber(old, n, false);
                // A resident list is part of the record, so it has to be in the buffer before the
                // copy is written. A non-resident one is written further down, after the names
                // have been updated.
                if (attrList_->IsResident()) s = attrList_->WriteBack();
            }
            if (s == VEXL_SUCCESS) s = CopyRecordTo(this, n);
            if (s != VEXL_SUCCESS) return s;
        }
        // the $ObjId and $Reparse entries name the file by its record
        if (volume_->Version() >= 0x300) {
            // (a value that cannot be read is a failure, not a value that is not there)
            std::uint8_t key[16] = {};
            std::uint32_t got = 0;
            s = ReadAttribute(kAttrObjectId, nullptr, 0, nullptr, 0, key, 16, &got);
            // A successful read of fewer bytes means there is no such value, and so no index entry
            // to correct.
            if (s == VEXL_SUCCESS && got == 16) s = volume_->ObjIdUpdate(key, n, dryRun);
            if (s != VEXL_SUCCESS) return s;
            got = 0;
            s = ReadAttribute(kAttrReparse, nullptr, 0, nullptr, 0, key, 4, &got);
            if (s == VEXL_SUCCESS && got == 4) s = volume_->ReparseUpdate(LoadLe32(key), oldReference, n, dryRun);
            if (s != VEXL_SUCCESS) return s;
        }
        // the parents' entries of every name, a Win32 name with its DOS twin
        std::uint8_t* cursor = nullptr;
        for (std::uint8_t* a = FindAttribute(nullptr, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr);
             a != nullptr; a = FindAttribute(a, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr)) {
            // The fixed part is checked first, because the name length tested next lies inside it.
            if (AttrNonResident(a) || ValueLength(a) < fn::kName ||
                ValueLength(a) < fn::kName + 2u * Value(a)[fn::kNameLength])
                return FAIL(VEXL_ERR_CORRUPT);
            const std::uint8_t* v = Value(a);
            // A DOS name is not handled by itself: it is passed along as the twin of its Win32
            // name.
            if (v[fn::kNamespace] == fn::kDos) continue;
            const auto parent = static_cast<std::uint32_t>(LoadLe64(v + fn::kParent) & 0xFFFFFFFFFFFFull);
            // the DOS twin of a Win32 name sits in the same directory (a file may have names in several)
            const std::uint8_t* twin = nullptr;
            std::uint8_t* at = nullptr;
            // The inner search has its own cursor, so the outer walk goes on where it was. Names
            // of other namespaces have no twin and skip the search.
            for (std::uint8_t* d = v[fn::kNamespace] == fn::kWin32
                                       ? FindAttribute(nullptr, &at, kAttrFileName, nullptr, 0, nullptr, nullptr)
                                       : nullptr;
                 d != nullptr && twin == nullptr; d = FindAttribute(d, &at, kAttrFileName, nullptr, 0, nullptr, nullptr)) {
                const std::uint8_t* dv = Value(d);
                if (!AttrNonResident(d) && ValueLength(d) >= fn::kName && dv[fn::kNamespace] == fn::kDos &&
                    NtfsFileNameKeyIsSound(dv, ValueLength(d)) && LoadLe32(dv + fn::kParent) == parent)
                    twin = dv;
            }
            s = UpdateParent(volume_, parent, v, twin, n, dryRun);
            if (s != VEXL_SUCCESS) return s;
        }
        if ((Flags() & rec::kDirectory) != 0) {
            NtfsNameIndex own(volume_);
            s = own.OpenDir(this);
            NtfsRenumberContext c{volume_, old, n, dryRun, VEXL_SUCCESS};
            if (s == VEXL_SUCCESS) s = own.ForEachEntryUpdate(NtfsRenumberChild, &c);
            own.Close();
            // Failures at single children do not stop the walk; they show up in the context.
            if (s == VEXL_SUCCESS) s = c.status;
            if (s != VEXL_SUCCESS) return s;
        }
        if (!dryRun) {
            for (std::uint32_t i = 0; i < extCount_ && s == VEXL_SUCCESS; ++i) {
                // Writing 32 bits replaces the record number in the base reference and keeps the
                // sequence number in its upper part.
                StoreLe32(ext_[i]->Buffer() + rec::kBaseRef, n);
                ext_[i]->SetDirty();
                s = ext_[i]->WriteBack();
            }
            if (s == VEXL_SUCCESS && attrList_ != nullptr) s = attrList_->WriteBack();
            // This comes last: parents, children, extensions and the list name the new record by
            // now, and after a failure before this point the old slot is still in use.
            if (s == VEXL_SUCCESS) s = FreeOldSlot(this, old);
            if (s != VEXL_SUCCESS) return s;
        }
        ++*moved;
    }
    // Extensions are checked one by one, whether or not the base record moved. The search goes on
    // after the last record taken, so with 40, 41 and 50 free, a base record and two extensions
    // get them in that order.
    if (attrList_ != nullptr) {
        for (std::uint32_t i = 0; i < extCount_; ++i) {
            NtfsMftRecord* e = ext_[i];
            const std::uint32_t from = e->Number();
            if (from < limit) continue;
            if (!dryRun) Step(sink);
            std::uint32_t f = 0;
            if (!LowestFreeRecord(volume_, taken, limit, aside, &f)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
            taken = f;
            if (!attrList_->ReplaceRecordNumber(from, f, true)) return FAIL(VEXL_ERR_CORRUPT);
            if (!dryRun) {
                s = CopyRecordTo(e, f);
                if (s == VEXL_SUCCESS) {
                    // The list is changed only after the copy was written, so it does not name a
                    // record that is not there yet.
                    attrList_->ReplaceRecordNumber(from, f, false);
                    s = attrList_->WriteBack();
                }
                // A resident list lies in the base record, which must be written before the
                // extension's old slot is given up.
                if (s == VEXL_SUCCESS && attrList_->IsResident()) s = NtfsMftRecord::WriteBack();
                if (s == VEXL_SUCCESS) s = FreeOldSlot(e, from);
                if (s != VEXL_SUCCESS) return s;
            }
            ++*moved;
        }
    }
    if (dryRun || *moved == 0) return VEXL_SUCCESS;
    if (attrList_ != nullptr) {
        s = attrList_->WriteBack();
        if (s != VEXL_SUCCESS) return s;
    }
    // A last pass over all records stores what changed since they were written one by one, such as
    // directory entries kept in the base record.
    for (std::uint32_t i = 0; i < extCount_ && s == VEXL_SUCCESS; ++i) s = ext_[i]->WriteBack();
    if (s == VEXL_SUCCESS) s = NtfsMftRecord::WriteBack();
    return s;
}

}  // namespace Vexl
