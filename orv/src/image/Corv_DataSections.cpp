// The sections of an image: system area, volume descriptors with the El Torito boot record and
// catalog, directory extents, path tables and file extents. Each lays itself out in Precalculate,
// fills its buffers in Prepare (the directories lay out their blocks when these are read), and serves
// its blocks in GetData.
#include <cstring>

#include "ImageBuilder.h"
#include "IsoBytes.h"

using namespace orvimg;
namespace iso = Vexl::iso9660;

namespace {

// The cast is unchecked, so a tree passed to the ISO sections must consist of Corv_ISO9660TreeNode
// objects or types derived from it.
Corv_ISO9660TreeNode* AsIso(Corv_BaseTreeNode* n) { return static_cast<Corv_ISO9660TreeNode*>(n); }

// Sizes a directory extent, or writes it when out is not null. Answers the extent's size in bytes.
// A record that would reach or pass the end of its block starts at the next block.
uint32_t LayDirectory(Corv_ISO9660TreeNode* dir, uint8_t* out) {
    // A root has no parent and stands in for its own, because ISO 9660 has the '..' record of the
    // root point back at the root itself.
    Corv_ISO9660TreeNode* parent = dir->m_Parent != nullptr ? AsIso(dir->m_Parent) : dir;
    uint32_t offset;
    // Both branches must arrive at the same offset: the sizing pass reserves the blocks and the
    // writing pass fills them, so RecordLength has to agree with what WriteRecord answers.
    if (out != nullptr) {
        offset = dir->WriteRecord(out, Corv_RecordKind::Dot, &iso::kSelfId, 1);
        offset += parent->WriteRecord(out + offset, Corv_RecordKind::DotDot, &iso::kParentId, 1);
    } else {
        offset = dir->RecordLength(Corv_RecordKind::Dot, 1) + parent->RecordLength(Corv_RecordKind::DotDot, 1);
    }
    for (Corv_BaseTreeNode* c = dir->m_FirstChild; c != nullptr; c = c->m_NextSibling) {
        auto* child = AsIso(c);
        uint32_t length = child->GetDirectoryRecordLength() & ~1u;
        // The end of the block that holds offset. With 2048-byte blocks, offset 2000 gives 2048,
        // while offset 2048 already belongs to the second block and gives 4096.
        uint32_t blockEnd = (offset | (kBlockSize - 1)) + 1;
        if (offset + length >= blockEnd) offset = blockEnd;
        // Bytes skipped at a block's end are not written here, so the caller must hand in a zeroed
        // buffer. A zero length byte is what tells a reader to go on to the next block.
        if (out != nullptr) child->GetDirectoryRecord(out + offset);
        offset += length;
    }
    // Rounds up to whole blocks, as a directory's data length must be a multiple of the block
    // size: 300 bytes become 2048, and exactly 2048 stay 2048.
    return (offset + kBlockSize - 1) & ~(kBlockSize - 1);
}

// Of nodes in extent order, the last whose extent starts at or before the block (the first when none does).
template <class Node>
uint32_t LastStartingBy(Node* const* nodes, uint32_t count, uint32_t lba) {
    // Keeps the answer inside [lo, hi). Among nodes that share a start the last wins, so with a
    // file of no blocks at 100 followed by a three-block file also at 100, block 100 finds the
    // second. A count of zero answers 0, which the caller must not use as an index.
    uint32_t lo = 0, hi = count;
    while (hi - lo > 1) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (nodes[mid]->GetLocation() <= lba)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace

// ---------------------------------------------------------------- Corv_BaseDataSection

Corv_BaseDataSection::Corv_BaseDataSection(Corv_BaseFileSystem* owner) : m_Owner(owner) {
    // A constructor has no status to return, so a missing owner is kept in m_InitStatus for later
    // calls to look at.
    if (owner == nullptr) m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
}

// ---------------------------------------------------------------- Corv_ZeroDataSection

Corv_ZeroDataSection::Corv_ZeroDataSection(Corv_BaseFileSystem* owner, uint32_t sizeInLBs)
    : Corv_BaseDataSection(owner) {
    m_SizeInLBs = sizeInLBs;
}

// Needs neither Precalculate nor Prepare: the size is fixed at construction, and a block inside
// the range is simply zero-filled.
ORV_STATUS Corv_ZeroDataSection::GetData(uint32_t lba, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin) {
    if (buffer == nullptr) return ORV_ERROR_INSUFFICIENT_BUFFER;
    if (!Covers(lba)) return ORV_ERROR_INVALID_PARAMETER;
    std::memset(buffer, 0, kBlockSize);
    Corv_SetOrigin(origin, "ZERO DATA SECTION");
    return 0;
}

// ---------------------------------------------------------------- Corv_DescriptorsDataSection

Corv_DescriptorsDataSection::Corv_DescriptorsDataSection(Corv_BaseFileSystem* owner) : Corv_BaseDataSection(owner) {
    std::memset(m_Primary, 0, sizeof m_Primary);
    std::memset(m_BootRecord, 0, sizeof m_BootRecord);
    std::memset(m_Terminator, 0, sizeof m_Terminator);
    std::memset(m_Catalog, 0, sizeof m_Catalog);
    std::memset(m_BootEntries, 0, sizeof m_BootEntries);
    // Without boot entries the section is the primary descriptor and the terminator. Precalculate
    // sets the size anew once entries are known.
    m_SizeInLBs = 2;
}

// Appends an entry in call order; the first one added becomes the catalog's default entry. The
// node is kept as a pointer and read again in Prepare, so it must outlive that call. Add entries
// before Precalculate, which settles the section's size from their count.
ORV_STATUS Corv_DescriptorsDataSection::AddBootEntry(uint32_t bootable, uint32_t noEmulation, uint8_t mediaType,
                                                     uint16_t loadSegment, uint16_t sectorCount,
                                                     Corv_CommonTreeNode* node) {
    if (m_BootEntryCount >= kMaxBootEntries) {
        ORV_LOG("Must be no more then 16 entries; exiting\n");
        return ORV_ERROR_INVALID_PARAMETER;
    }
    ORV_BOOT_ENTRY& e = m_BootEntries[m_BootEntryCount++];
    std::memset(&e, 0, sizeof e);
    e.Bootable = bootable;
    e.NoEmulation = noEmulation;
    e.MediaType = mediaType;
    e.LoadSegment = loadSegment;
    e.SectorCount = sectorCount;
    e.Node = node;
    return 0;
}

ORV_STATUS Corv_DescriptorsDataSection::Precalculate() {
    m_Prepared = false;
    // Boot entries add two blocks, the boot record and the catalog, so the order becomes primary,
    // boot record, terminator, catalog.
    m_SizeInLBs = m_BootEntryCount != 0 ? 4 : 2;
    return 0;
}

// Builds the blocks in memory from the file system's labels and layout numbers. It copies the
// volume size, path table positions and root record as they stand, so the other sections must be
// laid out first, and a changed layout needs another Prepare.
ORV_STATUS Corv_DescriptorsDataSection::Prepare() {
    m_Prepared = false;
    Corv_ISO9660FileSystem* fs = m_Owner != nullptr ? m_Owner->GetISO9660() : nullptr;
    if (fs == nullptr) {
        ORV_LOG("Corv_DescriptorsDataSection::Prepare(): EXITing with failure, invalid owner, status %ld ( 0x%X )\n",
                87L, 87u);
        return ORV_ERROR_INVALID_PARAMETER;
    }
    Corv_ISO9660TreeNode* root = fs->GetRootNode();
    if (root == nullptr) {
        ORV_LOG("Corv_DescriptorsDataSection::Prepare(): EXITing with failure, invalid root node, "
                "status %ld ( 0x%X )\n",
                87L, 87u);
        return ORV_ERROR_INVALID_PARAMETER;
    }
    uint8_t* t = m_Terminator;
    std::memset(t, 0, kBlockSize);
    iso::StoreDescriptorHeader(t, iso::kTypeTerminator);

    const Corv_ISO9660Labels& l = fs->m_Labels;
    uint8_t* p = m_Primary;
    std::memset(p, 0, kBlockSize);
    iso::StoreDescriptorHeader(p, iso::kTypePrimary);
    iso::StorePadded(p + iso::kPvdSystemId, iso::kShortIdSize, l.SystemIdentifier, ' ');
    iso::StorePadded(p + iso::kPvdVolumeId, iso::kShortIdSize, l.VolumeIdentifier, ' ');
    iso::StoreVolumeNumbers(p, {.volumeSpaceSize = fs->m_VolumeSpaceSize,
                                .volumeSetSize = fs->m_VolumeSetSize,
                                .volumeSequence = fs->m_VolumeSequenceNumber,
                                .logicalBlockSize = fs->m_LogicalBlockSize,
                                .pathTableSize = fs->m_PathTableSize,
                                .lPathTable = fs->m_LPathTableLBA,
                                .mPathTable = fs->m_MPathTableLBA});
    // The root's record in the descriptor is the bare 34 bytes, without system use entries.
    uint8_t record[256];
    // WriteRecord may add system use entries after the fixed part, so the record is built in a
    // scratch buffer large enough for any length a one-byte length field can hold, and then cut
    // down.
    root->WriteRecord(record, Corv_RecordKind::Entry, &iso::kSelfId, 1);
    std::memcpy(p + iso::kPvdRootRecord, record, iso::kRootRecordSize);
    // The copied length byte still counts whatever was cut off. It has to be set to the bare size,
    // or a reader would take the descriptor bytes that follow for part of the root record.
    p[iso::kPvdRootRecord + iso::kRecLength] = iso::kRootRecordSize;
    iso::StorePadded(p + iso::kPvdVolumeSetId, iso::kLongIdSize, l.VolumeSetIdentifier, ' ');
    iso::StorePadded(p + iso::kPvdPublisherId, iso::kLongIdSize, l.PublisherIdentifier, ' ');
    iso::StorePadded(p + iso::kPvdPreparerId, iso::kLongIdSize, l.DataPreparerIdentifier, ' ');
    iso::StorePadded(p + iso::kPvdApplicationId, iso::kLongIdSize, l.ApplicationIdentifier, ' ');
    iso::StorePadded(p + iso::kPvdCopyrightFileId, iso::kFileIdSize, l.CopyrightFileIdentifier, ' ');
    iso::StorePadded(p + iso::kPvdAbstractFileId, iso::kFileIdSize, l.AbstractFileIdentifier, ' ');
    iso::StorePadded(p + iso::kPvdBibliographicFileId, iso::kFileIdSize, l.BibliographicFileIdentifier, ' ');
    // Both dates are copied byte for byte, so the labels must already hold them in the
    // descriptor's own date format.
    std::memcpy(p + iso::kPvdCreationDate, l.CreationDate, iso::kVolumeDateSize);
    std::memcpy(p + iso::kPvdModificationDate, l.ModificationDate, iso::kVolumeDateSize);
    iso::StoreVolumeDate(p + iso::kPvdExpirationDate, nullptr, 0);
    iso::StoreVolumeDate(p + iso::kPvdEffectiveDate, nullptr, 0);
    p[iso::kPvdFileStructureVersion] = 1;

    if (m_BootEntryCount != 0) {
        ORV_STATUS status = PrepareElToritoBoot();
        // Leaving here keeps m_Prepared false, so GetData refuses to serve a half-built set of
        // descriptors.
        if (status != 0) return status;
    }
    m_Prepared = true;
    return 0;
}

namespace {

// Writes one 32-byte catalog entry into zeroed memory. A given sector count is used together with
// the given segment and media type; a count of 0 means that all three are derived from the boot
// file. The node's location must be final by now.
void WriteBootEntry(uint8_t* e, const ORV_BOOT_ENTRY& entry) {
    uint8_t media = entry.NoEmulation == 1 ? 0 : entry.MediaType;
    uint16_t segment = entry.LoadSegment;
    uint16_t count = entry.SectorCount;
    if (count == 0) {
        // El Torito counts 512-byte sectors, four to a 2048-byte block: a boot file of 2 blocks
        // counts as 8 sectors.
        uint64_t sectors = entry.Node != nullptr ? static_cast<uint64_t>(entry.Node->GetSizeInLBs()) * 4 : 0;
        // Segment 0 asks the BIOS for its default load segment, so a LoadSegment given without a
        // sector count is not used.
        segment = 0;
        if (entry.NoEmulation == 1) {
            media = 0;
            // The field is 16 bits: a larger boot file loads its first 0xFFFF sectors.
            count = sectors > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(sectors);
        } else {
            // The emulated floppy is recognised by its exact size: 2400 sectors are 1.2 MB, 2880
            // are 1.44 MB and 5760 are 2.88 MB. A 720-block file gives 720 * 4 = 2880 and so media
            // type 2; other sizes fall back to 0.
            media = sectors == 2400 ? 1 : sectors == 2880 ? 2 : sectors == 5760 ? 3 : 0;
            // Under emulation the BIOS loads just the boot sector, and the code there reads the
            // rest through the emulated drive.
            count = 1;
        }
    }
    // El Torito marks a bootable entry with 0x88. Bootable must be exactly 1; other values yield a
    // non-bootable entry.
    e[0] = entry.Bootable == 1 ? 0x88 : 0x00;
    e[1] = media;
    Vexl::StoreLe16(e + 2, segment);
    e[4] = 0;
    Vexl::StoreLe16(e + 6, count);
    Vexl::StoreLe32(e + 8, entry.Node != nullptr ? entry.Node->GetLocation() : 0);
}

}  // namespace

// Fills the boot record and the catalog it points to. Prepare calls it only when there is at least
// one entry, which the default entry below relies on.
ORV_STATUS Corv_DescriptorsDataSection::PrepareElToritoBoot() {
    uint8_t* b = m_BootRecord;
    std::memset(b, 0, kBlockSize);
    // The catalog is the section's fourth block, hence + 3. This must stay in step with the block
    // order in GetData and with the size of 4 from Precalculate.
    iso::StoreBootRecord(b, m_FirstLBA + 3);

    uint8_t* c = m_Catalog;
    std::memset(c, 0, kBlockSize);
    c[0] = 1;
    c[1] = 0;  // 80x86
    iso::StorePadded(c + 4, 24, "ORV_SDK", 0);
    // These key bytes are part of the checksummed data, so they must be in place before the sum is
    // taken.
    c[30] = 0x55;
    c[31] = 0xAA;
    uint16_t sum = 0;
    // The checksum field is still zero here, so the sum covers the other words of the 32-byte
    // validation entry.
    for (int i = 0; i < 32; i += 2) sum = static_cast<uint16_t>(sum + Vexl::LoadLe16(c + i));
    // Stores the 16-bit complement, so that all the words of the entry add up to zero. A sum of
    // 0x1234 gives 0xEDCC, and 0x1234 + 0xEDCC = 0x10000, which is 0 in 16 bits.
    Vexl::StoreLe16(c + 28, static_cast<uint16_t>(0x10000 - sum));

    WriteBootEntry(c + 32, m_BootEntries[0]);
    if (m_BootEntryCount > 1) {
        // The further entries form one (final) section after the default entry.
        uint8_t* h = c + 64;
        // 0x91 marks the last section header in the catalog; 0x90 would tell the BIOS that another
        // header follows.
        h[0] = 0x91;
        h[1] = 0;  // 80x86
        Vexl::StoreLe16(h + 2, static_cast<uint16_t>(m_BootEntryCount - 1));
        // Entry 1 lies right after the header at byte 96, entry 2 at 128. With the limit of 16
        // entries the last starts at 96 + 32 * 14 = 544 and ends at 576, well inside the catalog's
        // block.
        for (uint32_t i = 1; i < m_BootEntryCount; ++i) WriteBootEntry(c + 96 + 32 * (i - 1), m_BootEntries[i]);
    }
    return 0;
}

// Picks the block by its distance from the section's start. The buffer is zeroed before the range
// check, so a refused block number still clears it.
ORV_STATUS Corv_DescriptorsDataSection::GetData(uint32_t lba, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin) {
    if (buffer == nullptr) return ORV_ERROR_INSUFFICIENT_BUFFER;
    if (!m_Prepared) return ORV_ERROR_INVALID_STATE;
    std::memset(buffer, 0, kBlockSize);
    const uint8_t* block = nullptr;
    uint32_t i = lba - m_FirstLBA;
    // The subtraction above wraps for a block before the section; this test returns before the
    // wrapped value is used.
    if (lba < m_FirstLBA) return ORV_ERROR_INVALID_PARAMETER;
    if (i == 0)
        block = m_Primary;
    else if (m_BootEntryCount != 0 && m_SizeInLBs == 4)
        block = i == 1 ? m_BootRecord : i == 2 ? m_Terminator : i == 3 ? m_Catalog : nullptr;
    else if (i == 1)
        block = m_Terminator;
    if (block == nullptr) return ORV_ERROR_INVALID_PARAMETER;
    std::memcpy(buffer, block, kBlockSize);
    Corv_SetOrigin(origin, "ISO9660 Descriptors");
    return 0;
}

// ---------------------------------------------------------------- Corv_DirectoriesDataSection

Corv_DirectoriesDataSection::Corv_DirectoriesDataSection(Corv_BaseFileSystem* owner, Corv_ISO9660TreeNode* root)
    : Corv_BaseDataSection(owner), m_Root(root) {
    if (root == nullptr) m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
}

Corv_DirectoriesDataSection::~Corv_DirectoriesDataSection() {
    Forget();
    OsWrap_FreeMemory(m_Laid);
}

// Drops the layout but keeps m_Laid and its capacity, so that a later Prepare can use the buffer
// again. The destructor frees that buffer itself.
void Corv_DirectoriesDataSection::Forget() {
    OsWrap_FreeMemory(m_Directories);
    m_Directories = nullptr;
    m_Prepared = false;
    m_HasLaid = false;
}

// Walks the tree parent first and gives each directory a unit: its extent, then the continuation
// areas of its children. The locations, lengths and continuation positions are stored in the nodes
// themselves, where Prepare, Lay and the path tables read them. m_FirstLBA must be set before the
// call.
ORV_STATUS Corv_DirectoriesDataSection::Precalculate() {
    Forget();
    if (m_Owner == nullptr || m_Root == nullptr) {
        ORV_LOG("Corv_DirectoriesDataSection::Precalculate(): EXITing with failure, owner %p, root %p, "
                "status %ld ( 0x%X )\n",
                static_cast<void*>(m_Owner), static_cast<void*>(m_Root), 1352L, 1352u);
        return ORV_ERROR_INVALID_STATE;
    }
    // Each directory's extent is followed by the continuation areas of its records (for the root,
    // first the ER entry that announces Rock Ridge, which does not fit in its '.' record): a reader
    // that streams the image meets every area before the extent of the node it describes. Areas
    // never cross a block edge.
    uint64_t running = m_FirstLBA;
    uint32_t count = 0;
    // Zero stands for "no ER area"; Lay tests for it.
    m_ContinuationLBA = 0;
    bool rockRidge = dynamic_cast<Corv_RockRidgeTreeNode*>(m_Root) != nullptr;
    for (Corv_BaseTreeNode* n = m_Root; n != nullptr; n = n->NextInPreOrder(m_Root, true)) {
        if (!n->IsDirectory()) continue;
        auto* dir = AsIso(n);
        ++count;
        dir->SetLocation(static_cast<uint32_t>(running));
        // Only the size is taken here. Record lengths do not depend on where the children will
        // lie, so the locations of later nodes need not be known yet.
        uint32_t size = LayDirectory(dir, nullptr);
        dir->m_DataLength = size;
        dir->m_SizeInLBs = size / kBlockSize;
        running += dir->m_SizeInLBs;
        // Position within the unit's continuation blocks, counted from the end of the directory's
        // extent.
        uint32_t block = 0, offset = 0;
        bool used = false;
        if (dir == m_Root && rockRidge) {
            m_ContinuationLBA = static_cast<uint32_t>(running);
            offset = RockRidgeERLength();
            used = true;
        }
        for (Corv_BaseTreeNode* c = dir->m_FirstChild; c != nullptr; c = c->m_NextSibling) {
            uint32_t length = AsIso(c)->ContinuationLength();
            if (length == 0) continue;
            // An area that does not fit moves whole to the next block: with 1900 bytes used and
            // 200 wanted, 2100 exceeds 2048, so it starts at offset 0 of the next one. An area
            // longer than a block would still be placed here, but Lay refuses it.
            if (offset + length > kBlockSize) {
                ++block;
                offset = 0;
            }
            AsIso(c)->SetContinuation(static_cast<uint32_t>(running + block), offset);
            offset += length;
            used = true;
        }
        // block is the index of the last one in use, so the unit takes block + 1 more. A directory
        // without continuation areas takes none.
        if (used) running += block + 1;
        if (running >= 0xFFFFFFFFull) return ORV_ERROR_INVALID_DATA_SIZE;
    }
    m_DirectoryCount = count;
    uint64_t blocks = running - m_FirstLBA;
    // Keeps the whole section below 4 GiB, so that the byte size of any unit fits the 32-bit
    // capacity used in Prepare.
    if (blocks * kBlockSize > 0xFFFFFFFFull) return ORV_ERROR_INVALID_DATA_SIZE;
    m_SizeInLBs = static_cast<uint32_t>(blocks);
    m_Directories = static_cast<Corv_ISO9660TreeNode**>(OsWrap_AllocateMemory(sizeof(*m_Directories) * count));
    if (m_Directories == nullptr) return ORV_ERROR_NOT_ENOUGH_MEMORY;
    uint32_t i = 0;
    // The same walk as above, so the array is filled with exactly count entries in ascending
    // extent order, which LastStartingBy needs.
    for (Corv_BaseTreeNode* n = m_Root; n != nullptr; n = n->NextInPreOrder(m_Root, true))
        if (n->IsDirectory()) m_Directories[i++] = AsIso(n);
    return 0;
}

// Writes no directory data; it checks the layout, sizes the buffer and notes the owner's serial.
// Lay builds the blocks on demand, so memory use follows the largest unit and not the whole
// section.
ORV_STATUS Corv_DirectoriesDataSection::Prepare() {
    m_Prepared = false;
    m_HasLaid = false;
    if (m_Owner == nullptr || m_Root == nullptr || m_Directories == nullptr) return ORV_ERROR_INVALID_STATE;
    // Every directory must still fit where Precalculate put it; the largest sets the buffer that
    // holds the one laid out.
    const uint64_t end = m_FirstLBA + static_cast<uint64_t>(m_SizeInLBs);
    uint32_t largest = 0;
    for (uint32_t i = 0; i < m_DirectoryCount; ++i) {
        Corv_ISO9660TreeNode* dir = m_Directories[i];
        // A unit reaches up to the next directory's extent, or to the section's end for the last
        // one, and so takes in the continuation areas.
        const uint64_t unitEnd = i + 1 < m_DirectoryCount ? m_Directories[i + 1]->GetLocation() : end;
        if (dir->GetLocation() < m_FirstLBA || unitEnd < dir->GetLocation() || unitEnd > end ||
            LayDirectory(dir, nullptr) != dir->m_DataLength ||
            dir->GetLocation() + static_cast<uint64_t>(dir->m_SizeInLBs) > unitEnd)
            return ORV_ERROR_INVALID_STATE;  // the tree changed after the layout
        const uint64_t bytes = (unitEnd - dir->GetLocation()) * kBlockSize;
        if (bytes > largest) largest = static_cast<uint32_t>(bytes);
    }
    // The buffer only ever grows. After a failed allocation the capacity is 0, so a later Prepare
    // tries again.
    if (largest > m_LaidCapacity) {
        OsWrap_FreeMemory(m_Laid);
        m_Laid = static_cast<uint8_t*>(OsWrap_AllocateMemory(largest));
        m_LaidCapacity = m_Laid != nullptr ? largest : 0;
        if (m_Laid == nullptr) return ORV_ERROR_NOT_ENOUGH_MEMORY;
    }
    m_PreparedSerial = m_Owner->m_Serial;
    m_Prepared = true;
    return 0;
}

// Builds one directory's unit in m_Laid, or keeps it when it is already there, so reading a unit's
// blocks in sequence lays it out once. A serial that differs from the one noted in Prepare makes
// it refuse until Prepare has run again.
ORV_STATUS Corv_DirectoriesDataSection::Lay(uint32_t index) {
    if (!m_Prepared || m_Owner->m_Serial != m_PreparedSerial) return ORV_ERROR_INVALID_STATE;
    if (m_HasLaid && m_LaidIndex == index) return 0;
    // Cleared before the buffer is touched: a return halfway through must not leave mixed content
    // marked as a finished unit.
    m_HasLaid = false;
    Corv_ISO9660TreeNode* dir = m_Directories[index];
    const uint32_t first = dir->GetLocation();
    const uint32_t unitEnd =
        index + 1 < m_DirectoryCount ? m_Directories[index + 1]->GetLocation() : m_FirstLBA + m_SizeInLBs;
    const size_t bytes = static_cast<size_t>(unitEnd - first) * kBlockSize;
    // Whatever does not lie where Precalculate put it means the tree changed after the layout.
    auto inUnit = [&](uint32_t lba, uint32_t offset, uint32_t length) {
        return lba >= first && lba < unitEnd && offset + length <= kBlockSize;
    };
    // Sizes the directory again before writing, since one that has grown could run past the
    // buffer.
    if (bytes > m_LaidCapacity || LayDirectory(dir, nullptr) != dir->m_DataLength) return ORV_ERROR_INVALID_STATE;
    // The buffer still holds the previous unit. Zeroing it supplies the padding at block ends and
    // after the last record.
    std::memset(m_Laid, 0, bytes);
    LayDirectory(dir, m_Laid);
    if (dir == m_Root && m_ContinuationLBA != 0) {
        if (!inUnit(m_ContinuationLBA, 0, RockRidgeERLength())) return ORV_ERROR_INVALID_STATE;
        WriteRockRidgeER(m_Laid + static_cast<size_t>(m_ContinuationLBA - first) * kBlockSize);
    }
    for (Corv_BaseTreeNode* c = dir->m_FirstChild; c != nullptr; c = c->m_NextSibling) {
        auto* node = AsIso(c);
        const uint32_t length = node->ContinuationLength();
        if (length == 0) continue;
        // The cast rests on the rule that only Rock Ridge nodes report a continuation length other
        // than zero.
        auto* rr = static_cast<Corv_RockRidgeTreeNode*>(node);
        // The stored position decides where WriteContinuation writes, so it must lie in this unit
        // and within one block before it becomes a pointer.
        if (!inUnit(rr->m_ContinuationLBA, rr->m_ContinuationOffset, length)) return ORV_ERROR_INVALID_STATE;
        node->WriteContinuation(m_Laid + static_cast<size_t>(rr->m_ContinuationLBA - first) * kBlockSize +
                                rr->m_ContinuationOffset);
    }
    m_LaidIndex = index;
    m_HasLaid = true;
    return 0;
}

ORV_STATUS Corv_DirectoriesDataSection::GetData(uint32_t lba, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin) {
    if (buffer == nullptr) return ORV_ERROR_INSUFFICIENT_BUFFER;
    if (!m_Prepared) return ORV_ERROR_INVALID_STATE;
    if (!Covers(lba)) return ORV_ERROR_INVALID_PARAMETER;
    // Blocks of a continuation area also resolve to the directory before them, as units follow
    // each other without gaps.
    const uint32_t index = LastStartingBy(m_Directories, m_DirectoryCount, lba);
    if (ORV_STATUS status = Lay(index); status != 0) return status;
    const uint32_t first = m_Directories[index]->GetLocation();
    std::memcpy(buffer, m_Laid + static_cast<size_t>(lba - first) * kBlockSize, kBlockSize);
    Corv_SetOrigin(origin, "ISO9660 Directories");
    return 0;
}

// Looks in the root directory only and compares identifiers byte for byte, so case and any version
// suffix must match. On success lba is the first block of the root's extent and offset counts from
// there, so it can exceed a block: a record at byte 2100 gives 2100. On failure neither output is
// written.
ORV_STATUS Corv_DirectoriesDataSection::FindDirectoryRecord(const char* identifier, uint32_t length, uint32_t* lba,
                                                            uint32_t* offset) {
    if (identifier == nullptr || lba == nullptr || offset == nullptr) return ORV_ERROR_INVALID_PARAMETER;
    if (!m_Prepared || m_DirectoryCount == 0 || Lay(0) != 0) return ORV_ERROR_INVALID_STATE;
    // The root's extent comes first.
    const uint32_t rootLength = m_Root->m_DataLength;
    uint32_t at = 0;
    while (at < rootLength) {
        const uint8_t* record = m_Laid + at;
        uint32_t recordLength = record[iso::kRecLength];
        // A zero length means that the rest of this block is padding: from byte 1990 the search
        // goes on at 2048.
        if (recordLength == 0) {
            at = (at | (kBlockSize - 1)) + 1;
            continue;
        }
        // Checks that the record is whole and inside the extent before its identifier is read.
        if (recordLength >= iso::kRootRecordSize && at + recordLength <= rootLength) {
            uint32_t idLength = record[iso::kRecIdLength];
            if (idLength == length && iso::kRecordFixedSize + idLength <= recordLength &&
                std::memcmp(record + iso::kRecId, identifier, length) == 0) {
                *lba = m_FirstLBA;
                *offset = at;
                return 0;
            }
        }
        at += recordLength;
    }
    return ORV_ERROR_INVALID_PARAMETER;
}

// ---------------------------------------------------------------- Corv_PathTableDataSection

Corv_PathTableDataSection::Corv_PathTableDataSection(Corv_BaseFileSystem* owner, Corv_ISO9660TreeNode* root)
    : Corv_BaseDataSection(owner), m_Root(root) {
    if (root == nullptr) m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
}

Corv_PathTableDataSection::~Corv_PathTableDataSection() {
    OsWrap_FreeMemory(m_LTable);
    OsWrap_FreeMemory(m_MTable);
    OsWrap_FreeMemory(m_Order);
}

// Numbers the directories and sizes the tables. It needs only the tree's structure and
// identifiers, not the extents; these are read in Prepare.
ORV_STATUS Corv_PathTableDataSection::Precalculate() {
    OsWrap_FreeMemory(m_LTable);
    OsWrap_FreeMemory(m_MTable);
    OsWrap_FreeMemory(m_Order);
    m_LTable = m_MTable = nullptr;
    m_Order = nullptr;
    m_OrderCount = 0;
    m_TableSize = 0;
    if (m_Owner == nullptr || m_Root == nullptr) {
        ORV_LOG("Corv_PathTableDataSection::Precalculate(): EXITing with failure, Owner == NULL ( %p ) || "
                "m__PCorv_CommonTreeNode__Root == NULL ( %p ), status %ld ( 0x%X )\n",
                static_cast<void*>(m_Owner), static_cast<void*>(m_Root), 1352L, 1352u);
        return ORV_ERROR_INVALID_STATE;
    }
    uint32_t count = 0;
    for (Corv_BaseTreeNode* n = m_Root; n != nullptr; n = n->NextInPreOrder(m_Root, true))
        if (n->IsDirectory()) ++count;
    if (count > kMaxDirectories) {
        // Parent numbers in the path tables are 16-bit.
        ORV_LOG("Corv_PathTableDataSection::Precalculate(): EXITing with failure, %lu directories exceed the "
                "path table's %lu, status %ld ( 0x%X )\n",
                static_cast<unsigned long>(count), static_cast<unsigned long>(kMaxDirectories), 87L, 87u);
        return ORV_ERROR_INVALID_PARAMETER;
    }
    m_Order = static_cast<Corv_ISO9660TreeNode**>(OsWrap_AllocateMemory(sizeof(Corv_ISO9660TreeNode*) * count));
    if (m_Order == nullptr) return ORV_ERROR_NOT_ENOUGH_MEMORY;
    // Breadth first over directories already in identifier order gives the path-table order: by
    // level, then parent number, then identifier.
    uint32_t tail = 0;
    m_Order[tail++] = m_Root;
    // m_Order serves as the queue itself: head reads while tail appends. A root with children A
    // and B, where A holds C, comes out as root 1, A 2, B 3, C 4, so a parent has its number
    // before its children are reached.
    for (uint32_t head = 0; head < tail; ++head) {
        Corv_ISO9660TreeNode* dir = m_Order[head];
        dir->m_DirectoryNumber = static_cast<uint16_t>(head + 1);
        // The root's path table identifier is a single zero byte, whatever identifier its node
        // carries.
        uint32_t n = dir == m_Root ? 1 : dir->m_IdentifierLength;
        m_TableSize += iso::PathTableRecordSize(n);
        for (Corv_BaseTreeNode* c = dir->m_FirstChild; c != nullptr; c = c->m_NextSibling)
            if (c->IsDirectory() && tail < count) m_Order[tail++] = AsIso(c);
    }
    m_OrderCount = tail;
    m_LBsPerTable = BlocksFor(m_TableSize);
    // One table for each byte order, of equal size, the little-endian one first.
    m_SizeInLBs = 2 * m_LBsPerTable;
    return 0;
}

// Writes both tables from m_Order. The records hold extent locations, so the directories must have
// been laid out before this runs. m_Order is kept, so Prepare can be repeated without
// Precalculate.
ORV_STATUS Corv_PathTableDataSection::Prepare() {
    OsWrap_FreeMemory(m_LTable);
    OsWrap_FreeMemory(m_MTable);
    m_LTable = m_MTable = nullptr;
    if (m_Order == nullptr) return ORV_ERROR_INVALID_STATE;
    size_t bytes = static_cast<size_t>(m_LBsPerTable) * kBlockSize;
    m_LTable = static_cast<uint8_t*>(OsWrap_AllocateMemory(bytes));
    m_MTable = static_cast<uint8_t*>(OsWrap_AllocateMemory(bytes));
    if (m_LTable == nullptr || m_MTable == nullptr) {
        OsWrap_FreeMemory(m_LTable);
        OsWrap_FreeMemory(m_MTable);
        m_LTable = m_MTable = nullptr;
        return ORV_ERROR_NOT_ENOUGH_MEMORY;
    }
    std::memset(m_LTable, 0, bytes);
    std::memset(m_MTable, 0, bytes);
    size_t at = 0;
    for (uint32_t i = 0; i < m_OrderCount; ++i) {
        Corv_ISO9660TreeNode* dir = m_Order[i];
        bool root = dir == m_Root;
        uint8_t n = root ? 1 : dir->m_IdentifierLength;
        const uint8_t* id = root ? &iso::kSelfId : reinterpret_cast<const uint8_t*>(dir->m_Identifier);
        // The root names itself, number 1, as its parent, as ISO 9660 prescribes.
        uint16_t parent = root || dir->m_Parent == nullptr ? 1 : AsIso(dir->m_Parent)->m_DirectoryNumber;
        uint32_t recordSize = iso::PathTableRecordSize(n);
        if (at + recordSize > bytes) return ORV_ERROR_INVALID_STATE;
        iso::StorePathTableRecord(m_LTable + at, false, dir->GetLocation(), parent, id, n);
        iso::StorePathTableRecord(m_MTable + at, true, dir->GetLocation(), parent, id, n);
        at += recordSize;
    }
    return 0;
}

ORV_STATUS Corv_PathTableDataSection::GetData(uint32_t lba, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin) {
    if (buffer == nullptr) return ORV_ERROR_INSUFFICIENT_BUFFER;
    if (m_LTable == nullptr || m_MTable == nullptr) return ORV_ERROR_INVALID_STATE;
    if (!Covers(lba)) return ORV_ERROR_INVALID_PARAMETER;
    uint32_t i = lba - m_FirstLBA;
    // With 3 blocks per table, blocks 0 to 2 come from the L table and block 4 is block 1 of the M
    // table.
    const uint8_t* src = i < m_LBsPerTable ? m_LTable + static_cast<size_t>(i) * kBlockSize
                                           : m_MTable + static_cast<size_t>(i - m_LBsPerTable) * kBlockSize;
    std::memcpy(buffer, src, kBlockSize);
    Corv_SetOrigin(origin, "ISO9660 Path Table");
    return 0;
}

// ---------------------------------------------------------------- Corv_FilesDataSection

Corv_FilesDataSection::Corv_FilesDataSection(Corv_BaseFileSystem* owner, Corv_ISO9660TreeNode* root)
    : Corv_BaseDataSection(owner), m_Root(root) {
    if (root == nullptr) m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
}

Corv_FilesDataSection::~Corv_FilesDataSection() { OsWrap_FreeMemory(m_Files); }

// Places the files one after another in tree order and stores each location in its node.
// Directories and nodes without a content reader get no extent. The directory records and boot
// entries carry these locations, so this must run before they are written.
ORV_STATUS Corv_FilesDataSection::Precalculate() {
    OsWrap_FreeMemory(m_Files);
    m_Files = nullptr;
    m_FileCount = 0;
    m_LastServed = 0;
    // Set first, so that a failure leaves the next free block at the section's start.
    m_NextFreeLBA = m_FirstLBA;
    if (m_Root == nullptr) return ORV_ERROR_INVALID_STATE;
    uint32_t count = 0;
    for (Corv_BaseTreeNode* n = m_Root; n != nullptr; n = n->NextInPreOrder(m_Root, true))
        if (!n->IsDirectory() && n->GetContentReader() != nullptr) ++count;
    if (count != 0) {
        m_Files = static_cast<Corv_CommonTreeNode**>(OsWrap_AllocateMemory(sizeof(Corv_CommonTreeNode*) * count));
        if (m_Files == nullptr) return ORV_ERROR_NOT_ENOUGH_MEMORY;
    }
    // 64 bits wide, so that passing the 32-bit block range is noticed and does not wrap.
    uint64_t next = m_FirstLBA;
    for (Corv_BaseTreeNode* n = m_Root; n != nullptr; n = n->NextInPreOrder(m_Root, true)) {
        if (n->IsDirectory() || n->GetContentReader() == nullptr || m_FileCount >= count) continue;
        auto* file = static_cast<Corv_CommonTreeNode*>(n);
        file->SetLocation(static_cast<uint32_t>(next));
        m_Files[m_FileCount++] = file;
        next += file->GetSizeInLBs();
        if (next > 0xFFFFFFFFull) {
            ORV_LOG("Corv_FilesDataSection::Precalculate(): EXITing with failure, files exceed 2^32 blocks, "
                    "status %ld ( 0x%X )\n",
                    1382L, 1382u);
            return ORV_ERROR_INVALID_DATA_SIZE;
        }
    }
    m_NextFreeLBA = static_cast<uint32_t>(next);
    m_SizeInLBs = m_NextFreeLBA - m_FirstLBA;
    return 0;
}

// Finds the file that holds the block and passes the read to its content reader. m_LastServed
// carries over from call to call, which saves the search for reads that stay in one file.
ORV_STATUS Corv_FilesDataSection::GetData(uint32_t lba, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin) {
    if (m_InitStatus != 0) return m_InitStatus;
    if (!Covers(lba)) return ORV_ERROR_INVALID_PARAMETER;
    if (buffer == nullptr) return ORV_ERROR_INSUFFICIENT_BUFFER;
    if (m_FileCount == 0) return ORV_ERROR_INVALID_STATE;
    // Cleared beforehand, so bytes a reader leaves unwritten come out as zeros.
    std::memset(buffer, 0, kBlockSize);
    auto covers = [lba](Corv_CommonTreeNode* f) {
        // The first test keeps the subtraction from wrapping. A file of no blocks covers nothing.
        return f->GetLocation() <= lba && lba - f->GetLocation() < f->GetSizeInLBs();
    };
    uint32_t index = m_LastServed < m_FileCount ? m_LastServed : 0;
    if (!covers(m_Files[index])) {
        // Sequential reads step to the next file; others search the extent order.
        if (index + 1 < m_FileCount && covers(m_Files[index + 1])) {
            ++index;
        } else {
            index = LastStartingBy(m_Files, m_FileCount, lba);
            // Extents lie without gaps when laid out, so a miss here means that a location or size
            // has changed since Precalculate.
            if (!covers(m_Files[index])) return ORV_ERROR_INVALID_STATE;
        }
        // Leave the previous host file closed, so that a reader jumping between files holds
        // at most one open.
        if (m_LastServed < m_FileCount && m_LastServed != index) {
            // Only Corv_FileReader has a host file to close; other readers are left as they are.
            if (auto* r = dynamic_cast<Corv_FileReader*>(m_Files[m_LastServed]->GetContentReader())) r->Close();
        }
        m_LastServed = index;
    }
    Corv_CommonTreeNode* file = m_Files[index];
    Corv_ContentReader* reader = file->GetContentReader();
    // The reader counts blocks from the start of its own file: block 105 of the image is block 5
    // of a file placed at 100.
    ORV_STATUS status = reader != nullptr ? reader->GetData(lba - file->GetLocation(), buffer, origin)
                                          : ORV_ERROR_INVALID_STATE;
    if (status != 0)
        ORV_LOG("Corv_FilesDataSection::GetData(): EXITing with failure, Can't read from file ( 0x%p, %ld,  0x%p ) "
                "failed, status %ld ( 0x%X )\n",
                static_cast<void*>(file), static_cast<long>(lba), static_cast<void*>(buffer),
                static_cast<long>(status), status);
    return status;
}
