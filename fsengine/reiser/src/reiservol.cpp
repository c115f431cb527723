// The ReiserFS volume: mount, the object list, volume information and the type query.
#include "reiser.h"

#include <new>

#include "vexl/TimeConv.h"

using namespace Vexl::reiser;
using Vexl::LoadLe16;
using Vexl::LoadLe32;
using Vexl::StoreLe16;
using Vexl::StoreLe32;

// Connects a ReiserFS volume to the engine: it mounts the device, shares one object entry among
// the users of each file or directory, opens the root directory, and reads or changes the super
// block's volume fields. Init has to succeed first, since the other calls work through the mount
// it stores. OpenRoot gets the root's entry from GetObject and builds the directory on it. The
// volume information calls share the super block copy held in the mount, which SetVolumeInfo
// changes and writes back.
FsVolume* CreateReiserVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept {
    return memory != nullptr ? new (memory) ReiserVolume(memory, strings, time) : nullptr;
}

// The order matters: the root and the entries go while the mount still exists, and the cache goes
// last because the mount points to it.
ReiserVolume::~ReiserVolume() {
    CloseRoot();
    DropObjects();
    if (mount_ != nullptr) {
        UnmountVolume(mount_);
        mount_->~Mount();
        memory_->Free(mount_);
        mount_ = nullptr;
    }
    cache_.FreeAll();
}

