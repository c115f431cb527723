// The volume shell: what a host holds to use one mounted file system by path.
//
//   VexlVolume shell(&memory);
//   std::uint32_t matched = 0;
//   if (shell.Mount(&strings, &device, VEXL_FS_NTFS, &clock, &matched, 0) != VEXL_SUCCESS) ...
//   VexlHandle h = 0;
//   shell.OpenFile(&h, VEXL_NAME_8BIT, "/dir/file.txt", VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE);
//   shell.WriteFile(&written, data, size, h);
//   shell.CloseFile(h);
//
// Paths use '/' as their only separator (a backslash is a name character); a leading '/' starts at
// the root, else the current directory; "." and ".." are resolved here. Every directory on the way to
// an open object stays open through reference counts, and the root and the volume are flushed
// whenever nothing below the root is open any more. Handles given to the host are 32-bit tokens: a
// closed or foreign handle is refused, never followed.
#pragma once

#include <cstdint>

#include "vexl/driver/FsObject.h"
#include "vexl/Host.h"

using VexlHandle = std::uint32_t;

// VexlVolume::OpenFile flags.
inline constexpr std::uint32_t VEXL_OPEN_CREATE = 0x1;    // create when missing
inline constexpr std::uint32_t VEXL_OPEN_TRUNCATE = 0x2;  // truncate to 0 when it exists
inline constexpr std::uint32_t VEXL_OPEN_NEW = 0x4;       // VEXL_ERR_EXISTS when it exists; create when missing

class VexlVolume : public FsObject {
public:
    // The host sets the MemoryOps (required for mounting) and the open-mode word copied into a
    // directory before a file is opened in it.
    explicit VexlVolume(MemoryOps* memory, std::uint32_t openMode = 1) noexcept;
    // Unmounts: closes every find and file handle, releases the current directory, closes the root,
    // flushes and deletes the volume.
    ~VexlVolume() override;
    // Runs the destructor and, with bit 0 of flags, frees the shell through the MemoryOps in the word
    // in front of it (only for a shell made with `new (memory) VexlVolume(...)`).
    void DeletingDestructor(std::uint32_t flags) noexcept;

    // What the destructor does, with the first failure answered (a flush that could not write back
    // is worth knowing); the shell is unmounted afterwards whatever the result.
    VexlStatus Unmount() noexcept;

    // Walks the factory table in order for the bits of typeMask; the first volume whose Init accepts
    // the device wins. *matched (may be null) receives the matched mask, 0 when none. The table is the
    // one of every driver in the build: Mount is defined by the drivers library (vexl_drivers).
    VexlStatus Mount(StringOps* strings, Vexl::CRWBlock* device, std::uint32_t typeMask, TimeSource* time,
                     std::uint32_t* matched, std::uint32_t options) noexcept;
    // The same over another table (tests and hosts with their own driver set).
    VexlStatus MountWith(const FsFactoryTable* table, StringOps* strings, Vexl::CRWBlock* device,
                         std::uint32_t typeMask, TimeSource* time, std::uint32_t* matched,
                         std::uint32_t options) noexcept;

    VexlStatus OpenFile(VexlHandle* handle, NameType type, const void* path, std::uint32_t flags) noexcept;
    // Writes at the handle's position and advances it by the bytes written (written is required).
    VexlStatus WriteFile(std::uint32_t* written, const void* buffer, std::uint32_t count, VexlHandle handle) noexcept;
    // Reads at the handle's position and advances it by the bytes read (0 at the end of the file).
    VexlStatus ReadFile(std::uint32_t* read, void* buffer, std::uint32_t count, VexlHandle handle) noexcept;
    // The size of the handle's file.
    VexlStatus GetFileSize(VexlHandle handle, std::uint64_t* size) noexcept;
    // The file is closed when its last handle goes.
    VexlStatus CloseFile(VexlHandle handle) noexcept;

    // VEXL_ERR_EXISTS when the name exists as a file or directory.
    VexlStatus CreateDirectory(NameType type, const void* path) noexcept;
    VexlStatus SetCurrentDirectory(NameType type, const void* path) noexcept;
    // Deletes a file (VEXL_ERR_DIR_EXISTS when the name is a directory) or an empty directory
    // (VEXL_ERR_FILE_EXISTS when the name is a file); objects that are open are refused with
    // VEXL_ERR_BUSY.
    VexlStatus DeleteFile(NameType type, const void* path) noexcept;
    VexlStatus RemoveDirectory(NameType type, const void* path) noexcept;
    // Renames and, across directories, moves.
    VexlStatus Rename(NameType type, const void* oldPath, const void* newPath) noexcept;
    // Describes the object a path names (the root included).
    VexlStatus GetEntryInfo(NameType type, const void* path, FsEntryInfo* info) noexcept;

    // Enumerate the directory a path names with a pattern ("*" for every entry).
    VexlStatus FindFirst(VexlHandle* find, NameType type, const void* dirPath, NameType patternType,
                         const void* pattern) noexcept;
    // VEXL_ERR_NOT_FOUND at the end.
    VexlStatus FindNext(VexlHandle find, FsEntryInfo* info) noexcept;
    // Closes a find handle and clears the caller's value.
    VexlStatus FindClose(VexlHandle* find) noexcept;

    bool IsOpenHandle(VexlHandle handle) const noexcept;
    bool IsFindHandle(VexlHandle handle) const noexcept;

    FsVolume* Volume() const noexcept { return volume_; }
    MemoryOps* Memory() const noexcept { return memory_; }
    std::uint32_t OpenMode() const noexcept { return openMode_; }
    void SetOpenMode(std::uint32_t mode) noexcept { openMode_ = mode; }

    // --- internal steps, public for tests ---
    // Resolve a path to a directory holding a reference chain. In split mode the last component is
    // handed back as a name (terminated, in the path's NameType, at most nameSize bytes) and the
    // directory that would hold it is answered.
    VexlStatus ResolvePath(NameType type, const void* path, FsDir** dir, bool split, void* name,
                           std::uint32_t nameSize, std::uint32_t* nameLength) noexcept;
    // One reference on each directory from dir up to the root; ancestor is unused (kept for its place).
    VexlStatus AddRefChain(FsDir* dir, FsDir* ancestor) noexcept;
    // Drops a reference chain from *dir up to the root, closing directories that reach 0.
    VexlStatus ReleaseDir(FsDir** dir) noexcept;

    struct FileHandle;
    struct FindHandle;
    struct SplitName;

private:
    // Checks a path and resolves it in split mode; the directory's chain is held on success.
    VexlStatus Split(NameType type, const void* path, SplitName* out) noexcept;
    VexlStatus SetCurrentDirectoryInternal(NameType type, const void* path) noexcept;
    VexlStatus CloseFileHandle(FileHandle* h) noexcept;
    VexlStatus CloseFindHandle(FindHandle* h) noexcept;
    FileHandle* LookupFile(VexlHandle handle) const noexcept;
    FindHandle* LookupFind(VexlHandle handle) const noexcept;
    VexlStatus DeleteEntry(NameType type, const void* path, bool wantDir) noexcept;

    MemoryOps* memory_;
    FileHandle* openFiles_ = nullptr;
    FindHandle* finds_ = nullptr;
    FsVolume* volume_ = nullptr;
    StringOps* strings_ = nullptr;
    std::uint32_t openMode_ = 1;
};
