// The write cache: a pool of fixed buffers between the producer and the writer thread. The core derives
// from it; its lists and buffers are filled in by the recording code.
#pragma once

#include "Corv_BaseObject.h"

class Corv_CacheObject;

class Corv_CacheManager : public Corv_BaseObject {
public:
    static constexpr int32_t kMaxBuffers = 1024;
    static constexpr uint32_t kBufferBytes = 61440;

    explicit Corv_CacheManager(int32_t bufferCount);
    ~Corv_CacheManager() override;

    int32_t BufferCount() const { return m_BufferCount; }

protected:
    int32_t m_BufferCount = 0;
    Corv_CacheObject* m_Buffers[kMaxBuffers] = {};
    bool m_Allocated = false;
    OsWrap_Lock m_CleanLock;
    OsWrap_Lock m_DirtyLock;
};