VexlStatus ReiserVolume::Init(Vexl::CRWBlock* device, std::uint32_t options) noexcept {
    if (device == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    // One mount for each volume. mount_ is set only on success, so Init may be called again after
    // a failure.
    if (mount_ != nullptr) return VEXL_ERR_INVALID_PARAMETER;
    options_ = options;
    device_ = device;
    cache_.FreeAll();
    cache_.Attach(memory_, device);
    void* raw = memory_->Alloc(sizeof(Mount));
    if (raw == nullptr) return VEXL_ERR_NO_MEMORY;
    Mount* m = new (raw) Mount();
    m->memory = memory_;
    m->device = device;
    m->cache = &cache_;
    VexlStatus st = MountVolume(m);
    if (st != VEXL_SUCCESS) {
        // Also runs on a mount that stopped halfway, so UnmountVolume has to cope with a partly
        // filled Mount.
        UnmountVolume(m);
        m->~Mount();
        memory_->Free(m);
        cache_.FreeAll();
        return st;
    }
    mount_ = m;
    return VEXL_SUCCESS;
}

// Tests the state found at mount, not the current notClean: marking the volume dirty through
// SetVolumeInfo therefore doesn't block later writes.
bool ReiserVolume::ReadOnly() noexcept {
    return readOnly_ || mount_ == nullptr || mount_->notCleanAtMount || device_ == nullptr || device_->IsReadOnly();
}

// Returns the listed entry when there is one, else reads the stat data and lists a new entry.
// Either way the caller gets one reference and must Release it.
VexlStatus ReiserVolume::GetObject(std::uint32_t dirId, std::uint32_t objectId, ReiserObjectEntry** out) noexcept {
    *out = nullptr;
    for (ReiserObjectEntry* o = objects_; o != nullptr; o = o->next_) {
        if (o->stat_.dirId == dirId && o->stat_.objectId == objectId) {
            o->AddRef();
            *out = o;
            return VEXL_SUCCESS;
        }
    }
    FsOwner<ReiserObjectEntry> object(new (memory_) ReiserObjectEntry(this));
    if (!object) return VEXL_ERR_NO_MEMORY;
    Path path(mount_);
    Key key;
    key.dirId = dirId;
    key.objectId = objectId;
    key.type = kTypeStat;
    key.length = 3;
    bool found = false;
    VexlStatus st = SearchByKey(mount_, key, kLeafLevel, &path, &found);
    if (st != VEXL_SUCCESS) return st;
    // A missing stat item counts as damage, not as a name that wasn't found.
    if (!found) return VEXL_ERR_CORRUPT;
    st = ReadStatData(path, &object->stat_);
    if (st != VEXL_SUCCESS) return st;
    ReiserObjectEntry* o = object.release();
    // This reference is the caller's. The list holds none, so the last Release deletes the entry.
    o->refs_ = 1;
    o->next_ = objects_;
    if (objects_ != nullptr) objects_->prev_ = o;
    objects_ = o;
    *out = o;
    return VEXL_SUCCESS;
}

void ReiserVolume::Unlist(ReiserObjectEntry* object) noexcept {
    // An entry that GetObject gives up before linking also comes here; the test against objects_
    // keeps the list intact then.
    if (object->prev_ != nullptr) object->prev_->next_ = object->next_;
    else if (objects_ == object) objects_ = object->next_;
    if (object->next_ != nullptr) object->next_->prev_ = object->prev_;
    object->prev_ = object->next_ = nullptr;
}

// Each delete runs the destructor, whose Unlist moves objects_ on; without that the loop would not
// end. Reference counts are ignored, so entry pointers are dead afterwards.
void ReiserVolume::DropObjects() noexcept {
    while (objects_ != nullptr) delete objects_;
}

VexlStatus ReiserVolume::OpenRoot() noexcept {
    CloseRoot();
    if (mount_ == nullptr) return VEXL_ERR_NOT_INITIALIZED;
    ReiserObjectEntry* object = nullptr;
    VexlStatus st = GetObject(kRootDirId, kRootObjectId, &object);
    if (st != VEXL_SUCCESS) return st;
    if (!object->IsDir()) {
        object->Release();
        return VEXL_ERR_CORRUPT;
    }
    FsOwner<ReiserDir> root(new (memory_) ReiserDir(this));
    if (!root) {
        object->Release();
        return VEXL_ERR_NO_MEMORY;
    }
    st = root->Make(nullptr, object, "root", 4);
    // GetObject's reference is given back whether or not Make succeeded; a directory that keeps
    // the object needs a reference of its own.
    object->Release();
    if (st != VEXL_SUCCESS) return st;
    SetRoot(root.release());
    return VEXL_SUCCESS;
}

// Teardown runs to the end even after an error, and the first error is returned. With no root it
// returns before DropObjects, which is why the destructor calls that itself.
VexlStatus ReiserVolume::CloseRoot() noexcept {
    if (root_ == nullptr) return VEXL_SUCCESS;
    VexlStatus st = root_->CloseChildren();
    VexlStatus flushed = Flush();
    delete root_;
    root_ = nullptr;
    currentDir_ = nullptr;
    DropObjects();
    return st != VEXL_SUCCESS ? st : flushed;
}

VexlStatus ReiserVolume::Flush() noexcept {
    // Every change is written when it is made; only the device's own cache is left.
    if (device_ == nullptr || ReadOnly()) return VEXL_SUCCESS;
    return device_->Flush();
}

// Null outputs are skipped. The label comes last, so the other outputs are already filled when its
// type is refused.
VexlStatus ReiserVolume::GetVolumeInfo(std::uint64_t* freeClusters, std::uint64_t* totalClusters,
                                       std::uint32_t* clusterSize, void* serial, NameType labelType, void* label,
                                       std::uint32_t labelCapacity, std::uint32_t* state,
                                       std::uint32_t* sectorSize) noexcept {
    if (mount_ == nullptr) return VEXL_ERR_NOT_INITIALIZED;
    const std::uint8_t* sb = mount_->super;
    if (freeClusters != nullptr) *freeClusters = LoadLe32(sb + kSbFreeBlocks);
    if (totalClusters != nullptr) *totalClusters = LoadLe32(sb + kSbBlockCount);
    if (clusterSize != nullptr) *clusterSize = mount_->blockSize;
    if (serial != nullptr) {
        // A short super block has no identifier, so the caller gets zeros instead of unrelated
        // bytes.
        if (mount_->shortSuper) memory_->Fill(serial, 0, kSbFieldSize);
        else memory_->Copy(serial, sb + kSbIdentifier, kSbFieldSize);
    }
    // 1 means not clean and 2 clean, the same codes SetVolumeInfo takes.
    if (state != nullptr) *state = mount_->notClean ? 1 : 2;
    if (sectorSize != nullptr) *sectorSize = device_->GetSectorSize() & 0xFFFF;
    if (label != nullptr && labelCapacity != 0) {
        // The extra byte ends a label that fills all 16 bytes of the field.
        char text[kSbFieldSize + 1] = {};
        if (!mount_->shortSuper) memory_->Copy(text, sb + kSbLabel, kSbFieldSize);
        if (labelType == VEXL_NAME_8BIT) {
            strings_->CopyN(VEXL_NAME_8BIT, label, text, labelCapacity);
            static_cast<char*>(label)[labelCapacity - 1] = '\0';
        } else if (labelType == VEXL_NAME_UTF16) {
            std::uint32_t out = 0;
            auto wide = static_cast<char16_t*>(label);
            wide[0] = u'\0';
            VexlStatus st = strings_->Convert(VEXL_NAME_8BIT, text, VEXL_LENGTH_MEASURE, label, labelCapacity, &out);
            if (st != VEXL_SUCCESS) return st;
            // The capacity counts UTF-16 units. With room for 8 and 8 converted, the terminator
            // replaces the last one, at index 7.
            wide[out < labelCapacity ? out : labelCapacity - 1] = u'\0';
        } else {
            return VEXL_ERR_BAD_NAME_TYPE;
        }
    }
    return VEXL_SUCCESS;
}

// A null serial or label, or a state of 0, leaves that field as it is.
VexlStatus ReiserVolume::SetVolumeInfo(const void* serial, NameType labelType, const void* label,
                                       std::uint32_t state) noexcept {
    if (mount_ == nullptr) return VEXL_ERR_NOT_INITIALIZED;
    if (ReadOnly()) return VEXL_ERR_READ_ONLY;
    // Bytes 84 to 115 of a format 3.5 super block are object ids in use: they take no label.
    if (mount_->shortSuper && (label != nullptr || serial != nullptr)) return VEXL_ERR_NOT_IMPLEMENTED;
    std::uint8_t* sb = mount_->super;
    bool changed = false;
    if (label != nullptr) {
        char text[kMaxName * 3 + 3] = {};
        std::uint32_t n = 0;
        VexlStatus st = NarrowName(strings_, labelType, label, VEXL_LENGTH_MEASURE, text, sizeof text - 1, &n);
        if (st != VEXL_SUCCESS) return st == VEXL_ERR_NAME_TOO_LONG ? VEXL_ERR_INVALID_PARAMETER : st;
        // The field holds 16 bytes; a longer label is cut there, never inside a UTF-8 sequence.
        if (n > kSbFieldSize) {
            // The loop looks at the first byte cut off. One "a" and eight two-byte characters make
            // 17 bytes: byte 16 is a continuation byte, so n drops to 15 and seven whole
            // characters stay.
            n = kSbFieldSize;
            while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
        }
        // Clears the field first, or the end of a longer old label would remain.
        memory_->Fill(sb + kSbLabel, 0, kSbFieldSize);
        memory_->Copy(sb + kSbLabel, text, n);
        changed = true;
    }
    if (serial != nullptr) {
        memory_->Copy(sb + kSbIdentifier, serial, kSbFieldSize);
        changed = true;
    }
    if (changed) {
        VexlStatus st = WriteSuper(mount_);
        if (st != VEXL_SUCCESS) return st;
    }
    if (state != 0) {
        const std::uint16_t wanted = state == 2 ? kStateClean : kStateNotClean;
        if (LoadLe16(sb + kSbUnmountState) != wanted) {
            const std::uint16_t before = LoadLe16(sb + kSbUnmountState);
            StoreLe16(sb + kSbUnmountState, wanted);
            VexlStatus st = WriteSuper(mount_);
            if (st != VEXL_SUCCESS) {
                // Puts the old state back in memory, so it agrees with notClean and a later super
                // block write doesn't carry the failed change.
                StoreLe16(sb + kSbUnmountState, before);
                return st;
            }
            mount_->notClean = wanted != kStateClean;
        }
    }
    return VEXL_SUCCESS;
}

VexlStatus ReiserVolume::IoControl(std::uint32_t code, const void*, std::uint32_t, void* output,
                                   std::uint32_t outputSize, std::uint32_t* bytesReturned) noexcept {
    if (code != Vexl::CtlGetFsType) return VEXL_ERR_NOT_IMPLEMENTED;
    if (output == nullptr || outputSize < 4) return VEXL_ERR_INVALID_PARAMETER;
    StoreLe32(output, VEXL_FS_REISER);
    if (bytesReturned != nullptr) *bytesReturned = 4;
    return VEXL_SUCCESS;
}

ReiserObjectEntry::~ReiserObjectEntry() { volume_->Unlist(this); }

// A count already at zero stays there. The caller must not use its pointer after this.
void ReiserObjectEntry::Release() noexcept {
    if (refs_ != 0 && --refs_ == 0) delete this;
}

// The name comes from the node, since linked names share one entry; the rest comes from the stat
// data.
VexlStatus ReiserObjectEntry::GetNodeInfo(const FsNode& node, FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    MemoryOps* memory = volume_->Memory();
    memory->Fill(info, 0, sizeof *info);
    VexlStatus st = GetInfo(info);
    if (st != VEXL_SUCCESS) return st;
    info->longNameType = VEXL_NAME_8BIT;
    // A 600-byte name is cut to 513, with the terminator at index 513.
    const std::uint32_t n = node.LongNameLength() < 513 ? node.LongNameLength() : 513;
    memory->Copy(info->longName.narrow, node.LongName(), n);
    info->longName.narrow[n] = '\0';
    info->longNameLength = static_cast<std::uint16_t>(n);
    return VEXL_SUCCESS;
}

// Sets only the fields below and clears nothing else, so GetNodeInfo zeroes the structure first.
VexlStatus ReiserObjectEntry::GetInfo(FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    std::uint32_t attributes = 0;
    switch (stat_.mode & kModeTypeMask) {
    case kModeDir: attributes = VEXL_ATTR_DIRECTORY; break;
    case kModeFile: break;
    // Neither directory nor regular file, such as a symbolic link; driverFlags carries the full
    // mode to tell which.
    default: attributes = 0x80000000u; break;
    }
    if ((stat_.mode & kWriteBits) == 0) attributes |= VEXL_ATTR_READONLY;
    info->attributes = attributes;
    info->driverFlags = stat_.mode;
    info->creationTime = UnixTimeToFileTime(stat_.changeTime);
    info->accessTime = UnixTimeToFileTime(stat_.accessTime);
    info->writeTime = UnixTimeToFileTime(stat_.modifyTime);
    info->size = stat_.size;
    info->identity = stat_.objectId;
    // Clamped because a plain cast would wrap: 70000 links would show as 4464.
    info->links = static_cast<std::uint16_t>(stat_.links > 0xFFFF ? 0xFFFF : stat_.links);
    return VEXL_SUCCESS;
}
