// The volume's object-id and reparse-point stores: one object each per mount, opened on first use.
#include "internal.h"
#include "NtfsIndex.h"

namespace Vexl {

constexpr char kModule[] = "ntfs2\\fsstores";
#define FAIL(s) VEXL_FAIL(kModule, s)

namespace {
// The two tried bits live in once_, the two changed bits below in changes_, so the values of one
// pair need not avoid those of the other.
constexpr std::uint32_t kObjIdTried = 0x04;    // once-flags of the stores
constexpr std::uint32_t kReparseTried = 0x08;
constexpr std::uint32_t kObjIdChanged = 0x10;  // change flags
constexpr std::uint32_t kReparseChanged = 0x40;

// Makes and opens a store object once; later calls answer what the first one found.
template <class Store>
VexlStatus OpenOnce(NtfsVolume* v, MemoryOps* memory, std::uint32_t* once, std::uint32_t flag, std::uint32_t record,
                    Store** store) noexcept {
    // These cases leave the once-flag clear, so a store whose record number becomes known later
    // can still be opened.
    if (v->Version() < 0x300 || record == 0) return VEXL_ERR_NOT_FOUND;
    // The kind of the first failure is not kept: if the first call ran out of memory, the second
    // answers VEXL_ERR_NOT_FOUND.
    if ((*once & flag) != 0) return *store != nullptr ? VEXL_SUCCESS : VEXL_ERR_NOT_FOUND;
    *once |= flag;
    *store = new (memory) Store(v);
    // The flag is already set here, so a failed allocation is not tried again while the flag
    // stands.
    if (*store == nullptr) return VEXL_ERR_NO_MEMORY;
    const VexlStatus s = (*store)->Open(record);
    if (s != VEXL_SUCCESS) {
        delete *store;
        *store = nullptr;
    }
    return s;
}
}  // namespace

VexlStatus NtfsVolume::OpenObjIdStore() noexcept {
    const VexlStatus s = OpenOnce(this, memory_, &once_, kObjIdTried, objIdRecord_, &objIds_);
    // A volume without the store is an ordinary answer and passes through plainly; the remaining
    // errors go through FAIL.
    return s == VEXL_SUCCESS || s == VEXL_ERR_NOT_FOUND ? s : FAIL(s);
}

VexlStatus NtfsVolume::OpenReparseStore() noexcept {
    const VexlStatus s = OpenOnce(this, memory_, &once_, kReparseTried, reparseRecord_, &reparsePoints_);
    return s == VEXL_SUCCESS || s == VEXL_ERR_NOT_FOUND ? s : FAIL(s);
}

VexlStatus NtfsVolume::ObjIdSet(const std::uint8_t* value, std::uint32_t valueLength, std::uint64_t reference,
                                bool* done) noexcept {
    *done = false;
    // Older volumes have no such store. The caller gets success with *done still false, which
    // tells it that nothing was entered.
    if (version_ < 0x300) return VEXL_SUCCESS;
    VexlStatus s = OpenObjIdStore();
    if (s != VEXL_SUCCESS) return s;
    s = objIds_->Set(value, valueLength, reference, done);
    changes_ |= kObjIdChanged;
    // The flush runs even when Set failed, because a failed change may have altered part of the
    // tree. The changed bit survives a failed flush, and the error of Set wins over that of the
    // flush.
    const VexlStatus f = objIds_->Flush();
    if (f == VEXL_SUCCESS) changes_ &= ~kObjIdChanged;
    return s != VEXL_SUCCESS ? s : f;
}

VexlStatus NtfsVolume::ObjIdDelete(const std::uint8_t* id) noexcept {
    if (version_ < 0x300) return VEXL_SUCCESS;
    VexlStatus s = OpenObjIdStore();
    if (s != VEXL_SUCCESS) return s;
    // The bit goes up before Delete touches the index, so it already stands if the deletion stops
    // halfway.
    changes_ |= kObjIdChanged;
    s = objIds_->Delete(id);
    const VexlStatus f = objIds_->Flush();
    if (f == VEXL_SUCCESS) changes_ &= ~kObjIdChanged;
    return s != VEXL_SUCCESS ? s : f;
}

VexlStatus NtfsVolume::ReparseSet(std::uint32_t tag, std::uint64_t reference, bool* done) noexcept {
    *done = false;
    if (version_ < 0x300) return VEXL_SUCCESS;
    VexlStatus s = OpenReparseStore();
    if (s != VEXL_SUCCESS) return s;
    s = reparsePoints_->Set(tag, reference, done);
    changes_ |= kReparseChanged;
    const VexlStatus f = reparsePoints_->Flush();
    if (f == VEXL_SUCCESS) changes_ &= ~kReparseChanged;
    return s != VEXL_SUCCESS ? s : f;
}

VexlStatus NtfsVolume::ReparseDelete(std::uint32_t tag, std::uint64_t reference) noexcept {
    if (version_ < 0x300) return VEXL_SUCCESS;
    VexlStatus s = OpenReparseStore();
    if (s != VEXL_SUCCESS) return s;
    changes_ |= kReparseChanged;
    s = reparsePoints_->Delete(tag, reference);
    const VexlStatus f = reparsePoints_->Flush();
    if (f == VEXL_SUCCESS) changes_ &= ~kReparseChanged;
    return s != VEXL_SUCCESS ? s : f;
}

VexlStatus NtfsVolume::ObjIdUpdate(const std::uint8_t* objectId, std::uint32_t record, bool dryRun) noexcept {
    VexlStatus s = OpenObjIdStore();
    // Success is given just for a volume with no store record. If a record number is known but the
    // store could not be opened, VEXL_ERR_NOT_FOUND goes back to the caller, since entries may
    // exist that would keep the old record number.
    if (s == VEXL_ERR_NOT_FOUND && objIdRecord_ == 0) return VEXL_SUCCESS;  // no store: nothing to move
    if (s != VEXL_SUCCESS) return s;
    s = objIds_->Move(objectId, record, dryRun);
    // A dry run has nothing to write, so it ends with the answer of Move.
    if (s == VEXL_SUCCESS && !dryRun) s = objIds_->Flush();
    return s;
}

VexlStatus NtfsVolume::ReparseUpdate(std::uint32_t tag, std::uint64_t reference, std::uint32_t record,
                                     bool dryRun) noexcept {
    VexlStatus s = OpenReparseStore();
    if (s == VEXL_ERR_NOT_FOUND && reparseRecord_ == 0) return VEXL_SUCCESS;
    if (s != VEXL_SUCCESS) return s;
    s = reparsePoints_->Move(tag, reference, record, dryRun);
    if (s == VEXL_SUCCESS && !dryRun) s = reparsePoints_->Flush();
    return s;
}

// The bits in once_ stay set here. Until they are cleared elsewhere, a later open finds a null
// pointer and answers VEXL_ERR_NOT_FOUND instead of making a new store.
void NtfsVolume::CloseIdStores() noexcept {
    delete objIds_;
    objIds_ = nullptr;
    delete reparsePoints_;
    reparsePoints_ = nullptr;
}

}  // namespace Vexl
