// The console progress callbacks handed to the engine: a progress line kept open on the console.
#include <cstring>

#include "layer.h"
#include "requests.h"
#include "services_system.h"
#include "base/TokenTable.h"

namespace scripts {

namespace q = quorl;

namespace {

// The engine asks from inside stubAct; the layer that registered last has the console that answers.
DiskLayer* g_request_layer = nullptr;
// The request callback has no context argument, so the layer is reached through the file-level
// pointer. With no registered layer, context or console the answer is 0.
uint32_t requestThunk(uint32_t type, void* parameter) {
  if (!g_request_layer || !g_request_layer->ctx || !g_request_layer->ctx->out) return 0;
  return g_request_layer->ctx->out->engineRequest(type, parameter);
}

bool cut(const DiskLayer& l) { return l.ctx->options && (l.ctx->options->flags & OPT_CUT_PROGRESS); }

// Under OPT_CUT_PROGRESS the line is still kept up to date but not shown, because finished() takes
// the overall time from it.
void redraw(DiskLayer& l) {
  if (!cut(l)) l.ctx->out->progressText(l.progress_line);
}

uint32_t started(void* ctx, uint32_t, uint32_t, const void* data) {
  auto& l = *static_cast<DiskLayer*>(ctx);
  // This slot writes back through the const pointer: the 32-bit value behind data is set to zero,
  // and a null pointer is skipped.
  if (data) *static_cast<uint32_t*>(const_cast<void*>(data)) = 0;
  if (cut(l)) l.ctx->print(kStdout, "Operations progress is started, please wait...\n\n");
  return 0;
}

uint32_t finished(void* ctx, uint32_t, uint32_t, const void*) {
  auto& l = *static_cast<DiskLayer*>(ctx);
  if (cut(l)) {
    // Column 56 is where times() writes the overall elapsed time. The line must be at least 56
    // characters long, or substr throws.
    std::string overall = l.progress_line.substr(56);
    if (!overall.empty() && overall.back() == '\r') overall.pop_back();
    l.ctx->print(kStdout, "\nOperations progress is finished (%s\n", overall.c_str());
  }
  return 0;
}

uint32_t nothing(void*, uint32_t, uint32_t, const void*) { return 0; }

uint32_t percent(void* ctx, uint32_t which, uint32_t value, const void*) {
  auto& l = *static_cast<DiskLayer*>(ctx);
  if (which > 1) return 0;
  char buf[16];
  // The field has two columns, so 100 and above show as 99 and 7 shows as 07. Without the limit,
  // 100 would be cut to 10.
  std::snprintf(buf, sizeof buf, "%02u", unsigned(value >= 100 ? 99 : value));
  // Two characters replace two, so the fixed columns of the other fields stay where they are.
  l.progress_line.replace(which == 1 ? 1 : 52, 2, buf, 2);
  redraw(l);
  return 0;
}

uint32_t status(void* ctx, uint32_t, uint32_t, const void* data) {
  auto& l = *static_cast<DiskLayer*>(ctx);
  const char* text = static_cast<const char*>(data);
  if (text && *text) l.ctx->print(kStdout, "%s\n", text);
  return 0;
}

uint32_t message(void* ctx, uint32_t keep, uint32_t, const void* data) {
  auto& l = *static_cast<DiskLayer*>(ctx);
  const char* text = static_cast<const char*>(data);
  if (text) l.ctx->out->progressLine(keep != 0, text);
  return 0;
}

uint32_t times(void* ctx, uint32_t which, uint32_t, const void* data) {
  auto& l = *static_cast<DiskLayer*>(ctx);
  if (!data || which > 1) return 0;
  const uint8_t* r = static_cast<const uint8_t*>(data);
  auto field = [&](auto time) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lu:%02lu:%02lu", (unsigned long)q::get(r, time, 0), (unsigned long)q::get(r, time, 1),
                  (unsigned long)q::get(r, time, 2));
    // An eight-character cut keeps the field width when the hours need a third digit: 100:00:05
    // becomes 100:00:0.
    return std::string(buf).substr(0, 8);
  };
  if (which == 1) {
    l.progress_line.replace(6, 8, field(q::times::elapsed));
    l.progress_line.replace(24, 8, field(q::times::remaining));
  } else {
    l.progress_line.replace(56, 8, field(q::times::elapsed));
  }
  redraw(l);
  return 0;
}

}  // namespace

void DiskLayer::forgetRequests() {
  // A layer that is not the registered one leaves the binding alone, so its end does not cut off a
  // layer that registered later.
  if (g_request_layer != this) return;
  g_request_layer = nullptr;
  bindCodePages(nullptr);
}

void DiskLayer::showPercent(uint32_t which, uint32_t value) { percent(this, which, value, nullptr); }

uint32_t DiskLayer::registerProgressCallbacks() {
  // In graphical mode the progress library shows progress; without it (or incomplete) the console does.
  if (ctx && ctx->options && (ctx->options->flags & OPT_GRAPH) && loadProgressLibrary() == 0) {
    ctx->gui_progress = true;
    return 0;
  }
  // The slots are filled once and their tokens reused on later calls. The vector gets its full
  // size before any address is taken, because growing it later would move the slots behind the
  // tokens.
  if (slots_.empty()) {
    const q::ProgressFn fns[q::kProgressSlots] = {started, finished, nothing, percent, status,
                                                  message, times,    nothing, nothing};
    slots_.resize(q::kProgressSlots);
    for (uint32_t i = 0; i < q::kProgressSlots; ++i) {
      slots_[i] = {fns[i], this};
      slot_tokens_.push_back(kit::TokenTable::Instance().Issue(&slots_[i], q::kTokenCallback));
    }
  }
  uint8_t table[q::kProgressTableSize] = {};
  for (uint32_t i = 0; i < q::kProgressSlots; ++i) q::put(table, q::progress::slots, i, slot_tokens_[i]);
  uint32_t st = e_.act(0, q::kRegisterProgress, table, q::kProgressTableSize);
  if (st != 0) return st;
  // The console answers the engine's requests; the code-page tables lie beside the program.
  static CodePageCache code_pages(installFolder());
  // The cache is a function-level static, so the bound pointer outlives this call, and later calls
  // reuse the folder found by the first.
  bindCodePages(&code_pages);
  g_request_layer = this;
  return e_.act(0, q::kRegisterRequest, reinterpret_cast<void*>(&requestThunk), 0);
}

}  // namespace scripts
