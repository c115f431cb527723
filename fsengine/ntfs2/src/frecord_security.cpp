// Security descriptors of files: the volume's $Secure store (opened once per mount) and the record-level
// get and set. On NTFS 3.x most files name a descriptor by the security id in their 72-byte
// $STANDARD_INFORMATION; the records 3, 4, 5 and 7 and every record of an older volume keep a
// $SECURITY_DESCRIPTOR attribute instead.
#include "NtfsIndex.h"
#include "NtFormat.h"

#include "internal.h"

namespace Vexl {

// Builds default descriptors, opens and flushes the volume-wide store, and reads or changes the
// descriptor of one record. A read asks the record for its security id first and turns to the
// record's own attribute only when that id is 0. A write picks its place by volume version and
// record number: the store hands out an id that goes into the standard information, or the bytes
// go into the attribute. The store opens on first use, and a newly added descriptor is flushed
// before the id is returned for use in a record.
constexpr char kModule[] = "ntfs2\\frecord_security";
#define FAIL(s) VEXL_FAIL(kModule, s)

namespace {

constexpr std::uint32_t kSecurityTried = 0x02;   // once-flag of the store
constexpr std::uint32_t kSecurityChanged = 0x20;  // change flag: a descriptor was added
// Upper bound in bytes, itself allowed, for descriptors passed in and for attribute sizes read
// back from disk.
constexpr std::uint32_t kMaxDescriptor = 0x10000;

// Decides where SetSecurity writes. GetSecurity does not ask it but follows whatever id the record
// holds. On a 0x300 volume record 6 gives true and record 5 false.
bool UsesSecurityId(NtfsVolume* vol, std::uint32_t record) noexcept {
    return vol->Version() >= 0x300 && record != 3 && record != 4 && record != 5 && record != 7;
}

// The descriptor new files get (96 bytes): self-relative, DACL present, one access-allowed ACE for
// Everyone, owned by the Administrators group, the group a domain's users.
std::uint32_t BuildFileDescriptor(std::uint8_t* d) noexcept {
    std::memset(d, 0, 96);
    d[0] = 1;                  // revision
    StoreLe16(d + 2, 0x8004);  // self-relative, DACL present
    StoreLe32(d + 4, 0x34);    // owner
    StoreLe32(d + 8, 0x44);    // group
    StoreLe32(d + 16, 0x14);   // DACL
    std::uint8_t* acl = d + 0x14;
    acl[0] = 2;
    StoreLe16(acl + 2, 0x20);
    StoreLe16(acl + 4, 1);
    // the ACL keeps its 0x20 bytes, but its ACE is exactly as long as its SID needs: ntfs-3g refuses
    // a descriptor whose ACE carries trailing bytes
    std::uint8_t* ace = acl + 8;
    // 8 bytes of ACE header and mask plus a 12-byte SID make 0x14. With the 8-byte ACL header that
    // is 28 of the ACL's 32 bytes, so 4 spare bytes follow the ACE.
    StoreLe16(ace + 2, 0x14);
    StoreLe32(ace + 4, 0x001F01FF);
    ace[8] = 1;  // S-1-1-0
    ace[9] = 1;
    // The SID starts at ace + 8 and its six-byte authority is big-endian, so the value 1 belongs
    // in the last of those bytes. The owner and group SIDs set byte 7 for the same reason.
    ace[15] = 1;
    std::uint8_t* owner = d + 0x34;  // S-1-5-32-544
    owner[0] = 1;
    owner[1] = 2;
    owner[7] = 5;
    StoreLe32(owner + 8, 32);
    StoreLe32(owner + 12, 544);
    std::uint8_t* group = d + 0x44;  // S-1-5-21-d1-d2-d3-513
    group[0] = 1;
    group[1] = 5;
    group[7] = 5;
    StoreLe32(group + 8, 21);
    StoreLe32(group + 12, 0x5EC0DE01);
    StoreLe32(group + 16, 0x5EC0DE02);
    StoreLe32(group + 20, 0x5EC0DE03);
    StoreLe32(group + 24, 513);
    return 96;
}

}  // namespace

// Kind 1 is built here; 0, 2 and 3 come from NtfsFormatDescriptor, and a higher kind gives null.
// The kind 1 result points to static storage filled on the first call, so callers must not free
// it.
const std::uint8_t* NtfsSecure::DefaultDescriptor(std::uint32_t kind, std::uint32_t* length) noexcept {
    if (kind != 1) return kind <= 3 ? NtfsFormatDescriptor(kind, length) : nullptr;
    static std::uint8_t file[96];
    static const std::uint32_t size = BuildFileDescriptor(file);
    if (length != nullptr) *length = size;
    return file;
}

VexlStatus NtfsFileRecord::AddSecurityDescriptor(std::uint32_t kind) noexcept {
    std::uint32_t n = 0;
    const std::uint8_t* d = NtfsSecure::DefaultDescriptor(kind, &n);
    if (d == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    NtfsAttribute a(volume_, this);
    if (a.NewResidentHeader(kAttrSecurity, d, n, n, nullptr, 0, 0) == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    a.SetOwner(this);
    VexlStatus s = a.Store(this, nullptr);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// --- the volume's store ----------------------------------------------------------------------------------

VexlStatus NtfsVolume::OpenSecurityStore() noexcept {
    if (version_ < 0x300) return VEXL_ERR_NOT_FOUND;
    // A failed first open is remembered: that call returns the real error, later ones
    // VEXL_ERR_NOT_FOUND without touching the disk again.
    if ((once_ & kSecurityTried) != 0) return secure_ != nullptr ? VEXL_SUCCESS : VEXL_ERR_NOT_FOUND;
    once_ |= kSecurityTried;
    FsOwner<NtfsSecure> secure(new (memory_) NtfsSecure(this));
    if (!secure) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = secure->Open();
    if (s != VEXL_SUCCESS) return FAIL(s);
    secure_ = secure.release();
    return VEXL_SUCCESS;
}

VexlStatus NtfsVolume::SecurityIdForDescriptor(const std::uint8_t* descriptor, std::uint32_t length,
                                               std::uint32_t* id, bool* added) noexcept {
    *id = 0;
    if (added != nullptr) *added = false;
    // 20 bytes is the fixed header of a self-relative descriptor, so anything shorter cannot hold
    // its own offsets.
    if (descriptor == nullptr || length < 20 || length > kMaxDescriptor) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus s = OpenSecurityStore();
    if (s != VEXL_SUCCESS) return s;
    bool fresh = false;
    s = secure_->AddDescriptor(descriptor, length, id, &fresh);
    if (s != VEXL_SUCCESS) return FAIL(s);
    if (added != nullptr) *added = fresh;
    if (fresh) {
        // Set before the flush, because FlushSecurity clears the flag only on success; after a
        // failed flush the change still counts as pending.
        changes_ |= kSecurityChanged;
        // a new descriptor reaches the disk before any file names its id
        s = FlushSecurity();
        if (s != VEXL_SUCCESS) return s;
    }
    return VEXL_SUCCESS;
}

VexlStatus NtfsVolume::GetSecurityDescriptor(std::uint32_t id, std::uint8_t** descriptor,
                                             std::uint32_t* length) noexcept {
    *descriptor = nullptr;
    *length = 0;
    VexlStatus s = OpenSecurityStore();
    if (s != VEXL_SUCCESS) return s;
    return secure_->GetDescriptor(id, descriptor, length);
}

VexlStatus NtfsVolume::FlushSecurity() noexcept {
    if (secure_ == nullptr) return VEXL_SUCCESS;
    VexlStatus s = secure_->Flush();
    if (s != VEXL_SUCCESS) return FAIL(s);
    changes_ &= ~kSecurityChanged;
    return VEXL_SUCCESS;
}

void NtfsVolume::CloseSecurityStore() noexcept {
    delete secure_;
    secure_ = nullptr;
}

// --- one file's descriptor -------------------------------------------------------------------------------

std::uint32_t NtfsFileRecord::SecurityId() noexcept {
    if (volume_->Version() < 0x300) return 0;
    std::uint8_t* cursor = nullptr;
    std::uint8_t* si = FindAttribute(nullptr, &cursor, kAttrStandardInfo, nullptr, 0, nullptr, nullptr);
    if (si == nullptr || AttrNonResident(si) || ValueLength(si) < 72) return 0;
    return LoadLe32(Vexl::Value(si) + 52);
}

// Success with a null descriptor and length 0 means the record has none, so callers must test the
// pointer as well as the status. Bytes read from the attribute arrive in a buffer from memory_
// that passes to the caller.
VexlStatus NtfsFileRecord::GetSecurity(std::uint8_t** descriptor, std::uint32_t* length) noexcept {
    *descriptor = nullptr;
    *length = 0;
    VexlStatus s = EnsureLoaded();
    if (s != VEXL_SUCCESS) return s;
    const std::uint32_t id = SecurityId();
    if (id != 0) return volume_->GetSecurityDescriptor(id, descriptor, length);
    std::uint8_t* cursor = nullptr;
    if (FindAttribute(nullptr, &cursor, kAttrSecurity, nullptr, 0, nullptr, nullptr) == nullptr) return VEXL_SUCCESS;
    std::uint64_t size = 0;
    s = GetAttributeSizes(kAttrSecurity, nullptr, 0, &size, nullptr);
    if (s != VEXL_SUCCESS) return s;
    if (size == 0) return VEXL_SUCCESS;
    // Checked while the size is still 64 bits wide, before it sets the allocation and is narrowed
    // to 32 bits.
    if (size > kMaxDescriptor) return FAIL(VEXL_ERR_CORRUPT);
    auto* out = static_cast<std::uint8_t*>(memory_->Alloc(static_cast<std::size_t>(size)));
    if (out == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    std::uint32_t done = 0;
    s = ReadAttribute(kAttrSecurity, nullptr, 0, nullptr, 0, out, static_cast<std::uint32_t>(size), &done);
    if (s != VEXL_SUCCESS || done != size) {
        memory_->Free(out);
        return FAIL(s != VEXL_SUCCESS ? s : VEXL_ERR_READ_FAILED);
    }
    *descriptor = out;
    *length = static_cast<std::uint32_t>(size);
    return VEXL_SUCCESS;
}

// A length of 0 removes the descriptor, and d is then ignored.
VexlStatus NtfsFileRecord::SetSecurity(const std::uint8_t* d, std::uint32_t n) noexcept {
    if (!volume_->CanWrite()) return VEXL_ERR_READ_ONLY;
    if (n != 0 && (d == nullptr || n < 20 || n > kMaxDescriptor)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus s = EnsureLoaded();
    if (s != VEXL_SUCCESS) return s;
    const bool usesId = UsesSecurityId(volume_, number_);
    std::uint8_t* cursor = nullptr;
    NtfsMftRecord* holder = nullptr;
    std::uint8_t* si = FindAttribute(nullptr, &cursor, kAttrStandardInfo, nullptr, 0, nullptr, nullptr, &holder);
    const bool siSound = si != nullptr && !AttrNonResident(si) && ValueLength(si) >= 48;
    if (n != 0 && usesId) {
        if (!siSound) return FAIL(VEXL_ERR_CORRUPT);
        std::uint32_t id = 0;
        s = volume_->SecurityIdForDescriptor(d, n, &id, nullptr);
        if (s != VEXL_SUCCESS) return s;
        // the store's flush may have moved things: look again
        cursor = nullptr;
        si = FindAttribute(nullptr, &cursor, kAttrStandardInfo, nullptr, 0, nullptr, nullptr, &holder);
        if (si == nullptr || AttrNonResident(si) || ValueLength(si) < 48) return FAIL(VEXL_ERR_CORRUPT);
        if (ValueLength(si) >= 72) {
            // An unchanged id leaves the record clean. Otherwise holder, the record FindAttribute
            // reported for this attribute, is the one marked dirty.
            if (LoadLe32(Vexl::Value(si) + 52) != id) {
                StoreLe32(Vexl::Value(si) + 52, id);
                holder->SetDirty();
            }
            return VEXL_SUCCESS;
        }
        // a 48-byte value grows to the 72-byte form that carries the id
        std::uint8_t value[72] = {};
        // Copied out before the resize, since si may no longer be valid after it. A 48-byte value
        // keeps bytes 0 to 47, the id fills 52 to 55 and the rest of the new tail is zero.
        std::memcpy(value, Vexl::Value(si), ValueLength(si));
        StoreLe32(value + 52, id);
        s = SetAttributeSize(kAttrStandardInfo, nullptr, 0, nullptr, 72, nullptr);
        std::uint32_t done = 0;
        if (s == VEXL_SUCCESS) s = WriteAttribute(kAttrStandardInfo, nullptr, 0, nullptr, 0, value, 72, 0, &done);
        return s == VEXL_SUCCESS ? s : FAIL(s);
    }
    if (n != 0) {
        std::uint32_t done = 0;
        s = SetAttributeSize(kAttrSecurity, nullptr, 0, nullptr, n, nullptr);
        if (s == VEXL_SUCCESS) s = WriteAttribute(kAttrSecurity, nullptr, 0, nullptr, 0, d, n, 0, &done);
        // GetSecurity prefers a nonzero id, so one left behind would hide the bytes just written.
        // A nonzero result also proves the value is resident and at least 72 bytes long, which
        // makes the store at offset 52 fit.
        if (s == VEXL_SUCCESS && SecurityId() != 0) {
            // the attribute now holds the descriptor: the id must not name another one
            cursor = nullptr;
            si = FindAttribute(nullptr, &cursor, kAttrStandardInfo, nullptr, 0, nullptr, nullptr, &holder);
            if (si != nullptr) {
                StoreLe32(Vexl::Value(si) + 52, 0);
                holder->SetDirty();
            }
        }
        return s == VEXL_SUCCESS ? s : FAIL(s);
    }
    // Only removal gets this far, and metadata records may not lose their descriptor.
    if (volume_->IsMetadataRecord(number_)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (usesId) {
        if (!siSound) return FAIL(VEXL_ERR_CORRUPT);
        // The id is cleared as well as the attribute deleted, because GetSecurity would otherwise
        // still find the old descriptor through the store. A 48-byte value has no id to clear.
        if (ValueLength(si) >= 72 && LoadLe32(Vexl::Value(si) + 52) != 0) {
            StoreLe32(Vexl::Value(si) + 52, 0);
            holder->SetDirty();
        }
    }
    s = DeleteAttribute(kAttrSecurity, nullptr, 0, nullptr);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

}  // namespace Vexl
