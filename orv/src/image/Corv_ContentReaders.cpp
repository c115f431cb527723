// Content readers: the data of a file node, block by block, from a host file or as zeros.
#include <cstring>

#include "ImageBuilder.h"
#include "IsoBytes.h"

using namespace orvimg;

// Text too long for the field is cut so that the terminator still fits. A null origin means the
// caller does not want the information; text itself must not be null.
void Corv_SetOrigin(ORV_BLOCK_ORIGIN* origin, const char* text) {
    if (origin == nullptr) return;
    origin->Kind = 0;
    size_t n = std::strlen(text);
    if (n > sizeof origin->Text - 1) n = sizeof origin->Text - 1;
    std::memcpy(origin->Text, text, n);
    origin->Text[n] = '\0';
}

// ---------------------------------------------------------------- Corv_ZeroFileReader

Corv_ZeroFileReader::Corv_ZeroFileReader(uint32_t sizeLow, uint32_t sizeHigh)
    : m_SizeHigh(sizeHigh), m_SizeLow(sizeLow) {
    m_SizeInLBs = BlocksFor((static_cast<uint64_t>(sizeHigh) << 32) | sizeLow);
}

// The content is the same for every block, so the block number is not looked at.
ORV_STATUS Corv_ZeroFileReader::GetData(uint32_t block, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin) {
    if (m_InitStatus != 0) return m_InitStatus;
    if (buffer == nullptr) {
        ORV_LOG("Corv_ZeroFileReader::GetData(): EXITing with failure, Invalid data buffer, status %ld ( 0x%X )\n",
                1784L, 1784u);
        return ORV_ERROR_INSUFFICIENT_BUFFER;
    }
    std::memset(buffer, 0, kBlockSize);
    Corv_SetOrigin(origin, "Virtual file");
    return 0;
}

// The 64-bit size is split: the low half is returned, the high half goes through the pointer when
// there is one.
uint32_t Corv_ZeroFileReader::GetSize(uint32_t* high) {
    if (high != nullptr) *high = m_SizeHigh;
    return m_SizeLow;
}

// ---------------------------------------------------------------- Corv_FileReader

