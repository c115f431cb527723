// A stand-in progress library for tests: records its calls in $STUB_LIBRARY_LOG and hands out a
// recognisable table. Built once complete and once without the e-mail export.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
void note(const char* text) {
  const char* path = std::getenv("STUB_LIBRARY_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", text);
    std::fclose(f);
  }
}
}  // namespace

extern "C" {
uint32_t StrobekInit(int, char**, const char* language, uint32_t) {
  char line[300];
  std::snprintf(line, sizeof line, "StrobekInit %s", language ? language : "(null)");
  note(line);
  return 0;
}
uint32_t GetProgressCallbacks(uint32_t* table) {
  for (uint32_t i = 0; i < 9; ++i) table[i] = 0x5700 + i;
  return 0;
}
void SetProgressUiFileName(const char16_t*, uint32_t* result) {
  if (result) *result = 1;
}
void SetProgressClientInfo() {}
void StoreProgressClientInfo() {}
void RestoreProgressClientInfo() {}
uint32_t DefCriticalEventHandler(uint32_t, void*, uint32_t, uint32_t, uint32_t) { return 0; }
void StrobekDone(uint32_t flag) { note(flag == 1 ? "StrobekDone 1" : "StrobekDone"); }
#ifndef STUB_WITHOUT_EMAIL
uint32_t SendGUIEmailNotification(uint32_t status) {
  char line[64];
  std::snprintf(line, sizeof line, "SendGUIEmailNotification %u", unsigned(status));
  note(line);
  return 0;
}
#endif
}
