// The volume shell: mount through the factory table, path resolution with reference chains, handles.
#include "vexl/Volume.h"

#include <cstring>

#include "vexl/driver/Tokens.h"
#include "vexl/driver/Types.h"

namespace {

constexpr std::uint32_t kMaxComponentBytes = 512;  // a component of this many bytes or more is too long
constexpr std::uint32_t kNameBufferBytes = 512;
constexpr std::uint32_t kMaxDepth = 1u << 16;      // bound on parent walks (a cycle is corruption)

std::uint32_t CharSize(NameType type) noexcept { return type == VEXL_NAME_UTF16 ? 2u : 1u; }

std::uint32_t CharAt(NameType type, const void* s, std::size_t i) noexcept {
    return type == VEXL_NAME_UTF16 ? static_cast<const char16_t*>(s)[i]
                                   : static_cast<const unsigned char*>(s)[i];
}

// The type is checked before the first character is read, because CharAt treats any type other
// than UTF-16 as bytes. An empty path is refused.
bool ValidPath(NameType type, const void* path) noexcept {
    if (path == nullptr) return false;
    if (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16) return false;
    return CharAt(type, path, 0) != 0;
}

// ResolvePath hands back "." in the root for paths that end at the root itself; this recognises
// that answer.
bool IsRootDot(FsDir* dir, FsDir* root, NameType type, const void* name, std::uint32_t length) noexcept {
    return dir == root && length == 1 && CharAt(type, name, 0) == '.';
}

// Success when the parent links lead from dir to root; a cycle is corruption.
VexlStatus ChainReachesRoot(FsDir* dir, FsDir* root) noexcept {
    // Counting steps bounds the walk, so parent links that form a loop end in an error instead of
    // hanging. A chain that ends at some other top gives VEXL_ERR_NO_MORE.
    std::uint32_t depth = 0;
    FsDir* top = dir;
    while (top->Parent() != nullptr) {
        top = top->Parent();
        if (++depth > kMaxDepth) return VEXL_ERR_CORRUPT;
    }
    return top == root ? VEXL_SUCCESS : VEXL_ERR_NO_MORE;
}

// The open object of a directory entry, if any. Names are matched through the host, which may not
// compare at all (the wizard's does not), so the entry's identity is tried as well; identity 0 (an
// empty FAT file, say) identifies nothing.
FsNode* OpenObjectOf(FsDir* dir, NameType type, const void* name, std::uint32_t length,
                     const FsEntryInfo& info) noexcept {
    if (FsNode* n = dir->FindOpenChild(type, name, length, -1)) return n;
    if (info.identity == 0) return nullptr;
    // The attributes choose which open list is searched, so an identity is compared only with
    // objects of the same kind.
    const bool isDir = (info.attributes & VEXL_ATTR_DIRECTORY) != 0;
    for (FsNode* n = isDir ? dir->OpenSubdirs() : dir->OpenFiles(); n != nullptr; n = n->Next()) {
        if (n->GetId() == info.identity) return n;
    }
    return nullptr;
}

}  // namespace

// A node in the shell's list of open files. It stands for one reference on file and one on each
// directory from the file's parent up to the root, all given back by CloseFileHandle.
struct VexlVolume::FileHandle {
    FileHandle* next;
    FileHandle* prev;
    std::uint64_t position;
    FsFile* file;
    std::uintptr_t spare;  // the handle's token
};

// A node in the shell's list of searches. It owns the cursor in find and holds the reference chain
// of dir until CloseFindHandle.
struct VexlVolume::FindHandle : public FsObject {
    FindHandle* next = nullptr;
    FindHandle* prev = nullptr;
    FsFind* find = nullptr;
    FsDir* dir = nullptr;
    std::uint32_t token = 0;
};

// A path resolved in split mode: the directory that holds the last component, and its name.
struct VexlVolume::SplitName {
    FsDir* dir = nullptr;
    std::uint8_t name[kNameBufferBytes];
    std::uint32_t length = 0;
    bool namesDir = false;  // the path names a directory on the way ("/", "a/b/"), not an entry of dir
};

// On success the caller holds the reference chain of out->dir and must give it back with
// ReleaseDir. On failure nothing is held.
VexlStatus VexlVolume::Split(NameType type, const void* path, SplitName* out) noexcept {
    if (!ValidPath(type, path)) return VEXL_ERR_INVALID_PARAMETER;
    if (volume_ == nullptr) return VEXL_ERR_NOT_MOUNTED;
    VexlStatus st = ResolvePath(type, path, &out->dir, true, out->name, sizeof(out->name), &out->length);
    if (st != VEXL_SUCCESS) return st;
    // An empty name comes from a path with a trailing separator such as "a/b/", and "." in the
    // root from paths such as "/". Neither is an entry the callers could look up or create.
    out->namesDir = out->length == 0 || IsRootDot(out->dir, volume_->Root(), type, out->name, out->length);
    return VEXL_SUCCESS;
}

VexlVolume::VexlVolume(MemoryOps* memory, std::uint32_t openMode) noexcept : memory_(memory), openMode_(openMode) {}

VexlVolume::~VexlVolume() { Unmount(); }

void VexlVolume::DeletingDestructor(std::uint32_t flags) noexcept {
    this->~VexlVolume();
    if ((flags & 1) != 0) FsObject::operator delete(this);
}

