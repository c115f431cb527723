// The flat orv API.
#include "orv.h"

#include "OsWrap.h"

ORV_STATUS orvInit(int32_t cacheBufferCount, int32_t createCore, ORV_LOG_CALLBACK logCallback) {
    ORV_STATUS status = OsWrap_Init(logCallback);
    if (status != 0) {
        ORV_LOG("orvInit(): EXITing with failure, OsWrap_Init( %p ) failed, status %ld ( 0x%X )\n",
                reinterpret_cast<void*>(logCallback), static_cast<long>(status), status);
        return status;
    }
    return 0;
}

ORV_STATUS orvDone(void) { return OsWrap_Done(); }
