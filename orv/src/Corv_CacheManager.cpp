/*
 * Moves a fixed set of buffers round a cycle: clean list, producer, dirty list, writer thread,
 * clean list again. Buffers join a list at the tail and leave at the head, so dirty data is
 * written in the order it was queued. Each list has its own lock, and m_Place changes under the
 * lock of the list being left or joined. AllocateCacheMemory has to succeed before a buffer can be
 * handed out; until then the hand-over methods refuse.
 */
#include "Corv_CacheManager.h"

#include <cstring>

Corv_CacheObject::Corv_CacheObject(uint32_t index) : m_Index(index) { ResetCacheObject(); }

// m_Dirtied starts at the full array size, so the reset made by the constructor clears all of
// m_Data, which has no initializer. Later resets clear only the first m_Dirtied bytes. Code that
// fills m_Data has to raise m_Dirtied to match, or old bytes stay behind.
void Corv_CacheObject::ResetCacheObject() {
    std::memset(m_Data, 0, m_Dirtied < sizeof m_Data ? m_Dirtied : sizeof m_Data);
    m_Dirtied = 0;
    m_ByteCount = 0;
    m_BlockCount = 0;
    m_Lba = 0;
}

Corv_CacheManager::Corv_CacheManager(int32_t bufferCount) {
    if (bufferCount > kMaxBuffers) {
        m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
        ORV_LOG("Corv_CacheManager::Corv_CacheManager(): EXITing with failure, cache objects out of range ( %ld > %ld "
                "), status %ld ( 0x%X )\n",
                static_cast<long>(bufferCount), static_cast<long>(kMaxBuffers), 87L, 87u);
        return;
    }
    // Without a buffer the producer would wait for ever for a clean one.
    if (bufferCount <= 0) {
        m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
        ORV_LOG("Corv_CacheManager::Corv_CacheManager(): EXITing with failure, cache objects out of range ( %ld < %ld "
                "), status %ld ( 0x%X )\n",
                static_cast<long>(bufferCount), 1L, 87L, 87u);
        return;
    }
    m_BufferCount = bufferCount;
    OsWrap_InitializeLock(&m_CleanLock);
    OsWrap_InitializeLock(&m_DirtyLock);
    m_Allocated = false;
}

Corv_CacheManager::~Corv_CacheManager() {
    if (m_InitStatus != 0) {
        ORV_LOG("Corv_CacheManager::~Corv_CacheManager(): EXITing with failure, was not initialized properly, status "
                "%ld ( 0x%X )\n",
                static_cast<long>(m_InitStatus), m_InitStatus);
        return;
    }
    FreeCacheObjects();
    OsWrap_DeleteLock(&m_CleanLock);
    OsWrap_DeleteLock(&m_DirtyLock);
}

// ---- Lists: circular, doubly linked through the buffers ----

void Corv_CacheManager::Append(List& list, Corv_CacheObject* b) {
    // Takes no lock itself; callers hold the one of this list. A lone buffer points at itself both
    // ways, so the tail is always head->m_Prev and appending needs no walk.
    if (list.head == nullptr) {
        b->m_Next = b->m_Prev = b;
        list.head = b;
        return;
    }
    Corv_CacheObject* tail = list.head->m_Prev;
    b->m_Prev = tail;
    b->m_Next = list.head;
    tail->m_Next = b;
    list.head->m_Prev = b;
}

Corv_CacheObject* Corv_CacheManager::PopHead(List& list) {
    Corv_CacheObject* b = list.head;
    if (b == nullptr) return nullptr;
    if (b->m_Next == b) {
        list.head = nullptr;
    } else {
        b->m_Prev->m_Next = b->m_Next;
        b->m_Next->m_Prev = b->m_Prev;
        list.head = b->m_Next;
    }
    b->m_Next = b->m_Prev = nullptr;
    return b;
}

uint32_t Corv_CacheManager::Count(const List& list) {
    if (list.head == nullptr) return 0;
    uint32_t n = 1;
    for (Corv_CacheObject* b = list.head->m_Next; b != list.head; b = b->m_Next) ++n;
    return n;
}

bool Corv_CacheManager::Usable(const char* method) {
    if (m_InitStatus != 0) {
        ORV_LOG("%s(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n", method,
                static_cast<long>(m_InitStatus), m_InitStatus);
        return false;
    }
    if (!m_Allocated) {
        ORV_LOG("%s(): EXITing with failure, cache memory was not allocated yet, status %ld ( 0x%X )\n", method, 1352L,
                1352u);
        return false;
    }
    return true;
}

// ---- Operations ----

ORV_STATUS Corv_CacheManager::AllocateCacheMemory() {
    if (m_InitStatus != 0) return m_InitStatus;
    if (m_Allocated) return 0;
    for (int32_t i = 0; i < m_BufferCount; ++i) {
        auto* b = new Corv_CacheObject(static_cast<uint32_t>(i));
        if (b == nullptr) {
            ORV_LOG("Corv_CacheManager::AllocateCacheMemory(): EXITing with failure, new Corv_CacheObject( %ld ) "
                    "failed, status %ld ( 0x%X )\n",
                    static_cast<long>(i), 8L, 8u);
            FreeCacheObjects();
            return ORV_ERROR_NOT_ENOUGH_MEMORY;
        }
        m_Buffers[i] = b;
    }
    // Has to be set before InvalidateCache, whose Usable check would otherwise refuse and leave
    // the new buffers on no list.
    m_Allocated = true;
    InvalidateCache(true);
    return 0;
}

