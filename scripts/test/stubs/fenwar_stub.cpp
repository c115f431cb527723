// A stand-in language library for tests: answers STUB_LANGUAGE as the language, or leaves it empty.
#include <cstdint>
#include <cstring>

extern "C" {
void* GetResHandle() { return nullptr; }
uint32_t DllGetLangInfo(uint32_t* value, char*, char* language, char*, uint32_t size) {
  if (value) *value = 1;
#ifdef STUB_LANGUAGE
  std::strncpy(language, STUB_LANGUAGE, size - 1);
#else
  (void)language;
  (void)size;
#endif
  return 0;
}
}
