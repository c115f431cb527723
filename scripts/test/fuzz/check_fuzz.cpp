// The checking parser (pass 1) over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "../fakes.h"

using namespace scripts;

// Feeds the input to the checking parser as one script, parsing until it ends, a stop is counted
// or the call cap is reached, then looks for unclosed blocks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::Harness h;
  Interp& I = h.I;
  h.o.int_params.push_back({"n", 1});
  I.ctx.pass_number = 1;
  I.loadScript(std::string(reinterpret_cast<const char*>(data), size), true);
  for (int calls = 0; !I.run_state.atEndOfScript() && I.stop_count == 0 && calls < 100000; ++calls) {
    check_parse(I);
    I.parseFinished();
  }
  if (I.stop_count == 0) I.checkOpenBlocks();
  return 0;
}