// ---------------------------------------------------------------- mount

VexlStatus VexlVolume::MountWith(const FsFactoryTable* table, StringOps* strings, Vexl::CRWBlock* device,
                                 std::uint32_t typeMask, TimeSource* time, std::uint32_t* matched,
                                 std::uint32_t options) noexcept {
    if (strings == nullptr || device == nullptr || time == nullptr || table == nullptr) {
        return VEXL_ERR_INVALID_PARAMETER;
    }
    if (memory_ == nullptr) return VEXL_ERR_NOT_INITIALIZED;
    if (volume_ != nullptr) return VEXL_ERR_BUSY;  // one volume per shell
    strings_ = strings;
    // Pointing at a local lets the loop write the mask without testing for null each time.
    std::uint32_t localMask = 0;
    if (matched == nullptr) matched = &localMask;

    FsVolume* volume = nullptr;
    for (std::uint32_t i = 0; i < table->count && volume == nullptr; ++i) {
        const FsFactoryEntry& entry = table->entries[i];
        *matched = entry.mask;
        // Entries outside the caller's mask, or without a factory, are passed over. The mask was
        // stored already, so an early return leaves the mask of the entry that ended the search.
        if ((entry.mask & typeMask) == 0 || entry.factory == nullptr) continue;
        FsVolume* candidate = entry.factory(memory_, strings, time);
        if (candidate == nullptr) return VEXL_ERR_NO_MEMORY;
        VexlStatus st = candidate->Init(device, options);
        if (st == VEXL_SUCCESS) {
            volume = candidate;
            break;
        }
        // A candidate that does not accept the device is discarded and the next entry gets its
        // turn. VEXL_ERR_NOT_IMPLEMENTED is the exception: it ends the search and goes to the
        // caller.
        delete candidate;
        if (st == VEXL_ERR_NOT_IMPLEMENTED) return st;
    }
    if (volume == nullptr) {
        *matched = 0;
        return VEXL_ERR_UNRECOGNIZED_FS;
    }

    VexlStatus st = volume->OpenRoot();
    if (st == VEXL_SUCCESS && volume->Root() == nullptr) st = VEXL_ERR_NO_ROOT;
    if (st != VEXL_SUCCESS) {
        volume->CloseRoot();
        delete volume;
        return st;
    }
    // The volume must be in place before the current directory is set, because ResolvePath works
    // through volume_.
    volume_ = volume;
    // This reference keeps the root's count above zero while path walks take and drop theirs;
    // ReleaseDir reports corruption if it reaches zero, and Unmount looks for a count of exactly
    // 1.
    volume->Root()->AddRef();  // the mount's own reference
    st = SetCurrentDirectoryInternal(VEXL_NAME_8BIT, "/");
    if (st != VEXL_SUCCESS) {
        // The mount's reference is cleared by hand, since ReleaseDir leaves the root open and
        // cannot end its life.
        volume->Root()->SetRefCount(0);
        volume->CloseRoot();
        delete volume;
        volume_ = nullptr;
        return st;
    }
    return VEXL_SUCCESS;
}

// ---------------------------------------------------------------- reference chains

