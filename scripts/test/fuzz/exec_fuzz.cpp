// The executing parser (passes 2 and 3) over arbitrary bytes, without the pass-1 gate, so that
// malformed scripts reach it too. Rewinds are bounded so that loops written by the input end.
#include <cstddef>
#include <cstdint>

#include "../fakes.h"

using namespace scripts;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::Harness h;
  h.f.console.input = {"y", "text"};
  Interp& I = h.I;
  h.o.int_params.push_back({"n", 1});
  h.o.string_params.push_back({"s", "v"});
  h.o.flags = OPT_VERBOSE;
  I.ctx.verbose = true;
  I.run_state.rewind_limit = 64;
  I.loadScript(std::string(reinterpret_cast<const char*>(data), size), true);
  for (int pass = 2; pass <= 3 && I.stop_count == 0; ++pass) {
    I.ctx.pass_number = pass;
    I.run_mode = MODE_RUN;
    I.run_state.line_number = 1;
    I.run_state.rewinds = 0;
    I.scanner.resetState();
    I.scriptBufferSeek(0, 0);
    I.startExecutingPass();
    for (int calls = 0; !I.run_state.atEndOfScript() && I.stop_count == 0 && calls < 100000; ++calls)
      exec_parse(I);
    I.freeRunLists();
  }
  return 0;
}
