/*
 * Times 1024 passes of our Adler-32 over one random MiB, 1 GiB a run, beside zlib's.
 */
#include <zlib.h>

#include "common/checksum.h"
#include "harness/benchmark.h"
#include "support/data.h"

namespace {

const BenchmarkCase kAdler32("adler32", [] {
  constexpr int kPasses = 1024;
  const Bytes data = RandomBytes(kMiB);
  // Volatile, and fed from pass to pass, so that the compiler cannot drop passes; 1 is Adler-32's
  // starting value.
  volatile uint32_t sum = 1;
  Compare({.ours =
               [&] {
                 for (int pass = 0; pass < kPasses; ++pass) {
                   sum = Adler32(data, sum);
                 }
               },
           .peer =
               [&] {
                 for (int pass = 0; pass < kPasses; ++pass) {
                   sum = adler32_z(sum, data.data(), data.size());
                 }
               },
           .peerName = "zlib"});
});

}  // namespace
