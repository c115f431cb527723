// The NTFS volume: mount, system files, record cache, flush, volume information, space and I/O.
#include "internal.h"

#include "vexl/driver/Names.h"
#include "Lznt1.h"
#include "NtfsDir.h"


namespace Vexl {

// Tags a failing status with this file's module id. The result is still a status, so it can be
// returned directly.
#define FAIL(s) VEXL_FAIL(kModFsntfs, s)

// Lengths count UTF-16 units, not bytes. When either name is empty the answer comes from the
// lengths alone and neither pointer is read: la 0 against lb 3 gives -3, and two empty names give
// 0. With exact false the comparison ignores case.
int NtfsNameCompare(const void* a, std::uint32_t la, const void* b, std::uint32_t lb, bool exact) noexcept {
    if (la == 0 || lb == 0) return static_cast<int>(la) - static_cast<int>(lb);
    return UnicodeNameCompare(static_cast<const char16_t*>(a), la, static_cast<const char16_t*>(b), lb, exact);
}

namespace {

const char16_t kNameMft[] = u"$MFT";
const char16_t kNameMirr[] = u"$MFTMirr";
const char16_t kNameVolume[] = u"$Volume";
const char16_t kNameAttrDef[] = u"$AttrDef";
const char16_t kNameBitmap[] = u"$Bitmap";
const char16_t kNameBadClus[] = u"$BadClus";
const char16_t kNameBad[] = u"$Bad";

// Counts units up to the terminating zero, so the text must be terminated and must not be null.
std::uint32_t Len16(const char16_t* s) {
    std::uint32_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

}  // namespace

NtfsVolume::NtfsVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept
    : FsVolume(memory, strings, time) {}

// Adds to a little-endian counter kept as raw bytes in stats_. The offset is in bytes, and the sum
// wraps at 32 bits.
void NtfsVolume::CountStat32(std::size_t offset, std::uint32_t add) noexcept {
    StoreLe32(stats_ + offset, LoadLe32(stats_ + offset) + add);
}
void NtfsVolume::CountStat64(std::size_t offset, std::uint64_t add) noexcept {
    StoreLe64(stats_ + offset, LoadLe64(stats_ + offset) + add);
}

// Answers whether a record carries the given name, so that a system file is recognised by its name
// as well as by its record number. The qualified call picks the base class search, and each hit is
// handed back as the start of the next one, since a record can hold several names.
bool NtfsVolume::HasFileName(NtfsFileRecord* r, const char16_t* name) noexcept {
    const std::uint32_t n = Len16(name);
    for (std::uint8_t* a = r->NtfsMftRecord::FindAttribute(nullptr, kAttrFileName, nullptr, 0, nullptr); a != nullptr;
         a = r->NtfsMftRecord::FindAttribute(a, kAttrFileName, nullptr, 0, nullptr)) {
        // The fixed part of a file name value is 66 bytes, with the name's length at byte 64.
        // Shorter values are passed over so that the read of v[64] stays inside the value.
        if (AttrNonResident(a) || ValueLength(a) < 66) continue;
        const std::uint8_t* v = Vexl::Value(a);
        // The stored length is held against the real value size before any character is compared.
        // For $MFT, n is 4 and the value must have at least 66 + 8 = 74 bytes.
        if (v[64] != n || 66u + 2u * n > ValueLength(a)) continue;
        if (NtfsNameCompare(v + 66, n, name, n, true) == 0) return true;
    }
    return false;
}

VexlStatus NtfsVolume::LoadSystemAttribute(NtfsFileRecord* r, const char16_t* fileName,
                                           std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                           std::uint32_t hint, bool needFlagsZero, NtfsAttribute** out) noexcept {
    *out = nullptr;
    // Refuses a record that is unsound, not in use or differently named before any of its
    // attributes is looked at.
    if (!r->IsSound() || !r->InUse() || !HasFileName(r, fileName)) return FAIL(VEXL_ERR_CORRUPT);
    std::uint8_t* cursor = nullptr;
    Vcn zero(0);
    std::uint8_t* a = r->FindAttribute(nullptr, &cursor, type, name, nameLength, &zero, nullptr);
    // The system streams loaded here must be non-resident. One stored inside its record counts as
    // damage.
    if (a == nullptr || !AttrNonResident(a)) return FAIL(VEXL_ERR_CORRUPT);
    // With needFlagsZero any flag bit is refused. Otherwise only compressed, sparse and encrypted
    // are, because these streams are mapped and moved as plain clusters.
    if (needFlagsZero ? AttrFlags(a) != 0 : (AttrFlags(a) & (kFlagCompressedOrSparse | kFlagEncrypted)) != 0)
        return FAIL(VEXL_ERR_CORRUPT);
    // The owner frees the attribute on the error returns below. On success the caller takes it
    // through out, and must keep the record alive for as long as the attribute points to it.
    FsOwner<NtfsAttribute> attr(new (memory_) NtfsAttribute(this, r));
    if (!attr) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = attr->LoadFromRecord(a, r, hint);
    // What the loader calls an invalid parameter was read from the disk here, so it is reported as
    // corruption.
    if (s != VEXL_SUCCESS) return FAIL(s == VEXL_ERR_INVALID_PARAMETER ? VEXL_ERR_CORRUPT : s);
    *out = attr.release();
    return VEXL_SUCCESS;
}

// Mounts in a fixed order: boot sector, $MFT, $MFTMirr, $BadClus, $Volume, $Bitmap, each step
// relying on the fields set before it. A failure returns at once and leaves the members built so
// far to the destructor, which does not flush because mounted_ is still false. OpenRoot has to
// follow before the volume accepts writes.
VexlStatus NtfsVolume::Init(Vexl::CRWBlock* device, std::uint32_t options) noexcept {
    options_ = options;
    device_ = device;
    if (device_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (strings_ != nullptr) {
        // Asks the caller's string code whether it treats "a" and "A" as equal. The answer sets or
        // clears kNtfsExactCase whatever the caller passed; without string code the passed option
        // stands.
        const VexlStatus probe = strings_->NameCompareN(VEXL_NAME_8BIT, "a", "A", 1, 1);
        if (probe != 0) options_ |= kNtfsExactCase;
        else options_ &= ~kNtfsExactCase;
    }
    // Until OpenRoot lifts this, BeforeWrite turns each device write into a success that touches
    // nothing.
    SuppressWrites(true);
    mounted_ = false;

    // boot sector
    const std::uint32_t devSector = device_->GetSectorSize() & 0xFFFF;
    // The buffer holds at least 4096 bytes, so a device with 512-byte sectors still delivers 4096
    // bytes to the parser.
    const std::uint32_t bufSize = devSector > 4096 ? devSector : 4096;
    std::uint8_t* boot = static_cast<std::uint8_t*>(memory_->Alloc(bufSize));
    if (boot == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    // The block size is set to the whole buffer, so one block read from block 0 fills it. The
    // device's own size, or 512 if it reports zero, is put back before the result is checked.
    device_->SetBlockSize(bufSize);
    const std::uint64_t zero = 0;
    VexlStatus s = device_->Read(&zero, boot, 1);
    device_->SetBlockSize(devSector != 0 ? devSector : 512);
    if (s != VEXL_SUCCESS) {
        memory_->Free(boot);
        return FAIL(s);
    }
    BootSector b{};
    s = ParseBootSector(boot, bufSize, (options_ & kNtfsAcceptHvln) != 0, &b);
    memory_->Free(boot);
    if (s != VEXL_SUCCESS) return FAIL(s);

    sectorSize_ = b.bytesPerSector;
    // Shifts stand in for divisions from here on. Sectors of 512 bytes give 9, clusters of 4096
    // bytes give 12.
    sectorShift_ = Log2(sectorSize_);
    sectorsPerCluster_ = b.sectorsPerCluster;
    clusterSize_ = b.clusterSize;
    clusterShift_ = Log2(clusterSize_);
    recordSize_ = b.recordSize;
    recordShift_ = recordSize_ >= 1024 ? Log2(recordSize_) : 9;
    // Rounded up: a 1024-byte record in 4096-byte clusters gives 1, a 4096-byte record in 512-byte
    // clusters gives 8.
    clustersPerRecord_ = (recordSize_ + clusterSize_ - 1) / clusterSize_;
    indexBlockSize_ = b.indexBlockSize;
    serial_ = b.serial;
    totalSectors_ = b.totalSectors;
    // These are narrowed to 32 bits here, but the 64-bit originals are checked against the cluster
    // count below before either narrowed value is used.
    mftLcn_ = static_cast<std::uint32_t>(b.mftLcn);
    mirrLcn_ = static_cast<std::uint32_t>(b.mirrLcn);
    device_->SetBlockSize(sectorSize_);
    deviceSectors_ = device_->GetSizeInBlocks();
    // A device that reports no size is taken to hold the volume plus one sector, the place of the
    // backup boot sector behind it.
    if (deviceSectors_ == 0) deviceSectors_ = totalSectors_ + 1;
    // Whole clusters only. With 512-byte sectors and 4096-byte clusters the shift is 3, so 8005
    // sectors give 1000 clusters and the last five sectors belong to none.
    const std::uint64_t clusters = totalSectors_ >> (clusterShift_ - sectorShift_);
    // Keeps each cluster number and the count itself within 32 bits, which the cast to
    // totalClusters_ below depends on.
    if (clusters >= 0xFFFFFFF9ull) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // the volume never reaches past its device
    if (totalSectors_ > deviceSectors_) return FAIL(VEXL_ERR_CORRUPT);
    totalClusters_ = static_cast<std::uint32_t>(clusters);
    if (b.mftLcn >= clusters || b.mirrLcn >= clusters) return FAIL(VEXL_ERR_UNRECOGNIZED_FS);
    // records 0-15 are read straight from the $MFT start: they must lie inside the volume
    if (static_cast<std::uint64_t>(mftLcn_) + ((16ull * recordSize_ + clusterSize_ - 1) >> clusterShift_) > clusters)
        return FAIL(VEXL_ERR_CORRUPT);
    recordBuffer_ = static_cast<std::uint8_t*>(memory_->Alloc(recordSize_));
    if (recordBuffer_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    // Holds the copy of the last record written, which IoMftRecord can answer a read from. It must
    // exist before the first record write.
    lastRecord_ = static_cast<std::uint8_t*>(memory_->Alloc(recordSize_));
    if (lastRecord_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    // Clusters are the resting block size of the device from here on. DeviceIo switches away for
    // sector transfers and then switches back.
    device_->SetBlockSize(clusterSize_);

    // $MFT
    record0_ = NtfsFileRecord::Get(this, 0);
    if (record0_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    // mftData_ is still null, so this read goes by ReadRecordDirect to the cluster the boot sector
    // named.
    s = record0_->Load(0);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // Once this is set, IoMftRecord can find records 16 and up through the runs of $MFT, wherever
    // they lie.
    s = LoadSystemAttribute(record0_, kNameMft, kAttrData, nullptr, 0, kRunHint, false, &mftData_);
    if (s != VEXL_SUCCESS) return s;
    const std::uint64_t mftBytes = mftData_->DataSize();
    // sizes past what the volume holds are damage, refused before a map is sized by them
    const std::uint64_t volumeBytes = static_cast<std::uint64_t>(totalClusters_) << clusterShift_;
    if (mftBytes > volumeBytes) return FAIL(VEXL_ERR_CORRUPT);
    // The count must fit 32 bits and cover at least the 16 records that are read directly. A $MFT
    // of 1 MiB with 1024-byte records has 1024 of them.
    if ((mftBytes >> recordShift_) > 0xFFFFFFFFull || (mftBytes >> recordShift_) < 16) return FAIL(VEXL_ERR_CORRUPT);
    recordCount_ = static_cast<std::uint32_t>(mftBytes >> recordShift_);
    s = LoadSystemAttribute(record0_, kNameMft, kAttrBitmap, nullptr, 0, kRunHint, false, &mftBitmapAttr_);
    if (s != VEXL_SUCCESS) return s;
    // 0x1FFFFFFF bytes hold 0xFFFFFFF8 bits, so each bit number of the bitmap still fits in 32
    // bits.
    if (mftBitmapAttr_->AllocatedSize() > 0x1FFFFFFF || mftBitmapAttr_->DataSize() > volumeBytes)
        return FAIL(VEXL_ERR_CORRUPT);
    // one bit per record: a shorter bitmap leaves records that no allocation could account for
    if (mftBitmapAttr_->DataSize() * 8 < recordCount_) return FAIL(VEXL_ERR_CORRUPT);
#if NTFS_HAVE_BITMAP
    mftRecordBitmap_ = new (memory_) Bitmap(memory_);
    if (mftRecordBitmap_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    s = mftRecordBitmap_->Load(recordCount_, &NtfsBitmap::TransferCallback, mftBitmapAttr_, false, sectorSize_);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // Bit 0 stands for $MFT itself. If it is clear, the bitmap contradicts the record it was just
    // loaded from.
    if (mftRecordBitmap_->IsBitClear(0)) return FAIL(VEXL_ERR_CORRUPT);
#else
    if (NtfsBitmap::IsBitClear(0, mftBitmapAttr_)) return FAIL(VEXL_ERR_CORRUPT);
#endif

    // $MFTMirr
    {
        // Created directly rather than taken from the record cache, so it can be deleted at the
        // end of this block.
        NtfsFileRecord* r1 = new (memory_) NtfsFileRecord(this);
        if (r1 == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        s = r1->Load(1);
        if (s == VEXL_SUCCESS) s = LoadSystemAttribute(r1, kNameMirr, kAttrData, nullptr, 0, kRunUnlimited, false, &mirrData_);
        if (s == VEXL_SUCCESS) {
            // every run of the mirror is loaded now and stays: the record itself is not kept
            mirrData_->SetOwner(r1);
            s = mirrData_->VerifyRunsCover();
            mirrData_->SetOwner(nullptr);
        }
        r1->ClearDirty();
        delete r1;
        if (s != VEXL_SUCCESS) return FAIL(s);
        // Counts up to the end of the mirror's last cluster, which can be more than its data
        // covers. A 4096-byte mirror with 1024-byte records gives 4 with 4096-byte clusters but 64
        // with 65536-byte clusters.
        mirroredRecords_ = static_cast<std::uint32_t>(RoundUp(mirrData_->DataSize(), clusterSize_) >> recordShift_);
    }

    // $BadClus
    {
        NtfsFileRecord* r8 = NtfsFileRecord::Get(this, 8);
        if (r8 == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        s = r8->Load(8);
        if (s == VEXL_SUCCESS) s = LoadSystemAttribute(r8, kNameBadClus, kAttrData, kNameBad, 4, kRunUnlimited, true, &badAttr_);
        if (s == VEXL_SUCCESS) s = badAttr_->VerifyRunsCover();
        if (s == VEXL_SUCCESS) {
            // Walks the runs of $Bad and counts the allocated ones. Each allocated cluster in that
            // stream is a bad cluster of the volume.
            FragmentCount fc{};
            s = badAttr_->ForEachRun(nullptr, &fc);
            badFragments_ = fc.fragments;
            badClusters_ = fc.clusters;
        }
        // With no bad clusters the attribute is dropped, and IsBadRange then answers from the null
        // pointer without a lookup.
        if (s == VEXL_SUCCESS && badClusters_ == 0) {
            delete badAttr_;
            badAttr_ = nullptr;
        }
        if (s != VEXL_SUCCESS) {
            delete badAttr_;
            badAttr_ = nullptr;
        }
        // The attribute goes first, then its record. If the attribute stays, so does the reference
        // on record 8, which the destructor gives back.
        if (badAttr_ == nullptr) NtfsFileRecord::Release(r8);
        if (s != VEXL_SUCCESS) return FAIL(s);
        // with bad clusters, the attribute keeps its record referenced for mapping
    }

    // $Volume
    {
        NtfsFileRecord* r3 = NtfsFileRecord::Get(this, 3);
        if (r3 == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        s = r3->Load(3);
        // The name is checked here because $Volume's attributes are resident and do not pass
        // through LoadSystemAttribute.
        if (s == VEXL_SUCCESS && (!r3->IsSound() || !HasFileName(r3, kNameVolume))) s = VEXL_ERR_CORRUPT;
        std::uint8_t* cursor = nullptr;
        std::uint8_t* vi = s == VEXL_SUCCESS ? r3->FindAttribute(nullptr, &cursor, kAttrVolumeInfo, nullptr, 0, nullptr, nullptr) : nullptr;
        if (s == VEXL_SUCCESS && (vi == nullptr || AttrNonResident(vi) || (AttrFlags(vi) & kFlagCompressedOrSparse) != 0 ||
                                  ValueLength(vi) < 12))
            s = VEXL_ERR_CORRUPT;
        if (s == VEXL_SUCCESS) {
            const std::uint8_t* v = Vexl::Value(vi);
            // Major version in the high byte, minor in the low one, so NTFS 3.1 reads as 0x301.
            version_ = static_cast<std::uint16_t>(v[8] << 8 | v[9]);
            foreignVersion_ = version_ != 0x300 && version_ != 0x301;
            // Bit 0 of the flags is the dirty mark. The two fields start equal and then part:
            // dirtyOnDisk_ follows what this mount writes, while dirtyAtMount_ keeps Flush from
            // marking clean a volume that arrived dirty.
            dirtyAtMount_ = dirtyOnDisk_ = (LoadLe16(v + 10) & 1) != 0;
            uncleanReadOnly_ = KeepsUncleanReadOnly(dirtyAtMount_, options_);
            cursor = nullptr;
            std::uint8_t* vn = r3->FindAttribute(nullptr, &cursor, kAttrVolumeName, nullptr, 0, nullptr, nullptr);
            if (vn != nullptr) {
                if (AttrNonResident(vn) || (AttrFlags(vn) & kFlagCompressedOrSparse) != 0) {
                    s = VEXL_ERR_CORRUPT;
                } else {
                    // The value's length is in bytes, so an odd last byte is dropped. One extra
                    // unit is allocated for the terminator, and an empty label becomes an empty
                    // string rather than null.
                    const std::uint32_t n = ValueLength(vn) / 2;
                    label_ = static_cast<char16_t*>(memory_->Alloc(2 * (n + 1)));
                    if (label_ == nullptr) {
                        s = VEXL_ERR_NO_MEMORY;
                    } else {
                        for (std::uint32_t i = 0; i < n; ++i) label_[i] = NameUnit(Vexl::Value(vn), i);
                        label_[n] = 0;
                    }
                }
            }
        }
        NtfsFileRecord::Release(r3);
        if (s != VEXL_SUCCESS) return FAIL(s);
    }

    // $Bitmap
    {
        NtfsFileRecord* r6 = NtfsFileRecord::Get(this, 6);
        if (r6 == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        s = r6->Load(6);
        if (s == VEXL_SUCCESS) s = LoadSystemAttribute(r6, kNameBitmap, kAttrData, nullptr, 0, kRunUnlimited, false, &bitmapData_);
        // One bit per cluster, rounded up to bytes and then to a multiple of 8 bytes. For 1001
        // clusters that is 126 bytes, raised to 128.
        const std::uint64_t need = ((static_cast<std::uint64_t>(totalClusters_) + 7) / 8 + 7) & ~7ull;
        if (s == VEXL_SUCCESS && (bitmapData_->DataSize() >= 0x100000000ull || bitmapData_->DataSize() < need))
            s = VEXL_ERR_CORRUPT;
        // Checks that the runs cover the whole stream before the allocator reads and writes
        // through them.
        if (s == VEXL_SUCCESS) s = bitmapData_->VerifyRunsCover();
        if (s != VEXL_SUCCESS) {
            // The attribute points to record 6, so it is deleted before that record's reference is
            // given up.
            delete bitmapData_;
            bitmapData_ = nullptr;
            NtfsFileRecord::Release(r6);
            return FAIL(s);
        }
        // the attribute keeps r6 referenced for the whole mount
#if NTFS_HAVE_BITMAP
        allocator_ = new (memory_) ClusterAllocator(memory_);
        if (allocator_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        // The allocator moves its bits through the callback with bitmapData_ as its context, so
        // that attribute has to outlive it in use.
        s = allocator_->Open(totalClusters_, &NtfsBitmap::TransferCallback, bitmapData_, true, sectorSize_, 4096);
        if (s != VEXL_SUCCESS) return FAIL(s);
        state_ |= 0x02;
        // A volume whose bitmap frees what its files hold is only read: a write could overwrite them.
        if (CanWrite()) {
            s = CheckClusterOwners();
            // Damage found here does not stop the mount: the volume opens and stays read-only.
            // Other errors do end it.
            if (s == VEXL_ERR_CORRUPT) damagedReadOnly_ = true;
            else if (s != VEXL_SUCCESS) return s;
        }
        ReserveMftZone();
#endif
    }
    // A writable volume has its name table checked now, before any change could compare by it.
    if (CanWrite()) (void)UpcaseTable();
    return VEXL_SUCCESS;
}

// The second half of mounting: opens record 5, the root directory, and lets writes through. It can
// run again, since an earlier root is closed first.
VexlStatus NtfsVolume::OpenRoot() noexcept {
    CloseRoot();
    NtfsDir* root = new (memory_) NtfsDir(this);
    if (root == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    // The root is handed to the volume before Attach can fail, so a failed one is cleaned up by
    // CloseRoot.
    SetRoot(root);
    VexlStatus s = root->Attach(5);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // $Extend's index files, once per volume on NTFS 3.x; a failure here only leaves them unknown
    if ((once_ & 0x01) == 0 && version_ >= 0x300) {
        // Set before the attempt, so a volume without a usable $Extend is not searched again at
        // the next OpenRoot.
        once_ |= 0x01;
        NtfsDir* extend = nullptr;
        // Record 11 is $Extend. Only the three record numbers are kept, for IsMetadataRecord, and
        // the directory object is deleted again.
        if (root->OpenSubdirByRecord(11, &extend) == VEXL_SUCCESS) {
            extend->LookupName(u"$ObjId", 6, &objIdRecord_);
            extend->LookupName(u"$Quota", 6, &quotaRecord_);
            extend->LookupName(u"$Reparse", 8, &reparseRecord_);
            delete extend;
        }
    }
    // Only after the root is attached do writes reach the device and does Flush start to do
    // anything.
    SuppressWrites(false);
    mounted_ = true;
    return VEXL_SUCCESS;
}

// Shuts down in order: open objects and stores, a last flush, the system attributes, their
// records, the rest of the cache, and last the plain buffers. The flush needs everything below it
// still alive.
NtfsVolume::~NtfsVolume() {
    CloseRoot();
    CloseSecurityStore();
    CloseIdStores();
    // The option would keep the last flush from marking the volume clean, so it is dropped first.
    options_ &= ~kNtfsKeepDirty;
    if (device_ != nullptr && mounted_) {
        VexlStatus s = Flush();
        // A destructor has no status to return, so a failed flush is only traced.
        if (s != VEXL_SUCCESS) TraceError(s, kModFsntfs, __LINE__);
    }
    // The system attributes hold their records' pointers; drop them before the records go.
    NtfsFileRecord* bitmapOwner = bitmapData_ != nullptr ? bitmapData_->Owner() : nullptr;
    // Both owners are read out while the attributes still exist, because their records can be
    // released only after the attributes are gone.
    NtfsFileRecord* badOwner = badAttr_ != nullptr ? badAttr_->Owner() : nullptr;
    delete mftData_;
    delete mftBitmapAttr_;
    delete mirrData_;
    delete bitmapData_;
    delete badAttr_;
    mftData_ = mftBitmapAttr_ = mirrData_ = bitmapData_ = badAttr_ = nullptr;
    if (bitmapOwner != nullptr) NtfsFileRecord::Release(bitmapOwner);
    if (badOwner != nullptr) NtfsFileRecord::Release(badOwner);
    if (record0_ != nullptr) NtfsFileRecord::Release(record0_);
    record0_ = nullptr;
    // records left in the cache: write nothing more (the flush above did), just free
    SuppressWrites(true);
    // Empties each chain of the record cache. The head moves on and the record's links are cleared
    // before the delete, so the loop does not read a freed record.
    for (auto& head : buckets_) {
        while (head != nullptr) {
            NtfsFileRecord* r = head;
            head = r->cacheNext_;
            r->cacheNext_ = r->cachePrev_ = nullptr;
            r->ClearDirty();
            delete r;
        }
    }
#if NTFS_HAVE_BITMAP
    delete mftRecordBitmap_;
    delete allocator_;
#endif
    if (clusterBuffer_ != nullptr) memory_->Free(clusterBuffer_);
    if (scratchA_ != nullptr) memory_->Free(scratchA_);
    if (scratchB_ != nullptr) memory_->Free(scratchB_);
    if (label_ != nullptr) memory_->Free(label_);
    if (lznt1Workspace_ != nullptr) memory_->Free(lznt1Workspace_);
    if (attrDef_ != nullptr) memory_->Free(attrDef_);
    if (recordBuffer_ != nullptr) memory_->Free(recordBuffer_);
    if (lastRecord_ != nullptr) memory_->Free(lastRecord_);
}

// --- record and sector I/O ------------------------------------------------------------------------------

VexlStatus NtfsVolume::DeviceIo(std::uint64_t block, std::uint32_t blockSize, std::uint32_t count, void* buffer,
                                bool write) noexcept {
    // A write first asks BeforeWrite, which may refuse it, skip it with success, or mark the
    // volume dirty before letting it through. Skipped and refused writes are not counted.
    if (write) {
        bool skip = false;
        VexlStatus s = BeforeWrite(&skip);
        if (s != VEXL_SUCCESS || skip) return s;
        CountStat32(48, 1);
    } else {
        CountStat32(40, 1);
    }
    // The block number is in units of blockSize. The size is switched for this one transfer and
    // restored whether or not it worked, so other users of the device still find the size they
    // expect.
    const std::uint32_t old = device_->GetBlockSize();
    if (old != blockSize) device_->SetBlockSize(blockSize);
    if (write) ++deviceWrites_;  // before: a failed write may have changed some of it
    VexlStatus s = write ? device_->Write(&block, buffer, count) : device_->Read(&block, buffer, count);
    if (old != blockSize) device_->SetBlockSize(old);
    if (s == VEXL_SUCCESS) return s;
    NoteTransferFailure();
    return FAIL(s);
}

VexlStatus NtfsVolume::BeforeWrite(bool* skip) noexcept {
    *skip = false;
    // Suppressed writes count as done: the caller gets success, and skip tells it not to touch the
    // device.
    if (WritesSuppressed()) {
        *skip = true;
        return VEXL_SUCCESS;
    }
    if (!CanStore()) return FAIL(VEXL_ERR_READ_ONLY);
    // The first write after a clean state has to put the dirty mark on the disk before itself.
    // Marking is itself a write of record 3 that comes back through here, so the flag is raised
    // first to end the recursion.
    if (!dirtyMarkingSuppressed_ && !dirtyOnDisk_) {
        dirtyMarkingSuppressed_ = true;
        // the cluster buffer may be the caller's data: keep it aside while record 3 is written
        std::uint8_t* keep = clusterBuffer_;
        clusterBuffer_ = nullptr;
        // With clusterBuffer_ set to null, the marking allocates a buffer of its own if it needs
        // one. That one is freed afterwards and the caller's pointer returns with its contents
        // intact.
        VexlStatus s = SetVolumeDirty(true);
        if (clusterBuffer_ != nullptr) memory_->Free(clusterBuffer_);
        clusterBuffer_ = keep;
        if (s != VEXL_SUCCESS) {
            // not marked: the next flush marks the volume before it writes the rest, and keeps it so
            keepDirty_ = true;
            return FAIL(s);
        }
    }
    return VEXL_SUCCESS;
}

VexlStatus NtfsVolume::IoSectors(const std::uint64_t* sector, std::uint32_t count, void* buffer, bool write) noexcept {
    // never outside the device: the backup boot sector is the last one the volume may touch
    if (*sector > deviceSectors_ || count > deviceSectors_ - *sector) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // Sectors are turned into the clusters they touch. With 8 sectors per cluster, sector 10 and
    // count 10 end at sector 19, so clusters 1 to 2 are checked. A zero count is left out because
    // the last sector would come out before the first.
    if (badAttr_ != nullptr && count != 0) {
        const std::uint64_t spc = sectorsPerCluster_;
        const std::uint64_t first = *sector / spc, last = (*sector + count - 1) / spc;
        // The backup boot sector can lie behind the last cluster. A range starting there has no
        // cluster to check, and one that runs past the end is cut to the last cluster.
        if (first < totalClusters_ &&
            IsBadRange(Lcn(static_cast<std::uint32_t>(first)),
                       static_cast<std::uint32_t>((last < totalClusters_ ? last : totalClusters_ - 1) - first + 1)))
            return FAIL(VEXL_ERR_READ_FAILED);
    }
    return DeviceIo(*sector, sectorSize_, count, buffer, write);
}

VexlStatus NtfsVolume::IoClusters(Lcn lcn, std::uint32_t count, void* buffer, bool write) noexcept {
    // The count is compared with what remains after lcn rather than added to it, so a huge count
    // cannot wrap around and pass.
    if (lcn.value() >= totalClusters_ || count > totalClusters_ - lcn.value()) return FAIL(VEXL_ERR_CORRUPT);
    if (IsBadRange(lcn, count)) return FAIL(VEXL_ERR_READ_FAILED);
    return DeviceIo(lcn.value(), clusterSize_, count, buffer, write);
}

// Reads a record as if $MFT were one unbroken stretch from mftLcn_. IoMftRecord uses it for
// records below 16, which Init has checked to lie inside the volume, and for any record while $MFT
// is not yet mapped.
VexlStatus NtfsVolume::ReadRecordDirect(std::uint32_t n, std::uint8_t* buffer) noexcept {
    const std::uint64_t byteOff = static_cast<std::uint64_t>(n) * recordSize_;
    // A record smaller than a sector cannot be read alone, so its whole cluster is read and the
    // record copied out. With 1024-byte records and 4096-byte clusters, record 5 starts at byte
    // 5120: the second cluster, offset 1024. This overwrites the shared cluster buffer.
    if (recordSize_ < sectorSize_) {
        std::uint8_t* cb = ClusterBuffer();
        if (cb == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        VexlStatus s = IoClusters(Lcn(mftLcn_ + static_cast<std::uint32_t>(byteOff >> clusterShift_)), 1, cb, false);
        if (s != VEXL_SUCCESS) return s;
        memory_->Copy(buffer, cb + (byteOff & (clusterSize_ - 1)), recordSize_);
        return VEXL_SUCCESS;
    }
    // With 512-byte sectors and 1024-byte records, record 3 starts at byte 3072, six sectors after
    // the start of $MFT, and takes two sectors.
    std::uint64_t sector = static_cast<std::uint64_t>(mftLcn_) * sectorsPerCluster_ + (byteOff >> sectorShift_);
    return IoSectors(&sector, recordSize_ >> sectorShift_, buffer, false);
}

// Moves one record between a buffer and the disk. Buffers in memory are kept without sector
// protection: a write adds it for the transfer and removes it again, and a read strips it in
// TakeRecordRead.
VexlStatus NtfsVolume::IoMftRecord(std::uint32_t n, std::uint8_t* buffer, bool write) noexcept {
    const std::uint64_t off = static_cast<std::uint64_t>(n) * recordSize_;
    if (write) {
        if (mftData_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        if (n >= recordCount_) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        // ntfs-3g and ntfsfix refuse a volume whose mirrored records differ from $MFT, so each write
        // of one goes to the mirror as well. The $MFT copy decides whether the volume is dirty: it is
        // written first when the volume turns dirty and last when it turns clean.
        const bool mirrored = mirrData_ != nullptr && off + recordSize_ <= mirrData_->DataSize();
        // For records counted in the mirror's last cluster but beyond its data, no copy is written
        // here. The bit has the next Flush run SyncMftMirror instead.
        if (n < mirroredRecords_ && !mirrored) changes_ |= 0x04;
        // The first write marks the volume dirty through record 3, whose buffer may be this one: mark
        // it before the protection goes on, or the marking protects the buffer a second time and the
        // rest of the record goes out with a sequence number its sector ends no longer carry.
        const bool clean = markingClean_;  // the marking below ends with it cleared
        bool skip = false;
        // Only the marking and the refusal matter here. If writes are suppressed, the transfers
        // below each skip themselves.
        VexlStatus s = BeforeWrite(&skip);
        if (s != VEXL_SUCCESS) return s;
        // Changes the caller's buffer in place. RemoveFixups below therefore runs even after a
        // failed write, since the record goes on being used in memory.
        const bool fixed = ApplyFixups(buffer, recordSize_) == FixupResult::kOk;
        std::uint32_t done = 0;
        if (mirrored && clean) s = mirrData_->WriteRaw(off, buffer, recordSize_, &done);
        if (s == VEXL_SUCCESS) s = mftData_->WriteRaw(off, buffer, recordSize_, &done);
        if (s == VEXL_SUCCESS && mirrored && !clean) s = mirrData_->WriteRaw(off, buffer, recordSize_, &done);
        RemoveFixups(buffer, recordSize_);
        CountRecordsWritten(1);
        // The remembered copy is invalid from here until the write is known to be complete, so an
        // error return leaves nothing stale to read.
        lastRecordWrites_ = ~0ull;
        if (s != VEXL_SUCCESS) return FAIL(s);
        if (!fixed || WritesSuppressed()) return VEXL_SUCCESS;  // not what a read would find
        memory_->Copy(lastRecord_, buffer, recordSize_);
        lastRecordNumber_ = n;
        // Ties the copy to the device write counter. Any later write to the device raises the
        // counter and so retires the copy, even if it touched some other place.
        lastRecordWrites_ = deviceWrites_;
        return VEXL_SUCCESS;
    }
    // Answers a read of the record just written without the device, as long as nothing has been
    // written since. It still counts as a record read.
    if (n == lastRecordNumber_ && lastRecordWrites_ == deviceWrites_) {
        memory_->Copy(buffer, lastRecord_, recordSize_);
        CountRecordRead();
        return VEXL_SUCCESS;
    }
    VexlStatus s;
    // Records below 16 are read directly even after $MFT is mapped, so reading them does not
    // depend on its run list.
    if (mftData_ != nullptr && n >= 16) {
        if (n >= recordCount_) return FAIL(VEXL_ERR_CORRUPT);
        std::uint32_t done = 0;
        s = mftData_->Read(off, buffer, recordSize_, &done);
        // A read that ends early counts as failed, because the rest of the buffer would hold old
        // bytes.
        if (s == VEXL_SUCCESS && done < recordSize_) s = VEXL_ERR_READ_FAILED;
    } else {
        s = ReadRecordDirect(n, buffer);
    }
    if (s != VEXL_SUCCESS) return FAIL(s);
    return TakeRecordRead(buffer);
}

VexlStatus NtfsVolume::TakeRecordRead(std::uint8_t* buffer) noexcept {
    CountRecordRead();
    // A buffer without the record magic is passed on unchanged with success. Callers have to test
    // the record themselves, as LoadSystemAttribute does with IsSound.
    if (LoadLe32(buffer) == rec::kMagic) {
        // a torn or damaged record is not handed out as if it were whole
        if (RemoveFixups(buffer, recordSize_) != FixupResult::kOk) return FAIL(VEXL_ERR_CORRUPT);
    }
    return VEXL_SUCCESS;
}

// Keeps two sets of counters in step: the count at 152 is copied to 52 and the byte total at 64 to
// 16.
void NtfsVolume::CountRecordRead() noexcept {
    CountStat32(152, 1);
    CountStat64(64, recordSize_);
    StoreLe32(stats_ + 52, LoadLe32(stats_ + 152));
    StoreLe64(stats_ + 16, LoadLe64(stats_ + 64));
}

// The write side of the same scheme: the count at 156 is copied to 56 and the byte total at 72 to
// 24.
void NtfsVolume::CountRecordsWritten(std::uint32_t count) noexcept {
    CountStat32(156, count);
    CountStat64(72, static_cast<std::uint64_t>(count) * recordSize_);
    StoreLe32(stats_ + 56, LoadLe32(stats_ + 156));
    StoreLe64(stats_ + 24, LoadLe64(stats_ + 72));
}

// --- buffers and compression -----------------------------------------------------------------------------

std::uint8_t* NtfsVolume::ClusterBuffer() noexcept {
    // Allocated on first use and shared by the whole volume, so its contents last only until the
    // next user fills it. Null means no memory.
    if (clusterBuffer_ == nullptr) clusterBuffer_ = static_cast<std::uint8_t*>(memory_->Alloc(clusterSize_));
    return clusterBuffer_;
}

namespace {

// A grow-only scratch buffer; answers whether it had to be made again.
bool Grow(MemoryOps* memory, std::uint8_t** buffer, std::uint32_t* capacity, std::uint32_t size) {
    // A buffer that is large enough is kept with its contents. Growing frees the old one first, so
    // the contents are lost; if the new allocation fails, the buffer is null with capacity 0 and
    // the next call tries again.
    if (*buffer != nullptr && *capacity >= size) return false;
    if (*buffer != nullptr) memory->Free(*buffer);
    *buffer = static_cast<std::uint8_t*>(memory->Alloc(size));
    *capacity = *buffer != nullptr ? size : 0;
    return true;
}

}  // namespace

// Returns null when memory runs out. The pointer is valid only until a larger size is asked for or
// Flush frees the buffer.
std::uint8_t* NtfsVolume::ScratchA(std::uint32_t size) noexcept {
    Grow(memory_, &scratchA_, &scratchASize_, size);
    return scratchA_;
}

std::uint8_t* NtfsVolume::ScratchB(std::uint32_t size) noexcept {
    // the unit buffer's contents are the unit cache: a new buffer empties it
    if (Grow(memory_, &scratchB_, &scratchBSize_, size)) unitCache_.type = 0;
    return scratchB_;
}

VexlStatus NtfsVolume::CompressUnit(const std::uint8_t* in, std::uint32_t length, std::uint8_t* out,
                                    std::uint32_t capacity, std::uint32_t* size) noexcept {
    // The option is read at each call, so the engine can change between two units.
    const std::uint32_t engine = (options_ & kNtfsExhaustiveLznt1) != 0 ? Lznt1::kExhaustive : Lznt1::kHashed;
    // A workspace is sized for one engine and is thrown away when the other is chosen. Otherwise
    // it is reused from unit to unit until Flush frees it.
    if (lznt1Workspace_ != nullptr && lznt1Engine_ != engine) {
        memory_->Free(lznt1Workspace_);
        lznt1Workspace_ = nullptr;
    }
    if (lznt1Workspace_ == nullptr) {
        std::uint32_t wsSize = 0;
        if (Lznt1::WorkspaceSize(engine, &wsSize) != 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        lznt1Workspace_ = memory_->Alloc(wsSize);
        if (lznt1Workspace_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        lznt1Engine_ = engine;
    }
    std::uint32_t n = 0;
    const int rc = Lznt1::Compress(engine, in, length, out, capacity, &n, lznt1Workspace_);
    // The outcome is told by size, not by status: the full capacity means the unit did not fit
    // when compressed, 0 means it was all zeros, and anything else is the compressed length.
    if (rc < 0) *size = capacity;
    else if (rc == Lznt1::kAllZero) *size = 0;
    else *size = n;
    return VEXL_SUCCESS;
}

VexlStatus NtfsVolume::DecompressUnit(std::uint8_t* out, std::uint32_t capacity, const std::uint8_t* in,
                                      std::uint32_t length, std::uint32_t* size) noexcept {
    std::uint32_t n = 0;
    // On damaged input size is left untouched, and out may already be partly filled.
    if (Lznt1::Decompress(out, capacity, in, length, &n) != 0) return FAIL(VEXL_ERR_CORRUPT);
    *size = n;
    return VEXL_SUCCESS;
}

// --- volume state ------------------------------------------------------------------------------------------

VexlStatus NtfsVolume::SetVolumeDirty(bool dirty) noexcept {
    NtfsFileRecord* r3 = NtfsFileRecord::Get(this, 3);
    if (r3 == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    // Read by IoMftRecord while record 3 is written: a clean mark goes to the mirror first and to
    // $MFT last.
    markingClean_ = !dirty;
    // The last argument picks the mark: 1 sets dirty, 2 clears it, and 0, as SetLabel passes,
    // leaves it alone. The null name keeps the label.
    VexlStatus s = r3->SetVolumeName(nullptr, 0, dirty ? 1 : 2);
    markingClean_ = false;
    // A clean mark that did not reach both copies: record 3 says dirty again in memory, so no later
    // flush of it puts the clean mark over a change cut short, and its next write mends the copies.
    if (s != VEXL_SUCCESS && !dirty) (void)r3->SetVolumeName(nullptr, 0, 1);
    NtfsFileRecord::Release(r3);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // Changed only once the mark is on the disk, because BeforeWrite relies on it to decide
    // whether marking is still needed.
    dirtyOnDisk_ = dirty;
    return VEXL_SUCCESS;
}

// For code that meets damage in the middle of an operation: it returns corruption in each case,
// and on a writable volume also sees that the dirty mark is set and stays.
VexlStatus NtfsVolume::RefuseDamaged() noexcept {
    if (CanWrite()) {
        keepDirty_ = true;  // no flush of this mount marks it clean again
        // Called for its side effect alone. No data follows, so skip is not looked at, and a
        // failure is traced because the corruption is the status to return.
        bool skip = false;
        const VexlStatus s = BeforeWrite(&skip);  // the dirty mark, when the volume is not marked yet
        if (s != VEXL_SUCCESS) TraceError(s, kModFsntfs, __LINE__);
        changesRefused_ = true;
    }
    return FAIL(VEXL_ERR_CORRUPT);
}

// Writes in order of dependence: cached records, the $MFT attributes, the bitmaps, record 0, the
// clean mark, the mirror, and finally the device's own cache. A read-only or unmounted volume has
// nothing to write and answers success.
VexlStatus NtfsVolume::Flush() noexcept {
    if (!CanStore() || !mounted_) return VEXL_SUCCESS;
    // After a failed transfer the records left in memory may hold a change cut short: the volume is
    // marked dirty before any of them is written, and nothing is written when that fails.
    if (keepDirty_ && !dirtyOnDisk_) {
        dirtyMarkingSuppressed_ = true;
        const VexlStatus s = SetVolumeDirty(true);
        if (s != VEXL_SUCCESS) return FAIL(s);
    }
    // From here the flush decides about the mark itself, so its own writes must not start another
    // marking.
    dirtyMarkingSuppressed_ = true;
    VexlStatus first = VEXL_SUCCESS;
    // Remembers the first error but lets the remaining steps run, so one bad record does not keep
    // the others in memory.
    auto note = [&](VexlStatus s) {
        if (s != VEXL_SUCCESS && first == VEXL_SUCCESS) first = s;
    };
    // A record that is changed again by a later one's flush in the first pass is written in the
    // second. Record 0 is left out because the $MFT attributes flushed below still go into it.
    for (int pass = 0; pass < 2; ++pass) {
        for (NtfsFileRecord* head : buckets_) {
            for (NtfsFileRecord* r = head; r != nullptr; r = r->cacheNext_) {
                if (r == record0_) continue;
                if (r->Buffer() != nullptr) note(r->Flush(nullptr, false));
            }
        }
    }
    if ((changes_ & 0x08) != 0 || mftData_->Dirty() || mftBitmapAttr_->Dirty()) {
        // Cleared before the flushes, so a change they cause themselves sets the bit again for the
        // next time.
        changes_ &= ~0x08u;
        note(mftData_->Flush(record0_, nullptr));
        note(mftBitmapAttr_->Flush(record0_, nullptr));
    }
    if (bitmapData_ != nullptr && bitmapData_->Dirty()) note(bitmapData_->Flush(nullptr, nullptr));
#if NTFS_HAVE_BITMAP
    if (allocator_ != nullptr && allocator_->IsDirty())
        note(allocator_->Flush(&NtfsBitmap::TransferCallback, bitmapData_));
    if (mftRecordBitmap_ != nullptr && mftRecordBitmap_->IsDirty())
        note(mftRecordBitmap_->Flush(&NtfsBitmap::TransferCallback, mftBitmapAttr_));
#endif
    // Record 0 goes after the bitmaps and the $MFT attributes, so that it carries their final
    // state.
    note(record0_->Flush(nullptr, false));
    // Clean only after everything else reached the disk, and only when it all did.
    if (first == VEXL_SUCCESS && !dirtyAtMount_ && dirtyOnDisk_ && namesWaiting_ == 0 && !keepDirty_ &&
        (options_ & kNtfsKeepDirty) == 0)
        note(SetVolumeDirty(false));
    // The bit is cleared only when the copy worked, so a failed one is tried again at the next
    // flush.
    if ((changes_ & 0x04) != 0) {
        VexlStatus s = SyncMftMirror(nullptr, nullptr);
        note(s);
        if (s == VEXL_SUCCESS) changes_ &= ~0x04u;
    }
    // Work buffers are given back at each flush and made again on demand. The unit cache lives in
    // the second one, so it has to be emptied along with it.
    if (scratchA_ != nullptr) memory_->Free(scratchA_);
    if (scratchB_ != nullptr) memory_->Free(scratchB_);
    scratchA_ = scratchB_ = nullptr;
    scratchASize_ = scratchBSize_ = 0;
    unitCache_.type = 0;
    if (lznt1Workspace_ != nullptr) memory_->Free(lznt1Workspace_);
    lznt1Workspace_ = nullptr;
    // Last of all, so that everything above, including the clean mark, leaves the device's own
    // cache too.
    note(device_->Flush());
    if (first != VEXL_SUCCESS) return FAIL(first);
    // Lets the next write mark the volume dirty again. After an error this stays on, and
    // keepDirty_ has the next flush do the marking instead.
    dirtyMarkingSuppressed_ = false;
    return VEXL_SUCCESS;
}

VexlStatus NtfsVolume::SyncMftMirror(NtfsAttribute* source, NtfsAttribute* target) noexcept {
    // Null arguments stand for the usual direction, from $MFT to $MFTMirr. The amount copied is
    // the target's data size.
    if (source == nullptr) source = mftData_;
    if (target == nullptr) target = mirrData_;
    const std::uint64_t size = target->DataSize();
    // one cluster of 2 MiB at most: mkntfs mirrors the records of a whole cluster
    if (size > 0x200000) return FAIL(VEXL_ERR_CORRUPT);
    // An empty target still asks for one byte, so that a null result can only mean a lack of
    // memory.
    std::uint8_t* buf = static_cast<std::uint8_t*>(memory_->Alloc(static_cast<std::size_t>(size ? size : 1)));
    if (buf == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = source->ReadRaw(0, buf, static_cast<std::uint32_t>(size));
    if (s == VEXL_SUCCESS) {
        // the mirror has every run of its own in memory
        std::uint32_t done = 0;
        s = target->WriteRaw(0, buf, static_cast<std::uint32_t>(size), &done);
    }
    memory_->Free(buf);
    if (s != VEXL_SUCCESS) return FAIL(s);
    CountStat32(160, 1);
    CountStat64(80, size);
    return VEXL_SUCCESS;
}

VexlStatus NtfsVolume::GetVolumeInfo(std::uint64_t* freeClusters, std::uint64_t* totalClusters,
                                     std::uint32_t* clusterSize, void* serial, NameType labelType, void* label,
                                     std::uint32_t labelCapacity, std::uint32_t* state,
                                     std::uint32_t* sectorSize) noexcept {
    // Each output is optional, and a null pointer skips it.
    if (sectorSize != nullptr) *sectorSize = sectorSize_;
    if (clusterSize != nullptr) *clusterSize = clusterSize_;
    if (totalClusters != nullptr) *totalClusters = totalClusters_;
    if (freeClusters != nullptr) *freeClusters = FreeClusterCount();
    if (serial != nullptr) StoreLe64(serial, serial_);
    // Reports 1 for dirty and 2 for clean as found at mount, not the mark this mount may have put
    // on the disk since.
    if (state != nullptr) *state = dirtyAtMount_ ? 1 : 2;
    if (label != nullptr && labelCapacity != 0) {
        const std::uint32_t n = label_ != nullptr ? Len16(label_) : 0;
        if (labelType == VEXL_NAME_8BIT) {
            // Zeroed first, so a missing label, missing string code or a failed conversion leaves
            // an empty string. Here the capacity is in bytes; for the other type it is in 16-bit
            // units.
            memory_->Fill(label, 0, labelCapacity);
            std::uint32_t out = 0;
            if (n != 0 && strings_ != nullptr) strings_->Convert(VEXL_NAME_UTF16, label_, n, label, labelCapacity, &out);
            static_cast<char*>(label)[labelCapacity - 1] = 0;
        } else {
            char16_t* dst = static_cast<char16_t*>(label);
            std::uint32_t i = 0;
            // Stops one unit short to leave room for the terminator: with a capacity of 4, the
            // label DATA1 comes out as DAT.
            for (; i < n && i + 1 < labelCapacity; ++i) dst[i] = label_[i];
            dst[i] = 0;
            dst[labelCapacity - 1] = 0;
        }
    }
    return VEXL_SUCCESS;
}

VexlStatus NtfsVolume::SetVolumeInfo(const void* serial, NameType labelType, const void* label,
                                     std::uint32_t state) noexcept {
    // The parts are applied one after another, serial, state, label, and an error does not undo
    // the ones already written. A null pointer or a state of 0 leaves that part as it is.
    if (!CanWrite()) return FAIL(VEXL_ERR_READ_ONLY);
    if (serial != nullptr) {
        std::uint8_t* buf = static_cast<std::uint8_t*>(memory_->Alloc(sectorSize_));
        if (buf == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        std::uint64_t zero = 0;
        VexlStatus s = IoSectors(&zero, 1, buf, false);
        if (s == VEXL_SUCCESS) {
            // The serial number sits at byte 0x48 of the boot sector. The sector is read first so
            // that its other bytes go back unchanged.
            StoreLe64(buf + 0x48, LoadLe64(serial));
            s = IoSectors(&zero, 1, buf, true);
            if (s == VEXL_SUCCESS) {
                // The same sector is repeated in the last sector of the device, where the backup
                // lies. The result of the call depends on the first copy alone.
                std::uint64_t last = deviceSectors_ - 1;
                IoSectors(&last, 1, buf, true);
                serial_ = LoadLe64(serial);
            }
        }
        memory_->Free(buf);
        if (s != VEXL_SUCCESS) return FAIL(s);
    }
    if (state != 0) {
        // 1 marks the volume dirty, any other value but 0 marks it clean.
        VexlStatus s = SetVolumeDirty(state == 1);
        if (s != VEXL_SUCCESS) return FAIL(s);
        // Replaces the state found at mount, so that Flush respects the choice: after 1 it leaves
        // the volume dirty, after 2 it may mark it clean again.
        dirtyAtMount_ = state == 1;
    }
    if (label != nullptr) {
        VexlStatus s = SetLabel(labelType, label);
        if (s != VEXL_SUCCESS) return s;
    }
    VexlStatus s = SyncMftMirror(nullptr, nullptr);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

VexlStatus NtfsVolume::SetLabel(NameType type, const void* label) noexcept {
    // the label as UTF-16, at most 128 characters ($AttrDef allows 256 bytes)
    char16_t text[129] = {};
    std::uint32_t n = 0;
    if (type == VEXL_NAME_UTF16) {
        const char16_t* l = static_cast<const char16_t*>(label);
        while (l[n] != 0 && n < 128) ++n;
        // A label of exactly 128 units passes. One more is refused rather than cut off.
        if (l[n] != 0) return FAIL(VEXL_ERR_NAME_TOO_LONG);
        memory_->Copy(text, l, 2 * n);
    } else if (type == VEXL_NAME_8BIT) {
        if (strings_ == nullptr) return FAIL(VEXL_ERR_NOT_IMPLEMENTED);
        const std::uint32_t len = strings_->Length(VEXL_NAME_8BIT, label);
        if (len != 0) {
            VexlStatus s = strings_->Convert(VEXL_NAME_8BIT, label, len, text, 128, &n);
            if (s != VEXL_SUCCESS) return FAIL(s);
        }
    } else {
        return FAIL(VEXL_ERR_BAD_NAME_TYPE);
    }
    // An empty label is refused, so a label cannot be removed this way.
    if (n == 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    NtfsFileRecord* r3 = NtfsFileRecord::Get(this, 3);
    if (r3 == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    // The disk comes first: the copy in memory is replaced only after the record has accepted the
    // new name.
    VexlStatus s = r3->SetVolumeName(text, n, 0);
    NtfsFileRecord::Release(r3);
    if (s != VEXL_SUCCESS) return FAIL(s);
    char16_t* copy = static_cast<char16_t*>(memory_->Alloc(2 * (n + 1)));
    if (copy == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    memory_->Copy(copy, text, 2 * n);
    copy[n] = 0;
    if (label_ != nullptr) memory_->Free(label_);
    label_ = copy;
    return VEXL_SUCCESS;
}

bool NtfsVolume::CompareNames(NameType type, const void* a, const void* b, std::uint32_t length,
                              bool ignoreCase) noexcept {
    // Length counts characters and holds for both names. Exact comparison works on the raw bytes,
    // two per character for UTF-16.
    if (!ignoreCase) {
        const std::uint32_t unit = type == VEXL_NAME_8BIT ? 1 : type == VEXL_NAME_UTF16 ? 2 : 0;
        return memory_->Compare(a, b, static_cast<std::size_t>(length) * unit) == 0;
    }
    // Only UTF-16 names go through this file system's own comparison. The base class handles the
    // others.
    if (type != VEXL_NAME_UTF16) return FsVolume::CompareNames(type, a, b, length, ignoreCase);
    return UnicodeNameCompare(static_cast<const char16_t*>(a), length, static_cast<const char16_t*>(b), length, false) == 0;
}

VexlStatus NtfsVolume::OpenById(std::uint32_t identity, FsNode** node) noexcept {
    *node = nullptr;
    // files and directories by number are the directory code's
    return NtfsDir::OpenByRecord(this, identity, node);
}

namespace {

// What the open directories and files hold, for MemoryUsage.
struct OpenShares {
    std::uint64_t dirs = 0, files = 0, objects = 0;
    // An open object counts whole for its kind; the part beyond the object itself is its record's.
    template <class Node>
    bool Add(Node* node, std::uint64_t* kind) noexcept {
        *kind += node->MemoryUsage(true);
        // The kind's figure takes the object whole, while this difference alone goes to the
        // volume's total, where the cached records are already counted.
        objects += node->MemoryUsage(true) - node->MemoryUsage(false);
        return false;
    }
};

}  // namespace

// Sums the volume object, its attributes, buffers, bitmaps, cached records and open objects.
// Record 0 is added separately and left out of the cache walk so that it is not counted twice.
std::uint64_t NtfsVolume::MemoryUsage(std::uint32_t* out) noexcept {
    std::uint64_t total = sizeof(*this);
    if (record0_ != nullptr) total += record0_->FileMemoryUsage(true);
    for (NtfsAttribute* a : {mftData_, mftBitmapAttr_, mirrData_, bitmapData_, badAttr_})
        if (a != nullptr) total += a->MemoryUsage(true);
    if (clusterBuffer_ != nullptr) total += clusterSize_;
    if (lznt1Workspace_ != nullptr) {
        std::uint32_t ws = 0;
        Lznt1::WorkspaceSize(lznt1Engine_, &ws);
        total += ws;
    }
    total += scratchASize_ + scratchBSize_;
#if NTFS_HAVE_BITMAP
    if (mftRecordBitmap_ != nullptr) total += mftRecordBitmap_->MemoryUsage(true);
    if (allocator_ != nullptr) total += sizeof(ClusterAllocator);
#endif
    total += 160ull * attrDefCount_ + recordSize_;
    // the other cached records: the stores' and those of open files and directories
    for (NtfsFileRecord* head : buckets_)
        for (NtfsFileRecord* r = head; r != nullptr; r = r->cacheNext_)
            if (r != record0_) total += r->FileMemoryUsage(true);
    // the open objects reached from the root, each with its record's share
    OpenShares shares;
    if (auto* root = static_cast<NtfsDir*>(Root())) {
        shares.Add(root, &shares.dirs);
        root->ForEachOpenSubdir(
            [](NtfsDir* d, void* c) noexcept {
                auto* sh = static_cast<OpenShares*>(c);
                return sh->Add(d, &sh->dirs);
            },
            &shares);
        root->ForEachOpenFile(
            [](NtfsFile* f, void* c) noexcept {
                auto* sh = static_cast<OpenShares*>(c);
                return sh->Add(f, &sh->files);
            },
            &shares);
    }
    total += shares.objects;
    // Larger sums stop at the 32-bit maximum instead of wrapping: 5 GiB is reported as 0xFFFFFFFF.
    auto word = [](std::uint64_t v) { return static_cast<std::uint32_t>(v > 0xFFFFFFFFull ? 0xFFFFFFFFull : v); };
    if (out != nullptr) {
        out[0] = word(total);
        out[1] = word(shares.dirs);
        out[2] = word(shares.files);
        out[3] = 0;
    }
    // Packs two figures into one: the open directories in the high 32 bits, the total in the low
    // 32.
    return (static_cast<std::uint64_t>(word(shares.dirs)) << 32) | word(total);
}

bool NtfsVolume::IsMetadataRecord(std::uint32_t record) const noexcept {
    // The first 16 records are the fixed system files. The other three are index files under
    // $Extend, whose numbers differ from volume to volume and are looked up by OpenRoot.
    return record < 16 || (record != 0 && (record == objIdRecord_ || record == quotaRecord_ || record == reparseRecord_));
}

bool NtfsVolume::IsBadRange(Lcn lcn, std::uint32_t count) noexcept {
    // Without bad clusters Init keeps no attribute, and this is the quick answer for each
    // transfer.
    if (badAttr_ == nullptr) return false;
    // $Bad maps VCN = LCN
    return badAttr_->AnyClusterAllocated(Vcn(lcn.value()), count, nullptr);
}

// Reads the whole $AttrDef table into memory. Entries are 160 bytes each with the attribute type
// at byte 128, and attrDefCount_ tells how many of them can be searched.
VexlStatus NtfsVolume::LoadAttrDef() noexcept {
    NtfsFileRecord* r4 = NtfsFileRecord::Get(this, 4);
    if (r4 == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = r4->EnsureLoaded();
    NtfsAttribute* a = nullptr;
    if (s == VEXL_SUCCESS) s = LoadSystemAttribute(r4, kNameAttrDef, kAttrData, nullptr, 0, kRunHint, false, &a);
    if (s == VEXL_SUCCESS) {
        const std::uint64_t size = a->DataSize();
        // At least one whole entry and less than 1 MiB, so a damaged size cannot ask for a huge
        // buffer.
        if (size < 160 || size >= 0x100000) {
            s = VEXL_ERR_CORRUPT;
        } else {
            attrDef_ = static_cast<std::uint8_t*>(memory_->Alloc(static_cast<std::size_t>(size)));
            std::uint32_t done = 0;
            if (attrDef_ == nullptr) s = VEXL_ERR_NO_MEMORY;
            else s = a->Read(0, attrDef_, static_cast<std::uint32_t>(size), &done);
            // The first entry must be type 0x10, the lowest one. The test of done comes first, so
            // the type is not read from a part of the buffer that was never filled.
            if (s == VEXL_SUCCESS && (done < size || LoadLe32(attrDef_ + 128) != 0x10)) s = VEXL_ERR_CORRUPT;
            if (s == VEXL_SUCCESS) {
                std::uint32_t n = 0, prev = 0;
                // Counts the leading entries whose types are multiples of 16 and strictly rising,
                // which the binary search in FindAttrDef needs. Types 0x10, 0x20, 0x30, 0 give a
                // count of 3.
                while ((n + 1) * 160ull <= size) {
                    const std::uint32_t t = LoadLe32(attrDef_ + n * 160 + 128);
                    if (t == 0 || (t & 15) != 0 || t <= prev) break;
                    prev = t;
                    ++n;
                }
                attrDefCount_ = n;
            }
        }
    }
    // Nothing of the attribute is needed once the table is copied. It goes before the record it
    // points to.
    delete a;
    NtfsFileRecord::Release(r4);
    if (s != VEXL_SUCCESS) {
        // A count of 0 makes each lookup come back empty. A buffer already allocated stays until
        // the destructor frees it.
        attrDefCount_ = 0;
        return FAIL(s);
    }
    return VEXL_SUCCESS;
}

// Loads the table at the first call and returns a pointer into it, which belongs to the volume and
// must not be freed. Null means that the type is not defined or the table could not be read.
const std::uint8_t* NtfsVolume::FindAttrDef(std::uint32_t type) noexcept {
    if ((once_ & 0x40) == 0) {
        // Set before loading, so a failure is not repeated at each lookup.
        once_ |= 0x40;
        LoadAttrDef();
    }
    // Binary search over the half-open range from lo to hi. With a count of 0 it ends at once and
    // attrDef_ is not touched.
    std::uint32_t lo = 0, hi = attrDefCount_;
    while (lo < hi) {
        const std::uint32_t mid = (lo + hi) / 2;
        const std::uint32_t t = LoadLe32(attrDef_ + mid * 160 + 128);
        if (t == type) return attrDef_ + mid * 160;
        if (t < type) lo = mid + 1;
        else hi = mid;
    }
    return nullptr;
}

}  // namespace Vexl

// Allocates the volume from the caller's memory interface, which must outlive it because the
// destructor frees through it. Nothing is read yet: Init and then OpenRoot do the mounting.
FsVolume* CreateNtfsVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept {
    if (memory == nullptr) return nullptr;
    return new (memory) Vexl::NtfsVolume(memory, strings, time);
}
