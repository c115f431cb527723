// The FAT16/FAT32 formatter.
#include "FatBootCode.h"
#include "fat.h"
#include "fatgeom.h"

using namespace Vexl::fat;
using Vexl::MemBuffer;

namespace {

// Lays an empty FAT16 or FAT32 volume onto a block device. FormatFatEx checks the sizes, has the
// geometry functions settle a Layout, builds the boot sector in memory and refuses bad sectors in
// the system area, all before the first write. It then writes the FAT copies, the root directory,
// the boot sector with the rest of the reserved area and, for FAT32, the information and backup
// sectors. These steps share one work buffer that must be all zeros between the bulk writes, so
// whatever a step sets in it is cleared again. Writer adds progress and cancelling to the bulk
// writes.
const char kModule[] = "fatfs\\fatfmt";

// Positions and lengths are in sectors of B bytes: S sectors per cluster, F FAT copies of spf
// sectors each, n clusters. On FAT32 the root is the first data cluster, so dataStart equals
// rootStart; on FAT16 the data follows the root area.
struct Layout {
    FatKind kind;
    u32 B, S, F, spf, n;
    u32 fatStart;   // first sector of FAT copy 0
    u32 rootStart;  // first root sector (FAT16 root area or FAT32 root cluster)
    u32 rootSectors;
    u32 dataStart;
    u32 reserved;
};

// Marks the bad-cluster entries of one FAT piece that covers sectors [first, first + count) of a FAT.
void MarkBadInPiece(const Layout& L, const BadSectorRecord* bad, u8* buf, u32 first, u32 count) {
    if (!bad) return;
    u32 width = L.kind == FatKind::Fat16 ? 2 : 4;
    // The piece holds entries e0 up to but not including e1. Sectors 4 to 7 of a FAT16 with
    // 512-byte sectors hold entries 1024 to 2047.
    u64 e0 = u64(first) * L.B / width, e1 = u64(first + count) * L.B / width;
    u64 dataEnd = L.dataStart + u64(L.n) * L.S;
    // A record with count 0 ends the list.
    for (const BadSectorRecord* r = bad; r->count != 0; ++r) {
        u64 a = r->first > L.dataStart ? r->first : L.dataStart;
        u64 b = r->first + r->count < dataEnd ? r->first + r->count : dataEnd;
        if (a >= b) continue;
        // One bad sector spoils its whole cluster. With data starting at sector 100 and 8 sectors
        // per cluster, bad sectors 107 to 109 give clusters 2 + 7 / 8 = 2 to 2 + 9 / 8 = 3.
        u64 c0 = 2 + (a - L.dataStart) / L.S, c1 = 2 + (b - 1 - L.dataStart) / L.S;
        // Clusters whose entries lie in other pieces are cut off here; they are marked when those
        // pieces are built.
        if (c0 < e0) c0 = e0;
        if (c1 >= e1) c1 = e1 - 1;
        for (u64 c = c0; c <= c1 && c < e1; ++c)
            FatVolume::EncodeFatEntry(L.kind, buf, size_t(count) * L.B, u32(c - e0), kFatBad);
    }
}

// Counts clusters, not sectors, for the free count of the FAT32 information sector. This depends
// on sorted records: if one covers clusters 2 to 3 and the next 3 to 5, the second starts at 4 and
// the total is 4.
u32 CountBadClusters(const Layout& L, const BadSectorRecord* bad) {
    if (!bad) return 0;
    u64 dataEnd = L.dataStart + u64(L.n) * L.S;
    u64 total = 0, lastCounted = 0;
    for (const BadSectorRecord* r = bad; r->count != 0; ++r) {
        u64 a = r->first > L.dataStart ? r->first : L.dataStart;
        u64 b = r->first + r->count < dataEnd ? r->first + r->count : dataEnd;
        if (a >= b) continue;
        u64 c0 = 2 + (a - L.dataStart) / L.S, c1 = 2 + (b - 1 - L.dataStart) / L.S;
        if (c0 <= lastCounted) c0 = lastCounted + 1;  // records are sorted; clusters may be shared
        if (c1 >= c0) total += c1 - c0 + 1;
        if (c1 > lastCounted) lastCounted = c1;
    }
    return u32(total);
}

// Reports the sectors of a write before doing it, so progress also moves for a write that then
// fails. Cancelling is looked at only where the caller allows it, and then before the device is
// touched.
class Writer {
public:
    Writer(Vexl::CRWBlock* d, ProgressSink* p) : dev_(d), sink_(p) {}
    VexlStatus Write(u64 sector, const u8* buf, u32 count, bool mayCancel) {
        if (sink_) {
            u64 n = count;
            sink_->Advance(&n);
            if (mayCancel && sink_->IsCancelled(0)) return VEXL_ERR_CANCELLED;
        }
        return dev_->Write(&sector, buf, count);
    }

private:
    Vexl::CRWBlock* dev_;
    ProgressSink* sink_;
};

}  // namespace

