// The write cache: a pool of fixed buffers between the producer (the caller's thread) and the writer
// thread. The producer takes a clean buffer, fills it and queues it dirty; the writer thread takes the
// oldest dirty buffer, writes it and gives it back clean. The core derives from the manager.
#pragma once

#include "Corv_BaseObject.h"

// One buffer of the pool. Its list link lets it sit in either list without another allocation.
class Corv_CacheObject : public Corv_BaseObject {
public:
    static constexpr uint32_t kDataBytes = 61440;

    // Where a buffer is; a buffer is in exactly one place at a time.
    enum Place : uint32_t { kClean = 0, kDirty = 1, kProducer = 2, kWriter = 3 };

    explicit Corv_CacheObject(uint32_t index);
    void ResetCacheObject();

    uint32_t m_Index;
    uint8_t m_Data[kDataBytes];
    uint32_t m_ByteCount = 0;
    uint32_t m_BlockCount = 0;  // 0 marks the tail packet
    int32_t m_Lba = 0;
    Corv_CacheObject* m_Next = nullptr;
    Corv_CacheObject* m_Prev = nullptr;
    Place m_Place = kClean;
    uint32_t m_Dirtied = kDataBytes;  // bytes that may be non-zero; only these are cleared on reset
};

// Enters a lock for the life of the guard.
class Corv_Lock : public Corv_BaseObject {
public:
    explicit Corv_Lock(OsWrap_Lock* lock) : m_Lock(lock) { OsWrap_EnterLock(m_Lock); }
    ~Corv_Lock() override { OsWrap_LeaveLock(m_Lock); }

private:
    OsWrap_Lock* m_Lock;
};

class Corv_CacheManager : public Corv_BaseObject {
public:
    static constexpr int32_t kMaxBuffers = 1024;
    static constexpr uint32_t kBufferBytes = Corv_CacheObject::kDataBytes;

    explicit Corv_CacheManager(int32_t bufferCount);
    ~Corv_CacheManager() override;

    int32_t BufferCount() const { return m_BufferCount; }
    bool CacheAllocated() const { return m_Allocated; }

    ORV_STATUS AllocateCacheMemory();
    // Lists every buffer clean again, in index order, except one the producer holds: that one is
    // still the producer's and reaches a list only through it, so no buffer is ever listed twice.
    // With all = true (no producer can be running) every buffer is listed.
    void InvalidateCache(bool all = false);
    // Takes the head of the clean list, polling every pauseMs and setting the event while it is empty.
    Corv_CacheObject* GetCleanCacheObject(uint32_t pauseMs, OsWrap_Handle event, ORV_STATUS* status);
    void MarkCleanCacheObjectAsDirty(Corv_CacheObject* buffer);
    Corv_CacheObject* GetDirtyCacheObject();
    void MarkDirtyCacheObjectAsClean(Corv_CacheObject* buffer);
    void FreeCacheObjects();

    // Tests: how many buffers each list holds.
    uint32_t CleanCount();
    uint32_t DirtyCount();

protected:
    struct List {
        Corv_CacheObject* head = nullptr;
    };
    static void Append(List& list, Corv_CacheObject* buffer);
    static Corv_CacheObject* PopHead(List& list);
    static uint32_t Count(const List& list);
    bool Usable(const char* method);

    int32_t m_BufferCount = 0;
    Corv_CacheObject* m_Buffers[kMaxBuffers] = {};
    bool m_Allocated = false;
    OsWrap_Lock m_CleanLock;
    OsWrap_Lock m_DirtyLock;
    List m_Clean;
    List m_Dirty;
};
