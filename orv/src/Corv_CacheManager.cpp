#include "Corv_CacheManager.h"

Corv_CacheManager::Corv_CacheManager(int32_t bufferCount) {
    if (bufferCount > kMaxBuffers) {
        m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
        ORV_LOG("Corv_CacheManager::Corv_CacheManager(): EXITing with failure, cache objects out of range ( %ld > %ld "
                "), status %ld ( 0x%X )\n",
                static_cast<long>(bufferCount), static_cast<long>(kMaxBuffers), 87L, 87u);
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
    OsWrap_DeleteLock(&m_CleanLock);
    OsWrap_DeleteLock(&m_DirtyLock);
}