namespace Vexl::fat {

// The type is 0x20 for FAT16 and 0x40 for FAT32. progress, label, bad, options and least may be
// null; least raises the minimum of root sectors (FAT16) or reserved sectors (FAT32). Refusals
// over parameters, layout and bad sectors come before the first write, while a later error or
// cancel leaves the device partly formatted.
VexlStatus FormatFatEx(u32 type, MemoryOps* memory, Vexl::CRWBlock* device, StringOps* strings, TimeSource* time,
                       ProgressSink* progress, u16 sectorSize, u32 clusterSize, NameType labelType, const void* label,
                       const BadSectorRecord* bad, const void* options, const u16* least) noexcept {
    if (!memory || !device || !strings || !time) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    u32 B = sectorSize ? sectorSize : (device->GetSectorSize() & 0xFFFF);
    if (B < 512) B = 512;
    if (B > 4096 || !IsPowerOfTwo(B)) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    // A cluster size of 0, or one below the sector size, becomes one sector. The limit of 128 is
    // the largest power of two that fits the boot sector's one-byte field.
    u32 cs = clusterSize < B ? B : clusterSize;
    if (!IsPowerOfTwo(cs) || cs > 65536 || cs / B > 128) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (type != 0x20 && type != 0x40) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);

    // The buffer starts zeroed and is kept so (only what a piece sets is cleared again): fresh pages
    // are dear, and a FAT is mostly zeros.
    MemBuffer<u8> work;
    // Starts at 512 KiB, which is 1024 sectors of 512 bytes, and halves on failure until not even
    // one sector can be had.
    u32 bufSectors = (512u << 10) / B;
    while (!work.Allocate(memory, size_t(bufSectors) * B)) {
        if (bufSectors == 1) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
        bufSectors /= 2;
    }
    u8* buf = work.data();

    // Must come before the size is asked for, as that and the sector numbers written later count
    // in blocks of this size.
    device->SetBlockSize(B);
    u64 T64 = device->GetSizeInBlocks();
    if (T64 >= (1ull << 32)) {
        if (progress) progress->Message(2, "Volume is too big to be formatted as FAT");
        return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    }
    u32 T = u32(T64);

    u32 hidden = 0, spt = 63, heads = 255;
    u8 media = 0xF8;
    // The options are at least 9 bytes: hidden sectors (32 bits), sectors per track and heads (16
    // bits each), all little-endian, then the media byte.
    if (options) {
        const u8* o = static_cast<const u8*>(options);
        hidden = LoadLe32(o);
        spt = LoadLe16(o + 4);
        heads = LoadLe16(o + 6);
        media = o[8];
    }
    Layout L{};
    L.kind = type == 0x40 ? FatKind::Fat32 : FatKind::Fat16;
    L.B = B;
    L.S = cs / B;
    // Media byte 0xF8, a fixed disk, gets two FAT copies; another value gets one.
    L.F = media == 0xF8 ? 2 : 1;