VexlStatus VexlVolume::AddRefChain(FsDir* dir, FsDir* /*ancestor*/) noexcept {
    // Whoever keeps a directory holds one reference on it and one on each directory above it.
    // Holding /a/b adds one to b, a and the root, so no ancestor can be closed under an open
    // child.
    if (dir == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (volume_ == nullptr) return VEXL_ERR_NOT_MOUNTED;
    // Check the whole chain first so that a broken one takes no reference at all.
    VexlStatus st = ChainReachesRoot(dir, volume_->Root());
    if (st != VEXL_SUCCESS) return st;
    for (FsDir* d = dir; d != nullptr; d = d->Parent()) d->AddRef();
    return VEXL_SUCCESS;
}

// The counterpart of AddRefChain: drops one reference on each directory from *dirp to the root and
// closes those that reach zero, innermost first. If /a/b and /a/c are both held, releasing /a/b
// closes b, takes a from 2 to 1 and leaves it open.
VexlStatus VexlVolume::ReleaseDir(FsDir** dirp) noexcept {
    if (dirp == nullptr || *dirp == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (volume_ == nullptr) return VEXL_ERR_NOT_MOUNTED;
    FsDir* root = volume_->Root();
    if (root == nullptr) return VEXL_ERR_NO_ROOT;
    FsDir* dir = *dirp;
    *dirp = nullptr;

    // A chain that does not lead to the root is refused before any count changes.
    VexlStatus chain = ChainReachesRoot(dir, root);
    if (chain != VEXL_SUCCESS) return chain;

    VexlStatus result = VEXL_SUCCESS;
    bool belowClosed = true;  // every node below on this walk was closed
    bool belowHeld = false;   // a node below kept references
    FsDir* node = dir;
    while (node->Parent() != nullptr) {
        // The parent is read first, as closing the node may destroy it.
        FsDir* parent = node->Parent();
        std::uint32_t left = node->DropRef();
        // A held child should have kept a reference here as well, so a zero above it means the
        // counts disagree. The node is left open rather than closed over its child.
        if (left == 0 && belowHeld) {
            if (result == VEXL_SUCCESS) result = VEXL_ERR_CORRUPT;
            belowClosed = false;
        } else if (left == 0 && belowClosed) {
            // Closing goes upwards only while everything below was closed. After a failed close
            // the walk still drops the remaining references, but closes no further directories.
            VexlStatus st = parent->CloseSubdir(node);
            if (st != VEXL_SUCCESS) {
                if (result == VEXL_SUCCESS) result = st;
                belowClosed = false;
            }
        } else if (left != 0) {
            belowClosed = false;
            belowHeld = true;
        }
        node = parent;
    }
    // The root loses its reference like the others but is not closed here; CloseRoot does that on
    // unmount or a failed mount.
    root->DropRef();
    if (root->OpenFiles() == nullptr && root->OpenSubdirs() == nullptr) {
        // Nothing below the root is open any more: write everything back, and say so when it fails.
        VexlStatus st = root->Flush(0);
        if (st != VEXL_SUCCESS && result == VEXL_SUCCESS) result = st;
        st = volume_->Flush();
        if (st != VEXL_SUCCESS && result == VEXL_SUCCESS) result = st;
    }
    // The mount's own reference should still be there, so a count of zero shows that references
    // were dropped too often.
    if (root->RefCount() == 0 && result == VEXL_SUCCESS) result = VEXL_ERR_CORRUPT;
    return result;
}

// ---------------------------------------------------------------- path resolution

VexlStatus VexlVolume::ResolvePath(NameType type, const void* path, FsDir** out, bool split, void* name,
                                   std::uint32_t nameSize, std::uint32_t* nameLength) noexcept {
    // Walks the path from the root or the current directory and returns a directory whose whole
    // chain is referenced. In split mode the last component is not opened but returned as a name,
    // so it need not exist: "/a/b" gives directory a and name "b". Without split, every component
    // must be a directory. On failure the references taken are released.
    if (!ValidPath(type, path) || out == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (volume_ == nullptr) return VEXL_ERR_NOT_MOUNTED;
    const std::uint32_t cs = CharSize(type);
    // Only the low 16 bits of nameSize count as the buffer size. The name is emptied at once so
    // that a failure does not leave old text in it.
    if (name != nullptr && (nameSize & 0xFFFF) >= cs) std::memset(name, 0, cs);
    if (nameLength != nullptr) *nameLength = 0;
    FsDir* root = volume_->Root();
    if (root == nullptr) return VEXL_ERR_NO_ROOT;

    std::size_t pos = 0;
    FsDir* cur;
    if (CharAt(type, path, 0) == '/') {
        cur = root;
        pos = 1;
    } else {
        cur = volume_->CurrentDir();
        if (cur == nullptr) return VEXL_ERR_NO_CURRENT_DIR;
    }
    // From here on the walk holds one reference on cur and on each directory above it. Each step
    // keeps that true, so a single ReleaseDir can undo the walk at any point.
    VexlStatus st = AddRefChain(cur, nullptr);
    if (st != VEXL_SUCCESS) return st;

    const void* lastName = nullptr;  // the last component handed back (split mode)
    std::uint32_t lastLength = 0;
    bool lastDot = false;
    bool reachedLast = false;

    for (;;) {
        while (CharAt(type, path, pos) == '/') ++pos;  // empty components
        if (CharAt(type, path, pos) == 0) break;
        std::size_t end = pos;
        while (CharAt(type, path, end) != 0 && CharAt(type, path, end) != '/') ++end;
        const bool isLast = CharAt(type, path, end) == 0;
        const std::size_t chars = end - pos;
        const void* comp = static_cast<const std::uint8_t*>(path) + pos * cs;
        const bool dot = chars == 1 && CharAt(type, comp, 0) == '.';
        const bool dotdot = chars == 2 && CharAt(type, comp, 0) == '.' && CharAt(type, comp, 1) == '.';

        if (dotdot || dot) {
            // A final "." or ".." is still carried out, but the name to return must then be worked
            // out from the directory reached.
            if (split && isLast) {
                lastDot = true;
                reachedLast = true;
            }
            // At the root ".." stays where it is. Elsewhere the parent is already held by the
            // chain, so only the reference on cur is dropped.
            if (dotdot && cur != root) {
                FsDir* parent = cur->Parent();
                if (parent == nullptr) {
                    st = VEXL_ERR_NO_MORE;
                    break;
                }
                if (cur->DropRef() == 0) {
                    st = parent->CloseSubdir(cur);
                    // The walk moves up even when the close failed: the reference on the old cur
                    // is gone, and the release at the end must begin at the parent.
                    cur = parent;
                    if (st != VEXL_SUCCESS) break;
                } else {
                    cur = parent;
                }
            }
        } else if (split && isLast) {
            lastName = comp;
            lastLength = static_cast<std::uint32_t>(chars);
            reachedLast = true;
            // The limit is in bytes, so a component may have up to 511 8-bit or 255 UTF-16
            // characters.
            if (chars * cs >= kMaxComponentBytes) st = VEXL_ERR_NAME_TOO_LONG;
            break;
        } else {
            if (chars * cs >= kMaxComponentBytes) {
                st = VEXL_ERR_NAME_TOO_LONG;
                break;
            }
            // The component is followed by a separator in the path, so it is copied to get a
            // terminator of its own. The two extra bytes leave room for a UTF-16 one.
            std::uint8_t scratch[kMaxComponentBytes + 2];
            std::memcpy(scratch, comp, chars * cs);
            std::memset(scratch + chars * cs, 0, cs);
            FsDir* next = nullptr;
            cur->SetOpenMode(openMode_);
            st = cur->OpenSubdir(type, scratch, static_cast<std::uint32_t>(chars), &next);
            if (st == VEXL_SUCCESS && next == nullptr) st = VEXL_ERR_NOT_FOUND;
            if (st != VEXL_SUCCESS) break;
            // One reference on next is enough, because its ancestors are already held.
            next->AddRef();
            cur = next;
        }
        pos = end;
    }

    if (st == VEXL_SUCCESS && split) {
        // Work out the name to hand back and where it lives.
        // "." in the path's own type.
        std::uint8_t dotName[4] = {0, 0, 0, 0};
        if (type == VEXL_NAME_UTF16) {
            const char16_t d = u'.';
            std::memcpy(dotName, &d, 2);
        } else {
            dotName[0] = '.';
        }
        const void* src = nullptr;
        NameType srcType = type;
        std::uint32_t srcLength = 0;
        Vexl::MemBuffer<std::uint8_t> held;
        // The path ended in a dot component, so the result is cur seen from its parent. "/a/b/.."
        // reaches a and is returned as name "a" in the root; at the root itself the name is ".".
        if (reachedLast && lastDot) {
            if (cur == root) {
                src = dotName;
                srcLength = 1;
            } else {
                FsDir* parent = cur->Parent();
                if (parent == nullptr) {
                    st = VEXL_ERR_NO_MORE;
                } else {
                    // Copy the directory's name out before letting go of the directory.
                    NameType nt = 0;
                    std::uint32_t nl = 0;
                    const void* nm = cur->GetNameEx(&nt, false, &nl);
                    if (nm == nullptr || (nt != VEXL_NAME_8BIT && nt != VEXL_NAME_UTF16)) {
                        st = VEXL_ERR_CORRUPT;
                    } else if (!held.Allocate(memory_, (static_cast<std::size_t>(nl) + 1) * CharSize(nt))) {
                        st = VEXL_ERR_NO_MEMORY;
                    } else {
                        std::memcpy(held.data(), nm, static_cast<std::size_t>(nl) * CharSize(nt));
                        src = held.data();
                        srcType = nt;
                        srcLength = nl;
                        if (cur->DropRef() == 0) {
                            // Closing may destroy cur and the name inside it, which is why src
                            // points to the copy.
                            st = parent->CloseSubdir(cur);
                        }
                        cur = parent;
                    }
                }
            }
        } else if (reachedLast) {
            src = lastName;
            srcLength = lastLength;
        } else if (cur == root) {
            src = dotName;
            srcLength = 1;
        }
        // else: a path ending in a separator: empty name.

        if (st == VEXL_SUCCESS && src != nullptr) {
            if (srcType == type) {
                // The terminator must fit too: 255 UTF-16 characters fill a buffer of 512 bytes
                // exactly.
                if ((static_cast<std::uint64_t>(srcLength) + 1) * cs > (nameSize & 0xFFFF) || name == nullptr) {
                    st = VEXL_ERR_NAME_TOO_LONG;
                } else {
                    std::memcpy(name, src, static_cast<std::size_t>(srcLength) * cs);
                    std::memset(static_cast<std::uint8_t*>(name) + static_cast<std::size_t>(srcLength) * cs, 0, cs);
                    if (nameLength != nullptr) *nameLength = srcLength;
                }
            } else if (name == nullptr || strings_ == nullptr) {
                st = VEXL_ERR_NAME_TOO_LONG;
            } else {
                std::uint32_t outLength = 0;
                // The capacity passed to the conversion is in characters of the path's type, not
                // in bytes.
                std::uint32_t capacity = (nameSize & 0xFFFF) / cs;
                st = strings_->Convert(srcType, src, srcLength, name, capacity, &outLength);
                if (st == VEXL_ERR_BUFFER_TOO_SMALL) st = VEXL_ERR_NAME_TOO_LONG;
                // A conversion that fills the whole buffer leaves no room for the terminator
                // written below, so it counts as too long.
                if (st == VEXL_SUCCESS && (static_cast<std::uint64_t>(outLength) + 1) > capacity) {
                    st = VEXL_ERR_NAME_TOO_LONG;
                }
                if (st == VEXL_SUCCESS) {
                    std::memset(static_cast<std::uint8_t*>(name) + static_cast<std::size_t>(outLength) * cs, 0, cs);
                    if (nameLength != nullptr) *nameLength = outLength;
                }
            }
        }
    }

    if (st != VEXL_SUCCESS) {
        // The status of the release is dropped so that the caller sees the error that stopped the
        // walk.
        ReleaseDir(&cur);
        return st;
    }
    *out = cur;
    return VEXL_SUCCESS;
}

// ---------------------------------------------------------------- current directory

VexlStatus VexlVolume::SetCurrentDirectoryInternal(NameType type, const void* path) noexcept {
    FsDir* dir = nullptr;
    VexlStatus st = ResolvePath(type, path, &dir, false, nullptr, 0, nullptr);
    if (st != VEXL_SUCCESS) return st;
    // The new directory is resolved and referenced before the old one is released. A bad path thus
    // leaves the current directory as it was, and directories common to both paths stay open. An
    // error from the release is returned although the change has already taken effect.
    FsDir* old = volume_->CurrentDir();
    volume_->SetCurrentDir(dir);
    if (old != nullptr) return ReleaseDir(&old);
    return VEXL_SUCCESS;
}

VexlStatus VexlVolume::SetCurrentDirectory(NameType type, const void* path) noexcept {
    if (!ValidPath(type, path)) return VEXL_ERR_INVALID_PARAMETER;
    if (volume_ == nullptr) return VEXL_ERR_NOT_MOUNTED;
    return SetCurrentDirectoryInternal(type, path);
}

// ---------------------------------------------------------------- files

// A handle is one of this shell's own while its token is: a closed one left the list with its
// token, and a token of another shell is in none of ours. The list is searched without the
// process-wide table (and its lock), which every read, write and listing step would take.
VexlVolume::FileHandle* VexlVolume::LookupFile(VexlHandle handle) const noexcept {
    if (handle == 0) return nullptr;
    for (FileHandle* p = openFiles_; p != nullptr; p = p->next) {
        if (p->spare == handle) return p;
    }
    return nullptr;
}

bool VexlVolume::IsOpenHandle(VexlHandle handle) const noexcept { return LookupFile(handle) != nullptr; }

// Opens or creates a file and issues a handle. VEXL_OPEN_NEW fails if the file exists,
// VEXL_OPEN_TRUNCATE empties an existing one, and a missing file is created only with
// VEXL_OPEN_CREATE or VEXL_OPEN_NEW. Each failure after Split gives back the directory chain.
VexlStatus VexlVolume::OpenFile(VexlHandle* handle, NameType type, const void* path, std::uint32_t flags) noexcept {
    if (handle == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *handle = 0;
    SplitName sp;
    VexlStatus st = Split(type, path, &sp);
    if (st != VEXL_SUCCESS) return st;
    if (sp.namesDir) {
        ReleaseDir(&sp.dir);
        return VEXL_ERR_INVALID_PARAMETER;  // the path names a directory
    }

    // Close a file we opened here only when no handle holds it: another handle may share the object.
    auto closeIfUnused = [dir = sp.dir](FsFile* f) noexcept {
        // The lambda keeps its own copy of the directory pointer, because ReleaseDir clears
        // sp.dir. It has to run before that release, while the chain still holds the directory
        // open.
        if (f != nullptr && f->RefCount() == 0) dir->CloseFile(f);
    };

    FsFile* file = nullptr;
    sp.dir->SetOpenMode(openMode_);
    st = sp.dir->OpenFile(type, sp.name, sp.length, &file);
    if (st == VEXL_SUCCESS && file == nullptr) st = VEXL_ERR_NOT_FOUND;
    if (st == VEXL_SUCCESS) {
        if ((flags & VEXL_OPEN_NEW) != 0) {
            closeIfUnused(file);
            ReleaseDir(&sp.dir);
            return VEXL_ERR_EXISTS;
        }
        if ((flags & VEXL_OPEN_TRUNCATE) != 0) {
            const std::uint64_t zero = 0;
            // Truncation comes before the handle is issued, so a failure here leaves no handle to
            // undo.
            st = file->SetSize(&zero, 0);
            if (st != VEXL_SUCCESS) {
                closeIfUnused(file);
                ReleaseDir(&sp.dir);
                return st;
            }
        }
    } else if (st == VEXL_ERR_NOT_FOUND) {
        if ((flags & (VEXL_OPEN_CREATE | VEXL_OPEN_NEW)) == 0) {
            ReleaseDir(&sp.dir);
            return VEXL_ERR_NOT_FOUND;
        }
        file = nullptr;
        st = sp.dir->CreateFile(type, sp.name, sp.length, &file);
        // Creation may succeed without returning an object, in which case the new file is opened
        // by name.
        if (st == VEXL_SUCCESS && file == nullptr) {
            st = sp.dir->OpenFile(type, sp.name, sp.length, &file);
            if (st == VEXL_SUCCESS && file == nullptr) st = VEXL_ERR_NOT_FOUND;
        }
        if (st != VEXL_SUCCESS) {
            ReleaseDir(&sp.dir);
            return st;
        }
    } else {
        ReleaseDir(&sp.dir);
        return st;
    }

    auto* h = static_cast<FileHandle*>(memory_->Alloc(sizeof(FileHandle)));
    // Token 0 stands for failure, whether the handle's memory or the token itself could not be
    // had, so one test covers both.
    std::uint32_t token = h != nullptr ? kit::TokenTable::Instance().Issue(h, Vexl::kTokenFileHandle) : 0;
    if (token == 0) {
        memory_->Free(h);
        closeIfUnused(file);
        ReleaseDir(&sp.dir);
        return VEXL_ERR_NO_MEMORY;
    }
    h->next = openFiles_;
    h->prev = nullptr;
    if (openFiles_ != nullptr) openFiles_->prev = h;
    openFiles_ = h;
    h->position = 0;
    h->file = file;
    h->spare = token;
    // The handle's own reference marks the file as in use, and other failed opens will then leave
    // the shared object alone.
    file->AddRef();
    *handle = token;
    return VEXL_SUCCESS;  // the directory chain stays held until the handle is closed
}

// Undoes OpenFile in reverse: the file reference first, then the list entry and token, and last
// the directory chain. The chain must outlast the file because the parent does the closing.
VexlStatus VexlVolume::CloseFileHandle(FileHandle* h) noexcept {
    FsFile* file = h->file;
    if (file == nullptr) return VEXL_ERR_INVALID_HANDLE;
    FsDir* parent = file->Parent();  // read before the file may go
    if (parent == nullptr) return VEXL_ERR_NO_MORE;
    VexlStatus closeStatus = VEXL_SUCCESS;
    if (file->DropRef() == 0) {
        closeStatus = parent->CloseFile(file);
        // If the close failed but the parent no longer lists the file, there is nothing to try
        // again. The handle is then removed and the error still returned.
        if (closeStatus != VEXL_SUCCESS && parent->IsOpenChild(file)) {
            // Still open: leave everything as it was so that the close can be tried again.
            file->AddRef();
            return closeStatus;
        }
    }
    if (h->prev != nullptr) h->prev->next = h->next;
    if (h->next != nullptr) h->next->prev = h->prev;
    if (openFiles_ == h) openFiles_ = h->next;
    // The token is given up before the memory it refers to is freed.
    kit::TokenTable::Instance().Release(static_cast<std::uint32_t>(h->spare), Vexl::kTokenFileHandle);
    memory_->Free(h);
    VexlStatus st = ReleaseDir(&parent);
    return closeStatus != VEXL_SUCCESS ? closeStatus : st;
}

VexlStatus VexlVolume::CloseFile(VexlHandle handle) noexcept {
    FileHandle* h = LookupFile(handle);
    if (h == nullptr) return VEXL_ERR_INVALID_HANDLE;
    return CloseFileHandle(h);
}

VexlStatus VexlVolume::WriteFile(std::uint32_t* written, const void* buffer, std::uint32_t count,
                                 VexlHandle handle) noexcept {
    if (handle == 0 || buffer == nullptr || written == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *written = 0;
    FileHandle* h = LookupFile(handle);
    if (h == nullptr || h->file == nullptr) return VEXL_ERR_INVALID_HANDLE;
    std::uint32_t done = 0;
    VexlStatus st = h->file->Write(&h->position, &done, buffer, count);
    if (st != VEXL_SUCCESS) return st;
    *written = done;
    // The position moves by the bytes actually written, which may be fewer than count. On failure
    // written stays 0 and this step is skipped.
    h->position += done;
    return VEXL_SUCCESS;
}

VexlStatus VexlVolume::ReadFile(std::uint32_t* read, void* buffer, std::uint32_t count, VexlHandle handle) noexcept {
    if (handle == 0 || buffer == nullptr || read == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *read = 0;
    FileHandle* h = LookupFile(handle);
    if (h == nullptr || h->file == nullptr) return VEXL_ERR_INVALID_HANDLE;
    std::uint32_t done = 0;
    VexlStatus st = h->file->Read(&h->position, &done, buffer, count);
    if (st != VEXL_SUCCESS) return st;
    // A count larger than the buffer cannot be true, so it is reported as corruption before it
    // reaches the caller or the position.
    if (done > count) return VEXL_ERR_CORRUPT;
    *read = done;
    h->position += done;
    return VEXL_SUCCESS;
}

VexlStatus VexlVolume::GetFileSize(VexlHandle handle, std::uint64_t* size) noexcept {
    if (size == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    FileHandle* h = LookupFile(handle);
    if (h == nullptr || h->file == nullptr) return VEXL_ERR_INVALID_HANDLE;
    // GetSize delivers a second value as well; it is received here and dropped.
    std::uint64_t valid = 0;
    return h->file->GetSize(size, &valid);
}

// ---------------------------------------------------------------- directories and entries

VexlStatus VexlVolume::CreateDirectory(NameType type, const void* path) noexcept {
    SplitName sp;
    VexlStatus st = Split(type, path, &sp);
    if (st != VEXL_SUCCESS) return st;
    if (sp.namesDir) {
        st = VEXL_ERR_EXISTS;  // the path names a directory that is there
    } else {
        FsEntryInfo info;
        // The lookup finds files as well as directories, so either kind under this name gives
        // VEXL_ERR_EXISTS. Errors other than not found are returned and nothing is created.
        st = sp.dir->LookupEntry(type, sp.name, sp.length, &info);
        if (st == VEXL_SUCCESS) {
            st = VEXL_ERR_EXISTS;
        } else if (st == VEXL_ERR_NOT_FOUND) {
            st = sp.dir->CreateSubdir(type, sp.name, sp.length, nullptr);
        }
    }
    // The chain is released whatever happened before, and its status matters only if the operation
    // itself succeeded.
    VexlStatus rs = ReleaseDir(&sp.dir);
    return st != VEXL_SUCCESS ? st : rs;
}

// Does the work for DeleteFile and RemoveDirectory; wantDir says which kind may be removed. Each
// check runs only while st is still success, so Delete is reached only when the entry exists, has
// the wanted kind, is not open and, if a directory, is empty.
VexlStatus VexlVolume::DeleteEntry(NameType type, const void* path, bool wantDir) noexcept {
    SplitName sp;
    VexlStatus st = Split(type, path, &sp);
    if (st != VEXL_SUCCESS) return st;
    if (sp.namesDir) {
        st = wantDir ? VEXL_ERR_BUSY : VEXL_ERR_DIR_EXISTS;  // a directory on the path is open by it
    } else {
        FsEntryInfo info;
        st = sp.dir->LookupEntry(type, sp.name, sp.length, &info);
        const bool isDir = st == VEXL_SUCCESS && (info.attributes & VEXL_ATTR_DIRECTORY) != 0;
        // The error names what was found: VEXL_ERR_DIR_EXISTS when a file was to be deleted but
        // the entry is a directory, and VEXL_ERR_FILE_EXISTS for the opposite case.
        if (st == VEXL_SUCCESS && isDir != wantDir) {
            st = isDir ? VEXL_ERR_DIR_EXISTS : VEXL_ERR_FILE_EXISTS;
        } else if (st == VEXL_SUCCESS && OpenObjectOf(sp.dir, type, sp.name, sp.length, info) != nullptr) {
            st = VEXL_ERR_BUSY;
        } else if (st == VEXL_SUCCESS && isDir) {
            // Only an empty directory goes: its entries would be lost otherwise.
            FsDir* sub = nullptr;
            st = sp.dir->OpenSubdir(type, sp.name, sp.length, &sub);
            if (st == VEXL_SUCCESS && sub != nullptr) {
                bool empty = false;
                st = sub->CountEntries(&empty, nullptr, nullptr);
                // The directory was opened only to be counted and got no reference, so it is
                // closed again before Delete. An error from the count takes precedence over one
                // from the close.
                if (sub->RefCount() == 0) {
                    VexlStatus cs = sp.dir->CloseSubdir(sub);
                    if (st == VEXL_SUCCESS) st = cs;
                }
                if (st == VEXL_SUCCESS && !empty) st = VEXL_ERR_BUSY;
            } else if (st == VEXL_SUCCESS) {
                st = VEXL_ERR_NOT_FOUND;
            }
        }
        if (st == VEXL_SUCCESS) st = sp.dir->Delete(type, sp.name, sp.length);
    }
    VexlStatus rs = ReleaseDir(&sp.dir);
    return st != VEXL_SUCCESS ? st : rs;
}

VexlStatus VexlVolume::DeleteFile(NameType type, const void* path) noexcept { return DeleteEntry(type, path, false); }

VexlStatus VexlVolume::RemoveDirectory(NameType type, const void* path) noexcept {
    return DeleteEntry(type, path, true);
}

// Both paths are split before anything is changed, so two chains are held at once and both must be
// released on every later exit. The two may share directories, whose counts then include both
// walks.
VexlStatus VexlVolume::Rename(NameType type, const void* oldPath, const void* newPath) noexcept {
    // The new path is checked first so that a bad one is refused before the old path opens any
    // directory.
    if (!ValidPath(type, newPath)) return VEXL_ERR_INVALID_PARAMETER;
    SplitName from;
    SplitName to;
    VexlStatus st = Split(type, oldPath, &from);
    if (st != VEXL_SUCCESS) return st;
    st = Split(type, newPath, &to);
    if (st != VEXL_SUCCESS) {
        ReleaseDir(&from.dir);
        return st;
    }
    if (from.namesDir || to.namesDir) {
        // A path that names a directory on the way, such as "/" or "a/", gives no entry name to
        // rename from or to.
        st = VEXL_ERR_INVALID_PARAMETER;
    } else {
        FsEntryInfo info;
        st = from.dir->LookupEntry(type, from.name, from.length, &info);
        if (st == VEXL_SUCCESS && OpenObjectOf(from.dir, type, from.name, from.length, info) != nullptr) {
            // Open objects (and every directory above an open one, the target's included) stay put.
            st = VEXL_ERR_BUSY;
        } else if (st == VEXL_SUCCESS) {
            st = from.dir->Rename(type, from.name, from.length, type, to.dir, to.name, to.length);
        }
    }
    VexlStatus r1 = ReleaseDir(&to.dir);
    VexlStatus r2 = ReleaseDir(&from.dir);
    if (st != VEXL_SUCCESS) return st;
    return r1 != VEXL_SUCCESS ? r1 : r2;
}

VexlStatus VexlVolume::GetEntryInfo(NameType type, const void* path, FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    SplitName sp;
    VexlStatus st = Split(type, path, &sp);
    if (st != VEXL_SUCCESS) return st;
    // Paths such as "/" or "a/b/" leave no entry name to look up, so the directory itself is
    // asked.
    st = sp.namesDir ? sp.dir->GetInfo(info) : sp.dir->LookupEntry(type, sp.name, sp.length, info);
    VexlStatus rs = ReleaseDir(&sp.dir);
    return st != VEXL_SUCCESS ? st : rs;
}

// ---------------------------------------------------------------- find handles

VexlVolume::FindHandle* VexlVolume::LookupFind(VexlHandle handle) const noexcept {
    if (handle == 0) return nullptr;
    for (FindHandle* p = finds_; p != nullptr; p = p->next) {
        if (p->token == handle) return p;
    }
    return nullptr;
}

bool VexlVolume::IsFindHandle(VexlHandle handle) const noexcept { return LookupFind(handle) != nullptr; }

// Starts a search in the directory that dirPath names as a whole; the pattern is a separate
// argument with its own character type. The directory's chain stays held until the handle is
// closed, so FindNext can rely on h->dir.
VexlStatus VexlVolume::FindFirst(VexlHandle* find, NameType type, const void* dirPath, NameType patternType,
                                 const void* pattern) noexcept {
    if (find == nullptr || !ValidPath(type, dirPath) || !ValidPath(patternType, pattern)) {
        return VEXL_ERR_INVALID_PARAMETER;
    }
    if (volume_ == nullptr) return VEXL_ERR_NOT_MOUNTED;
    *find = 0;
    FsDir* dir = nullptr;
    VexlStatus st = ResolvePath(type, dirPath, &dir, false, nullptr, 0, nullptr);
    if (st != VEXL_SUCCESS) return st;
    std::uint32_t patternLength = 0;
    while (CharAt(patternType, pattern, patternLength) != 0) ++patternLength;
    FsFind* cursor = nullptr;
    st = dir->FindFirst(patternType, pattern, patternLength, &cursor);
    // Success without a cursor is turned into an error, since the handle would have nothing to
    // step through.
    if (st == VEXL_SUCCESS && cursor == nullptr) st = VEXL_ERR_INVALID_PARAMETER;
    if (st != VEXL_SUCCESS) {
        ReleaseDir(&dir);
        return st;
    }
    auto* h = new (memory_) FindHandle;
    std::uint32_t token = h != nullptr ? kit::TokenTable::Instance().Issue(h, Vexl::kTokenFindHandle) : 0;
    if (token == 0) {
        // Either h or only its token may have failed; deleting a null pointer does nothing, so
        // both cases share this path. The cursor goes before the directory it came from is
        // released.
        delete h;
        delete cursor;
        ReleaseDir(&dir);
        return VEXL_ERR_NO_MEMORY;
    }
    h->find = cursor;
    h->dir = dir;
    h->token = token;
    h->next = finds_;
    if (finds_ != nullptr) finds_->prev = h;
    finds_ = h;
    *find = token;
    return VEXL_SUCCESS;
}

VexlStatus VexlVolume::FindNext(VexlHandle find, FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    FindHandle* h = LookupFind(find);
    if (h == nullptr) return VEXL_ERR_INVALID_HANDLE;
    return h->dir->FindNext(h->find, info);
}

VexlStatus VexlVolume::CloseFindHandle(FindHandle* h) noexcept {
    // Take what is needed first; the handle is gone after this.
    FsDir* dir = h->dir;
    FsFind* cursor = h->find;
    if (h->prev != nullptr) h->prev->next = h->next;
    if (h->next != nullptr) h->next->prev = h->prev;
    if (finds_ == h) finds_ = h->next;
    kit::TokenTable::Instance().Release(h->token, Vexl::kTokenFindHandle);
    delete h;
    // The cursor belongs to the directory's search, so it is deleted before ReleaseDir, which may
    // close that directory.
    delete cursor;
    return ReleaseDir(&dir);
}

VexlStatus VexlVolume::FindClose(VexlHandle* find) noexcept {
    if (find == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    FindHandle* h = LookupFind(*find);
    if (h == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *find = 0;
    return CloseFindHandle(h);
}

// ---------------------------------------------------------------- unmount

VexlStatus VexlVolume::Unmount() noexcept {
    VexlStatus result = VEXL_SUCCESS;
    auto note = [&result](VexlStatus st) noexcept {
        if (st != VEXL_SUCCESS && result == VEXL_SUCCESS) result = st;
    };
    while (finds_ != nullptr) note(CloseFindHandle(finds_));
    while (openFiles_ != nullptr) {
        FileHandle* h = openFiles_;
        note(CloseFileHandle(h));
        // CloseFileHandle returns early without unlinking when the file stays open or has no
        // parent. The handle would then remain at the head of the list and this loop would not
        // end.
        if (openFiles_ == h) {
            // The driver would not close the file: let the handle go anyway.
            FsDir* parent = h->file != nullptr ? h->file->Parent() : nullptr;
            openFiles_ = h->next;
            if (openFiles_ != nullptr) openFiles_->prev = nullptr;
            kit::TokenTable::Instance().Release(static_cast<std::uint32_t>(h->spare), Vexl::kTokenFileHandle);
            memory_->Free(h);
            // The status is not noted because the failed close has already supplied the error to
            // return.
            if (parent != nullptr) ReleaseDir(&parent);
        }
    }
    if (volume_ == nullptr) return result;
    FsDir* cwd = volume_->CurrentDir();
    // The volume forgets the directory before its references are dropped, so it does not keep a
    // pointer to one that may be closed.
    volume_->SetCurrentDir(nullptr);
    if (cwd != nullptr) note(ReleaseDir(&cwd));
    FsDir* root = volume_->Root();
    // A count of 1 means that only the mount's reference is left, so it is cleared before the root
    // is closed. Any other count is left for CloseRoot to see.
    if (root != nullptr && root->RefCount() == 1) root->SetRefCount(0);
    note(volume_->CloseRoot());
    // The flush follows the closing of the root, so that whatever closing still changed is written
    // before the volume is deleted.
    note(volume_->Flush());
    delete volume_;
    volume_ = nullptr;
    return result;
}
