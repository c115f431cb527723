// The flat image-builder functions of the orv API.
#include <cstring>

#include "ImageBuilder.h"
#include "ImageHandles.h"

namespace {

// Lets C callers build an ISO 9660 image with Rock Ridge names through integer handles instead of
// object pointers. The usual path through a function is to check that OsWrap is initialized, turn
// the handle back into an object through the process-wide token table, and pass the call on to
// that object, with failures logged and returned as a status. A caller creates a file system,
// fetches its root node, adds nodes below it, sets labels and boot images, and then builds. The
// m_Built flag of the file system decides how much of the size and block data is handed out.
// Destroying the file system ends the life of its node handles too.
bool LibraryReady(const char* function) {
    if (OsWrap_IsInitialized()) return true;
    ORV_LOG("%s(): EXITing with failure, library was NOT initialized properly, status %ld ( 0x%X )\n", function,
            1352L, 1352u);
    return false;
}

// Logs the cause and hands the same status back, so a caller can log and leave in one return
// statement. The status is printed in decimal and hex, so 87 appears as 87 ( 0x57 ). It releases
// nothing, so objects made so far must be deleted before the call.
ORV_STATUS Fail(const char* function, const char* cause, ORV_STATUS status) {
    ORV_LOG("%s(): EXITing with failure, %s, status %ld ( 0x%X )\n", function, cause, static_cast<long>(status),
            status);
    return status;
}

}  // namespace