    // Label field: "NO NAME" without a label; else the first 11 characters, upper-cased.
    u8 labelField[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
    if (label) {
        for (u8& b : labelField) b = ' ';
        u32 len = strings->Length(labelType, label);
        // The loop goes by code units, so a UTF-16 surrogate pair becomes two underscores. Labels
        // shorter than 11 stay padded with spaces.
        for (u32 i = 0, k = 0; i < len && k < 11; ++i) {
            u32 ch = labelType == VEXL_NAME_UTF16 ? static_cast<const char16_t*>(label)[i]
                                                  : static_cast<const u8*>(label)[i];
            // Only ASCII goes into the 8-bit field unchanged; anything else would be read in the
            // OEM code page.
            if (ch >= 0x80) ch = '_';
            labelField[k++] = u8(strings->UpcaseChar(ch) & 0xFF);
        }
    }
    u8 bootSec[512] = {};
    const FatBootSector boot(bootSec);
    boot.SetBytesPerSector(u16(B));
    boot.SetSectorsPerCluster(u8(L.S));
    boot.SetNumFats(u8(L.F));
    boot.SetMedia(media);
    boot.SetSectorsPerTrack(u16(spt));
    boot.SetHeads(u16(heads));
    boot.SetHiddenSectors(hidden);
    boot.SetTotalSectors(T);
    bootSec[boot.kSig] = 0x55;
    bootSec[boot.kSig + 1] = 0xAA;
    u32 serial = u32(time->Now());
    u32 systemSectors;

    if (L.kind == FatKind::Fat32) {
        u16 R = (least && *least >= 32) ? *least : 32, Rp = 0;
        u32 spf = 0;
        // The geometry only proposes the reserved sectors and the FAT size. FatFinishLayout may
        // still change both, and L.n comes from it alone.
        if (Fat32Geometry(T, u8(L.S), u8(L.F), R, u16(B), true, &Rp, &spf) == 0 ||
            !FatFinishLayout(FatKind::Fat32, T, u8(L.S), u8(L.F), u16(B), true, &Rp, &spf, &L.n))
            return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        L.spf = spf;
        L.reserved = Rp;
        L.fatStart = Rp;
        L.rootStart = Rp + L.F * spf;
        L.rootSectors = L.S;
        L.dataStart = L.rootStart;
        // The root cluster counts as system area, so a bad sector in it stops the format rather
        // than marking cluster 2 bad.
        systemSectors = L.rootStart + L.S;
        // An x86 short jump and a NOP. The jump counts from offset 2, so 0x58 lands at offset 90,
        // behind the FAT32 fields; the FAT16 branch uses 0x3C for offset 62.
        bootSec[0] = 0xEB, bootSec[1] = 0x58, bootSec[2] = 0x90;
        boot.SetReservedSectors(Rp);
        boot.SetSectorsPerFat32(spf);
        boot.SetRootCluster32(2);
        boot.SetFsInfoSector32(1);
        boot.SetBackupSector32(6);
    } else {
        // The root area starts from 16 KiB: 32 sectors of 512 bytes, or 4 of 4096, hold 512
        // entries either way.
        u16 D = u16((B + 16383) / B), Dp = 0;
        if (least && *least > D) D = *least;
        u32 spf = 0;
        if (Fat16Geometry(T, u8(L.S), u8(L.F), D, u16(B), true, &Dp, &spf) == 0 ||
            !FatFinishLayout(FatKind::Fat16, T, u8(L.S), u8(L.F), u16(B), true, &Dp, &spf, &L.n))
            return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        L.spf = spf;
        L.reserved = 1;
        L.fatStart = 1;
        L.rootStart = 1 + L.F * spf;
        L.rootSectors = Dp;
        L.dataStart = L.rootStart + Dp;
        systemSectors = L.dataStart;
        bootSec[0] = 0xEB, bootSec[1] = 0x3C, bootSec[2] = 0x90;
        boot.SetReservedSectors(1);
        // Counted from Dp, not D, since alignment may have enlarged the root area and the entry
        // count must cover it for readers to find the data.
        boot.SetRootEntries(u16(Dp * B / 32));
        boot.SetSectorsPerFat16(u16(spf));
    }
    // The tail after offset 36, at the variant's place.
    boot.SetDriveNumber(L.kind, 0x80);
    boot.SetExtBootSig(L.kind, kExtBootSig);
    StoreLe32(boot.SerialField(L.kind), serial);
    memory->Copy(boot.LabelField(L.kind), labelField, boot.kLabelLen);
    memory->Copy(boot.TypeField(L.kind), L.kind == FatKind::Fat32 ? "FAT32   " : "FAT16   ", boot.kTypeLen);
    if (L.kind == FatKind::Fat32) FatPlaceBootCode32(boot.BootCode(L.kind));
    else FatPlaceBootCode16(boot.BootCode(L.kind));

    // Bad sectors: none may touch the system area; those in the data area make their clusters bad.
    if (bad) {
        for (const BadSectorRecord* r = bad; r->count != 0; ++r) {
            // Testing the start is enough: a record that reaches into the system area must begin
            // in it.
            if (r->first < systemSectors) {
                if (progress) progress->Ask(0, "Can't format FAT due to bad blocks");
                return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
            }
        }
    }
    u32 badClusters = CountBadClusters(L, bad);

    if (progress) {
        // The total is exactly what goes through Writer: reserved sectors, FAT copies and root.
        // The FAT32 sectors rewritten at the end bypass it, so they are not counted twice.
        u64 total = systemSectors, zero = 0;
        progress->SetTotal(&total);
        progress->SetDone(&zero);
    }
    Writer w(device, progress);
    VexlStatus st;
    // FAT copies.
    for (u32 k = 0; k < L.F; ++k) {
        for (u32 o = 0; o < L.spf; o += bufSectors) {
            u32 cnt = L.spf - o < bufSectors ? L.spf - o : bufSectors;
            if (o == 0) {
                // Entry 0 carries the media byte, entry 1 end of chain (clean); FAT32's root is cluster 2.
                const size_t bytes = size_t(cnt) * B;
                FatVolume::EncodeFatEntry(L.kind, buf, bytes, 0, 0x0FFFFF00u | media);
                FatVolume::EncodeFatEntry(L.kind, buf, bytes, 1, kFatEoc);
                if (L.kind == FatKind::Fat32) FatVolume::EncodeFatEntry(L.kind, buf, bytes, 2, kFatEoc);
            }
            MarkBadInPiece(L, bad, buf, o, cnt);
            st = w.Write(L.fatStart + u64(k) * L.spf + o, buf, cnt, true);
            if (st != VEXL_SUCCESS) return FAT_FAIL(st);
            // Bad-cluster marks can lie anywhere in a piece, so then all of it is cleared.
            // Otherwise only the leading entries were set, at most three of 4 bytes.
            if (bad) memory->Fill(buf, 0, size_t(cnt) * B);
            else if (o == 0) memory->Fill(buf, 0, 12);
        }
    }
    // Root directory: the label entry, then zeros.
    memory->Copy(FatDirEntry(buf).NameField(), labelField, FatDirEntry<u8>::kNameLen);
    FatDirEntry(buf).SetAttributes(kAttrVolume);
    st = w.Write(L.rootStart, buf, 1, false);
    if (st != VEXL_SUCCESS) return FAT_FAIL(st);
    memory->Fill(buf, 0, 32);
    for (u32 o = 1; o < L.rootSectors; o += bufSectors) {
        u32 cnt = L.rootSectors - o < bufSectors ? L.rootSectors - o : bufSectors;
        st = w.Write(L.rootStart + o, buf, cnt, true);
        if (st != VEXL_SUCCESS) return FAT_FAIL(st);
    }
    // Boot sector, then the rest of the reserved area with zeros.
    memory->Copy(buf, bootSec, 512);
    // Until this write sector 0 keeps its old content, so a format that stops during the FATs or
    // the root leaves it as it was.
    st = w.Write(0, buf, 1, false);
    if (st != VEXL_SUCCESS) return FAT_FAIL(st);
    memory->Fill(buf, 0, 512);
    // On FAT16 the reserved area is the boot sector alone, and this loop does not run.
    for (u32 o = 1; o < L.reserved; o += bufSectors) {
        u32 cnt = L.reserved - o < bufSectors ? L.reserved - o : bufSectors;
        st = w.Write(o, buf, cnt, true);
        if (st != VEXL_SUCCESS) return FAT_FAIL(st);
    }
    // These sectors lie inside the reserved area that was just zeroed, so they have to be written
    // after it.
    if (L.kind == FatKind::Fat32) {
        Vexl::CRWBlock* d = device;
        auto put = [&](u32 sector, const u8* sec512) -> VexlStatus {
            if (sector >= L.reserved) return VEXL_SUCCESS;
            // The buffer still holds the previous sector, and a sector may be longer than the 512
            // bytes copied, so it is cleared first.
            memory->Fill(buf, 0, B);
            memory->Copy(buf, sec512, 512);
            u64 s = sector;
            return d->Write(&s, buf, 1);
        };
        u8 sec[512];
        // The root takes one cluster and the bad ones are not free: 100000 clusters with 4 bad
        // leave 99995. The search for free clusters starts at 3, right after the root.
        FatBuildFsInfo(sec, L.n - 1 - badClusters, 3);
        // The backup boot sector is at 6, so the copy of sector 1 belongs at 7 and that of sector
        // 2 at 8.
        if ((st = put(1, sec)) != VEXL_SUCCESS || (st = put(7, sec)) != VEXL_SUCCESS)
            return FAT_FAIL(st);
        for (u8& b : sec) b = 0;
        sec[510] = 0x55, sec[511] = 0xAA;
        if ((st = put(2, sec)) != VEXL_SUCCESS || (st = put(8, sec)) != VEXL_SUCCESS)
            return FAT_FAIL(st);
        if ((st = put(6, bootSec)) != VEXL_SUCCESS) return FAT_FAIL(st);
        FatCopyBootSector12(sec);
        if ((st = put(12, sec)) != VEXL_SUCCESS) return FAT_FAIL(st);
    }
    if (progress) {
        progress->Message(1, "Format complete");
        progress->Message(1, "Reserved sectors    %u", L.reserved);
        progress->Message(1, "Sectors per fat     %u x %u", L.F, L.spf);
        progress->Message(1, "Bytes per cluster   %u", cs);
        progress->Message(1, "Available clusters  %u", L.n);
    }
    // Success is reported only once the device has flushed what was written.
    st = device->Flush();
    return st != VEXL_SUCCESS ? FAT_FAIL(st) : st;
}

}  // namespace Vexl::fat

// Without a minimum from the caller, the area in front of the data starts from the built-in 16 KiB
// root or 32 reserved sectors.
VexlStatus FormatFat(std::uint32_t type, MemoryOps* memory, Vexl::CRWBlock* device, StringOps* strings,
                     TimeSource* time, ProgressSink* progress, std::uint16_t sectorSize, std::uint32_t clusterSize,
                     NameType labelType, const void* label, const BadSectorRecord* badSectors,
                     const void* options) noexcept {
    return FormatFatEx(type, memory, device, strings, time, progress, sectorSize, clusterSize, labelType, label,
                       badSectors, options, nullptr);
}
