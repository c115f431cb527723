// Scanner over arbitrary bytes: every token until the end, no crash or hang.
#include <cstddef>
#include <cstdint>

#include "../fakes.h"
#include "tokens.h"

using namespace scripts;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::Harness h;
  Interp& I = h.I;
  I.ctx.pass_number = 1;
  I.loadScript(std::string(reinterpret_cast<const char*>(data), size), true);
  for (size_t guard = 0; guard < size + 16; ++guard) {
    SemValue v;
    int t = I.scanner.next(&v);
    if (t == scripts::T_IDENT || t == scripts::T_STRING) delete v.str;
    if (t == 0 || I.stop_count) break;
  }
  return 0;
}
