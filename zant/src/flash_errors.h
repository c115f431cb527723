// The failures of the flash work: engine statuses, the flash library's failures, and the user's stop.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vexl/Status.h>

#include "kelpisoflash.h"

// The user stopped the work; it ends with the declined-or-cancelled event, not an error.
class cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

class error_vexl : public std::runtime_error {
public:
    explicit error_vexl(VexlStatus status);
    VexlStatus status() const { return status_; }

private:
    VexlStatus status_;
};

// 0 returns; VEXL_ERR_CANCELLED throws cancelled, any other status error_vexl.
void check_vexl(VexlStatus status);

class error_kelpiso : public std::runtime_error {
public:
    explicit error_kelpiso(const kelpiso_error* e);
};

// A false or null answer of the flash library throws error_kelpiso with its last error.
void kelpiso_check(bool ok, lasterr_fn lasterr);
template <typename T>
T* kelpiso_check_ptr(T* p, lasterr_fn lasterr) {
    kelpiso_check(p != nullptr, lasterr);
    return p;
}
