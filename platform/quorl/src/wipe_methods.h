// The named wipe methods: their passes, and running them over a range of an image.
#pragma once
#include <cstdint>
#include <string>

#include "image.h"

namespace quorl {

struct WipePass {
  bool random;          // otherwise the pattern, repeated from the first byte of the range
  uint8_t pattern[4];
  uint8_t length;       // bytes of the pattern (1 for a plain fill)
};

struct WipeMethod {
  uint32_t code;
  const char* name;
  const WipePass* passes;
  uint8_t count;
  uint8_t verify_stages;
};

// The method of a code, or null.
const WipeMethod* findWipeMethod(uint32_t code);

// Runs every pass of the method over [at, at + count) and reads back `accuracy` percent of the
// last pass; false with a reason.
bool runWipeMethod(DiskImage& img, uint64_t at, uint64_t count, const WipeMethod& m, uint32_t accuracy,
                   std::string& error);

}  // namespace quorl
