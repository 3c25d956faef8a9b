// The libFuzzer entry of one target, chosen when building with VAYL_FUZZ_TARGET=<function>.
#include "tests/fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vayl::fuzz::VAYL_FUZZ_TARGET(data, size);
  return 0;
}
