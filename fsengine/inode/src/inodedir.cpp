// Inode directories and files: the entry scan behind lookup and enumeration, open children, file data.
#include "inode.h"

using namespace Vexl::inode;

namespace {
constexpr char kModule[] = "inode\\inodedir";
}  // namespace

namespace Vexl::inode {

// Narrows the sought name to 8 bits, tries a plain byte comparison with the node's long name and
// asks the host comparison when that fails. A name that cannot be narrowed counts as not found,
// while a null name or a zero length is a parameter error.
VexlStatus NodeNameEquals(FsNode* node, NameType type, const void* name, std::uint32_t length) noexcept {
    if (name == nullptr || length == 0) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    char sought[kMaxName + 1];
    std::uint32_t n = 0;
    if (NarrowName(node->Strings(), type, name, length, sought, kMaxName, &n) != VEXL_SUCCESS) {
        return VEXL_ERR_NOT_FOUND;
    }
    const auto own = static_cast<const char*>(node->LongName());
    // The length is compared before the bytes, so Compare reads n bytes that both names have.
    if (own != nullptr && n == node->LongNameLength() && node->Memory()->Compare(own, sought, n) == 0) {
        return VEXL_SUCCESS;
    }
    if (own == nullptr) return VEXL_ERR_NOT_FOUND;
    // The host's NameCompare gets no length, so it depends on the terminators. Whatever it returns
    // besides success becomes VEXL_ERR_NOT_FOUND, so a host error cannot be told from a mismatch.
    VexlStatus st = node->Strings()->NameCompare(VEXL_NAME_8BIT, own, sought, 1);
    return st == VEXL_SUCCESS ? VEXL_SUCCESS : VEXL_ERR_NOT_FOUND;
}

}  // namespace Vexl::inode

namespace {

// Fills info from a node's inode, then the node's own names.
VexlStatus NodeInfo(FsNode* node, InodeObject* inode, FsEntryInfo* info) noexcept {
    if (info == nullptr || inode == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    // Cleared first, so a field that neither GetInfo nor the code below sets reads as zero.
    node->Memory()->Fill(info, 0, sizeof *info);
    VexlStatus st = inode->GetInfo(info);
    if (st != VEXL_SUCCESS) return st;
    // The name is cut to kMaxName, which leaves index n for the terminator written after the copy.
    const std::uint32_t n = node->LongNameLength() < kMaxName ? node->LongNameLength() : kMaxName;
    node->Memory()->Copy(info->longName.narrow, node->LongName(), n);
    info->longName.narrow[n] = '\0';
    info->longNameType = VEXL_NAME_8BIT;
    info->longNameLength = static_cast<std::uint16_t>(n);
    // A short name is capped at 12 bytes: a length of 20 gives s = 12 and puts the terminator at
    // index 12. OpenNode applies the same cap when it names a node.
    const std::uint32_t s = node->ShortNameLength() < 12 ? node->ShortNameLength() : 12;
    if (node->ShortName() != nullptr) node->Memory()->Copy(info->shortName.narrow, node->ShortName(), s);
    info->shortName.narrow[s] = '\0';
    info->shortNameType = VEXL_NAME_8BIT;
    info->shortNameLength = static_cast<std::uint16_t>(s);
    return VEXL_SUCCESS;
}

// Writes the node's inode back; with the release flag the node then goes, out of its parent's list
// first (a closed node is already out).
VexlStatus FlushNode(FsNode* node, InodeObject* inode, std::uint32_t release) noexcept {
    // The status is kept in a local because the node may be gone by the time it is returned. A
    // node without an inode has nothing to write and counts as success.
    const VexlStatus st = inode != nullptr ? inode->WriteBack() : VEXL_SUCCESS;
    // The low byte of release decides, so 0x100 does not release the node. A failed write-back
    // does not stop the deletion either: after a release the caller must not touch the node,
    // whatever status comes back.
    if ((release & 0xFF) != 0) {
        node->Close();
        delete node;
    }
    return st;
}

// Names a new node after its entry (the short name is the same bytes cut to 12) and takes a
// reference on its inode.
VexlStatus OpenNode(FsNode* node, FsDir* parent, NodeKind kind, InodeObject* inode, const char* name,
                    std::uint32_t length, InodeObject** held) noexcept {
    // The block map is checked before the node is opened, so an inode that fails the check never
    // gets a node in the parent.
    VexlStatus st = inode->volume_->CheckBlockMap(inode);
    if (st != VEXL_SUCCESS) return st;
    st = node->Open(parent, VEXL_NAME_8BIT, name, kind, length, VEXL_NAME_8BIT, name, length < 12 ? length : 12);
    if (st != VEXL_SUCCESS) return st;
    // The node takes its own reference here; the caller keeps the one it came with and must still
    // release it. On failure held is left untouched, so a half-made node does not release an inode
    // it never took.
    inode->AddRef();
    *held = inode;
    return VEXL_SUCCESS;
}

}  // namespace

// Whether two names of n bytes may match once case is folded. Bytes are compared until the first
// difference that involves a byte above 0x7F (the host decides then); names that differ in an ASCII
// letter other than by case, or in any other ASCII byte, cannot match.
bool Vexl::inode::MayFoldEqual(const char* a, const char* b, std::uint32_t n) noexcept {
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        // The rest of the names is not looked at once a differing byte above 0x7F turns up, so
        // true means "ask the host" and not "equal".
        if (x >= 0x80 || y >= 0x80) return true;
        // Folding is limited to letters: 'A' and 'a' both become 'a', but '[' (0x5B) and '{'
        // (0x7B) stay apart although they also differ by 32.
        const unsigned char lx = x >= 'A' && x <= 'Z' ? x + 32 : x, ly = y >= 'A' && y <= 'Z' ? y + 32 : y;
        if (lx != ly) return false;
    }
    return true;
}


// ---- directories ----

InodeDir::~InodeDir() {
    // A destructor has no way to report the status, so it is dropped here; a caller that needs it
    // gets it from Flush. The reference taken in OpenNode is released last, after the children are
    // closed. IsEmptyDir clears inode_ on its probe so that none of this touches a borrowed inode.
    if (inode_ != nullptr) inode_->WriteBack();
    CloseChildren();
    if (inode_ != nullptr) inode_->Release();
    inode_ = nullptr;
}

VexlStatus InodeDir::Make(InodeDir* parent, InodeObject* inode, const char* name, std::uint32_t length) noexcept {
    return OpenNode(this, parent, VEXL_NODE_DIR, inode, name, length, &inode_);
}

VexlStatus InodeDir::NameEquals(NameType type, const void* name, std::uint32_t length) noexcept {
    return NodeNameEquals(this, type, name, length);
}

VexlStatus InodeDir::GetInfo(FsEntryInfo* info) noexcept { return NodeInfo(this, inode_, info); }

VexlStatus InodeDir::Flush(std::uint32_t release) noexcept { return FlushNode(this, inode_, release); }

