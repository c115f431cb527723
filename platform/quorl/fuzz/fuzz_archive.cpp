// The archive reader over outside bytes: open with a password, walk every object.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "../src/archive_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/fuzz_archive." + std::to_string(getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  quorl::archive::Reader rd;
  quorl::archive::Result r = rd.open(path, "pw");
  quorl::archive::Object o;
  for (int i = 0; r == quorl::archive::kFine && !rd.ended() && i < 10000; ++i) r = rd.next(o);
  return 0;
}
