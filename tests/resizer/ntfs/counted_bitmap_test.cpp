/*
 * Checks the counting queries of a bitmap against sorted lists of its set and clear positions,
 * over random bitmaps at three scales. The fixed seed makes a failure repeatable.
 */
#include "resizer/ntfs/resize/counted_bitmap.h"

#include <algorithm>
#include <vector>

#include "support/data.h"
#include "support/expect.h"

namespace resizer::ntfs {
namespace {

// Position by position, with each bit repeated `scale` times and clear positions beyond the end.
TEST(CountedBitmap, AgreesWithAModelOfItsPositionsAtEveryScale) {
  TestRandom random(7);
  for (const uint32_t scale : {1U, 2U, 8U}) {
    for (int step = 0; step < 40; ++step) {
      // Every fifth size is 0, 128, 256 or 384 bits, so empty and evenly filled bitmaps occur too.
      const uint64_t bits = step % 5 == 0 ? 128 * random.Below(4) : random.Below(600);
      Bitmap bitmap(bits);
      for (uint64_t first = 0; first < bits;) {
        // Odd steps make runs of at most 3 bits, even steps of up to 90.
        const uint64_t end = std::min(bits, first + 1 + random.Below(step % 2 ? 3 : 90));
        bitmap.SetRange(first, end, random.Below(2) != 0);
        first = end;
      }
      std::vector<uint64_t> set;
      std::vector<uint64_t> clear;
      for (uint64_t position = 0; position < bits * scale + 20; ++position) {
        (position < bits * scale && bitmap.Test(position / scale) ? set : clear)
            .push_back(position);
      }

      const CountedBitmap counted(bitmap, scale);
      for (uint64_t begin = 0; begin <= bits * scale + 3; begin += 1 + random.Below(7)) {
        // With set positions 3, 5 and 9 and begin 5, one lies before, so n = 1 expects entry 2,
        // which is 9.
        const uint64_t setBefore = std::ranges::lower_bound(set, begin) - set.begin();
        const uint64_t clearBefore = std::ranges::lower_bound(clear, begin) - clear.begin();
        ASSERT_EQ(counted.Rank(begin), setBefore);
        for (const uint64_t n : {uint64_t{0}, uint64_t{1}, random.Below(bits * scale + 10)}) {
          ASSERT_EQ(counted.NthSet(begin, n),
                    setBefore + n < set.size() ? set[setBefore + n] : kNoBit);
          // The model lists only 20 clear positions past the end, so it has no answer further out.
          if (clearBefore + n < clear.size()) {
            ASSERT_EQ(counted.NthClear(begin, n), clear[clearBefore + n]);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace resizer::ntfs
