// Volume control codes: the dispatcher (table of codes with their minimum sizes and handle rule),
// handle resolution and the handlers of the volume queries and per-file attribute operations.
#include "internal.h"

#include "vexl/driver/ControlTable.h"
#include "vexl/driver/Tokens.h"
#include "NtfsDir.h"

namespace Vexl {

namespace {

// Answers the volume control codes. IoControl finds the code in kTable, has the buffers, the
// handle and write access checked against the row, turns the handle's node into a file record and
// runs the row's handler with the request stored in request_. Handlers read their fields at fixed
// byte offsets and rely on the row's minimum sizes, so a row and its handler have to change
// together. Attribute calls describe their target in a Selector, and calls that change a file end
// in AfterChange or WriteRecord, which bring the record and the parent's entry to disk.
// RequireQuiet is the gate for work that tolerates no open files.
constexpr char kModFsctl[] = "ntfs2\\fsctl";
#define FAIL(s) VEXL_FAIL(kModFsctl, s)

// Offset of the flags within a definition returned by FindAttrDef; ReadSelector tests bit 0x02
// there.
constexpr std::uint32_t kAttrDefFlagsOffset = 0x8C;

// The name NTFS gives to the attributes of a directory's file name index. It is compared as four
// units, without the terminator.
const char16_t kI30[] = u"$I30";

// An attribute named by a control-code record: type, name (UTF-16 copied out of the caller's
// bytes, which may sit at any alignment) and, when honoured, an instance.
struct Selector {
    // 0 means that the caller named no type.
    std::uint32_t type = 0;
    char16_t name[256] = {};
    // Length in units, at most 255 from ReadSelector. The array has 256 zeroed units, so a
    // terminator stays behind the longest name.
    std::uint32_t nameLength = 0;
    std::uint16_t instance = 0;
    bool useInstance = false;
    // Null tells the record layer that the instance does not matter.
    const std::uint16_t* Instance() const noexcept { return useInstance ? &instance : nullptr; }
    // An unnamed attribute is passed as a null name, not as an empty string.
    const char16_t* Name() const noexcept { return nameLength != 0 ? name : nullptr; }
};

}  // namespace

// The handlers. Friends of the volume: they read the request record it holds.
struct NtfsCtl {
    using Handler = VexlStatus (*)(NtfsVolume* v) noexcept;
    using Row = ControlRow<Handler>;

    // --- request access -------------------------------------------------------------------------------
    static NtfsVolume::Request& R(NtfsVolume* v) noexcept { return v->request_; }
    // The input may sit at any alignment, so handlers go through the Load functions and never cast
    // to a wider type.
    static const std::uint8_t* In(NtfsVolume* v) noexcept { return static_cast<const std::uint8_t*>(v->request_.input); }
    static std::uint8_t* Out(NtfsVolume* v) noexcept { return static_cast<std::uint8_t*>(v->request_.output); }
    static void Returned(NtfsVolume* v, std::uint32_t n) noexcept { *v->request_.returned = n; }
    // Needs a node, so it may be used only by handlers whose row asks for a handle.
    static bool IsDir(NtfsVolume* v) noexcept { return v->request_.node->Kind() == VEXL_NODE_DIR; }

    // Writes the node's record back and lets its parent's entries carry the new sizes and times.
    static VexlStatus WriteRecord(NtfsVolume* v) noexcept {
        NtfsVolume::Request& q = v->request_;
        VexlStatus s = VEXL_SUCCESS;
        // A parent on another volume has no entry here that could be refreshed, so it counts as no
        // parent.
        NtfsDir* parent = q.parent != nullptr && q.parent->Volume() == v ? static_cast<NtfsDir*>(q.parent) : nullptr;
        if (parent != nullptr) s = parent->RefreshEntry(q.record);
        // Runs even if the parent's entry could not be refreshed; the earlier error still wins.
        VexlStatus f = q.record->Flush(q.parent, false);
        if (s == VEXL_SUCCESS) s = f;
        // The parent is skipped when it is the node itself, whose record was flushed just above.
        if (parent != nullptr && parent != q.node) {
            f = parent->Flush(0);
            if (s == VEXL_SUCCESS) s = f;
        }
        return s;
    }

    // After a change through the record layer: the record goes back even when the change failed
    // half way, and the first failure is answered.
    static VexlStatus AfterChange(NtfsVolume* v, VexlStatus s) noexcept {
        // Comes before the write and on failure too: the change went through the record layer,
        // past any data attribute the record object keeps.
        R(v).record->ResetDataAttribute();
        const VexlStatus w = WriteRecord(v);
        return s != VEXL_SUCCESS ? s : w;
    }