Corv_FileReader::Corv_FileReader(const char* hostPath, Corv_ByteStore& store) {
    // A constructor cannot return a status, so each failure is kept in m_InitStatus, and GetData
    // answers with it before doing anything else.
    if (hostPath == nullptr) {
        ORV_LOG("Corv_FileReader::Corv_FileReader(): EXITing with failure, Invalid pointer to the name of file, "
                "status %ld ( 0x%X )\n",
                487L, 487u);
        m_InitStatus = ORV_ERROR_INVALID_ADDRESS;
        return;
    }
    size_t n = std::strlen(hostPath);
    // This limit is what lets Path() rebuild the name in a buffer of kMaxPath + 1 bytes without
    // checking again.
    if (n > kMaxPath) {
        ORV_LOG("Corv_FileReader::Corv_FileReader(): EXITing with failure, Invalid size of the name = %d, "
                "status %ld ( 0x%X )\n",
                static_cast<int>(n), 87L, 87u);
        m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
        return;
    }
    const char* slash = std::strrchr(hostPath, '/');
    // The slash stays with the folder, so joining the two parts gives the path back:
    // "/data/img/a.bin" splits into 10 characters of folder and "a.bin". Without a slash the
    // folder is empty.
    const size_t folderLength = slash != nullptr ? static_cast<size_t>(slash - hostPath) + 1 : 0;
    // The reader keeps both pointers and does not free them, so the stored text must stay valid as
    // long as the reader.
    const char* folder = store.KeepSharedText(hostPath, static_cast<uint32_t>(folderLength));
    const char* name = store.KeepSharedText(hostPath + folderLength, static_cast<uint32_t>(n - folderLength));
    if (folder == nullptr || name == nullptr) {
        m_InitStatus = ORV_ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    m_Folder = folder;
    m_Name = name;
    // Opened only to prove that the file is readable and to take its size, then closed again.
    // GetData reopens it by path when data is first needed, so a reader that is not being read
    // holds no descriptor.
    OsWrap_Handle file = OSWRAP_INVALID_HANDLE;
    ORV_STATUS status = OsWrap_OpenFileForRead(&file, hostPath, 1);
    if (status != 0) {
        ORV_LOG("Corv_FileReader::Corv_FileReader(): EXITing with failure, Can't open a file <%s>, "
                "status %ld ( 0x%X )\n",
                hostPath, static_cast<long>(status), status);
        m_InitStatus = status;
        return;
    }
    uint64_t units = 0;
    status = OsWrap_GetFileSize(file, kBlockSize, &m_SizeHigh, &m_SizeLow, &units);
    OsWrap_CloseHandle(file);
    if (status != 0) {
        ORV_LOG("Corv_FileReader::Corv_FileReader(): EXITing with failure, Can't get the size of file <%s>, "
                "status %ld ( 0x%X )\n",
                hostPath, static_cast<long>(status), status);
        m_InitStatus = status;
        return;
    }
    uint64_t size = (static_cast<uint64_t>(m_SizeHigh) << 32) | m_SizeLow;
    // Sizes of 8 TiB and more do not fit the block count; the node refuses anything of 4 GiB or more.
    m_SizeInLBs = size >= (static_cast<uint64_t>(1) << 43) ? 0xFFFFFFFFu : BlocksFor(size);
}

Corv_FileReader::~Corv_FileReader() { Close(); }

// The caller supplies at least kMaxPath + 1 bytes; the result points into that buffer.
const char* Corv_FileReader::Path(char* out) const {
    const size_t folder = std::strlen(m_Folder);
    std::memcpy(out, m_Folder, folder);
    std::memcpy(out + folder, m_Name, std::strlen(m_Name) + 1);  // together no longer than kMaxPath
    return out;
}

uint32_t Corv_FileReader::GetSize(uint32_t* high) {
    if (high != nullptr) *high = m_SizeHigh;
    return m_SizeLow;
}

// Does nothing when the file is already open. Otherwise the handle and the read-ahead window are
// allocated together, and m_Open is set only once the file is open, so a non-null m_Open means a
// usable handle.
ORV_STATUS Corv_FileReader::Open() {
    if (m_Open != nullptr) return 0;
    auto* open = static_cast<OpenFile*>(OsWrap_AllocateMemory(sizeof(OpenFile)));
    if (open == nullptr) return ORV_ERROR_NOT_ENOUGH_MEMORY;
    char path[kMaxPath + 1];
    ORV_STATUS status = OsWrap_OpenFileForRead(&open->file, Path(path), 1);
    if (status != 0) {
        OsWrap_FreeMemory(open);
        return status;
    }
    // The memory comes without a constructor, so the fields are set by hand. position counts
    // blocks, not bytes, and aheadCount 0 marks the window as empty.
    open->position = 0;
    open->aheadFirst = 0;
    open->aheadCount = 0;
    m_Open = open;
    return 0;
}

ORV_STATUS Corv_FileReader::Close() {
    if (m_Open == nullptr) return 0;
    ORV_STATUS status = OsWrap_CloseHandle(m_Open->file);
    if (status != 0)
        ORV_LOG("Corv_FileReader::Close(): EXITing with failure, Can't close <%s%s>, status %ld ( 0x%X )\n", m_Folder,
                m_Name, static_cast<long>(status), status);
    // Released even when closing failed, so a repeated Close answers 0 and the next Open starts
    // afresh.
    OsWrap_FreeMemory(m_Open);
    m_Open = nullptr;
    return status;
}

// Reads a window of blocks from the given one on: one read call serves a run of sequential requests.
ORV_STATUS Corv_FileReader::Fill(uint32_t block) {
    // Needs an open file and a block below m_SizeInLBs; otherwise the unsigned subtractions below
    // would wrap. GetData ensures both.
    OpenFile& f = *m_Open;
    uint64_t size = (static_cast<uint64_t>(m_SizeHigh) << 32) | m_SizeLow;
    // The window stops at the end of the file: with 100 blocks and block 97 it covers at most 3.
    uint32_t count = m_SizeInLBs - block < kReadAheadBlocks ? m_SizeInLBs - block : kReadAheadBlocks;
    uint64_t offset = static_cast<uint64_t>(block) * kBlockSize;
    uint64_t bytes = size - offset;
    // At the end of the file the last block may be only partly filled. Then bytes is less than
    // count whole blocks, and the cleared buffer supplies zeros for the rest.
    if (bytes > static_cast<uint64_t>(count) * kBlockSize) bytes = static_cast<uint64_t>(count) * kBlockSize;
    // The old window is dropped before the buffer is overwritten, so a failed seek or read cannot
    // leave mixed data marked as valid.
    f.aheadCount = 0;
    // Sequential reading finds the file already in place and needs no seek.
    if (block != f.position) {
        uint32_t high = static_cast<uint32_t>(offset >> 32);
        ORV_STATUS status = OsWrap_SetFilePointer(f.file, static_cast<uint32_t>(offset), &high);
        if (status != 0) return status;
        f.position = block;
    }
    // A file that shrank since the build reads short: GetData refuses the block.
    std::memset(f.ahead, 0, static_cast<size_t>(count) * kBlockSize);
    ORV_STATUS status = OsWrap_ReadFile(f.file, f.ahead, static_cast<uint32_t>(bytes));
    if (status != 0 && status != ORV_ERROR_PARTIAL_COPY) return status;
    f.aheadFirst = block;
    f.aheadCount = count;
    // After a partly filled last block the real file offset lies short of this, but the value then
    // equals m_SizeInLBs, a block that GetData refuses.
    f.position = block + count;
    return status;
}

// Serves a block from the read-ahead window when it is there; otherwise opens the file if needed
// and refills the window starting at that block. Blocks may be asked for in any order, but a jump
// outside the window costs a seek and a new read.
ORV_STATUS Corv_FileReader::GetData(uint32_t block, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin) {
    if (m_InitStatus != 0) return m_InitStatus;
    if (block >= m_SizeInLBs) {
        ORV_LOG("Corv_FileReader::GetData(): EXITing with failure, Invalid LBA %ld, status %ld ( 0x%X )\n",
                static_cast<long>(block), 87L, 87u);
        return ORV_ERROR_INVALID_PARAMETER;
    }
    if (buffer == nullptr) return ORV_ERROR_INSUFFICIENT_BUFFER;
    char path[kMaxPath + 1];
    // Filled in before any reading, so the caller can name the source file even when the read
    // fails.
    if (origin != nullptr) Corv_SetOrigin(origin, Path(path));
    // The lower bound is tested first because the subtraction is unsigned. With a window of 32
    // blocks from block 64, block 70 is copied from 6 blocks into the buffer.
    if (m_Open != nullptr && m_Open->aheadCount != 0 && block >= m_Open->aheadFirst &&
        block - m_Open->aheadFirst < m_Open->aheadCount) {
        std::memcpy(buffer, m_Open->ahead + static_cast<size_t>(block - m_Open->aheadFirst) * kBlockSize, kBlockSize);
    } else {
        // If opening or reading fails, the caller's buffer holds zeros and not the data of an
        // earlier block.
        std::memset(buffer, 0, kBlockSize);
        ORV_STATUS status = Open();
        if (status != 0) {
            ORV_LOG("Corv_FileReader::GetData(): EXITing with failure, Can't open a file <%s%s>, status %ld ( 0x%X )\n",
                    m_Folder, m_Name, static_cast<long>(status), status);
            return status;
        }
        status = Fill(block);
        if (status != 0 && status != ORV_ERROR_PARTIAL_COPY) {
            ORV_LOG("Corv_FileReader::GetData(): EXITing with failure, Can't read <%s%s> at block %ld, "
                    "status %ld ( 0x%X )\n",
                    m_Folder, m_Name, static_cast<long>(block), static_cast<long>(status), status);
            // After a failed read the true file position is unknown; closing makes the next
            // request reopen the file and start from a known one.
            Close();
            return status;
        }
        if (status == ORV_ERROR_PARTIAL_COPY) {
            // The file is shorter than the size laid out: zeros in its place would be stored as its data.
            ORV_LOG("Corv_FileReader::GetData(): EXITing with failure, <%s%s> is shorter than at the build, "
                    "status %ld ( 0x%X )\n",
                    m_Folder, m_Name, static_cast<long>(status), status);
            Close();
            return status;
        }
        // Fill put the requested block at the front of the window, so no offset is needed.
        std::memcpy(buffer, m_Open->ahead, kBlockSize);
    }
    // The file is closed once its last block has been served.
    if (block + 1 >= m_SizeInLBs) Close();
    return 0;
}