extern "C" {

// Creates the file system object, checks its construction, and only then issues a handle for it.
// The caller ends up with either a usable handle and status 0, or handle 0 and an error.
ORV_STATUS orvCreateRockRidgeFileSystem(uint32_t relaxedNames, const uint8_t* rootDate, ORV_HANDLE* fileSystem) {
    static const char kFn[] = "\norvCreateRockRidgeFileSystem";
    // Cleared before the first check, so a caller that ignores the status finds 0 and not a
    // leftover handle.
    if (fileSystem != nullptr) *fileSystem = 0;
    if (!LibraryReady(kFn)) return ORV_ERROR_INVALID_STATE;
    if (rootDate == nullptr || fileSystem == nullptr)
        return Fail(kFn, "invalid input parameter(s)", ORV_ERROR_INVALID_PARAMETER);
    auto* fs = new Corv_RockRidgeFileSystem(relaxedNames, rootDate, 1, nullptr);
    if (fs == nullptr) {
        ORV_LOG("%s(): EXITing with failure, new Corv_RockRidgeFileSystem( %ld, %p ) failed, status %ld ( 0x%X )\n",
                kFn, static_cast<long>(relaxedNames), static_cast<const void*>(rootDate), 8L, 8u);
        return ORV_ERROR_NOT_ENOUGH_MEMORY;
    }
    // The constructor returns no status of its own, so its result is fetched here before the
    // object is used.
    ORV_STATUS status = fs->GetInitStatus();
    if (status != 0) {
        delete fs;
        return Fail(kFn, "was not initialized properly", status);
    }
    // The address registered is that of the Corv_RockRidgeFileSystem itself, the same type that
    // Corv_FileSystemFromHandle asks for. The two must stay in step, since the address passes
    // through a void pointer here.
    fs->m_Handle = kit::TokenTable::Instance().Issue(static_cast<void*>(fs), kOrvFileSystemKind);
    // Without a handle the caller could never reach or destroy the object, so it is deleted at
    // once.
    if (fs->m_Handle == 0) {
        delete fs;
        return Fail(kFn, "no handle left", ORV_ERROR_NOT_ENOUGH_MEMORY);
    }
    *fileSystem = fs->m_Handle;
    return 0;
}

// The root's handle is issued on the first request and kept in the node, so repeated calls return
// the same value.
ORV_STATUS orvGetFileSystemRootNode(ORV_HANDLE fileSystem, ORV_HANDLE* rootNode) {
    static const char kFn[] = "orvGetFileSystemRootNode";
    if (!LibraryReady(kFn)) return ORV_ERROR_INVALID_STATE;
    Corv_RockRidgeFileSystem* fs = Corv_FileSystemFromHandle(fileSystem);
    if (fs == nullptr || rootNode == nullptr) return Fail(kFn, "invalid input parameter(s)", ORV_ERROR_INVALID_PARAMETER);
    Corv_ISO9660TreeNode* root = fs->GetRootNode();
    *rootNode = Corv_NodeHandle(root);
    // A handle of 0 has two causes. If there is no root node, the call succeeds and the caller
    // receives 0; if there is a root but no token could be issued, it is an error.
    if (root != nullptr && *rootNode == 0) return Fail(kFn, "no handle left", ORV_ERROR_NOT_ENOUGH_MEMORY);
    return 0;
}

// Adds one file or directory below a parent in four steps: make a content reader if needed, create
// the node, attach it to the parent, issue its handle. Each failing step must undo what the
// earlier ones left in this function's hands, so the cleanup differs from step to step. The file
// system is not passed in; it is found through the parent.
ORV_STATUS orvAddRockRidgeTreeNode(ORV_HANDLE parent, uint32_t isDirectory, uint32_t isHidden, const char* hostPath,
                                   const uint8_t* date, const char* isoIdentifier, const char* rockRidgeName,
                                   uint32_t zeroFileSize, const uint8_t* pxEntry, const uint8_t* extraEntry,
                                   ORV_HANDLE* node) {
    static const char kFn[] = "\norvAddRockRidgeTreeNode";
    if (node != nullptr) *node = 0;
    if (!LibraryReady(kFn)) return ORV_ERROR_INVALID_STATE;
    Corv_RockRidgeTreeNode* parentNode = Corv_NodeFromHandle(parent);
    if (parentNode == nullptr || node == nullptr || date == nullptr || isoIdentifier == nullptr)
        return Fail(kFn, "invalid input parameter(s)", ORV_ERROR_INVALID_PARAMETER);
    Corv_BaseFileSystem* owner = parentNode->Owner();
    // Owner() yields the base type, while creating a Rock Ridge node and reaching m_Bytes need the
    // derived one. A parent without an owner and one with an owner of another type end in the same
    // error.
    auto* fs = owner != nullptr ? dynamic_cast<Corv_RockRidgeFileSystem*>(owner) : nullptr;
    if (fs == nullptr) return Fail(kFn, "invalid address for owner file system", ORV_ERROR_INVALID_ADDRESS);
    if (!parentNode->IsDirectory()) return Fail(kFn, "parent is a file", ORV_ERROR_INVALID_PARAMETER);

    Corv_ContentReader* reader = nullptr;
    // Only the exact value 1 means directory here. Any other value, 2 for instance, gets a reader,
    // and the original value is still what CreateRockRidgeTreeNode receives.
    if (isDirectory != 1) {
        // A host path takes precedence, and zeroFileSize is then ignored. Without a path the
        // content comes from a Corv_ZeroFileReader of zeroFileSize.
        if (hostPath != nullptr)
            reader = new (fs->m_Bytes) Corv_FileReader(hostPath, fs->m_Bytes);
        else
            reader = new (fs->m_Bytes) Corv_ZeroFileReader(zeroFileSize, 0);
        if (reader == nullptr) {
            ORV_LOG("%s(): EXITing with failure, l__PCorv_ContentReader( %p ) failed, status %ld ( 0x%X )\n", kFn,
                    static_cast<const void*>(hostPath), 8L, 8u);
            return ORV_ERROR_NOT_ENOUGH_MEMORY;
        }
        ORV_STATUS status = reader->GetInitStatus();
        if (status != 0) {
            // No node has taken over the reader yet, so it has to be deleted here.
            delete reader;
            ORV_LOG("%s(): EXITing with failure, l__PCorv_ContentReader( %p ) was not initialized properly, "
                    "status %ld ( 0x%X )\n",
                    kFn, static_cast<const void*>(hostPath), static_cast<long>(status), status);
            return status;
        }
    }
    // From here on the node owns the reader.
    Corv_RockRidgeTreeNode* created = nullptr;
    // For a directory the reader is still null at this point. The new node is not yet linked to
    // its parent; that is the separate step below.
    ORV_STATUS status = fs->CreateRockRidgeTreeNode(isDirectory, isHidden, reader, date, isoIdentifier,
                                                    rockRidgeName, pxEntry, extraEntry, &created);
    // The reader is not deleted on this path, because it was handed over with the call.
    if (status != 0) {
        ORV_LOG("%s(): EXITing with failure, CreateRockRidgeTreeNode( %d, %d, Corv_FileReader( %p ), %p, <%s>, %p ) "
                "failed, status %ld ( 0x%X )\n",
                kFn, static_cast<int>(isDirectory), static_cast<int>(isHidden), static_cast<const void*>(hostPath),
                static_cast<const void*>(date), isoIdentifier, static_cast<void*>(&created),
                static_cast<long>(status), status);
        return status;
    }
    status = parentNode->AddChildNode(created);
    if (status != 0) {
        // The parent did not accept the node, so nothing else will free it.
        delete created;
        ORV_LOG("%s(): EXITing with failure, AddChildNode( %p ) failed, status %ld ( 0x%X )\n", kFn,
                static_cast<void*>(created), static_cast<long>(status), status);
        return status;
    }
    *node = Corv_NodeHandle(created);
    if (*node == 0) {
        // The node is already in the tree, so it must be unlinked before it is deleted; otherwise
        // the parent would keep a pointer to freed memory.
        parentNode->RemoveChildNode(created);
        delete created;
        return Fail(kFn, "no handle left", ORV_ERROR_NOT_ENOUGH_MEMORY);
    }
    return 0;
}

ORV_STATUS orvPutFSVolumeIdentifier(ORV_HANDLE fileSystem, const char* volumeIdentifier) {
    static const char kFn[] = "orvPutFSVolumeIdentifier";
    if (!LibraryReady(kFn)) return ORV_ERROR_INVALID_STATE;
    Corv_RockRidgeFileSystem* fs = Corv_FileSystemFromHandle(fileSystem);
    if (fs == nullptr) return Fail(kFn, "invalid input parameter", ORV_ERROR_INVALID_PARAMETER);
    // A null name is refused here, unlike in orvPutISO9660Labels, where null is an accepted
    // argument.
    if (volumeIdentifier == nullptr) return Fail(kFn, "invalid user buffer parameter", ORV_ERROR_INVALID_PARAMETER);
    fs->PutVolumeIdentifier(volumeIdentifier);
    return 0;
}

ORV_STATUS orvPutISO9660Labels(ORV_HANDLE fileSystem, const char* systemIdentifier, const char* volumeSetIdentifier,
                               const char* publisherIdentifier, const char* dataPreparerIdentifier,
                               const char* applicationIdentifier, const char* copyrightFileIdentifier,
                               const char* abstractFileIdentifier, const char* bibliographicFileIdentifier) {
    static const char kFn[] = "orvPutISO9660Labels";
    if (!LibraryReady(kFn)) return ORV_ERROR_INVALID_STATE;
    Corv_RockRidgeFileSystem* fs = Corv_FileSystemFromHandle(fileSystem);
    if (fs == nullptr) return Fail(kFn, "invalid input parameter", ORV_ERROR_INVALID_PARAMETER);
    // The application identifier has a setter of its own, which is skipped for null, so the
    // present value stays. The other seven are passed on together, null or not.
    if (applicationIdentifier != nullptr) fs->PutApplicationIdentifier(applicationIdentifier);
    fs->PutISO9660Labels(systemIdentifier, volumeSetIdentifier, publisherIdentifier, dataPreparerIdentifier,
                         copyrightFileIdentifier, abstractFileIdentifier, bibliographicFileIdentifier);
    return 0;
}

// Registers a file node that is already in the tree as a boot image. The boot settings are
// forwarded unchanged; the checks here concern only the file system and the node.
ORV_STATUS orvAddISO9660BootImageFile(ORV_HANDLE fileSystem, uint32_t bootable, uint32_t noEmulation,
                                      uint8_t mediaType, uint16_t loadSegment, uint16_t sectorCount,
                                      ORV_HANDLE bootFileNode) {
    static const char kFn[] = "orvAddISO9660BootImageFile";
    if (!LibraryReady(kFn)) return ORV_ERROR_INVALID_STATE;
    Corv_RockRidgeFileSystem* fs = Corv_FileSystemFromHandle(fileSystem);
    if (fs == nullptr) return Fail(kFn, "invalid input parameter", ORV_ERROR_INVALID_PARAMETER);
    Corv_ISO9660FileSystem* iso = fs->GetISO9660();
    if (iso == nullptr) return Fail(kFn, "GetISO9660 failed", ORV_ERROR_INVALID_PARAMETER);
    Corv_RockRidgeTreeNode* node = Corv_NodeFromHandle(bootFileNode);
    // A handle that does not resolve and a handle of a directory give the same error.
    if (node == nullptr || node->IsDirectory())
        return Fail(kFn, "Boot image must be a file", ORV_ERROR_INVALID_PARAMETER);
    // Tokens are process-wide, so a valid node handle does not show which file system the node
    // belongs to. This comparison ties it to the one being changed.
    if (node->Owner() != fs) return Fail(kFn, "boot image of another file system", ORV_ERROR_INVALID_PARAMETER);
    ORV_STATUS status = iso->AddBootImageFile(bootable, noEmulation, mediaType, loadSegment, sectorCount, node);
    if (status != 0)
        ORV_LOG("orvAddISO9660BootImageFile(): EXITing with failure, status = %ld ( 0x%X ).\n",
                static_cast<long>(status), status);
    return status;
}

// Runs the two build phases in their fixed order; Prepare() is not reached if Precalculate()
// fails.
ORV_STATUS orvBuildImage(ORV_HANDLE fileSystem) {
    static const char kFn[] = "orvBuildImage";
    if (!LibraryReady(kFn)) return ORV_ERROR_INVALID_STATE;
    Corv_RockRidgeFileSystem* fs = Corv_FileSystemFromHandle(fileSystem);
    if (fs == nullptr) return Fail(kFn, "invalid input parameter", ORV_ERROR_INVALID_PARAMETER);
    ORV_STATUS status = fs->Precalculate();
    if (status != 0) return Fail(kFn, "Precalculate() failed", status);
    status = fs->Prepare();
    if (status != 0) {
        // With the flag cleared after a failed Prepare(), orvGetImageSizeInLBs reports 0 and
        // orvGetImageData refuses blocks past the system area, so a half-prepared image is not
        // read as a finished one.
        fs->m_Built = false;
        return Fail(kFn, "Prepare() failed", status);
    }
    return 0;
}

// Before a successful build this returns status 0 with a size of 0, so callers must look at the
// size and not only at the status.
ORV_STATUS orvGetImageSizeInLBs(ORV_HANDLE fileSystem, uint32_t* sizeInLBs) {
    static const char kFn[] = "orvGetImageSizeInLBs";
    if (!LibraryReady(kFn)) return ORV_ERROR_INVALID_STATE;
    Corv_RockRidgeFileSystem* fs = Corv_FileSystemFromHandle(fileSystem);
    if (fs == nullptr || sizeInLBs == nullptr) return Fail(kFn, "invalid input parameter(s)", ORV_ERROR_INVALID_PARAMETER);
    *sizeInLBs = fs->m_Built ? fs->GetImageSizeInLBs() : 0;
    return 0;
}

// Copies out one block of the image by its address. The function takes no buffer size, so the
// caller must provide room for a whole block.
ORV_STATUS orvGetImageData(ORV_HANDLE fileSystem, uint32_t lba, void* buffer, ORV_BLOCK_ORIGIN* origin) {
    static const char kFn[] = "orvGetImageData";
    if (!LibraryReady(kFn)) return ORV_ERROR_INVALID_STATE;
    if (buffer == nullptr) return Fail(kFn, "data buffer pointer is invalid", ORV_ERROR_INSUFFICIENT_BUFFER);
    Corv_RockRidgeFileSystem* fs = Corv_FileSystemFromHandle(fileSystem);
    if (fs == nullptr) return Fail(kFn, "file system handle is invalid", ORV_ERROR_INVALID_PARAMETER);
    ORV_STATUS status;
    // The unsigned subtraction checks both ends at once. With a start of 1000, block 1015 gives 15
    // and passes, 1016 gives 16 and is refused, and 999 wraps to 4294967295 and is refused too.
    if (!fs->m_Built && lba - fs->GetStartLBA() >= 16)
        status = ORV_ERROR_INVALID_PARAMETER;  // before a build only the system area exists
    else
        status = fs->GetData(lba, static_cast<uint8_t*>(buffer), origin);
    if (status != 0) {
        ORV_LOG("%s(): EXITing with failure, GetData( %ld, %p ) failed, status %ld ( 0x%X )\n", kFn,
                static_cast<long>(lba), buffer, static_cast<long>(status), status);
    }
    return status;
}

// For callers that do not need the block's origin. Errors are logged under the name
// orvGetImageData.
ORV_STATUS orvGetImageDataDefault(ORV_HANDLE fileSystem, uint32_t lba, void* buffer) {
    return orvGetImageData(fileSystem, lba, buffer, nullptr);
}

// Returns the location the node holds at the moment of the call. m_Built is not consulted, so the
// status does not tell whether the image has been built.
ORV_STATUS orvGetFileLocation(ORV_HANDLE node, uint32_t* lba) {
    static const char kFn[] = "orvGetFileLocation";
    if (!LibraryReady(kFn)) return ORV_ERROR_INVALID_STATE;
    if (lba == nullptr) return Fail(kFn, "invalid input parameter(s)", ORV_ERROR_INVALID_PARAMETER);
    Corv_RockRidgeTreeNode* n = Corv_NodeFromHandle(node);
    if (n == nullptr) return Fail(kFn, "bad node handle", ORV_ERROR_INVALID_PARAMETER);
    *lba = n->GetLocation();
    return 0;
}

ORV_STATUS orvFindDirectoryRecord(ORV_HANDLE node, uint32_t* lba, uint32_t* byteOffset) {
    static const char kFn[] = "orvFindDirectoryRecord";
    if (lba == nullptr || byteOffset == nullptr) return Fail(kFn, "invalid input parameter(s)", ORV_ERROR_INVALID_PARAMETER);
    Corv_RockRidgeTreeNode* n = Corv_NodeFromHandle(node);
    if (n == nullptr) return Fail(kFn, "bad node handle", ORV_ERROR_INVALID_PARAMETER);
    return n->FindDirectoryRecord(lba, byteOffset);
}

// Takes the handle by address so that it can be zeroed after the delete. On failure the caller's
// value is left as it was.
ORV_STATUS orvDestroyFileSystem(ORV_HANDLE* fileSystem) {
    static const char kFn[] = "orvDestroyFileSystem";
    if (!OsWrap_IsInitialized()) {
        ORV_LOG("%s(): EXITing with failure, library was NOT initialized, status %ld ( 0x%X )\n", kFn, 1352L, 1352u);
        return ORV_ERROR_INVALID_STATE;
    }
    if (fileSystem == nullptr) return Fail(kFn, "invalid input parameter", ORV_ERROR_INVALID_PARAMETER);
    // A zero handle counts as already destroyed, so a second call with the same variable succeeds
    // and does nothing.
    if (*fileSystem == 0) return 0;
    Corv_RockRidgeFileSystem* fs = Corv_FileSystemFromHandle(*fileSystem);
    if (fs == nullptr) return Fail(kFn, "invalid input parameter", ORV_ERROR_INVALID_PARAMETER);
    delete fs;  // releases its handle and the handles of its nodes
    *fileSystem = 0;
    return 0;
}

}  // extern "C"