    // Reads a selector from the request: the name's byte count at nameBytesAt (16-bit), the type at
    // typeAt, the instance and its flag at instanceAt / instanceAt + 2 (none when negative), the
    // name at nameAt. Type 0 becomes the node's default attribute when defaultAttr is set.
    static VexlStatus ReadSelector(NtfsVolume* v, std::uint32_t nameBytesAt, std::uint32_t typeAt, int instanceAt,
                                   std::uint32_t nameAt, bool defaultAttr, bool instanceAlways, Selector* sel) noexcept {
        const std::uint8_t* in = In(v);
        const std::uint32_t size = R(v).inputSize;
        // Read without a size check; the row's minimum input has to cover the fixed fields.
        const std::uint32_t nameBytes = LoadLe16(in + nameBytesAt);
        // The name must be whole UTF-16 units, at most 255 of them, and lie inside the input.
        // Testing size < nameAt first keeps the subtraction from wrapping. With the name at 24 and
        // 30 bytes of input, 6 bytes are left, so a name of 8 bytes is refused.
        if ((nameBytes & 1) != 0 || nameBytes / 2 > 255 || size < nameAt || size - nameAt < nameBytes)
            return FAIL(VEXL_ERR_INVALID_PARAMETER);
        sel->type = LoadLe32(in + typeAt);
        // Attribute types are multiples of 16 from 16 up: 0x80 passes, 0x85 does not. 0 passes as
        // "not given", and the caller decides what that means.
        if (sel->type != 0 && (sel->type < 16 || (sel->type & 15) != 0)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        sel->nameLength = nameBytes / 2;
        for (std::uint32_t i = 0; i < sel->nameLength; ++i) sel->name[i] = NameUnit(in + nameAt, i);
        if (instanceAt >= 0) {
            sel->instance = LoadLe16(in + instanceAt);
            // Some codes have no flag byte and take the instance whenever a type is given. For the
            // others the flag must be set and the type's definition must carry bit 0x02; otherwise
            // the instance is silently ignored.
            if (instanceAlways) {
                sel->useInstance = sel->type != 0;
            } else if (in[instanceAt + 2] != 0 && sel->type != 0) {
                const std::uint8_t* def = v->FindAttrDef(sel->type);
                sel->useInstance = def != nullptr && (LoadLe32(def + kAttrDefFlagsOffset) & 0x02) != 0;
            }
        }
        // Comes last because the default replaces the type and name read above and switches the
        // instance off.
        if (sel->type == 0 && defaultAttr) DefaultAttribute(v, false, sel);
        return VEXL_SUCCESS;
    }

    // For a directory this is the $I30 index root, or its index allocation when allocation is set;
    // for a file it is the unnamed $DATA.
    static void DefaultAttribute(NtfsVolume* v, bool allocation, Selector* sel) noexcept {
        sel->useInstance = false;
        if (IsDir(v)) {
            sel->type = allocation ? kAttrIndexAlloc : kAttrIndexRoot;
            for (std::uint32_t i = 0; i < 4; ++i) sel->name[i] = kI30[i];
            sel->nameLength = 4;
        } else {
            sel->type = kAttrData;
            sel->nameLength = 0;
        }
    }

    // Attributes whose loss or rewrite breaks the file's structure (its names, its list, a
    // directory's own index): the raw attribute writers leave them alone.
    static bool IsStructural(NtfsVolume* v, const Selector& sel) noexcept {
        // These three are protected on files and directories alike, whatever name comes with them.
        if (sel.type == kAttrStandardInfo || sel.type == kAttrList || sel.type == kAttrFileName) return true;
        // The index parts are protected only as a directory's own $I30 set. An index or bitmap
        // with another name may be written.
        if (!IsDir(v) || sel.nameLength != 4) return false;
        if (sel.type != kAttrIndexRoot && sel.type != kAttrIndexAlloc && sel.type != kAttrBitmap) return false;
        for (std::uint32_t i = 0; i < 4; ++i)
            if (sel.name[i] != kI30[i]) return false;
        return true;
    }

    // Writers that may create an attribute take only types the volume defines.
    static VexlStatus CheckWritable(NtfsVolume* v, const Selector& sel) noexcept {
        if (sel.type == 0 || IsStructural(v, sel) || v->FindAttrDef(sel.type) == nullptr)
            return FAIL(VEXL_ERR_INVALID_PARAMETER);
        return VEXL_SUCCESS;
    }

    // The first extent of an attribute of the node's file, or null.
    static std::uint8_t* FindFirst(NtfsVolume* v, const Selector& sel) noexcept {
        std::uint8_t* cursor = nullptr;
        // VCN 0 asks for the extent that starts the attribute. Its header holds the sizes; later
        // extents of a split attribute do not.
        Vcn zero(0);
        return R(v).record->FindAttribute(nullptr, &cursor, sel.type, sel.Name(), sel.nameLength, &zero, sel.Instance());
    }

    // Can be null, so its callers test the result and answer that the file is corrupt.
    static const std::uint8_t* StdInfo(NtfsVolume* v) noexcept { return R(v).record->StandardInfo(); }

    // A cluster run list of an attribute from a VCN into the output.
    static VexlStatus PutRuns(NtfsVolume* v, NtfsAttribute* a, Vcn first) noexcept {
        // The 16-byte minimum already holds one run, and every further 8 bytes hold one more: 40
        // bytes give (40 - 16) / 8 + 1 = 4. The row must guarantee 16 bytes or the subtraction
        // wraps.
        const std::uint32_t capacity = (R(v).outputSize - 16) / 8 + 1;
        std::uint32_t used = 16;
        VexlStatus s = a->GetRuns(first, Out(v), capacity, &used);
        Returned(v, used);
        // Too many runs is a request for a larger buffer, not a failure, so it bypasses FAIL. The
        // runs that fitted are already reported.
        if (s == VEXL_ERR_MORE_DATA) return s;
        return s == VEXL_SUCCESS ? s : FAIL(s);
    }

    // --- volume queries ------------------------------------------------------------------------------
    static VexlStatus GetFsType(NtfsVolume* v) noexcept {
        StoreLe32(Out(v), VEXL_FS_NTFS);
        Returned(v, 4);
        return VEXL_SUCCESS;
    }

    // Takes a start cluster and answers the start really used, the number of clusters covered, and
    // then one bit per cluster.
    static VexlStatus GetVolumeBitmap(NtfsVolume* v) noexcept {
        const std::uint32_t total = v->totalClusters_;
        const std::uint32_t asked = LoadLe32(In(v));
        if (asked > total) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        // The bitmap is read in whole bytes, so the start goes down to a multiple of 8: asking for
        // cluster 21 begins at 16, which is byte 2.
        const std::uint32_t start = asked & ~7u;
        // Bytes up to the end of the volume, rounded up. With 1001 clusters and start 16 this is
        // (985 + 7) / 8 = 124.
        const std::uint64_t wanted = (static_cast<std::uint64_t>(total) - start + 7) / 8;
        // Exactly 8 bytes, the row's minimum, hold the header but no bits.
        if (R(v).outputSize == 8) return VEXL_ERR_BUFFER_TOO_SMALL;
        if (v->allocator_ == nullptr) return FAIL(VEXL_ERR_NOT_INITIALIZED);
        const std::uint32_t bytes =
            static_cast<std::uint32_t>(wanted < R(v).outputSize - 8u ? wanted : R(v).outputSize - 8u);
        std::uint8_t* out = Out(v);
        if (bytes != 0) {
            VexlStatus s = v->allocator_->ReadBytes(out + 8, start / 8, bytes);
            if (s != VEXL_SUCCESS) return FAIL(s);
        }
        const std::uint64_t end = static_cast<std::uint64_t>(start) + 8ull * bytes;
        StoreLe32(out, start);
        // The last byte may reach past the volume. 16 + 8 * 124 = 1008 is cut to 1001, so 985
        // clusters are reported.
        StoreLe32(out + 4, static_cast<std::uint32_t>((end < total ? end : total) - start));
        Returned(v, bytes + 8);
        // A partial answer is valid as far as it goes; the caller can continue at the start plus
        // the number of clusters reported.
        return bytes < wanted ? VEXL_ERR_MORE_DATA : VEXL_SUCCESS;
    }

    static VexlStatus GetVersion(NtfsVolume* v) noexcept {
        std::uint8_t* out = Out(v);
        // The major version is in the high byte: 0x0301 is answered as 3 and 1.
        out[0] = static_cast<std::uint8_t>(v->version_ >> 8);
        out[1] = static_cast<std::uint8_t>(v->version_);
        StoreLe16(out + 2, 0);
        Returned(v, 4);
        return VEXL_SUCCESS;
    }

    static VexlStatus GetTotalSectors(NtfsVolume* v) noexcept {
        StoreLe64(Out(v), v->totalSectors_);
        Returned(v, 8);
        return VEXL_SUCCESS;
    }

    static VexlStatus ClusterToSector(NtfsVolume* v) noexcept {
        const std::uint32_t cluster = LoadLe32(In(v));
        // The cluster count itself is accepted, so the end of the volume can be converted as well.
        if (cluster > v->totalClusters_) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        // Widened before the product, which may not fit in 32 bits.
        StoreLe64(Out(v), static_cast<std::uint64_t>(cluster) * v->sectorsPerCluster_);
        Returned(v, 8);
        return VEXL_SUCCESS;
    }

    static VexlStatus SectorToCluster(NtfsVolume* v) noexcept {
        const std::uint64_t sector = LoadLe64(In(v));
        // The zero test has to come before the division below.
        if (sector > v->totalSectors_ || v->sectorsPerCluster_ == 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        // Rounds down to the cluster that holds the sector: with 8 sectors per cluster, sector 17
        // is in cluster 2.
        const std::uint64_t cluster = sector / v->sectorsPerCluster_;
        // A partial cluster at the end is no cluster. This test also makes the cast to 32 bits
        // lossless.
        if (cluster > v->totalClusters_) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        StoreLe32(Out(v), static_cast<std::uint32_t>(cluster));
        Returned(v, 4);
        return VEXL_SUCCESS;
    }

    static VexlStatus GetBadClusterRuns(NtfsVolume* v) noexcept {
        std::memset(Out(v), 0, 16);
        // A volume without bad clusters answers this zeroed header as an empty list.
        Returned(v, 16);
        if (v->badAttr_ == nullptr || v->badClusters_ == 0) return VEXL_SUCCESS;
        return PutRuns(v, v->badAttr_, Vcn(0));
    }

    static VexlStatus GetDirtyFlag(NtfsVolume* v) noexcept {
        // Answers the value kept in memory; the volume is not read again.
        StoreLe32(Out(v), v->dirtyAtMount_ ? 1u : 0u);
        Returned(v, 4);
        return VEXL_SUCCESS;
    }

    static VexlStatus SetDirtyState(NtfsVolume* v, bool dirty) noexcept {
        VexlStatus s = v->SetVolumeDirty(dirty);
        if (s != VEXL_SUCCESS) return s;
        // Follows the volume's flag only after that was written, so GetDirtyFlag never reports a
        // state that failed to reach it.
        v->dirtyAtMount_ = dirty;
        return VEXL_SUCCESS;
    }
    static VexlStatus SetDirty(NtfsVolume* v) noexcept { return SetDirtyState(v, true); }
    static VexlStatus ClearDirty(NtfsVolume* v) noexcept { return SetDirtyState(v, false); }

    static VexlStatus GetStatistics(NtfsVolume* v) noexcept {
        std::uint8_t* out = Out(v);
        // Copies the whole of stats_, so the row's minimum output must not be smaller than that
        // array.
        std::memcpy(out, v->stats_, sizeof v->stats_);
        // Type and version are laid over the copy; the counters in stats_ stay untouched.
        StoreLe16(out + 32, static_cast<std::uint16_t>(VEXL_FS_NTFS));
        StoreLe16(out + 34, 1);
        Returned(v, sizeof v->stats_);
        return VEXL_SUCCESS;
    }

    static VexlStatus GetMemoryUsage(NtfsVolume* v) noexcept {
        std::uint32_t usage[4] = {};
        v->MemoryUsage(usage);
        for (std::uint32_t i = 0; i < 4; ++i) StoreLe32(Out(v) + 4 * i, usage[i]);
        Returned(v, 16);
        return VEXL_SUCCESS;
    }

    static VexlStatus GetFsAttributes(NtfsVolume* v) noexcept {
        std::uint8_t* out = Out(v);
        std::memset(out, 0, 168);
        std::memcpy(out, "NTFS", 4);
        // A missing or empty label leaves its field zeroed, which reads as an empty string.
        if (v->label_ != nullptr && v->label_[0] != 0 && v->strings_ != nullptr) {
            std::uint32_t written = 0;
            v->strings_->Convert(VEXL_NAME_UTF16, v->label_, 0xFFFFFFFFu, out + 16, 128, &written);
            // The label field is 128 bytes from offset 16, so byte 143 is its last. Zeroing it
            // ends even a label that filled the field.
            out[143] = 0;
        }
        StoreLe64(out + 144, v->serial_);
        // Widened before the shift, which would not fit in 32 bits: 4096 << 35 is 2 to the power
        // of 47.
        StoreLe64(out + 152, static_cast<std::uint64_t>(v->clusterSize_) << 35);
        StoreLe32(out + 160, 255);
        // The two values differ only in bit 0x00080000, which is set when the volume cannot be
        // written.
        StoreLe32(out + 164, v->CanWrite() ? 0x000700FFu : 0x000F00FFu);
        Returned(v, 168);
        return VEXL_SUCCESS;
    }

    static VexlStatus GetOptionBit(NtfsVolume* v) noexcept {
        // Answers the bit in its own place within the options, so callers should test for nonzero
        // and not for 1.
        StoreLe32(Out(v), v->options_ & kNtfsKeepShortNames);
        Returned(v, 4);
        return VEXL_SUCCESS;
    }

    static VexlStatus SetOptionBit(NtfsVolume* v) noexcept {
        // Any nonzero value sets the bit. Only the options in memory change, which is why the row
        // does not ask for a writable volume.
        if (LoadLe32(In(v)) != 0) v->options_ |= kNtfsKeepShortNames;
        else v->options_ &= ~kNtfsKeepShortNames;
        return VEXL_SUCCESS;
    }

    static VexlStatus NotImplemented(NtfsVolume*) noexcept { return VEXL_ERR_NOT_IMPLEMENTED; }
    static VexlStatus Extend(NtfsVolume* v) noexcept { return v->Extend(); }
    static VexlStatus Wipe(NtfsVolume* v) noexcept { return v->Wipe(); }
    static VexlStatus GetShrinkLimit(NtfsVolume* v) noexcept { return v->GetShrinkLimit(); }
    static VexlStatus Shrink(NtfsVolume* v) noexcept { return v->Shrink(); }
    static VexlStatus CompactMft(NtfsVolume* v) noexcept { return v->CtlCompactMft(); }
    static VexlStatus CountRecords(NtfsVolume* v) noexcept { return v->CtlCountRecords(); }

    // Answers a 12-byte header of record number, count and record size, followed by the record.
    static VexlStatus ReadMftRecord(NtfsVolume* v) noexcept {
        const std::uint32_t n = LoadLe32(In(v));
        if (n >= v->recordCount_) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        const std::uint32_t size = v->recordSize_;
        std::uint8_t* out = Out(v);
        StoreLe32(out, n);
        StoreLe32(out + 4, 1);
        StoreLe32(out + 8, size);
        // Set before the room is tested, so a buffer that is too small learns the full size: 1036
        // bytes for a record of 1024.
        Returned(v, size + 12);
        if (R(v).outputSize - 12 < size) return VEXL_ERR_MORE_DATA;
        VexlStatus s = v->IoMftRecord(n, out + 12, false);
        // The record bytes mean nothing after a failed read, so only the header is reported.
        if (s != VEXL_SUCCESS) Returned(v, 12);
        return s;
    }

    static VexlStatus GetAllocatorCounts(NtfsVolume* v) noexcept {
        // Without an allocator both numbers are 0 and the call still succeeds.
        const bool open = v->allocator_ != nullptr;
        StoreLe32(Out(v), open ? v->allocator_->ZoneStart().value() : 0);
        StoreLe32(Out(v) + 4, open ? v->allocator_->ZoneLength() : 0);
        Returned(v, 8);
        return VEXL_SUCCESS;
    }

    static VexlStatus GetNtfsVolumeData(NtfsVolume* v) noexcept {
        std::uint8_t* out = Out(v);
        std::memset(out, 0, 104);
        StoreLe64(out, v->serial_);
        StoreLe64(out + 8, v->totalSectors_);
        StoreLe64(out + 16, v->totalClusters_);
        StoreLe64(out + 24, v->FreeClusterCount());
        StoreLe32(out + 40, v->sectorSize_);
        StoreLe32(out + 44, v->clusterSize_);
        StoreLe32(out + 48, v->recordSize_);
        // Clusters per record, given only when a record is larger than a cluster: 4096-byte
        // records on 1024-byte clusters give 4. Otherwise 0.
        StoreLe32(out + 52, v->recordSize_ > v->clusterSize_ ? v->recordSize_ >> v->clusterShift_ : 0);
        StoreLe64(out + 56, v->mftData_ != nullptr ? v->mftData_->InitializedSize() : 0);
        StoreLe64(out + 64, v->mftLcn_);
        StoreLe64(out + 72, v->mirrLcn_);
        if (v->allocator_ != nullptr) {
            const std::uint64_t zone = v->allocator_->ZoneStart().value();
            const std::uint64_t length = v->allocator_->ZoneLength();
            StoreLe64(out + 80, zone);
            // The end is inclusive: a zone of 200 clusters from 1000 ends at 1199.
            StoreLe64(out + 88, zone + length - 1);
        }
        out[96] = static_cast<std::uint8_t>(v->version_ >> 8);
        out[97] = static_cast<std::uint8_t>(v->version_);
        Returned(v, 104);
        return VEXL_SUCCESS;
    }

    // --- per-file handlers -----------------------------------------------------------------------------
    static VexlStatus GetRetrievalPointers(NtfsVolume* v) noexcept {
        if (R(v).inputSize < 24) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        Selector sel;
        VexlStatus s = ReadSelector(v, 8, 12, 16, 24, false, false, &sel);
        if (s != VEXL_SUCCESS) return s;
        // Remembered before the default is filled in, because a missing attribute is an error only
        // if the caller asked for it by type.
        const bool named = sel.type != 0;
        if (!named) DefaultAttribute(v, false, &sel);
        std::memset(Out(v), 0, 16);
        Returned(v, 16);
        NtfsFileRecord* rec = R(v).record;
        const std::uint8_t* a = nullptr;
        // The attribute list sits in the base record and does not list itself, so it is looked up
        // with the base class's search in that one record.
        if (sel.type == kAttrList && sel.nameLength == 0) {
            a = rec->NtfsMftRecord::FindAttribute(nullptr, kAttrList, nullptr, 0, nullptr);
        } else {
            a = FindFirst(v, sel);
        }
        // A file without the default attribute simply has no runs; the zeroed header is the
        // answer.
        if (a == nullptr) return named ? FAIL(VEXL_ERR_NOT_FOUND) : VEXL_SUCCESS;
        // A resident attribute keeps its value inside the record and occupies no clusters, so the
        // answer is empty here too.
        if (!AttrNonResident(a)) return VEXL_SUCCESS;
        NtfsAttribute t(v, rec);
        // Loaded into a temporary object, so the run list is built without touching attributes
        // that are already open.
        s = t.LoadFromRecord(a, rec, kRunHint);
        if (s != VEXL_SUCCESS) return FAIL(s);
        return PutRuns(v, &t, Vcn(LoadLe32(In(v) + 20)));
    }

    static VexlStatus SetRuns(NtfsVolume* v) noexcept {
        const std::uint8_t* in = In(v);
        const std::uint32_t size = R(v).inputSize;
        Selector sel;
        VexlStatus s = ReadSelector(v, 8, 12, 16, 20, true, false, &sel);
        if (s != VEXL_SUCCESS) return s;
        if (IsStructural(v, sel)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        const std::uint32_t at = LoadLe16(in + 10);
        // The run array must start behind the name and leave at least 16 bytes. With a name of 4
        // units, at has to be 28 or more.
        if (at < 20 + 2 * sel.nameLength || at > size || size - at < 16) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        // the run array itself: count, first VCN, then 8 bytes per run
        const std::uint64_t count = LoadLe32(in + at);
        if (8 + 8 * count > size - at) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        s = R(v).record->SetRuns(sel.type, sel.Name(), sel.nameLength, sel.Instance(), in + at);
        // The record is written back whether or not the runs were accepted, and an error from
        // SetRuns takes precedence.
        return AfterChange(v, s);
    }

    static VexlStatus IsCompressed(NtfsVolume* v) noexcept {
        StoreLe32(Out(v), R(v).record->IsCompressed() ? 1u : 0u);
        Returned(v, 4);
        return VEXL_SUCCESS;
    }

    static VexlStatus IsSparse(NtfsVolume* v) noexcept {
        // Sparse files came with NTFS 3.0, so an older volume gets an error and not a plain "no".
        if (v->version_ < 0x300) return FAIL(VEXL_ERR_UNRECOGNIZED_FS);
        StoreLe32(Out(v), R(v).record->IsSparse() ? 1u : 0u);
        Returned(v, 4);
        return VEXL_SUCCESS;
    }

    // The pointer after the tree flags: a sink, or a cancel word when the flags are negative.
    static bool CancelSources(std::int32_t flags, std::uint32_t token, ProgressSink** sink,
                              const volatile std::uint32_t** cancel) noexcept {
        *sink = nullptr;
        *cancel = nullptr;
        // The sign of the flags tells which kind of token follows, so a token is never looked up
        // as the wrong kind.
        if (flags >= 0) return TokenField(token, kTokenProgress, sink);
        // The lookup needs a pointer to a non-const word; the caller only gets to read through it.
        volatile std::uint32_t* word = nullptr;
        const bool ok = TokenField(token, kTokenCancelWord, &word);
        *cancel = word;
        return ok;
    }

    static VexlStatus SetCompression(NtfsVolume* v) noexcept {
        const std::uint8_t* in = In(v);
        const std::uint32_t mode = LoadLe32(in + 8);
        const auto flags = static_cast<std::int32_t>(LoadLe32(in + 12));
        ProgressSink* sink = nullptr;
        const volatile std::uint32_t* cancel = nullptr;
        // The token is checked for files as well, although only the directory walk uses the sink
        // and the cancel word.
        if (!CancelSources(flags, LoadLe32(in + 16), &sink, &cancel)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        if (IsDir(v)) return static_cast<NtfsDir*>(R(v).node)->CompressTree(mode, flags, sink, cancel, true);
        return static_cast<NtfsFile*>(R(v).node)->SetCompression(mode);
    }

    static VexlStatus MakeSparse(NtfsVolume* v) noexcept {
        if (v->version_ < 0x300) return FAIL(VEXL_ERR_UNRECOGNIZED_FS);
        const std::uint8_t* in = In(v);
        const auto flags = static_cast<std::int32_t>(LoadLe32(in + 8));
        ProgressSink* sink = nullptr;
        const volatile std::uint32_t* cancel = nullptr;
        if (!CancelSources(flags, LoadLe32(in + 12), &sink, &cancel)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        std::uint32_t clusters = 0;
        const VexlStatus s = IsDir(v) ? static_cast<NtfsDir*>(R(v).node)->SparseTree(flags, sink, cancel, true, &clusters)
                                      : static_cast<NtfsFile*>(R(v).node)->MakeSparse(sink, &clusters);
        // The output is optional for this code, since its row has a minimum of 0. The cluster
        // count is handed over even when the call failed part way.
        if (Out(v) != nullptr && R(v).outputSize >= 4) {
            StoreLe32(Out(v), clusters);
            Returned(v, 4);
        }
        return s;
    }

    static VexlStatus GetSecurity(NtfsVolume* v) noexcept {
        std::uint8_t* d = nullptr;
        std::uint32_t length = 0;
        // The descriptor comes back in memory of its own, which this handler frees at the end on
        // both paths below.
        VexlStatus s = R(v).record->GetSecurity(&d, &length);
        if (s != VEXL_SUCCESS) return s;
        std::uint8_t* out = Out(v);
        StoreLe32(out, length);
        // The length is already stored, so a caller with too little room learns from 4 bytes how
        // much to provide. The row's minimum of 4 keeps the subtraction from wrapping.
        if (R(v).outputSize - 4 < length) {
            Returned(v, 4);
            s = VEXL_ERR_MORE_DATA;
        } else {
            if (length != 0) std::memcpy(out + 4, d, length);
            Returned(v, 4 + length);
        }
        if (d != nullptr) v->memory_->Free(d);
        return s;
    }

    static VexlStatus SetSecurity(NtfsVolume* v) noexcept {
        const std::uint32_t length = LoadLe32(In(v) + 8);
        // The row guarantees 12 input bytes, so the subtraction cannot wrap and the descriptor
        // lies wholly inside the input.
        if (length > R(v).inputSize - 12) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        return AfterChange(v, R(v).record->SetSecurity(In(v) + 12, length));
    }

    static VexlStatus GetInfoRecord(NtfsVolume* v) noexcept {
        std::uint32_t size = 0;
        // below its fixed 32 bytes the record layer cannot tell the whole length: ask with room for them
        std::uint8_t head[32];
        // The row lets 16 bytes through, so outputs of 16 to 31 bytes take the detour over head.
        const bool small = R(v).outputSize < sizeof head;
        VexlStatus s = R(v).record->GetInfoRecord(small ? head : Out(v), small ? sizeof head : R(v).outputSize, &size);
        if (s != VEXL_SUCCESS) return s;
        // A size above the room is reported as success by the record layer, so it has to be
        // noticed here. The caller gets 8 bytes, with the needed size in the second word.
        if (size > R(v).outputSize) {
            if (small) std::memcpy(Out(v), head, 8);
            StoreLe32(Out(v) + 4, size);
            Returned(v, 8);
            return VEXL_ERR_MORE_DATA;
        }
        Returned(v, size);
        return VEXL_SUCCESS;
    }

    // The directory a name operation works in: the node's parent, else the first parent of its
    // names, opened for the call (*opened then holds it for the caller to delete).
    static NtfsDir* WorkDir(NtfsVolume* v, NtfsDir** opened) noexcept {
        *opened = nullptr;
        // The given parent serves only if it is on this volume and is not the node itself.
        if (R(v).parent != nullptr && R(v).parent->Volume() == v && R(v).parent != R(v).node)
            return static_cast<NtfsDir*>(R(v).parent);
        *opened = R(v).record->FindParentDir();
        // May be null when no parent is found; each caller has to cope with that.
        return *opened;
    }

    static VexlStatus SetInfoRecord(NtfsVolume* v) noexcept {
        NtfsDir* opened = nullptr;
        NtfsDir* dir = WorkDir(v, &opened);
        // The info record starts behind the first 8 bytes. The row demands 24, so at least 16
        // bytes of it are present.
        VexlStatus s = R(v).record->SetFromInfoRecord(In(v) + 8, R(v).inputSize - 8, dir, R(v).node);
        s = AfterChange(v, s);
        // Deletes only a directory opened for this call. A parent from the request is not in
        // opened and stays alive.
        delete opened;
        return s;
    }

    static VexlStatus SetTimes(NtfsVolume* v) noexcept {
        const std::uint8_t* in = In(v);
        // Four 64-bit times from offset 8 to 39, which is why the row asks for 40 bytes.
        const std::uint64_t t[4] = {LoadLe64(in + 8), LoadLe64(in + 16), LoadLe64(in + 24), LoadLe64(in + 32)};
        return AfterChange(v, R(v).record->SetTimes(&t[0], &t[1], &t[2], &t[3]));
    }

    // Codes 79 and 81: a name type, its length in bytes and the name.
    static VexlStatus NameCall(NtfsVolume* v, bool shortName) noexcept {
        const std::uint8_t* in = In(v);
        const std::uint32_t type = LoadLe32(in + 8), bytes = LoadLe32(in + 12);
        // The row guarantees 16 input bytes, so the subtraction holds and the name cannot run past
        // the input.
        if ((type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16) || bytes > R(v).inputSize - 16)
            return FAIL(VEXL_ERR_INVALID_PARAMETER);
        // The volume's own metadata files get no short names. Link calls are not stopped by this
        // test.
        if (shortName && v->IsMetadataRecord(R(v).record->Number())) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        // The length passed on is in characters. An odd UTF-16 byte count loses its last byte: 7
        // bytes make 3 units.
        const std::uint32_t length = type == VEXL_NAME_UTF16 ? bytes / 2 : bytes;
        // the caller's name may sit at any alignment
        char16_t units[kNtfsMaxName + 2];
        const void* name = in + 16;
        if (type == VEXL_NAME_UTF16) {
            // Keeps the copy inside units, which has room for one unit more than is let through.
            if (length > kNtfsMaxName + 1) return FAIL(VEXL_ERR_INVALID_PARAMETER);
            for (std::uint32_t i = 0; i < length; ++i) units[i] = NameUnit(in + 16, i);
            // An 8-bit name has no alignment to respect and is used where it lies in the input.
            name = units;
        }
        NtfsDir* opened = nullptr;
        NtfsDir* dir = WorkDir(v, &opened);
        // Nothing has to be freed here: a null directory means that opened is null as well.
        if (dir == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        VexlStatus s = shortName ? dir->SetShortNameOf(R(v).node, type, name, length)
                                 : dir->LinkFromRoot(R(v).node, type, name, length);
        // A short name changes the node's own record, which then has to be written. The result of
        // a link call is returned as it is.
        if (shortName) s = AfterChange(v, s);
        delete opened;
        return s;
    }
    static VexlStatus SetShortName(NtfsVolume* v) noexcept { return NameCall(v, true); }
    static VexlStatus CreateLink(NtfsVolume* v) noexcept { return NameCall(v, false); }

    static VexlStatus MoveRange(NtfsVolume* v) noexcept {
        const std::uint8_t* in = In(v);
        Selector sel;
        // Here the instance counts whenever a type is given, with no flag byte asked for; type 0
        // picks the node's default attribute.
        VexlStatus s = ReadSelector(v, 8, 12, 16, 32, true, true, &sel);
        if (s != VEXL_SUCCESS) return s;
        // Held in 64 bits so that the sum below cannot wrap: 0xFFFFFFF0 + 0x20 stays above any
        // cluster count and is refused.
        const std::uint64_t target = LoadLe32(in + 24), count = LoadLe32(in + 28);
        if (target + count > v->totalClusters_) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        // An empty range needs no free target.
        if (count != 0 && !v->IsClusterRangeFree(Lcn(static_cast<std::uint32_t>(target)), static_cast<std::uint32_t>(count)))
            return FAIL(VEXL_ERR_INVALID_PARAMETER);
        if (Out(v) != nullptr && R(v).outputSize >= 4) {
            StoreLe32(Out(v), 0);
            Returned(v, 4);
        }
        // The call ends with the record layer's check of the range, and the row accordingly does
        // not ask for a writable volume.
        return R(v).record->CheckMoveRange(sel.type, sel.Name(), sel.nameLength, sel.Instance(), Vcn(LoadLe32(in + 20)),
                                           static_cast<std::uint32_t>(count));
    }

    static VexlStatus GetTimes(NtfsVolume* v) noexcept {
        const std::uint8_t* si = StdInfo(v);
        if (si == nullptr) return FAIL(VEXL_ERR_CORRUPT);
        // $STANDARD_INFORMATION begins with its four 64-bit times, which are answered in their
        // stored order.
        std::memcpy(Out(v), si, 32);
        Returned(v, 32);
        return VEXL_SUCCESS;
    }

    static VexlStatus IsSystemFile(NtfsVolume* v) noexcept {
        StoreLe32(Out(v), v->IsMetadataRecord(R(v).record->Number()) ? 1u : 0u);
        Returned(v, 4);
        return VEXL_SUCCESS;
    }

    static VexlStatus GetObjectId(NtfsVolume* v) noexcept {
        // Object ids came with NTFS 3.0. An older volume answers success with nothing returned, as
        // IoControl has already set the length to 0.
        if (v->version_ < 0x300) return VEXL_SUCCESS;
        std::uint32_t done = 0;
        VexlStatus s = R(v).record->ReadAttribute(kAttrObjectId, nullptr, 0, nullptr, 0, Out(v), 64, &done);
        // Reports the bytes really read, so a shorter object id is not padded.
        Returned(v, done);
        return s;
    }

    static VexlStatus DeleteObjectId(NtfsVolume* v) noexcept {
        if (v->version_ < 0x300) return VEXL_SUCCESS;
        NtfsFileRecord* rec = R(v).record;
        // With no such attribute in the base record and no attribute list that could point
        // elsewhere, there is nothing to delete and nothing to write.
        if (rec->NtfsMftRecord::FindAttribute(nullptr, kAttrObjectId, nullptr, 0, nullptr) == nullptr &&
            rec->AttrList() == nullptr)
            return VEXL_SUCCESS;
        // the file's $ObjId entry goes out with the attribute
        VexlStatus s = rec->DeleteAttribute(kAttrObjectId, nullptr, 0, nullptr);
        if (s != VEXL_SUCCESS) return s;
        return WriteRecord(v);
    }

    static VexlStatus SetObjectId(NtfsVolume* v) noexcept {
        if (v->version_ < 0x300) return VEXL_SUCCESS;
        // The old id is removed first, so that its index entry goes with it before the new one is
        // written. A file without an id passes straight through.
        VexlStatus s = DeleteObjectId(v);
        if (s != VEXL_SUCCESS) return s;
        std::uint32_t done = 0;
        // The 64 bytes of the new id start at offset 8, which explains the row's 72.
        s = R(v).record->WriteAttribute(kAttrObjectId, nullptr, 0, nullptr, 0, In(v) + 8, 64, 0, &done);
        return AfterChange(v, s);
    }

    static VexlStatus GetSizes(NtfsVolume* v) noexcept {
        std::uint8_t* out = Out(v);
        std::memset(out, 0, 32);
        Returned(v, 32);
        Selector sel;
        // For a directory the sizes are those of its index allocation, not of the index root.
        DefaultAttribute(v, true, &sel);
        const std::uint8_t* a = FindFirst(v, sel);
        // A small directory may have no index allocation; all sizes are then 0.
        if (a == nullptr) return VEXL_SUCCESS;
        if (!AttrNonResident(a)) {
            // A resident value has no clusters, so its allocated size stays 0 while data and
            // initialized size are both the value's length.
            StoreLe64(out + 8, ValueLength(a));
            StoreLe64(out + 16, ValueLength(a));
            return VEXL_SUCCESS;
        }
        StoreLe64(out, LoadLe64(a + attr::kAllocatedSize));
        StoreLe64(out + 8, LoadLe64(a + attr::kDataSize));
        StoreLe64(out + 16, LoadLe64(a + attr::kInitializedSize));
        // The compressed size lies behind the normal 64-byte header, so it is read only if the
        // flags call for it and the attribute is at least 72 bytes long.
        if ((AttrFlags(a) & kFlagCompressedOrSparse) != 0 && AttrLength(a) >= 72)
            StoreLe64(out + 24, LoadLe64(a + attr::kCompressedSize));
        return VEXL_SUCCESS;
    }

    // The unnamed $DATA of the node's file as a temporary attribute object.
    static VexlStatus LoadData(NtfsVolume* v, NtfsAttribute* t) noexcept {
        Selector sel;
        // The name length stays 0, so only the unnamed stream matches. A directory, which normally
        // has none, gets VEXL_ERR_NO_ATTRIBUTE.
        sel.type = kAttrData;
        const std::uint8_t* a = FindFirst(v, sel);
        if (a == nullptr) return FAIL(VEXL_ERR_NO_ATTRIBUTE);
        VexlStatus s = t->LoadFromRecord(a, R(v).record, kRunHint);
        return s == VEXL_SUCCESS ? s : FAIL(s);
    }

    // Zeros over [from, to) of the unnamed $DATA, then the attribute and the record go back.
    static VexlStatus Zero(NtfsVolume* v, NtfsAttribute* t, std::uint64_t from, std::uint64_t to) noexcept {
        NtfsFileRecord* rec = R(v).record;
        VexlStatus s = t->FillRange(from, to - from, 0);
        if (s == VEXL_SUCCESS) s = t->Flush(rec, nullptr);
        // Drops what is pending in the temporary attribute after a failure. The record is still
        // written by AfterChange, since the fill may have changed part of it.
        if (s != VEXL_SUCCESS) t->Discard();
        return AfterChange(v, s);
    }

    static VexlStatus SetValidDataLength(NtfsVolume* v) noexcept {
        NtfsAttribute t(v, R(v).record);
        VexlStatus s = LoadData(v, &t);
        if (s != VEXL_SUCCESS) return s;
        // A resident value has no separate valid length to move, so the call succeeds without
        // doing anything.
        if (t.IsResident()) return VEXL_SUCCESS;
        if ((t.AttrFlags() & kFlagCompressedOrSparse) != 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        const std::uint64_t wanted = LoadLe64(In(v) + 8), valid = t.InitializedSize();
        if (wanted == valid) return VEXL_SUCCESS;
        // The valid length only grows, and never past the data size. With 4096 valid bytes of
        // 10000, a wish for 8192 zeros bytes 4096 to 8191; 2048 and 12000 are refused.
        if (wanted < valid || wanted > t.DataSize()) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        return Zero(v, &t, valid, wanted);
    }

    static VexlStatus ZeroRange(NtfsVolume* v) noexcept {
        NtfsAttribute t(v, R(v).record);
        VexlStatus s = LoadData(v, &t);
        if (s != VEXL_SUCCESS) return s;
        // Plain zeros written into encrypted data would not read back as zeros.
        if ((t.AttrFlags() & kFlagEncrypted) != 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        const std::uint64_t first = LoadLe64(In(v) + 8);
        std::uint64_t end = LoadLe64(In(v) + 16);
        if (end < first) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        // zeroing never makes a file longer
        if (end > t.DataSize()) end = t.DataSize();
        // The cut above can leave nothing to do: for 1000 bytes of data and a range from 1500 to
        // 2000, end becomes 1000, below first.
        if (end <= first) return VEXL_SUCCESS;
        return Zero(v, &t, first, end);
    }

    static VexlStatus GetAttributes(NtfsVolume* v) noexcept {
        const std::uint8_t* si = StdInfo(v);
        if (si == nullptr) return FAIL(VEXL_ERR_CORRUPT);
        std::uint8_t* out = Out(v);
        // The attribute word follows the four times of $STANDARD_INFORMATION. After it comes one
        // word for each file name of the file.
        StoreLe32(out, LoadLe32(si + 32));
        std::uint32_t at = 4;
        std::uint8_t* cursor = nullptr;
        NtfsFileRecord* rec = R(v).record;
        // Stops quietly when no further 4 bytes fit, so an output of 12 bytes carries at most two
        // names' words and no error is raised.
        for (std::uint8_t* a = rec->FindAttribute(nullptr, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr);
             a != nullptr && R(v).outputSize - at >= 4;
             a = rec->FindAttribute(a, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr)) {
            // The word at offset 56 of a file name ends at byte 60; a shorter value has none.
            if (AttrNonResident(a) || ValueLength(a) < 60) continue;
            StoreLe32(out + at, LoadLe32(Vexl::Value(a) + 56));
            at += 4;
        }
        Returned(v, at);
        return VEXL_SUCCESS;
    }

    static VexlStatus GetReparseData(NtfsVolume* v) noexcept {
        Selector sel;
        sel.type = kAttrReparse;
        const std::uint8_t* a = FindFirst(v, sel);
        // A file without a reparse point is no error: success with a length of 0.
        if (a == nullptr) return VEXL_SUCCESS;
        // The full size is taken from the attribute header, because the read below is limited to
        // the output and could not show that more exists.
        const std::uint64_t size = AttrNonResident(a) ? LoadLe64(a + attr::kDataSize) : ValueLength(a);
        const std::uint32_t n = size < R(v).outputSize ? static_cast<std::uint32_t>(size) : R(v).outputSize;
        std::uint32_t done = 0;
        VexlStatus s = R(v).record->ReadAttribute(kAttrReparse, nullptr, 0, nullptr, 0, Out(v), n, &done);
        Returned(v, done);
        if (s != VEXL_SUCCESS) return s;
        // The part that fitted is already in the output and counted, so the caller can tell a
        // partial answer from a complete one.
        return size > R(v).outputSize ? VEXL_ERR_MORE_DATA : VEXL_SUCCESS;
    }

    static VexlStatus ListAttributes(NtfsVolume* v) noexcept {
        std::uint32_t size = 0;
        std::uint8_t* out = Out(v);
        const std::uint32_t capacity = R(v).outputSize;
        VexlStatus s = R(v).record->ListAttributes(out, capacity, &size);
        if (s != VEXL_SUCCESS) return s;
        // A size above the capacity means the list was cut short, and the loop below finds out how
        // much of it is whole.
        if (size <= capacity) {
            Returned(v, size);
            return VEXL_SUCCESS;
        }
        // the records that fitted, up to the last one (its next offset is 0)
        std::uint32_t at = 0;
        // Each record has 40 fixed bytes, with the offset to the next record first and the length
        // of its variable part second. If the first record has next 48 and the second has next 0
        // and length 8, the walk ends at 48 + 40 + 8 = 96.
        while (capacity - at >= 40) {
            const std::uint32_t next = LoadLe32(out + at);
            const std::uint32_t length = 40 + LoadLe32(out + at + 4);
            if (next == 0) {
                at += length;
                break;
            }
            at += next;
        }
        // A walk that ends beyond the buffer cannot be reported as a length, so 0 is returned.
        Returned(v, at <= capacity ? at : 0);
        return VEXL_ERR_MORE_DATA;
    }

    static VexlStatus SetAttributeFlags(NtfsVolume* v) noexcept {
        // The flag data starts at offset 8 and may be empty, as the row asks for no more than
        // those 8 bytes.
        VexlStatus s = R(v).record->SetAttributeFlags(In(v) + 8, R(v).inputSize - 8);
        return AfterChange(v, s);
    }

    static VexlStatus ReadAttribute(NtfsVolume* v) noexcept {
        Selector sel;
        VexlStatus s = ReadSelector(v, 20, 16, 24, 32, false, false, &sel);
        if (s != VEXL_SUCCESS) return s;
        // Reading has no default attribute, so the type must be given.
        if (sel.type == 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        std::uint32_t done = 0;
        s = R(v).record->ReadAttribute(sel.type, sel.Name(), sel.nameLength, sel.Instance(), LoadLe64(In(v) + 8),
                                       Out(v), R(v).outputSize, &done);
        // Bytes read before an error are reported as well.
        Returned(v, done);
        return s;
    }

    static VexlStatus WriteAttribute(NtfsVolume* v) noexcept {
        const std::uint8_t* in = In(v);
        const std::uint32_t size = R(v).inputSize;
        Selector sel;
        VexlStatus s = ReadSelector(v, 20, 16, 24, 32, false, false, &sel);
        if (s != VEXL_SUCCESS) return s;
        // A write may create the attribute, hence the check against the volume's definitions
        // before anything is touched.
        s = CheckWritable(v, sel);
        if (s != VEXL_SUCCESS) return s;
        const std::uint32_t at = LoadLe16(in + 22);
        // The data must start behind the name: with 3 units, at 38 or later. An offset equal to
        // the input size is allowed and writes 0 bytes.
        if (at < 32 + 2 * sel.nameLength || at > size) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        std::uint32_t done = 0;
        s = R(v).record->WriteAttribute(sel.type, sel.Name(), sel.nameLength, sel.Instance(), LoadLe64(in + 8), in + at,
                                        size - at, 0, &done);
        // The caller learns how many bytes were written even when the write or the record's flush
        // fails.
        StoreLe32(Out(v), done);
        Returned(v, 4);
        return AfterChange(v, s);
    }

    static VexlStatus ResetAttribute(NtfsVolume* v) noexcept {
        Selector sel;
        // No instance is read here, hence the -1: the 16-bit field at offset 16 is passed to
        // ResetAttribute as it stands.
        VexlStatus s = ReadSelector(v, 12, 8, -1, 20, false, false, &sel);
        if (s != VEXL_SUCCESS) return s;
        s = CheckWritable(v, sel);
        if (s != VEXL_SUCCESS) return s;
        s = R(v).record->ResetAttribute(sel.type, sel.Name(), sel.nameLength, LoadLe16(In(v) + 16));
        return AfterChange(v, s);
    }

    static VexlStatus DeleteAttribute(NtfsVolume* v) noexcept {
        Selector sel;
        VexlStatus s = ReadSelector(v, 12, 8, 16, 20, false, false, &sel);
        if (s != VEXL_SUCCESS) return s;
        // Unlike the writers, deletion does not ask whether the volume defines the type, so an
        // attribute of an unknown type can still be removed.
        if (sel.type == 0 || IsStructural(v, sel)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        s = R(v).record->DeleteAttribute(sel.type, sel.Name(), sel.nameLength, sel.Instance());
        return AfterChange(v, s);
    }

    static VexlStatus SetAttributeSize(NtfsVolume* v) noexcept {
        Selector sel;
        VexlStatus s = ReadSelector(v, 20, 16, 24, 32, false, false, &sel);
        if (s != VEXL_SUCCESS) return s;
        // The same test as for writing, because setting a size is treated as a write that may
        // create the attribute.
        s = CheckWritable(v, sel);
        if (s != VEXL_SUCCESS) return s;
        s = R(v).record->SetAttributeSize(sel.type, sel.Name(), sel.nameLength, sel.Instance(), LoadLe64(In(v) + 8),
                                          nullptr);
        return AfterChange(v, s);
    }

    static VexlStatus GetRawRecords(NtfsVolume* v) noexcept {
        std::uint32_t size = 0;
        VexlStatus s = R(v).record->GetRawRecords(Out(v), R(v).outputSize, &size);
        // The size is reported on failure too, so the caller sees what the record layer filled in
        // or needs.
        Returned(v, size);
        return s;
    }
};

namespace {

using C = NtfsCtl;
// H marks codes that work on an open file or directory, W those that need a writable volume.
constexpr std::uint8_t H = kControlHandle, W = kControlWrites, HW = H | W;
// Each row holds the code, the minimum input and output bytes with the rule bits, and the handler.
// The minimums protect the handlers' unchecked reads and subtractions; lowering the 16 of
// GetRetrievalPointers would make PutRuns wrap. Rows with H take at least 8 input bytes, and their
// handlers read their own fields from offset 8. CompactMft has no W because it tests for write
// access itself, after storing the record count.
constexpr NtfsCtl::Row kTable[] = {
    {CtlGetFsType, {0, 4, 0}, &C::GetFsType},
    {CtlGetVolumeBitmap, {4, 8, 0}, &C::GetVolumeBitmap},
    {CtlGetVersion, {0, 4, 0}, &C::GetVersion},
    {CtlGetTotalSectors, {0, 8, 0}, &C::GetTotalSectors},
    {CtlClusterToSector, {4, 8, 0}, &C::ClusterToSector},
    {CtlSectorToCluster, {8, 4, 0}, &C::SectorToCluster},
    {CtlGetBadClusterRuns, {0, 16, 0}, &C::GetBadClusterRuns},
    {CtlGetDirtyFlag, {0, 4, 0}, &C::GetDirtyFlag},
    {CtlSetDirty, {0, 0, W}, &C::SetDirty},
    {CtlClearDirty, {0, 0, W}, &C::ClearDirty},
    {CtlGetStatistics, {0, 224, 0}, &C::GetStatistics},
    {CtlGetMemoryUsage, {0, 16, 0}, &C::GetMemoryUsage},
    {CtlGetFsAttributes, {0, 168, 0}, &C::GetFsAttributes},
    {CtlGetOptionBit, {0, 4, 0}, &C::GetOptionBit},
    {CtlSetOptionBit, {4, 0, 0}, &C::SetOptionBit},
    {CtlExtend, {16, 0, 0}, &C::Extend},
    {CtlReserved31, {0, 0, 0}, &C::NotImplemented},
    {CtlWipe, {0, 0, 0}, &C::Wipe},
    {CtlGetShrinkLimit, {0, 8, 0}, &C::GetShrinkLimit},
    {CtlShrink, {0, 0, 0}, &C::Shrink},
    {CtlGetRetrievalPointers, {24, 16, H}, &C::GetRetrievalPointers},
    {CtlSetRuns, {20, 0, HW}, &C::SetRuns},
    {CtlIsCompressed, {8, 4, H}, &C::IsCompressed},
    {CtlSetCompression, {20, 0, HW}, &C::SetCompression},
    {CtlIsSparse, {8, 4, H}, &C::IsSparse},
    {CtlMakeSparse, {16, 0, HW}, &C::MakeSparse},
    {CtlGetSecurity, {8, 4, H}, &C::GetSecurity},
    {CtlSetSecurity, {12, 0, HW}, &C::SetSecurity},
    {CtlMoveRange, {32, 0, H}, &C::MoveRange},
    {CtlGetInfoRecord, {8, 16, H}, &C::GetInfoRecord},
    {CtlSetInfoRecord, {24, 0, HW}, &C::SetInfoRecord},
    {CtlGetTimes, {8, 32, H}, &C::GetTimes},
    {CtlSetTimes, {40, 0, HW}, &C::SetTimes},
    {CtlIsSystemFile, {8, 4, H}, &C::IsSystemFile},
    {CtlSetShortName, {16, 0, HW}, &C::SetShortName},
    {CtlCreateLink, {16, 0, HW}, &C::CreateLink},
    {CtlGetObjectId, {8, 64, H}, &C::GetObjectId},
    {CtlSetObjectId, {72, 0, HW}, &C::SetObjectId},
    {CtlDeleteObjectId, {8, 0, HW}, &C::DeleteObjectId},
    {CtlGetSizes, {8, 32, H}, &C::GetSizes},
    {CtlSetValidDataLength, {16, 0, HW}, &C::SetValidDataLength},
    {CtlZeroRange, {24, 0, HW}, &C::ZeroRange},
    {CtlGetAttributes, {8, 4, H}, &C::GetAttributes},
    {CtlGetReparseData, {8, 4, H}, &C::GetReparseData},
    {CtlListAttributes, {8, 40, H}, &C::ListAttributes},
    {CtlSetAttributeFlags, {8, 0, HW}, &C::SetAttributeFlags},
    {CtlReadAttribute, {32, 1, H}, &C::ReadAttribute},
    {CtlWriteAttribute, {32, 4, HW}, &C::WriteAttribute},
    {CtlResetAttribute, {20, 0, HW}, &C::ResetAttribute},
    {CtlDeleteAttribute, {20, 0, HW}, &C::DeleteAttribute},
    {CtlSetAttributeSize, {32, 0, HW}, &C::SetAttributeSize},
    {CtlGetRawRecords, {8, 12, H}, &C::GetRawRecords},
    {CtlReadMftRecord, {4, 12, 0}, &C::ReadMftRecord},
    {CtlGetAllocatorCounts, {0, 8, 0}, &C::GetAllocatorCounts},
    {CtlGetNtfsVolumeData, {0, 104, 0}, &C::GetNtfsVolumeData},
    {CtlCompactMft, {0, 0, 0}, &C::CompactMft},
    {CtlCountRecords, {0, 24, 0}, &C::CountRecords},
};

}  // namespace

// A too-small output asks for a larger buffer; it is no failure.
constexpr ControlRules kRules = {kModFsctl, VEXL_ERR_BUFFER_TOO_SMALL};

// Runs one control code for the caller. The order matters: the returned length is cleared first,
// the sizes are checked before a handler can read the buffers, and the handle is resolved before
// the request becomes current.
VexlStatus NtfsVolume::IoControl(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                                 std::uint32_t outputSize, std::uint32_t* bytesReturned) noexcept {
    std::uint32_t local = 0;
    // Gives handlers a valid place for the length even if the caller passed null, so none of them
    // has to test it.
    std::uint32_t* returned = bytesReturned != nullptr ? bytesReturned : &local;
    *returned = 0;
    const NtfsCtl::Row* row = FindControlRow(kTable, code);
    // An unknown code is an ordinary answer and is not passed through FAIL.
    if (row == nullptr) return VEXL_ERR_NOT_IMPLEMENTED;
    Request q;
    VexlStatus s = CheckControl(row->limits, kRules, this, CanWrite(), input, inputSize, output, outputSize,
                                returned, &q);
    if (s != VEXL_SUCCESS) return s;
    // Only a request with a node gets a record and a parent. Handlers of rows without H must
    // therefore not touch request_.record.
    if (q.node != nullptr) {
        q.record = HandleToRecord(q.node, &q.parent);
        if (q.record == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    }
    // a handler runs with its own request; the one before it (code 85 runs 87 inside) comes back after
    const Request saved = request_;
    request_ = q;
    s = row->handler(this);
    request_ = saved;
    return s;
}

// Succeeds only if nobody has files or directories open on the volume. It looks in two places, the
// root's lists of open nodes and the record cache, because neither shows everything.
VexlStatus NtfsVolume::RequireQuiet(ProgressSink* sink) noexcept {
    FsDir* root = Root();
    const bool busy = root != nullptr && (root->OpenFiles() != nullptr || root->OpenSubdirs() != nullptr);
    // nodes opened by number hang under no directory: their records stay referenced in the cache
    bool held = false;
    // Walks each hash chain of the cache until one referenced user record turns up. Record 0, the
    // root (5), records below 16 and other metadata records are exempt, since the volume itself
    // may hold them.
    for (NtfsFileRecord* head : buckets_)
        for (NtfsFileRecord* r = head; r != nullptr && !held; r = r->cacheNext_)
            held = r != record0_ && r->RefCount() != 0 && r->Number() >= 16 && r->Number() != 5 &&
                   !IsMetadataRecord(r->Number());
    if (!busy && !held) return VEXL_SUCCESS;
    if (sink != nullptr) sink->Message(1, "This operation requires no opened files and/or direcrories");
    // Open files are answered with the same code as a cancel by the user; only the message to the
    // sink tells the two apart.
    return FAIL(VEXL_ERR_CANCELLED);
}

}  // namespace Vexl
