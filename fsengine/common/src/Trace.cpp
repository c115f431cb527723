// The trace hook drivers report failures to.
#include <atomic>

#include "vexl/Host.h"

namespace {
std::atomic<TraceErrorHook> g_hook{nullptr};
}

void TraceError(VexlStatus status, const char* module, std::uint32_t line) noexcept {
    // The hook is loaded once, so a concurrent change to null cannot fall between the test and the
    // call.
    TraceErrorHook hook = g_hook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(status, module, line);
}

TraceErrorHook SetTraceErrorHook(TraceErrorHook hook) noexcept { return g_hook.exchange(hook, std::memory_order_acq_rel); }
