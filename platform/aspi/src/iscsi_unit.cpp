// The iSCSI back end of the transport: one logged-in session to one LUN, commands sent synchronously.
#include <algorithm>
#include <cstring>

#include "kit/aspi.h"

#ifdef KIT_HAVE_ISCSI
#include <dlfcn.h>
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>

#include <mutex>
#endif

namespace kit::aspi {

// Removes the user name and password so that the URL can be shown: "u%p@host/t/1" after the scheme
// becomes "host/t/1". Text with another scheme, or without credentials, comes back unchanged.
std::string IscsiUnit::Redact(const std::string& url) {
    const std::string scheme = "iscsi://";
    if (url.compare(0, scheme.size(), scheme) != 0) return url;
    size_t slash = url.find('/', scheme.size());
    // The search runs backwards from the first slash, so an '@' in the target name is not taken
    // for the end of the credentials, while a password that itself holds an '@' is removed whole.
    size_t at = url.rfind('@', slash == std::string::npos ? url.size() : slash);
    if (at == std::string::npos || at < scheme.size()) return url;
    return scheme + url.substr(at + 1);
}

// Writes kSenseLength bytes, so the buffer must be at least that long. ascAscq carries ASC in the
// high byte: 0401h puts 04h in byte 12 and 01h in byte 13. The 10 in byte 7 is the count of bytes
// after the eighth, 18 in total.
void IscsiUnit::FixedSense(uint8_t* sense, uint8_t key, uint16_t ascAscq) {
    std::memset(sense, 0, kSenseLength);
    sense[0] = 0x70;
    sense[2] = key & 0x0F;
    sense[7] = 10;
    sense[12] = static_cast<uint8_t>(ascAscq >> 8);
    sense[13] = static_cast<uint8_t>(ascAscq);
}

#ifdef KIT_HAVE_ISCSI

namespace {
iscsi_context* Ctx(void* p) { return static_cast<iscsi_context*>(p); }

// The calls of libiscsi this back end makes.
#define KIT_ISCSI_CALLS(X)                                                                                      \
    X(iscsi_create_context) X(iscsi_destroy_context) X(iscsi_parse_full_url) X(iscsi_destroy_url)                \
    X(iscsi_get_error) X(iscsi_set_targetname) X(iscsi_set_session_type) X(iscsi_set_header_digest)              \
    X(iscsi_set_initiator_username_pwd) X(iscsi_set_timeout) X(iscsi_full_connect_sync) X(iscsi_logout_sync)     \
    X(iscsi_scsi_command_sync) X(scsi_create_task) X(scsi_free_scsi_task)

// libiscsi is loaded when the first iSCSI unit is opened: a program that never reaches a target (the
// image builder's unattended run among them) maps neither it nor the libraries it pulls in.
struct IscsiLibrary {
// decltype does not evaluate its operand, so each pointer takes its type from the libiscsi header
// without creating a link-time reference to the function.
#define KIT_ISCSI_FIELD(name) decltype(&::name) name = nullptr;
    KIT_ISCSI_CALLS(KIT_ISCSI_FIELD)
#undef KIT_ISCSI_FIELD
    std::string failure;
};

// Loads the library once per process, and a failure is kept for good. The pointers may be null
// when failure is set, so a caller must test it before the first call; Open does this, and the
// other methods rely on it.
const IscsiLibrary& Iscsi() {
    static IscsiLibrary library;
    static std::once_flag once;
    std::call_once(once, [] {
        // The handle is never closed, because the function pointers must stay valid as long as any
        // unit exists.
        void* handle = ::dlopen(KIT_ISCSI_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            library.failure = std::string("cannot load " KIT_ISCSI_SONAME ": ") + (why ? why : "unknown reason");
            return;
        }
// Only the first missing function is reported; the lookups after it still run.
#define KIT_ISCSI_FIND(name)                                                                     \
    library.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                  \
    if (library.name == nullptr && library.failure.empty())                                      \
        library.failure = "cannot load " KIT_ISCSI_SONAME ": it has no " #name;
        KIT_ISCSI_CALLS(KIT_ISCSI_FIND)
#undef KIT_ISCSI_FIND
    });
    return library;
}
}  // namespace

// Until the unit takes over the context, each failing step has to destroy it here. The error text
// is copied first, since it belongs to the context.
std::shared_ptr<IscsiUnit> IscsiUnit::Open(const std::string& url, std::string* error) {
    auto fail = [&](const std::string& why) -> std::shared_ptr<IscsiUnit> {
        if (error) *error = why;
        return nullptr;
    };
    const IscsiLibrary& lib = Iscsi();
    if (!lib.failure.empty()) return fail(lib.failure);
    iscsi_context* ctx = lib.iscsi_create_context("iqn.2026-12.kit.aspi:initiator");
    if (ctx == nullptr) return fail("cannot create an iSCSI context");
    iscsi_url* u = lib.iscsi_parse_full_url(ctx, url.c_str());
    if (u == nullptr) {
        std::string why = std::string("malformed URL: ") + lib.iscsi_get_error(ctx);
        lib.iscsi_destroy_context(ctx);
        return fail(why);
    }
    lib.iscsi_set_targetname(ctx, u->target);
    lib.iscsi_set_session_type(ctx, ISCSI_SESSION_NORMAL);
    lib.iscsi_set_header_digest(ctx, ISCSI_HEADER_DIGEST_NONE_CRC32C);
    if (u->user[0] != 0) lib.iscsi_set_initiator_username_pwd(ctx, u->user, u->passwd);
    // LUN and portal are copied out because the parsed URL is freed before the connection is made.
    int lun = u->lun;
    std::string portal = u->portal;
    lib.iscsi_destroy_url(u);
    // Thirty seconds bound the login; Execute sets its own limit before each command.
    lib.iscsi_set_timeout(ctx, 30);
    if (lib.iscsi_full_connect_sync(ctx, portal.c_str(), lun) != 0) {
        std::string why = std::string("cannot log in: ") + lib.iscsi_get_error(ctx);
        lib.iscsi_destroy_context(ctx);
        return fail(why);
    }
    std::shared_ptr<IscsiUnit> unit(new IscsiUnit());
    unit->context_ = ctx;
    unit->lun_ = lun;
    unit->describe_ = Redact(url);
    return unit;
}

IscsiUnit::~IscsiUnit() {
    if (context_ != nullptr) {
        const IscsiLibrary& lib = Iscsi();  // loaded: the unit was opened
        lib.iscsi_logout_sync(Ctx(context_));
        lib.iscsi_destroy_context(Ctx(context_));
    }
}

// The lock is held for the whole exchange: the timeout is a setting of the shared context, so a
// second command running alongside would change it for the first.
uint8_t IscsiUnit::Execute(ExecRequest& r) {
    const IscsiLibrary& lib = Iscsi();  // loaded: the unit was opened
    std::lock_guard<std::mutex> g(mutex_);
    r.ClearAnswer();
    if (r.Malformed()) {
        r.hostStatus = kHostPhaseError;
        return r.status = kStatusError;
    }
    int dir = r.bufferLength == 0 ? SCSI_XFER_NONE : (r.DataOut() ? SCSI_XFER_WRITE : SCSI_XFER_READ);
    scsi_task* task = lib.scsi_create_task(r.cdbLength, r.cdb, dir, static_cast<int>(r.bufferLength));
    if (task == nullptr) {
        r.hostStatus = kHostPhaseError;
        return r.status = kStatusError;
    }
    // Blanking, formatting, synchronising and closing can take many minutes.
    uint32_t timeoutMs = SgUnit::TimeoutMs(r.cdb[0]);
    // libiscsi counts in whole seconds, so the milliseconds are rounded up: 120000 gives 120, and
    // 1500 would give 2.
    lib.iscsi_set_timeout(Ctx(context_), static_cast<int>((timeoutMs + 999) / 1000));
    iscsi_data out{};
    if (dir == SCSI_XFER_WRITE) {
        out.size = r.bufferLength;
        out.data = r.buffer;
    }
    scsi_task* done = lib.iscsi_scsi_command_sync(Ctx(context_), lun_, task, dir == SCSI_XFER_WRITE ? &out : nullptr);
    // No task back means no usable answer, whatever the cause, and it is reported as a host
    // timeout. The task made above is still owned here and must be freed.
    if (done == nullptr) {
        r.hostStatus = kHostTimeout;
        lib.scsi_free_scsi_task(task);
        return r.status = kStatusError;
    }
    switch (task->status) {
        case SCSI_STATUS_GOOD:
            if (dir == SCSI_XFER_READ && task->datain.data != nullptr && task->datain.size > 0) {
                // A target may return more or less than was asked for. The copy never passes the
                // caller's buffer, and after a short answer the rest of the buffer is not written.
                size_t n = std::min<size_t>(static_cast<size_t>(task->datain.size), r.bufferLength);
                std::memcpy(r.buffer, task->datain.data, n);
            }
            r.status = kStatusComplete;
            break;
        case SCSI_STATUS_CHECK_CONDITION:
            r.targetStatus = kTargetCheckCondition;
            // libiscsi has already decoded the sense data, with ASC and ASCQ joined in one 16-bit
            // value. Only these and the key are passed on, so the information field stays zero.
            FixedSense(r.sense, static_cast<uint8_t>(task->sense.key), static_cast<uint16_t>(task->sense.ascq));
            r.status = kStatusError;
            break;
        case SCSI_STATUS_BUSY:
        case SCSI_STATUS_TASK_SET_FULL:
            r.targetStatus = kTargetBusy;
            r.status = kStatusError;
            break;
        // This value comes from libiscsi itself when the time limit expires, not from the target,
        // so it is reported as a host status.
        case SCSI_STATUS_TIMEOUT:
            r.hostStatus = kHostCommandTimeout;
            r.status = kStatusError;
            break;
        default:
            r.hostStatus = kHostBusFree;
            r.status = kStatusError;
            break;
    }
    // The data-in buffer belongs to the task, so this must come after the copy above.
    lib.scsi_free_scsi_task(task);
    return r.status;
}

#else  // no libiscsi at build time

std::shared_ptr<IscsiUnit> IscsiUnit::Open(const std::string&, std::string* error) {
    if (error) *error = "built without libiscsi";
    return nullptr;
}
IscsiUnit::~IscsiUnit() = default;
// Open never hands out a unit in this build; the answer is that of a device that cannot be
// selected.
uint8_t IscsiUnit::Execute(ExecRequest& r) {
    r.hostStatus = kHostSelectionTimeout;
    return r.status = kStatusError;
}

#endif

}  // namespace kit::aspi
