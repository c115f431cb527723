// The run-time libraries: the language library and, in graphical mode, the progress library that
// takes over the progress display and the engine's requests.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include "layer.h"

namespace scripts {

namespace q = quorl;

namespace {

constexpr uint32_t kProgressLibraryFailed = 0x1100a;
constexpr size_t kLangText = 256;

std::string programFolder() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string path(buf, size_t(n));
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut == 0 ? 1 : cut);
}

// Only ever by absolute path from the program's folder: a library planted in the current folder or
// on the search path must not load.
void* openLibrary(const std::string& name) {
  std::string path = runtimeLibraryPath(name);
  return path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// The engine calls back from inside stubAct; the layer whose progress library took over answers.
DiskLayer* g_request_layer = nullptr;
ProgressEntries* g_request_entries = nullptr;
uint32_t forwardRequest(uint32_t type, void* parameter) {
  if (!g_request_entries || !g_request_entries->criticalEvent) return 1;
  return g_request_entries->criticalEvent(type, parameter, 0, 1, 0);
}

}  // namespace

std::string runtimeLibraryPath(const std::string& name) {
  size_t cut = name.find_last_of("\\/");
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  if (base.size() > 4 && strcasecmp(base.c_str() + base.size() - 4, ".dll") == 0) base.resize(base.size() - 4);
  if (base.empty() || base == "." || base == "..") return std::string();
  std::string folder = programFolder();
  if (folder.empty()) return std::string();
  return (folder == "/" ? "" : folder) + "/lib" + base + ".so";
}

int bindProcAddresses(void* library, const ProcBinding* table, size_t count) {
  if (!library) return 0;
  for (size_t i = 0; i < count; ++i) {
    void* p = ::dlsym(library, table[i].name);
    if (!p) return 0;
    *table[i].destination = p;
  }
  return 1;
}

uint32_t DiskLayer::loadResourceLibrary() {
  std::vector<uint8_t> rec(q::kSettingsSize, 0);
  uint32_t st = e_.act(0, q::kReadSettings, rec.data(), q::kSettingsSize);
  std::string name = "fenwar.dll";
  if (st == 0) name = q::text(rec, q::settings::library_name);
  if (!resource_lib_) {
    resource_lib_ = openLibrary(name);
    // "resource\fenwar.dll" reduces to the same base name, so the default is the last try.
    if (!resource_lib_) resource_lib_ = openLibrary("fenwar.dll");
  }
  if (resource_lib_) {
    using LangInfo = uint32_t (*)(uint32_t*, char*, char*, char*, uint32_t);
    void* get_res_handle = nullptr;
    void* get_lang_info = nullptr;
    const ProcBinding binds[] = {{&get_res_handle, "GetResHandle"}, {&get_lang_info, "DllGetLangInfo"}};
    if (bindProcAddresses(resource_lib_, binds, 2)) {
      uint32_t value = 0;
      char a[kLangText] = {}, b[kLangText] = {}, c[kLangText] = {};
      reinterpret_cast<LangInfo>(get_lang_info)(&value, a, b, c, kLangText);
      b[kLangText - 1] = '\0';  // a library that fills the whole buffer still gives a text
      if (b[0]) language = b;
    }
  }
  return st;
}

void DiskLayer::unloadResourceLibrary() {
  if (resource_lib_) ::dlclose(resource_lib_);
  resource_lib_ = nullptr;
}

uint32_t DiskLayer::loadProgressLibrary() {
  if (progress_lib_) return 0;
  progress_lib_ = openLibrary(progress_library_name);
  if (!progress_lib_) return kProgressLibraryFailed;
  ProgressEntries p;
  const ProcBinding binds[] = {
      {reinterpret_cast<void**>(&p.init), "StrobekInit"},
      {reinterpret_cast<void**>(&p.getCallbacks), "GetProgressCallbacks"},
      {reinterpret_cast<void**>(&p.setUiFileName), "SetProgressUiFileName"},
      {&p.setClientInfo, "SetProgressClientInfo"},
      {&p.storeClientInfo, "StoreProgressClientInfo"},
      {&p.restoreClientInfo, "RestoreProgressClientInfo"},
      {reinterpret_cast<void**>(&p.criticalEvent), "DefCriticalEventHandler"},
      {reinterpret_cast<void**>(&p.done), "StrobekDone"},
      {reinterpret_cast<void**>(&p.emailNotification), "SendGUIEmailNotification"},
  };
  if (!bindProcAddresses(progress_lib_, binds, sizeof binds / sizeof binds[0])) {
    // Incomplete: never started, so nothing to end.
    ::dlclose(progress_lib_);
    progress_lib_ = nullptr;
    return kProgressLibraryFailed;
  }
  progress_ = p;
  uint32_t st = kProgressLibraryFailed;
  uint32_t slots[q::kProgressSlots] = {};
  if (progress_.init(argc_, argv_, language.c_str(), 1) == 0 && progress_.getCallbacks(slots) == 0) {
    uint32_t ignored = 0;
    progress_.setUiFileName(u"progressdlgform_2.ui", &ignored);
    uint8_t table[q::kProgressTableSize] = {};
    for (uint32_t i = 0; i < q::kProgressSlots; ++i) q::put(table, q::progress::slots, i, slots[i]);
    st = e_.act(0, q::kRegisterProgress, table, q::kProgressTableSize);
    if (st == 0) {
      g_request_layer = this;
      g_request_entries = &progress_;
      st = e_.act(0, q::kRegisterRequest, reinterpret_cast<void*>(&forwardRequest), 4);
    }
  }
  if (st != 0) {
    unloadProgressLibrary();
    return st;
  }
  // Detaching from the console has no counterpart here: the terminal stays the process's.
  return 0;
}

// Only the progress library sends mail; in console mode nobody is told.
void DiskLayer::notifyApplied(uint32_t status) {
  if (!progress_lib_ || !ctx || !ctx->gui_progress || !progress_.emailNotification) return;
  progress_.emailNotification(status);
}

void DiskLayer::unloadProgressLibrary() {
  if (!progress_lib_) return;
  if (g_request_layer == this) {
    g_request_layer = nullptr;
    g_request_entries = nullptr;
  }
  if (progress_.done) progress_.done(1);
  ::dlclose(progress_lib_);
  progress_lib_ = nullptr;
  progress_ = ProgressEntries{};
}

}  // namespace scripts