// Walks the directory's records from byte offset position and returns the first match in found. A
// null name matches each used entry, a pattern goes to the host, and a plain name is compared byte
// for byte first. VEXL_ERR_NO_MORE means that the end was reached without a match. To go on after
// a hit, pass found->next as the next position.
VexlStatus InodeDir::Scan(const char* name, std::uint32_t nameLength, bool pattern, std::uint64_t position,
                          Entry* found) noexcept {
    InodeVolumeBase* vol = Vol();
    DirFormat* fmt = vol->NewDirFormat();
    if (fmt == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    const std::uint32_t b = vol->BlockSize();
    const std::uint64_t size = inode_->FullSize();
    // The size of a record with an empty name. The block walk stops when fewer bytes than this are
    // left, since they could not hold a record.
    const std::uint32_t minimum = fmt->SizeForName(0);
    // An exact lookup prefers the entry that matches byte for byte; a host match (which may fold
    // case) is kept only as a fallback.
    if (name != nullptr && !pattern && position == 0) {
        // The record reader is given up before the index is asked and made again if the linear
        // scan has to run. VEXL_ERR_NOT_IMPLEMENTED from ScanIndexed means that the index has no
        // answer; other statuses, a miss included, are final.
        delete fmt;
        const VexlStatus ist = ScanIndexed(name, nameLength, found);
        if (ist != VEXL_ERR_NOT_IMPLEMENTED) return ist;
        fmt = vol->NewDirFormat();
        if (fmt == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    }
    // Once set, found already holds a host match while the scan goes on looking for the exact
    // name. A later exact match overwrites found.
    bool haveFallback = false;
    // This status also steers both loops below: they run while it is VEXL_ERR_NO_MORE, and a match
    // or an error ends them.
    VexlStatus st = VEXL_ERR_NO_MORE;
    // The entry at here of rl bytes, read by fmt: true when it is the one sought (the scan ends).
    auto consider = [&](std::uint64_t here, std::uint32_t rl) noexcept {
        const std::uint32_t nl = fmt->NameLength();
        const std::uint32_t ino = fmt->Inode();
        // An entry with no name or with inode 0 is unused room. One that reaches past the
        // directory's size is skipped as well, even if its block has space for it.
        if (nl == 0 || ino == 0 || here + rl > size) return false;
        char entry[kMaxName + 1];
        const std::uint32_t n = nl < kMaxName ? nl : kMaxName;
        memory_->Copy(entry, fmt->Name(), n);
        entry[n] = '\0';
        bool match = false;
        bool exact = true;
        if (name == nullptr) {
            match = true;
        } else if (!pattern) {
            // Host folding is tried between names of equal byte length alone; a fold that changes
            // the length is not found.
            if (n == nameLength) {
                match = memory_->Compare(entry, name, n) == 0;
                // The first host match wins. After it, further candidates are checked for byte
                // equality and nothing else, which saves a host call and keeps found from being
                // replaced by another inexact match.
                if (!match && !haveFallback && MayFoldEqual(entry, name, n)) {
                    exact = false;
                    match = strings_->NameCompare(VEXL_NAME_8BIT, entry, name, 1) == VEXL_SUCCESS;
                }
            }
        } else {
            VexlStatus cst = strings_->NameCompare(VEXL_NAME_8BIT, entry, name, 0);
            // A host without pattern matching still gets "*" and literal names. With such a host
            // "*.txt" finds just an entry that is spelled "*.txt".
            if (cst == VEXL_ERR_NOT_IMPLEMENTED) {
                match = (name[0] == '*' && name[1] == '\0') || (n == nameLength && memory_->Compare(entry, name, n) == 0);
            } else {
                match = cst == VEXL_SUCCESS;
            }
        }
        if (!match) return false;
        // The entry is copied out in full, because the block buffer it was read from goes back
        // before Scan returns.
        found->inode = ino;
        found->type = fmt->EntryType();
        found->nameLength = n;
        found->at = here;
        // The offset just behind this record, where an enumeration resumes: a 16-byte record at 24
        // gives 40.
        found->next = here + rl;
        // The terminator is copied too; FillInfo relies on it when it copies nameLength + 1 bytes.
        memory_->Copy(found->name, entry, n + 1);
        if (exact) {
            st = VEXL_SUCCESS;
            return true;
        }
        // Returning false keeps the scan going in case an exact match follows.
        haveFallback = true;
        return false;
    };
    // An entry whose records run past its block's end (an EAFS name chain) is read on into the next
    // block, as a reader of the directory's bytes in one stream finds it.
    constexpr std::uint32_t kCarry = 512;
    // Holds a tail of at most kCarry bytes from one block and up to kCarry bytes of the next, so
    // both copies fit: 512 + 512 = 1024.
    std::uint8_t carry[2 * kCarry];
    std::uint32_t carried = 0;
    std::uint64_t carriedAt = 0;
    std::uint64_t pos = position;
    while (pos < size && st == VEXL_ERR_NO_MORE) {
        // Splits the offset into a block of the directory and a place in it. With 1024-byte
        // blocks, position 2600 is block 2, offset 552.
        const std::uint64_t f = pos / b;
        std::uint32_t off = static_cast<std::uint32_t>(pos % b);
        std::uint64_t dev = 0, run = 0;
        VexlStatus mst = vol->MapBlock(inode_, f, &dev, &run);
        if (mst != VEXL_SUCCESS) {
            st = mst;
            break;
        }
        // A hole holds no entries, so the whole run is stepped over: block 3 with a run of 5 and
        // 1024-byte blocks moves pos to 8192. The run must be at least 1 for the loop to advance.
        // A carried tail is dropped, as its continuation would have to lie in the block right
        // behind it.
        if (dev == 0) {
            carried = 0;
            pos = (f + run) * b;
            continue;
        }
        std::uint8_t* buf = nullptr;
        mst = vol->GetTempBlock(dev, &buf);
        if (mst != VEXL_SUCCESS) {
            st = mst;
            break;
        }
        // A tail is joined only to the block that directly follows it. With 1024-byte blocks, a
        // 24-byte tail at 1000 ends at 1024, the start of block 1, and so qualifies.
        if (carried != 0 && off == 0 && carriedAt + carried == f * b) {
            const std::uint32_t taken = b < kCarry ? b : kCarry;
            memory_->Copy(carry + carried, buf, taken);
            fmt->SetEntry(carry, carry + carried + taken);
            const std::uint32_t rl = fmt->RecordLength();
            // The joined record is accepted if it is complete, really crosses the boundary, lies
            // within the copied bytes and is large enough for its name. Otherwise off stays 0 and
            // the block is read from its start.
            if (!fmt->Continues() && rl > carried && rl - carried <= taken &&
                rl >= fmt->SizeForName(fmt->NameLength())) {
                // The part of the record that lies in this block is skipped: a 64-byte record with
                // 24 bytes carried leaves off at 40, where the next record begins.
                off = rl - carried;
                // The result needs no check: on an exact match consider sets st, and the loop
                // below then does not start.
                consider(carriedAt, rl);
            }
        }
        // A tail serves one block at most; without this, old bytes could be joined to a later
        // block.
        carried = 0;
        while (off + minimum <= b && st == VEXL_ERR_NO_MORE) {
            fmt->SetEntry(buf + off, buf + b);
            const std::uint32_t rl = fmt->RecordLength();
            if (fmt->Continues()) {
                // A tail longer than kCarry does not fit the first half of the buffer and is not
                // carried. Either way the rest of this block belongs to the unfinished record, so
                // the walk leaves the block.
                if (b - off <= kCarry) {
                    memory_->Copy(carry, buf + off, b - off);
                    carried = b - off;
                    carriedAt = f * b + off;
                }
                break;
            }
            const std::uint32_t nl = fmt->NameLength();
            // A record of length zero would keep the walk in place, and one too short for its name
            // or running past the block cannot be followed. Such a record ends this block, not the
            // scan: the next block is still read.
            if (rl == 0 || rl < fmt->SizeForName(nl) || off + rl > b) break;
            if (consider(f * b + off, rl)) break;
            off += rl;
        }
        // The inner exits are breaks, so each buffer obtained above comes back here. It was not
        // changed, so it is returned under its own block number.
        vol->ReleaseTempBlock(buf, dev);
        pos = (f + 1) * b;
    }
    delete fmt;
    // The fallback counts when the scan reached the end. A read or mapping error on the way is
    // returned instead, since the exact name might lie in the part that was not read.
    if (st == VEXL_ERR_NO_MORE && haveFallback) st = VEXL_SUCCESS;
    return st;
}

// Narrows the name and scans from the start, turning the scan's VEXL_ERR_NO_MORE into
// VEXL_ERR_NOT_FOUND. A name that cannot be narrowed, or narrows to nothing, is reported the same
// way, because entries are compared as 8-bit names.
VexlStatus InodeDir::Lookup(NameType type, const void* name, std::uint32_t length, Entry* found) noexcept {
    if (name == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    char sought[kMaxName + 1];
    std::uint32_t n = 0;
    if (NarrowName(strings_, type, name, length, sought, kMaxName, &n) != VEXL_SUCCESS || n == 0) {
        return VEXL_FAIL(kModule, VEXL_ERR_NOT_FOUND);
    }
    VexlStatus st = Scan(sought, n, false, 0, found);
    return st == VEXL_ERR_NO_MORE ? VEXL_FAIL(kModule, VEXL_ERR_NOT_FOUND) : st;
}

// Builds the information from the entry's inode, then puts the entry's own name over it. No node
// is opened, so this also serves entries that are not open.
VexlStatus InodeDir::FillInfo(const Entry& e, FsEntryInfo* info) noexcept {
    InodeVolumeBase* vol = Vol();
    // The number comes from the directory's data and is checked before it is used to fetch an
    // inode.
    if (!vol->IsValidInode(e.inode)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    InodeObject* inode = nullptr;
    VexlStatus st = vol->GetInode(e.inode, &inode);
    if (st != VEXL_SUCCESS) return st;
    memory_->Fill(info, 0, sizeof *info);
    st = inode->GetInfo(info);
    // Released before the status is looked at, so the failing path drops the reference too.
    inode->Release();
    if (st != VEXL_SUCCESS) return st;
    memory_->Copy(info->longName.narrow, e.name, e.nameLength + 1);
    info->longNameType = VEXL_NAME_8BIT;
    info->longNameLength = static_cast<std::uint16_t>(e.nameLength);
    info->shortNameType = VEXL_NAME_8BIT;
    info->shortNameLength = 0;
    return VEXL_SUCCESS;
}

// Finds the entry, hands back the child node if that name is already open, and otherwise opens a
// new one under this directory. Opening the same name twice gives the same node.
VexlStatus InodeDir::OpenSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept {
    if (dir == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    *dir = nullptr;
    Entry e;
    VexlStatus st = Lookup(type, name, length, &e);
    if (st != VEXL_SUCCESS) return st;
    // Type 0 is let through, since it does not say what the entry is; IsDir on the inode decides
    // further down. Create writes 2 for a directory and 1 for a file.
    if (e.type != 0 && e.type != 2) return VEXL_FAIL(kModule, VEXL_ERR_NOT_FOUND);
    if (!Vol()->IsValidInode(e.inode)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    // The number alone is not enough: AddName can give one inode several names. The name must
    // match too for an open node to be handed back.
    auto same = [&e](InodeDir& d) noexcept {
        return d.GetId() == e.inode && d.NameEquals(VEXL_NAME_8BIT, e.name, e.nameLength) == VEXL_SUCCESS;
    };
    if (InodeDir* open = FindOpenChildIf<InodeDir>(same)) {
        *dir = open;
        return VEXL_SUCCESS;
    }
    InodeObject* inode = nullptr;
    st = Vol()->GetInode(e.inode, &inode);
    if (st != VEXL_SUCCESS) return st;
    if (!inode->IsDir()) {
        inode->Release();
        return VEXL_FAIL(kModule, VEXL_ERR_NOT_FOUND);
    }
    // A directory has one parent: one whose ".." names another (a loop back up the tree) is damage.
    const bool dots = (e.nameLength == 1 && e.name[0] == '.') || (e.nameLength == 2 && e.name[0] == '.' && e.name[1] == '.');
    // "." and ".." are exempt because they lead to this directory or its parent, whose own ".."
    // does not name this directory. For an ordinary child it must name this directory's number.
    if (!dots && (st = Vol()->CheckDirHead(inode, inode_->Number())) != VEXL_SUCCESS) {
        inode->Release();
        return st;
    }
    st = MakeChild<InodeDir>(
        dir, [&](InodeDir* d) noexcept { return d->Make(this, inode, e.name, e.nameLength); }, Vol());
    // OpenNode took a reference for the node, so the one from GetInode is dropped on success and
    // on failure alike.
    inode->Release();
    return st;
}

// Works like OpenSubdir with the tests reversed. Entries of other types than directory are
// accepted, so a link or an entry with type 0 opens as a file node as long as its inode is not a
// directory.
VexlStatus InodeDir::OpenFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept {
    if (file == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    *file = nullptr;
    Entry e;
    VexlStatus st = Lookup(type, name, length, &e);
    if (st != VEXL_SUCCESS) return st;
    if (e.type == 2) return VEXL_FAIL(kModule, VEXL_ERR_NOT_FOUND);
    if (!Vol()->IsValidInode(e.inode)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    auto same = [&e](InodeFile& f) noexcept {
        return f.GetId() == e.inode && f.NameEquals(VEXL_NAME_8BIT, e.name, e.nameLength) == VEXL_SUCCESS;
    };
    if (InodeFile* open = FindOpenChildIf<InodeFile>(same)) {
        *file = open;
        return VEXL_SUCCESS;
    }
    InodeObject* inode = nullptr;
    st = Vol()->GetInode(e.inode, &inode);
    if (st != VEXL_SUCCESS) return st;
    // The entry type can be 0 or disagree with the inode, so the inode itself has the last word.
    if (inode->IsDir()) {
        inode->Release();
        return VEXL_FAIL(kModule, VEXL_ERR_NOT_FOUND);
    }
    st = MakeChild<InodeFile>(
        file, [&](InodeFile* f) noexcept { return f->Make(this, inode, e.name, e.nameLength); }, Vol());
    inode->Release();
    return st;
}

VexlStatus InodeDir::CloseSubdir(FsDir* dir) noexcept {
    // The check comes before the cast and before anything is closed: a pointer that is not an open
    // child of this directory must not be treated as one.
    VexlStatus st = CheckOpenChild(dir);
    if (st != VEXL_SUCCESS) return st;
    // The grandchildren are closed first because Flush(1) deletes dir. The flush runs even if
    // closing them failed, and the first of the two errors is returned. The caller's pointer is
    // dead in both cases.
    st = static_cast<InodeDir*>(dir)->CloseChildren();
    VexlStatus flushed = dir->Flush(1);
    return st != VEXL_SUCCESS ? st : flushed;
}

VexlStatus InodeDir::CloseFile(FsFile* file) noexcept {
    VexlStatus st = CheckOpenChild(file);
    if (st != VEXL_SUCCESS) return st;
    return file->Flush(1);
}

// Sets up the enumeration without reading the directory, so it succeeds even where nothing
// matches; the first FindNext reports that.
VexlStatus InodeDir::FindFirst(NameType type, const void* pattern, std::uint32_t length, FsFind** find) noexcept {
    if (find == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    *find = nullptr;
    if (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    InodeFind* f = new (memory_) InodeFind(this);
    if (f == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    std::uint32_t n = 0;
    // A missing pattern, or one that cannot be narrowed, enumerates everything.
    if (pattern == nullptr || NarrowName(strings_, type, pattern, length, f->pattern_, kMaxName, &n) != VEXL_SUCCESS) {
        f->pattern_[0] = '*';
        f->pattern_[1] = '\0';
    }
    *find = f;
    return VEXL_SUCCESS;
}

VexlStatus InodeDir::FindNext(FsFind* find, FsEntryInfo* info) noexcept {
    if (find == nullptr || info == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    auto f = static_cast<InodeFind*>(find);
    Entry e;
    // The pattern is kept as a terminated string without its length, so the length is counted
    // again on each call.
    std::uint32_t n = 0;
    while (f->pattern_[n] != '\0') ++n;
    VexlStatus st = Scan(f->pattern_, n, true, f->GetPosition(), &e);
    if (st == VEXL_ERR_NO_MORE) return VEXL_FAIL(kModule, VEXL_ERR_NOT_FOUND);
    if (st != VEXL_SUCCESS) return st;
    // Positions are 32-bit; a directory larger than that ends the enumeration.
    if (e.next > 0xFFFFFFFFu) return VEXL_FAIL(kModule, VEXL_ERR_NOT_FOUND);
    // The position moves on before FillInfo runs. If this entry's inode cannot be read, the next
    // call continues behind it instead of failing at the same entry again. A failed Scan leaves
    // the position where it was.
    f->SetPosition(static_cast<std::uint32_t>(e.next));
    return FillInfo(e, info);
}

VexlStatus InodeDir::LookupEntry(NameType type, const void* name, std::uint32_t length, FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    Entry e;
    VexlStatus st = Lookup(type, name, length, &e);
    if (st != VEXL_SUCCESS) return st;
    return FillInfo(e, info);
}

// Returns the inode number as the entry holds it, without reading the inode or checking the
// number.
VexlStatus InodeDir::GetEntryId(NameType type, const void* name, std::uint32_t length,
                                std::uint32_t* identity) noexcept {
    if (identity == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    Entry e;
    VexlStatus st = Lookup(type, name, length, &e);
    if (st != VEXL_SUCCESS) return st;
    *identity = e.inode;
    return VEXL_SUCCESS;
}

// ---- files ----

InodeFile::~InodeFile() {
    // Unlike the directory's destructor this one does not write the inode back; Flush does that
    // before it deletes the node.
    if (inode_ != nullptr) inode_->Release();
    inode_ = nullptr;
}

VexlStatus InodeFile::Make(InodeDir* parent, InodeObject* inode, const char* name, std::uint32_t length) noexcept {
    return OpenNode(this, parent, VEXL_NODE_FILE, inode, name, length, &inode_);
}

VexlStatus InodeFile::NameEquals(NameType type, const void* name, std::uint32_t length) noexcept {
    return NodeNameEquals(this, type, name, length);
}

VexlStatus InodeFile::GetInfo(FsEntryInfo* info) noexcept { return NodeInfo(this, inode_, info); }

VexlStatus InodeFile::Flush(std::uint32_t release) noexcept { return FlushNode(this, inode_, release); }

VexlStatus InodeFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept {
    if (size == nullptr || inode_ == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    *size = inode_->FullSize();
    // The valid size is optional and equals the full size: no separate mark is kept for data not
    // yet written.
    if (validSize != nullptr) *validSize = *size;
    return VEXL_SUCCESS;
}

VexlStatus InodeFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                           std::uint32_t count) noexcept {
    if (position == nullptr || done == nullptr || buffer == nullptr || inode_ == nullptr) {
        return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    }
    return Vol()->ReadData(inode_, *position, done, buffer, count);
}

// ---- changes ----

VexlStatus InodeDir::Insert(const char* name, std::uint32_t length, std::uint32_t inode, std::uint8_t type,
                            bool* grows) noexcept {
    // Puts an entry into the first block with room, or adds a block to the directory. With grows
    // set it is a dry run: nothing is written, and the answer is whether a new block would be
    // needed. It does not look for duplicates, so the caller must have checked the name, as
    // Create, Move and AddName do through NewName.
    InodeVolumeBase* vol = Vol();
    DirFormat* fmt = vol->NewDirFormat();
    if (fmt == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    const std::uint32_t b = vol->BlockSize();
    const std::uint32_t need = fmt->SizeForName(length);
    const std::uint32_t minimum = fmt->SizeForName(0);
    const std::uint64_t size = inode_->FullSize();
    DirIndex& index = vol->Index();
    const bool indexed = index.Holds(inode_->Number());
    VexlStatus st = VEXL_ERR_NO_MORE;
    for (std::uint64_t f = 0; f * b < size && st == VEXL_ERR_NO_MORE; ++f) {
        // When the index covers this directory, a block known to be too full is passed over
        // without being mapped or read: room 16 against a need of 24 is skipped.
        if (indexed && f < index.Blocks() && index.Room(f) < need) continue;
        std::uint64_t dev = 0, run = 0;
        st = vol->MapBlock(inode_, f, &dev, &run);
        if (st != VEXL_SUCCESS) break;
        // MapBlock's success must not end the loop, so the status goes back to "still looking".
        st = VEXL_ERR_NO_MORE;
        if (dev == 0) continue;
        std::uint8_t* buf = nullptr;
        VexlStatus gst = vol->GetTempBlock(dev, &buf);
        if (gst != VEXL_SUCCESS) {
            st = gst;
            break;
        }
        for (std::uint32_t off = 0; off + minimum <= b;) {
            fmt->SetEntry(buf + off);
            const std::uint32_t rl = fmt->RecordLength();
            const std::uint32_t nl = fmt->NameLength();
            // The same test as in Scan: a record that cannot be followed ends the search in this
            // block.
            if (rl == 0 || rl < fmt->SizeForName(nl) || off + rl > b) break;
            const bool used = nl != 0 && fmt->Inode() != 0;
            // A used record is split if it can hold its own name and the new entry: a 40-byte
            // record whose name needs 16 has exactly room for a need of 24. An unused record must
            // be as large as the need.
            const bool split = used && rl >= fmt->SizeForName(nl) + need, reuse = !used && rl >= need;
            // The dry run leaves before the buffer is edited, so the block can go back under its
            // number.
            if (grows != nullptr && (split || reuse)) {
                *grows = false;
                st = VEXL_SUCCESS;
                break;
            }
            std::uint8_t* place = nullptr;
            if (split) {
                // Split the room behind a used entry.
                const std::uint32_t own = fmt->SizeForName(nl);
                // The old record shrinks to its own size and the new one takes the remainder, rl -
                // own. Together they still cover the same bytes, so walks over the block keep
                // finding the next record.
                fmt->SetRecordLength(buf + off, own);
                place = buf + off + own;
                fmt->Place(place, name, length, rl - own);
            } else if (reuse) {
                place = buf + off;
                // The whole length is kept, even if larger than needed, so no gap opens before the
                // next record.
                fmt->Place(place, name, length, rl);
            }
            if (place != nullptr) {
                fmt->SetInode(place, inode, type);
                std::uint64_t where = dev;
                st = vol->WriteBlocks(where, buf, 1);
                // The index learns of the entry after the write has succeeded. The stored position
                // is the entry's byte offset in the directory: block 2 of 1024 bytes and place 40
                // give 2088.
                if (st == VEXL_SUCCESS && indexed && index.SetRoom(f, BlockRoom(fmt, buf, b))) {
                    index.Add(DirIndex::Hash(name, length), f * b + static_cast<std::uint64_t>(place - buf));
                }
                break;
            }
            off += rl;
        }
        // After a failed write the buffer holds an edit that did not reach the disk, so it is
        // returned under 0 and not under its block number.
        vol->ReleaseTempBlock(buf, st == VEXL_ERR_NO_MORE || st == VEXL_SUCCESS ? dev : 0);
    }
    if (grows != nullptr) {
        delete fmt;
        // Running out of blocks is an answer here, not an error.
        if (st == VEXL_ERR_NO_MORE) *grows = true;
        return st == VEXL_ERR_NO_MORE ? VEXL_SUCCESS : st;
    }
    if (st == VEXL_ERR_NO_MORE) {
        // No room: the directory grows by one block holding the new entry alone.
        const std::uint64_t f = (size + b - 1) / b;
        // The new block follows the last one the size covers: with 1024-byte blocks a size of 3072
        // gives block 3, and the directory ends up at 4096.
        std::uint64_t dev = 0;
        st = vol->MapAlloc(inode_, f, &dev);
        std::uint8_t* buf = nullptr;
        if (st == VEXL_SUCCESS) st = vol->GetTempBlock(0, &buf);
        if (st == VEXL_SUCCESS) {
            // The single record spans the whole block, so later insertions can split the room
            // behind it.
            fmt->Place(buf, name, length, b);
            fmt->SetInode(buf, inode, type);
            std::uint64_t where = dev;
            st = vol->WriteBlocks(where, buf, 1);
            if (st == VEXL_SUCCESS && indexed && index.SetRoom(f, BlockRoom(fmt, buf, b))) {
                index.Add(DirIndex::Hash(name, length), f * b);
            }
            vol->ReleaseTempBlock(buf, st == VEXL_SUCCESS ? dev : 0);
            // A block past the directory's end that holds nothing goes back.
            if (st != VEXL_SUCCESS && vol->FreeFileBlocks(inode_, f) != VEXL_SUCCESS) vol->UndoFailed();
        }
        if (st == VEXL_SUCCESS) {
            // The size grows after the block is written; until then readers, which stop at the
            // size, do not see it.
            const std::uint64_t grown = (f + 1) * b;
            *inode_->Size() = static_cast<std::uint32_t>(grown);
            inode_->dirty_ = true;
        }
    }
    delete fmt;
    if (st == VEXL_SUCCESS) {
        // A hash index over the blocks would no longer list every name; the plain layout still does.
        if (std::uint32_t* flags = inode_->Flags(); flags != nullptr && (*flags & vol->IndexedDirFlag()) != 0) {
            *flags &= ~vol->IndexedDirFlag();
            inode_->dirty_ = true;
        }
        // Names added within one second leave the times as they are: the inode is not written again.
        const std::uint32_t now = vol->UnixNow();
        if (*inode_->ModifyTime() != now || *inode_->ChangeTime() != now) {
            *inode_->ModifyTime() = *inode_->ChangeTime() = now;
            inode_->dirty_ = true;
        }
        st = inode_->WriteBack();
    }
    return st;
}

// Removes the entry at byte offset where, which must be the start of a record as Scan reports it
// in Entry::at. The record is merged into the one before it or, at the start of a block, marked
// unused.
VexlStatus InodeDir::ClearEntry(std::uint64_t where) noexcept {
    InodeVolumeBase* vol = Vol();
    DirFormat* fmt = vol->NewDirFormat();
    if (fmt == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    const std::uint32_t b = vol->BlockSize();
    std::uint64_t dev = 0, run = 0;
    VexlStatus st = vol->MapBlock(inode_, where / b, &dev, &run);
    std::uint8_t* buf = nullptr;
    if (st == VEXL_SUCCESS) st = dev == 0 ? VEXL_FAIL(kModule, VEXL_ERR_CORRUPT) : vol->GetTempBlock(dev, &buf);
    if (st == VEXL_SUCCESS) {
        const std::uint32_t target = static_cast<std::uint32_t>(where % b);
        // The block size stands for "no record before": a real offset is smaller.
        std::uint32_t prev = b;
        // Records hold no link backwards, so the one before is found by walking from the block's
        // start. With records of 12, 12 and 40 bytes and the target at 24, prev ends as 12.
        for (std::uint32_t off = 0; off < target;) {
            fmt->SetEntry(buf + off);
            const std::uint32_t rl = fmt->RecordLength();
            if (rl == 0 || off + rl > target) break;
            prev = off;
            off += rl;
        }
        fmt->SetEntry(buf + target);
        const std::uint32_t rl = fmt->RecordLength();
        fmt->SetEntry(buf + (prev < b ? prev : target));
        // The merge needs the earlier record to end exactly at the target. In the example 12 + 12
        // = 24 holds, and that record grows to 12 + 40 = 52 bytes; walks then step over the
        // removed entry.
        if (prev < b && prev + fmt->RecordLength() == target) {
            // The entry before takes the room over.
            fmt->SetRecordLength(buf + prev, fmt->RecordLength() + rl);
        } else {
            // With nothing before it to take the room, the record stays in place with inode 0.
            // Scan skips it and Insert can reuse it.
            fmt->SetInode(buf + target, 0, 0);
        }
        std::uint64_t at = dev;
        st = vol->WriteBlocks(at, buf, 1);
        // Room made here is room the index must offer (a failed write leaves it unknown).
        if (vol->Index().Holds(inode_->Number()) &&
            (st != VEXL_SUCCESS || !vol->Index().SetRoom(where / b, BlockRoom(fmt, buf, b)))) {
            vol->Index().Reset();
        }
        // As in Insert, the buffer goes back under its block number if the write succeeded,
        // otherwise under 0.
        vol->ReleaseTempBlock(buf, st == VEXL_SUCCESS ? dev : 0);
    }
    delete fmt;
    if (st == VEXL_SUCCESS) {
        *inode_->ModifyTime() = *inode_->ChangeTime() = vol->UnixNow();
        inode_->dirty_ = true;
        st = inode_->WriteBack();
    }
    return st;
}

// Makes the inode, for a directory also its first block, and then the entry. The order matters:
// the child is written back before Insert adds the name that leads to it. A failure in the later
// steps goes to the cleanup near the end.
VexlStatus InodeDir::Create(NameType type, const void* name, std::uint32_t length, bool directory) noexcept {
    InodeVolumeBase* vol = Vol();
    if (vol->ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    char narrow[kMaxName + 1];
    std::uint32_t n = 0;
    VexlStatus st = NewName(type, name, length, narrow, &n);
    if (st != VEXL_SUCCESS) return st;
    // Each subdirectory's ".." counts in the parent's 16-bit link count.
    if (directory && *inode_->LinkCount() >= kMaxLinks) return VEXL_FAIL(kModule, VEXL_ERR_UNSUPPORTED);
    // Permissions come from the parent without write access for group and others: a parent of 0775
    // gives 0755. The mask 0777 drops the higher mode bits before the new type is put in.
    const std::uint16_t mode = static_cast<std::uint16_t>((*inode_->Mode() & ~0022u & 0777u) |
                                                          (directory ? kTypeDir : kTypeFile));
    // Nothing is written before the inode, the blocks and the entry are known to fit: a change refused
    // for want of space leaves the volume as it was.
    if ((st = CheckRoom(narrow, n, directory)) != VEXL_SUCCESS) return st;
    std::uint32_t number = 0;
    st = vol->AllocInode(inode_->Number(), mode, &number);
    if (st != VEXL_SUCCESS) return st;
    // An index of a directory that held this inode number before is of no use now.
    if (vol->Index().Holds(number)) vol->Index().Reset();
    InodeObject* child = nullptr;
    st = vol->GetInode(number, &child);
    if (st != VEXL_SUCCESS) return st;
    if (directory) {
        std::uint64_t dev = 0;
        st = vol->MapAlloc(child, 0, &dev);
        std::uint8_t* buf = nullptr;
        DirFormat* fmt = st == VEXL_SUCCESS ? vol->NewDirFormat() : nullptr;
        if (st == VEXL_SUCCESS && fmt == nullptr) st = VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
        if (st == VEXL_SUCCESS) st = vol->GetTempBlock(0, &buf);
        if (st == VEXL_SUCCESS) {
            const std::uint32_t b = vol->BlockSize();
            // "." takes just what its name needs and ".." the rest of the block, so the two
            // records fill it. If "." takes 12 of 1024 bytes, ".." has 1012, and the first Insert
            // splits that room.
            const std::uint32_t dot = fmt->SizeForName(1);
            fmt->Place(buf, ".", 1, dot);
            fmt->SetInode(buf, number, 2);
            fmt->Place(buf + dot, "..", 2, b - dot);
            fmt->SetInode(buf + dot, inode_->Number(), 2);
            std::uint64_t where = dev;
            st = vol->WriteBlocks(where, buf, 1);
            vol->ReleaseTempBlock(buf, st == VEXL_SUCCESS ? dev : 0);
            *child->Size() = b;
            *child->LinkCount() = 1;  // "." (the entry adds one below)
            ++*inode_->LinkCount();   // ".." of the new directory
            inode_->dirty_ = true;
        }
        delete fmt;
    }
    if (st == VEXL_SUCCESS) {
        // Counts the entry that Insert is about to write. For a directory this comes on top of the
        // 1 for ".", which makes 2.
        ++*child->LinkCount();
        child->dirty_ = true;
        st = child->WriteBack();
    }
    if (st == VEXL_SUCCESS) st = Insert(narrow, n, number, directory ? 2 : 1);
    if (st != VEXL_SUCCESS) {
        // Give back what was taken so no inode is left without an entry.
        if (directory && *child->LinkCount() > 1) {
            --*inode_->LinkCount();
            inode_->dirty_ = true;
        }
        *child->LinkCount() = 0;
        child->dirty_ = true;
        // The blocks go before the inode number, as the inode is what maps them. The three steps
        // run even if one fails, and a failure in any of them is reported to the volume.
        const VexlStatus blocks = vol->FreeFileBlocks(child, 0);
        const VexlStatus freed = vol->FreeInode(number);
        const VexlStatus parent = inode_->WriteBack();
        if (blocks != VEXL_SUCCESS || freed != VEXL_SUCCESS || parent != VEXL_SUCCESS) vol->UndoFailed();
    }
    child->Release();
    return st;
}

VexlStatus InodeDir::CheckRoom(const char* name, std::uint32_t length, bool directory) noexcept {
    InodeVolumeBase* vol = Vol();
    // The entry may take a new block of the directory, with an indirect block for each level above it.
    std::uint32_t path[4];
    // The same block that Insert would add: the first one past the directory's size.
    const std::uint64_t next = (inode_->FullSize() + vol->BlockSize() - 1) / vol->BlockSize();
    const std::uint64_t growth = BlockPath(next, inode_->DirectCount(), vol->BlockSize(), path);
    // A new directory needs one block for its "." and ".."; a new file starts without data.
    const std::uint64_t own = directory ? 1 : 0;
    VexlStatus st = vol->HasRoom(own + growth, 1);
    // The first test assumes the worst case. Success ends the check without reading the directory,
    // and so does an error other than lack of space.
    if (st != VEXL_ERR_NO_SPACE) return st;
    // Short of that: whether the entry fits where the directory has room decides.
    bool grows = true;
    // Inode 0 and type 0 are placeholders; with grows set, Insert writes nothing.
    if ((st = Insert(name, length, 0, 0, &grows)) != VEXL_SUCCESS) return st;
    // If the entry fits an existing block, the growth is left out. A file on a volume with no free
    // block then passes as long as one inode is free.
    return vol->HasRoom(grows ? own + growth : own, 1);
}

VexlStatus InodeDir::CreateSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept {
    // The new directory is created but not opened, so the output stays null on success too;
    // OpenSubdir opens it. CreateFile does the same.
    if (dir != nullptr) *dir = nullptr;
    return Vol()->RunChange([&]() noexcept { return Create(type, name, length, true); });
}

VexlStatus InodeDir::CreateFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept {
    if (file != nullptr) *file = nullptr;
    return Vol()->RunChange([&]() noexcept { return Create(type, name, length, false); });
}

VexlStatus InodeDir::IsEmptyDir(InodeObject* dir, bool* empty) noexcept {
    *empty = false;
    // A temporary directory object lets Scan run over an inode that has no node. It borrows the
    // caller's reference, so inode_ must be cleared before the object is destroyed; otherwise the
    // destructor would write back and release an inode it does not own. A return added inside the
    // loop would break that.
    InodeDir probe(Vol());
    probe.inode_ = dir;
    std::uint64_t position = 0;
    VexlStatus st = VEXL_SUCCESS;
    bool found = false;
    for (;;) {
        Entry e;
        st = probe.Scan(nullptr, 0, false, position, &e);
        if (st != VEXL_SUCCESS) break;
        position = e.next;
        const bool dots = (e.nameLength == 1 && e.name[0] == '.') ||
                          (e.nameLength == 2 && e.name[0] == '.' && e.name[1] == '.');
        if (!dots) {
            found = true;
            break;
        }
    }
    probe.inode_ = nullptr;
    // VEXL_ERR_NO_MORE is the normal end. On a real error empty stays false, so a directory that
    // could not be read to its end does not pass as empty.
    if (st != VEXL_SUCCESS && st != VEXL_ERR_NO_MORE) return st;
    *empty = !found;
    return VEXL_SUCCESS;
}

VexlStatus InodeDir::Delete(NameType type, const void* name, std::uint32_t length) noexcept {
    return Vol()->RunChange([&]() noexcept { return Remove(type, name, length); });
}

VexlStatus InodeDir::Remove(NameType type, const void* name, std::uint32_t length) noexcept {
    InodeVolumeBase* vol = Vol();
    if (vol->ReadOnly() || vol->FixedLayout()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    Entry e;
    VexlStatus st = Lookup(type, name, length, &e);
    if (st == VEXL_ERR_NOT_FOUND) return VEXL_FAIL(kModule, VEXL_ERR_EXISTS);
    if (st != VEXL_SUCCESS) return st;
    if ((e.nameLength == 1 && e.name[0] == '.') || (e.nameLength == 2 && e.name[0] == '.' && e.name[1] == '.')) {
        return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    }
    if (!vol->IsValidInode(e.inode)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    if (vol->IsReservedInode(e.inode)) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    // The comparison is by inode number, so a file opened under another name in this directory
    // blocks the deletion too.
    for (FsNode* n = openFiles_; n != nullptr; n = n->Next()) {
        if (n->GetId() == e.inode) return VEXL_FAIL(kModule, VEXL_ERR_BUSY);
    }
    for (FsNode* n = openSubdirs_; n != nullptr; n = n->Next()) {
        if (n->GetId() == e.inode) return VEXL_FAIL(kModule, VEXL_ERR_BUSY);
    }
    InodeObject* child = nullptr;
    st = vol->GetInode(e.inode, &child);
    if (st != VEXL_SUCCESS) return st;
    const bool directory = child->IsDir();
    // The number may be given to another directory after this, and an index kept for it would then
    // describe the wrong one.
    if (directory && vol->Index().Holds(e.inode)) vol->Index().Reset();
    if (directory) {
        // A directory with entries is refused: removing it would strand them.
        bool empty = false;
        st = IsEmptyDir(child, &empty);
        if (st == VEXL_SUCCESS && !empty) st = VEXL_FAIL(kModule, VEXL_ERR_BUSY);
    }
    // Checked before the entry is cleared: once the name is gone, a refusal to free the blocks
    // would come too late.
    if (st == VEXL_SUCCESS) st = vol->TrustBitmaps();
    // The name goes first. If a later step fails, an inode without a name is left, not a name that
    // leads to a freed inode.
    if (st == VEXL_SUCCESS) st = ClearEntry(e.at);
    if (st == VEXL_SUCCESS) {
        std::uint16_t* links = child->LinkCount();
        // Another name still leads to this file, so its count drops, say from 2 to 1, and its data
        // stays.
        if (!directory && *links > 1) {
            --*links;
            *child->ChangeTime() = vol->UnixNow();
            child->dirty_ = true;
            st = child->WriteBack();
        } else {
            // The removed directory's ".." no longer counts in the parent. The count is not taken
            // below 2, which covers the parent's own entry and its ".".
            if (directory && *inode_->LinkCount() > 2) {
                --*inode_->LinkCount();
                inode_->dirty_ = true;
                inode_->WriteBack();
            }
            *links = 0;
            *child->Size() = 0;
            if (std::uint32_t* high = child->SizeHigh()) *high = 0;
            child->dirty_ = true;
            // The blocks are freed while the inode still exists, the number after them and only if
            // that succeeded.
            st = vol->FreeFileBlocks(child, 0);
            if (st == VEXL_SUCCESS) st = vol->FreeInode(e.inode);
        }
    }
    child->Release();
    return st;
}

VexlStatus InodeFile::Write(const std::uint64_t* position, std::uint32_t* done, const void* buffer,
                            std::uint32_t count) noexcept {
    // A null buffer is accepted for a write of zero bytes.
    if (position == nullptr || done == nullptr || (buffer == nullptr && count != 0) || inode_ == nullptr) {
        return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    }
    return Vol()->RunChange([&]() noexcept { return Vol()->WriteData(inode_, *position, done, buffer, count); });
}

VexlStatus InodeFile::SetSize(const std::uint64_t* newSize, std::uint32_t) noexcept {
    if (newSize == nullptr || inode_ == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    return Vol()->RunChange([&]() noexcept { return Resize(*newSize); });
}

// Changes the size of a file, directory or link inode. Growing allocates no blocks for file data:
// it raises the size alone. Shrinking clears the tail of the last kept block and drops the blocks
// behind it.
VexlStatus InodeFile::Resize(std::uint64_t size) noexcept {
    InodeVolumeBase* vol = Vol();
    if (vol->ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    const std::uint16_t kind = *inode_->Mode() & kTypeMask;
    if (kind != kTypeFile && kind != kTypeDir && kind != kTypeLink) {
        return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    }
    // Without a high size word the inode holds 32 bits of size, and a larger value would be cut
    // when it is stored below.
    if (inode_->SizeHigh() == nullptr && size > 0xFFFFFFFFull) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    // A size the block map cannot reach would read as damage.
    if (size > vol->MapCapacity(inode_)) return VEXL_FAIL(kModule, VEXL_ERR_UNSUPPORTED);
    const std::uint64_t old = inode_->FullSize();
    // An unchanged size returns here, before the times are touched.
    if (size == old) return VEXL_SUCCESS;
    std::uint8_t* text = nullptr;
    std::uint32_t capacity = 0;
    const bool inlineLink = inode_->InlineLink(&text, &capacity);
    const std::uint32_t b = vol->BlockSize();
    VexlStatus st = VEXL_SUCCESS;
    // Text kept in the inode itself has a fixed capacity. If the new size exceeds it, the text
    // moves to a block before the size is changed.
    if (inlineLink && size > capacity) {
        st = vol->InlineLinkToBlock(inode_, size);
        if (st != VEXL_SUCCESS) return st;
    }
    if (size < old && (st = vol->TrustBitmaps()) != VEXL_SUCCESS) return st;
    if (size < old && !inode_->InlineLink(&text, &capacity)) {
        // Bytes past the new end in its last block read as zeros if the file grows again.
        if (size % b != 0) {
            std::uint64_t dev = 0, run = 0;
            st = vol->MapBlock(inode_, size / b, &dev, &run);
            if (st == VEXL_SUCCESS && dev != 0) {
                Vexl::MemBuffer<std::uint8_t> block;
                if (!block.Allocate(memory_, b)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
                st = vol->ReadBlocks(dev, block.data(), 1);
                if (st == VEXL_SUCCESS) {
                    memory_->Fill(block.data() + size % b, 0, b - size % b);
                    vol->Forget(dev, 1);
                    st = vol->WriteBlocks(dev, block.data(), 1);
                }
            }
            if (st != VEXL_SUCCESS) return st;
        }
        // A fixed layout keeps its blocks (zeroed up to the old size): nothing is gone.
        if (vol->FixedLayout()) {
            // Rounded up, so the partly used block stays: 2500 gives 3 as the first block to drop,
            // and 2048 gives 2.
            st = vol->DropFileBlocks(inode_, (size + b - 1) / b);
            if (st != VEXL_SUCCESS) return st;
        }
    }
    // Otherwise the new size goes into the same inode write that drops the blocks: a cut after it must
    // not leave the old size over blocks that are gone (a file of zeros).
    *inode_->Size() = static_cast<std::uint32_t>(size);
    if (std::uint32_t* high = inode_->SizeHigh()) *high = static_cast<std::uint32_t>(size >> 32);
    *inode_->ModifyTime() = *inode_->ChangeTime() = vol->UnixNow();
    inode_->dirty_ = true;
    if (size < old && !vol->FixedLayout() && !inode_->InlineLink(&text, &capacity)) {
        // The new size and times are already in the inode at this point, so the write that drops
        // the blocks carries them along.
        st = vol->DropFileBlocks(inode_, (size + b - 1) / b);
        if (st != VEXL_SUCCESS) return st;
    }
    return inode_->WriteBack();
}

// Looks at the direct children of this directory; an inode open through another directory is not
// seen.
bool InodeDir::HasOpenChild(std::uint32_t inode) const noexcept {
    for (FsNode* n = openFiles_; n != nullptr; n = n->Next()) {
        if (n->GetId() == inode) return true;
    }
    for (FsNode* n = openSubdirs_; n != nullptr; n = n->Next()) {
        if (n->GetId() == inode) return true;
    }
    return false;
}

// Changes the attributes of a named entry through its inode, without opening a node for it. The
// volume's permission mask is handed to SetInfo along with the caller's flags.
VexlStatus InodeDir::SetEntryInfo(NameType type, const void* name, std::uint32_t length, const FsEntryInfo* info,
                                  std::uint32_t flags) noexcept {
    InodeVolumeBase* vol = Vol();
    if (vol->ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    if (info == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    Entry e;
    VexlStatus st = Lookup(type, name, length, &e);
    if (st != VEXL_SUCCESS) return st;
    if (!vol->IsValidInode(e.inode)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    InodeObject* inode = nullptr;
    st = vol->GetInode(e.inode, &inode);
    if (st != VEXL_SUCCESS) return st;
    st = inode->SetInfo(info, flags, vol->permissionMask_);
    inode->Release();
    return st;
}

// Points the ".." entry of dir at a new parent by changing its inode number in place; record
// lengths and names stay as they are. It expects the layout Create writes: "." first in block 0
// and ".." right behind it.
VexlStatus InodeDir::SetDotDot(InodeObject* dir, std::uint32_t parent) noexcept {
    InodeVolumeBase* vol = Vol();
    std::uint64_t dev = 0, run = 0;
    VexlStatus st = vol->MapBlock(dir, 0, &dev, &run);
    if (st != VEXL_SUCCESS) return st;
    if (dev == 0) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    DirFormat* fmt = vol->NewDirFormat();
    if (fmt == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    std::uint8_t* buf = nullptr;
    st = vol->GetTempBlock(dev, &buf);
    if (st == VEXL_SUCCESS) {
        const std::uint32_t b = vol->BlockSize();
        fmt->SetEntry(buf);
        const std::uint32_t first = fmt->RecordLength();
        // Corrupt is assumed until the ".." entry has been found; the write's status then replaces
        // it.
        st = VEXL_ERR_CORRUPT;
        // The first record's length comes from the disk, so it is checked before it is used to
        // reach the second: ".." must still fit inside the block.
        if (fmt->NameLength() == 1 && first >= fmt->SizeForName(1) && first + fmt->SizeForName(2) <= b) {
            fmt->SetEntry(buf + first);
            if (fmt->NameLength() == 2 && fmt->Name()[0] == '.' && fmt->Name()[1] == '.') {
                fmt->SetInode(buf + first, parent, 2);
                std::uint64_t where = dev;
                st = vol->WriteBlocks(where, buf, 1);
            }
        }
        if (st == VEXL_ERR_CORRUPT) VEXL_FAIL(kModule, st);
        vol->ReleaseTempBlock(buf, st == VEXL_SUCCESS ? dev : 0);
    }
    delete fmt;
    return st;
}

VexlStatus InodeDir::Rename(NameType type, const void* name, std::uint32_t length, NameType, FsDir* target,
                            const void* newName, std::uint32_t newLength) noexcept {
    // The second name type is ignored: the new name is read with the type given for the old one.
    return Vol()->RunChange([&]() noexcept { return Move(type, name, length, target, newName, newLength); });
}

// Adds the new name first, then repoints ".." if a directory changes its parent, and clears the
// old name last. If a step in between fails, the inode can have two names but is not left without
// one. An existing target is not replaced, because NewName refuses it.
VexlStatus InodeDir::Move(NameType type, const void* name, std::uint32_t length, FsDir* target, const void* newName,
                          std::uint32_t newLength) noexcept {
    InodeVolumeBase* vol = Vol();
    InodeDir* to = nullptr;
    Entry e;
    VexlStatus st = FindForNewName(type, name, length, target, newName, newLength, &to, &e);
    if (st != VEXL_SUCCESS) return st;
    if ((e.nameLength == 1 && e.name[0] == '.') || (e.nameLength == 2 && e.name[0] == '.' && e.name[1] == '.')) {
        return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    }
    if (vol->IsReservedInode(e.inode)) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    // An open node keeps the name and parent it was opened with, and both would be out of date
    // after the move.
    if (HasOpenChild(e.inode)) return VEXL_FAIL(kModule, VEXL_ERR_BUSY);
    char narrow[kMaxName + 1];
    std::uint32_t n = 0;
    st = to->NewName(type, newName, newLength, narrow, &n);
    if (st != VEXL_SUCCESS) return st;
    InodeObject* inode = nullptr;
    st = vol->GetInode(e.inode, &inode);
    if (st != VEXL_SUCCESS) return st;
    const bool directory = inode->IsDir();
    const bool moving = to != this;
    if (directory && moving) {
        // A directory cannot move below itself: it would leave the root's reach.
        for (FsNode* up = to; up != nullptr; up = up->Parent()) {
            // Follows the open parents from the target up to the root. Moving /a into /a/b starts
            // at b, reaches a and is refused.
            if (up->GetId() == e.inode) {
                inode->Release();
                return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
            }
        }
        // The new parent gains a link through the moved directory's "..", so its count must have
        // room before anything is written.
        if (*to->inode_->LinkCount() >= kMaxLinks) {
            inode->Release();
            return VEXL_FAIL(kModule, VEXL_ERR_UNSUPPORTED);
        }
    }
    st = to->Insert(narrow, n, e.inode, EntryTypeOf(*inode->Mode()));
    if (st == VEXL_SUCCESS && directory && moving) {
        st = SetDotDot(inode, to->inode_->Number());
        if (st == VEXL_SUCCESS) {
            // The ".." link moves from the old parent's count to the new one's. A rename within
            // one directory leaves both as they are.
            ++*to->inode_->LinkCount();
            to->inode_->dirty_ = true;
            if (*inode_->LinkCount() > 2) --*inode_->LinkCount();
            inode_->dirty_ = true;
            st = to->inode_->WriteBack();
            // Both parents are written even if the first write fails, and the first error is the
            // one kept.
            VexlStatus wst = inode_->WriteBack();
            if (st == VEXL_SUCCESS) st = wst;
        }
    }
    if (st == VEXL_SUCCESS) {
        // The old entry may have moved if the insertion shared its block; look it up again.
        Entry again;
        // Scan prefers the exact spelling, which matters when a rename changes just the case:
        // after "a" becomes "A" in the same directory, the old "a" is the one found. The inode
        // number is compared as well before anything is cleared.
        st = Scan(e.name, e.nameLength, false, 0, &again);
        if (st == VEXL_SUCCESS && again.inode == e.inode) {
            st = ClearEntry(again.at);
        } else if (st == VEXL_SUCCESS || st == VEXL_ERR_NO_MORE) {
            st = VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        }
    }
    if (st == VEXL_SUCCESS) {
        *inode->ChangeTime() = vol->UnixNow();
        inode->dirty_ = true;
        st = inode->WriteBack();
    }
    inode->Release();
    return st;
}

// Picks the entry type by the top four bits of the mode: 0040755 gives index 4 and type 2, 0100644
// gives index 8 and type 1, the values Create uses for directories and files.
std::uint8_t InodeDir::EntryTypeOf(std::uint16_t mode) noexcept {
    static const std::uint8_t kTypes[16] = {0, 5, 3, 0, 2, 0, 4, 0, 1, 0, 7, 0, 6, 0, 0, 0};
    return kTypes[(mode >> 12) & 0xF];
}

// Narrows a name that is to be created in this directory and checks that it may be used. Create,
// Move and AddName call it on the directory that receives the entry before they write anything.
VexlStatus InodeDir::NewName(NameType type, const void* name, std::uint32_t length, char* narrow,
                             std::uint32_t* n) noexcept {
    if (NarrowName(strings_, type, name, length, narrow, kMaxName, n) != VEXL_SUCCESS || *n == 0) {
        return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    }
    // Create gives each new directory both of these, so they are reported as existing without a
    // scan.
    if ((*n == 1 && narrow[0] == '.') || (*n == 2 && narrow[0] == '.' && narrow[1] == '.')) {
        return VEXL_FAIL(kModule, VEXL_ERR_EXISTS);
    }
    for (std::uint32_t i = 0; i < *n; ++i) {
        // The slash separates the parts of a path, so a name that contains one could not be
        // reached.
        if (narrow[i] == '/') return VEXL_FAIL(kModule, VEXL_ERR_BAD_NAME);
    }
    Entry existing;
    VexlStatus st = Scan(narrow, *n, false, 0, &existing);
    // A byte-for-byte match is a clash; a host match that differs in case is not. That allows
    // "readme" next to "README", and a rename that changes only the case.
    if (st == VEXL_SUCCESS && memory_->Compare(existing.name, narrow, *n) == 0) {
        return VEXL_FAIL(kModule, VEXL_ERR_EXISTS);
    }
    if (st != VEXL_SUCCESS && st != VEXL_ERR_NO_MORE) return VEXL_FAIL(kModule, st);
    return VEXL_SUCCESS;
}

// Shared start of Move and AddName: picks the receiving directory and finds the existing entry in
// this one. A null target means this directory.
VexlStatus InodeDir::FindForNewName(NameType type, const void* name, std::uint32_t length, FsDir* target,
                                    const void* newName, std::uint32_t newLength, InodeDir** to, Entry* e) noexcept {
    if (Vol()->ReadOnly() || Vol()->FixedLayout()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    if (name == nullptr || length == 0 || newName == nullptr || newLength == 0) {
        return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    }
    *to = target != nullptr ? static_cast<InodeDir*>(target) : this;
    // An entry stores just an inode number, which has meaning within its own volume, so names
    // cannot cross volumes.
    if ((*to)->Volume() != volume_) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    VexlStatus st = Lookup(type, name, length, e);
    if (st != VEXL_SUCCESS) return st;
    return Vol()->IsValidInode(e->inode) ? VEXL_SUCCESS : VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
}

VexlStatus InodeDir::Link(NameType type, const void* name, std::uint32_t length, NameType, FsDir* target,
                          const void* newName, std::uint32_t newLength) noexcept {
    return Vol()->RunChange([&]() noexcept { return AddName(type, name, length, target, newName, newLength); });
}

// Gives an existing file a second name: a new entry with the same inode number, in this directory
// or in target. The data is not copied, and the inode's link count tells Remove when the last name
// goes.
VexlStatus InodeDir::AddName(NameType type, const void* name, std::uint32_t length, FsDir* target,
                             const void* newName, std::uint32_t newLength) noexcept {
    InodeVolumeBase* vol = Vol();
    InodeDir* to = nullptr;
    Entry e;
    VexlStatus st = FindForNewName(type, name, length, target, newName, newLength, &to, &e);
    if (st != VEXL_SUCCESS) return st;
    InodeObject* inode = nullptr;
    st = vol->GetInode(e.inode, &inode);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    // A directory has one name: a second would make its ".." ambiguous.
    if (inode->IsDir()) {
        inode->Release();
        return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    }
    // Tested before the entry is written, because the count is raised after it and must not wrap.
    if (*inode->LinkCount() >= kMaxLinks) {
        inode->Release();
        return VEXL_FAIL(kModule, VEXL_ERR_UNSUPPORTED);
    }
    char narrow[kMaxName + 1];
    std::uint32_t n = 0;
    st = to->NewName(type, newName, newLength, narrow, &n);
    if (st == VEXL_SUCCESS) st = to->Insert(narrow, n, e.inode, EntryTypeOf(*inode->Mode()));
    if (st == VEXL_SUCCESS) {
        // Raised after Insert has succeeded, so a refused name leaves the count as it was.
        ++*inode->LinkCount();
        *inode->ChangeTime() = vol->UnixNow();
        inode->dirty_ = true;
        st = inode->WriteBack();
    }
    inode->Release();
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}
