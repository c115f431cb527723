// Root of every class of the library. Constructors never throw: a failing constructor stores its
// status, and every creator reads GetInitStatus right after construction and destroys an object whose
// status is not 0. Objects live in OsWrap memory (allocation failure gives null, not an exception).
#pragma once

#include "OsWrap.h"

class Corv_BaseObject : public OsWrap_Allocated {
public:
    Corv_BaseObject() = default;
    Corv_BaseObject(const Corv_BaseObject&) = delete;
    Corv_BaseObject& operator=(const Corv_BaseObject&) = delete;
    virtual ~Corv_BaseObject() = default;
    virtual ORV_STATUS GetInitStatus() const { return m_InitStatus; }

protected:
    ORV_STATUS m_InitStatus = 0;
};