void Corv_CacheManager::InvalidateCache(bool all) {
    if (!Usable("Corv_CacheManager::InvalidateCache")) return;
    // The only place here that holds both locks, clean before dirty; code that needs both must
    // keep this order to avoid a deadlock.
    Corv_Lock clean(&m_CleanLock);
    Corv_Lock dirty(&m_DirtyLock);
    // Dropping the heads is enough, because Append rewrites both links of a buffer it lists. A
    // buffer held by the writer is listed again too, so the writer must not hand that one back
    // afterwards.
    m_Clean.head = nullptr;
    m_Dirty.head = nullptr;
    for (int32_t i = 0; i < m_BufferCount; ++i) {
        Corv_CacheObject* b = m_Buffers[i];
        if (b == nullptr) continue;
        if (!all && b->m_Place == Corv_CacheObject::kProducer) continue;
        b->m_Place = Corv_CacheObject::kClean;
        Append(m_Clean, b);
    }
}

// Waits without a time limit: the loop ends only with a buffer or when setting the event fails.
// status may be null.
Corv_CacheObject* Corv_CacheManager::GetCleanCacheObject(uint32_t pauseMs, OsWrap_Handle event, ORV_STATUS* status) {
    if (m_InitStatus != 0) {
        if (status) *status = m_InitStatus;
        return nullptr;
    }
    if (!m_Allocated) {
        if (status) *status = ORV_ERROR_INVALID_STATE;
        ORV_LOG("Corv_CacheManager::GetCleanCacheObject(): EXITing with failure, cache memory was not allocated yet, "
                "status %ld ( 0x%X )\n",
                1352L, 1352u);
        return nullptr;
    }
    for (;;) {
        OsWrap_EnterLock(&m_CleanLock);
        Corv_CacheObject* b = PopHead(m_Clean);
        if (b != nullptr) b->m_Place = Corv_CacheObject::kProducer;
        // Left before the event and the sleep, since the writer needs this lock to give a buffer
        // back.
        OsWrap_LeaveLock(&m_CleanLock);
        if (b != nullptr) {
            if (status) *status = 0;
            return b;
        }
        // The cache is full: let the writer thread start draining it.
        ORV_STATUS s = OsWrap_SetEvent(event);
        if (s != 0) {
            if (status) *status = s;
            ORV_LOG("Corv_CacheManager::GetCleanCacheObject(): EXITing with failure, OsWrap_SetEvent( %p ) failed, "
                    "status %ld ( 0x%X )\n",
                    static_cast<void*>(event), static_cast<long>(s), s);
            return nullptr;
        }
        OsWrap_Sleep(pauseMs);
    }
}

// The buffer has to come from GetCleanCacheObject and be on no list: Append overwrites its links,
// which would break a list that still held it.
void Corv_CacheManager::MarkCleanCacheObjectAsDirty(Corv_CacheObject* b) {
    if (!Usable("Corv_CacheManager::MarkCleanCacheObjectAsDirty") || b == nullptr) return;
    Corv_Lock dirty(&m_DirtyLock);
    b->m_Place = Corv_CacheObject::kDirty;
    Append(m_Dirty, b);
}

Corv_CacheObject* Corv_CacheManager::GetDirtyCacheObject() {
    if (!Usable("Corv_CacheManager::GetDirtyCacheObject")) return nullptr;
    Corv_Lock dirty(&m_DirtyLock);
    Corv_CacheObject* b = PopHead(m_Dirty);
    if (b != nullptr) b->m_Place = Corv_CacheObject::kWriter;
    return b;
}

void Corv_CacheManager::MarkDirtyCacheObjectAsClean(Corv_CacheObject* b) {
    if (!Usable("Corv_CacheManager::MarkDirtyCacheObjectAsClean") || b == nullptr) return;
    // Reset while the writer still owns the buffer, so clearing up to 61440 bytes does not keep
    // the producer waiting for the lock.
    b->ResetCacheObject();
    Corv_Lock clean(&m_CleanLock);
    b->m_Place = Corv_CacheObject::kClean;
    Append(m_Clean, b);
}

// Works from m_Buffers and not from the lists, so buffers held by a thread are deleted as well. It
// takes no lock; producer and writer must have finished with the cache.
void Corv_CacheManager::FreeCacheObjects() {
    for (int32_t i = 0; i < kMaxBuffers; ++i) {
        delete m_Buffers[i];
        m_Buffers[i] = nullptr;
    }
    m_Clean.head = nullptr;
    m_Dirty.head = nullptr;
    m_Allocated = false;
}

// Buffers held by the producer or the writer are in neither count.
uint32_t Corv_CacheManager::CleanCount() {
    Corv_Lock clean(&m_CleanLock);
    return Count(m_Clean);
}

uint32_t Corv_CacheManager::DirtyCount() {
    Corv_Lock dirty(&m_DirtyLock);
    return Count(m_Dirty);
}
