/*
 * Checks bit ranges, bitmaps and the packed number containers against plain vectors that get the
 * same changes. Random steps come from fixed seeds, so a failure repeats. The model is changed
 * along with the container, and then the answers of both are compared; further tests pin down
 * limits, sizes and refusals with fixed numbers.
 */
#include <algorithm>

#include "resizer/library/bitmap.h"
#include "resizer/library/errors.h"
#include "resizer/library/number_array.h"
#include "support/expect.h"

namespace resizer {
namespace {

uint64_t LargestOfWidth(unsigned width) {
  // A width of 0 is handled apart because shifting a 64-bit number by 64 is undefined. Width 3
  // gives 7.
  return width == 0 ? 0 : UINT64_MAX >> (64 - width);
}

std::vector<uint64_t> PositionsOf(const std::vector<bool>& bits, bool value, uint64_t begin,
                                  uint64_t end) {
  std::vector<uint64_t> positions;
  for (uint64_t bit = begin; bit < end; ++bit) {
    if (bits[bit] == value) {
      positions.push_back(bit);
    }
  }
  return positions;
}

TEST(BitRange, AgreesWithABitByBitModelAndStaysInsideTheRange) {
  TestRandom random(1);
  std::vector<bool> model(300);
  Bytes bytes(38);
  for (int step = 0; step < 3000; ++step) {
    const uint64_t begin = random.Below(301);
    // Odd steps take short ranges, and even ones any end, which may lie before the beginning. Such
    // a range counts as empty.
    const uint64_t end =
        std::min<uint64_t>(step % 2 ? begin + random.Below(12) : random.Below(301), 300);
    // Cut to the bytes that may be touched, so that the sanitizers see any other.
    const Bytes exact(bytes.data(), bytes.data() + DivideRoundingUp(end, 8));
    const auto set = PositionsOf(model, true, begin, end);
    const auto clear = PositionsOf(model, false, begin, end);
    const uint64_t n = random.Below(step % 3 ? 4 : 200);
    ASSERT_EQ(CountBits(exact, begin, end), set.size());
    ASSERT_EQ(FindNthSetBit(exact, begin, end, n), n < set.size() ? set[n] : kNoBit);
    // The search for clear bits goes on past the end as if all bits there were clear. With begin
    // 2, end 6 and clear bits 3 and 5, n = 4 gives 6 + 4 - 2 = 8.
    ASSERT_EQ(FindNthClearBit(exact, begin, end, n),
              n < clear.size() ? clear[n] : std::max(begin, end) + n - clear.size());

    const bool value = random.Below(2) != 0;
    (value ? SetBitRange : ClearBitRange)(bytes, begin, end);
    for (uint64_t bit = begin; bit < end; ++bit) {
      model[bit] = value;
    }
  }
  // The range is empty, so the answer would be 5 + n, which exceeds 64 bits. It must not wrap to
  // the small number 2.
  EXPECT_EQ(FindNthClearBit({}, 5, 0, UINT64_MAX - 2), kNoBit);

  Bytes ones(4, 0xFF);
  ClearBitRange(ones, 3, 21);
  // Bits count from the lowest of each byte: bits 0 to 2 stay in the first byte (07) and bits 21
  // to 23 in the third (E0).
  EXPECT_EQ(ToHex(ones), ToHex(FromHex("07 00 E0 FF")));
}

TEST(Bitmap, KeepsItsBitsThroughResizingAndAnswersRankAndSelect) {
  TestRandom random(2);
  Bitmap bitmap;
  std::vector<bool> model;
  for (int step = 0; step < 300; ++step) {
    // Every fourth size is a multiple of 128, 0 included, so that bitmaps without a partly used
    // tail occur often.
    const uint64_t size = step % 4 == 0 ? 128 * random.Below(5) : random.Below(700);
    bitmap.Resize(size);
    // New elements of the vector are false, so growing the bitmap must add clear bits, even where
    // set bits were cut off before.
    model.resize(size);
    const uint64_t first = random.Below(size + 1);
    const uint64_t last = random.Between(first, size);
    bitmap.SetRange(first, last, step % 3 != 0);
    std::fill(model.begin() + first, model.begin() + last, step % 3 != 0);

    const auto set = PositionsOf(model, true, 0, size);
    // Built anew in each step, after the bitmap has changed.
    const BitmapIndex index(bitmap);
    ASSERT_EQ(bitmap.SetBitsEnd(), set.empty() ? 0 : set.back() + 1);
    ASSERT_EQ(index.Rank(size), set.size());
    ASSERT_EQ(index.Select(set.size()), kNoBit);
    for (uint64_t rank = 0; rank < set.size(); ++rank) {
      // Rank counts the set bits before a position and Select finds the bit with a given rank, so
      // each undoes the other.
      ASSERT_EQ(index.Select(rank), set[rank]);
      ASSERT_EQ(index.Rank(set[rank]), rank);
    }
    const auto clear = PositionsOf(model, false, 0, size);
    // Three ranks more than there are clear bits: these go on behind the end. With size 10 and 4
    // clear bits, rank 5 gives 11.
    for (uint64_t rank = 0; rank < clear.size() + 3; ++rank) {
      ASSERT_EQ(index.SelectClear(rank),
                rank < clear.size() ? clear[rank] : size + rank - clear.size());
    }
    const auto inRange = PositionsOf(model, true, first / 2, last);
    ASSERT_EQ(index.Select(first / 2, last, 3), inRange.size() > 3 ? inRange[3] : kNoBit);
    ASSERT_EQ(Bitmap(bitmap.Data(), size), bitmap);
  }
}

TEST(Bitmap, HasNothingBeyondItsEnd) {
  Bitmap bitmap(200, true);
  bitmap.Shrink(70);
  // Counts over 128 bits, past the new size, to show that shrinking clears the bits it cuts off.
  EXPECT_EQ(CountBits(bitmap.Data(), 0, 128), 70U);
  // The window starts at 10, so 79 is bit 69, the last one, while 9 and 80 fall outside and read
  // as clear instead of throwing.
  EXPECT_FALSE((BitmapWindow{&bitmap, 10}.Test(9)));
  EXPECT_TRUE((BitmapWindow{&bitmap, 10}.Test(79)));
  EXPECT_FALSE((BitmapWindow{&bitmap, 10}.Test(80)));
  EXPECT_THROWS_CODE(bitmap.Set(70), ResizerError::Internal);
  EXPECT_THROWS_CODE(bitmap.SetRange(0, 71, true), ResizerError::Internal);
  EXPECT_THROWS_CODE(bitmap.Shrink(71), ResizerError::Internal);
}

TEST(NumberArray, HoldsWhatAVectorHoldsAtEveryWidth) {
  TestRandom random(3);
  NumberArray array;
  for (unsigned width = 0; width <= 64; ++width) {
    const uint64_t maximum = LargestOfWidth(width);
    std::vector<uint64_t> model(random.Between(1, 130));
    array.Init(model.size(), maximum);
    ASSERT_EQ(array.Width(), width);
    for (int step = 0; step < 200; ++step) {
      const uint64_t index = random.Below(model.size());
      array.Set(index, model[index] = random.Next() & maximum);
    }
    // Entries that no step has set are compared too. They are 0 in the model, so Init has to clear
    // what the previous width left behind.
    for (uint64_t index = 0; index < model.size(); ++index) {
      ASSERT_EQ(array.Get(index), model[index]) << "width " << width;
    }
  }
}

TEST(NumberArray, RefusesWhatItWasNotSizedFor) {
  NumberArray array(10, 1000);
  EXPECT_EQ(array.MemorySize(), 24U);
  // 1001 would fit into the 10 bits that 1000 needs, but the given maximum is the limit, not the
  // width.
  EXPECT_THROWS_CODE(array.Set(0, 1001), ResizerError::Internal);
  array.Shrink(5);
  EXPECT_THROWS_CODE(array.Get(5), ResizerError::Internal);
  EXPECT_THROWS_CODE(array.Set(5, 0), ResizerError::Internal);
  // At 10 bits per entry the size in bits exceeds 64 bits. It has to be reported as a lack of
  // memory, not wrap to a small allocation.
  EXPECT_THROW(array.Init(UINT64_MAX / 2, 1000), NotEnoughMemory);
}

TEST(CompactMap, HoldsWhatAVectorHoldsForAnyPairOfWidths) {
  TestRandom random(4);
  for (const unsigned keyBits : {0, 1, 13, 32, 63, 64}) {
    for (const unsigned valueBits : {0, 7, 32, 51, 64}) {
      const auto next = [&] {
        return std::pair(random.Next() & LargestOfWidth(keyBits),
                         random.Next() & LargestOfWidth(valueBits));
      };
      std::vector<std::pair<uint64_t, uint64_t>> model(random.Between(1, 300));
      CompactMap map(model.size(), LargestOfWidth(keyBits), LargestOfWidth(valueBits));
      for (auto& entry : model) {
        entry = next();
        map.Append(entry.first, entry.second);
      }
      // Overwrites every third entry, so that a write spilling into its neighbours shows up in the
      // final comparison.
      for (uint64_t index = 0; index < model.size(); index += 3) {
        model[index] = next();
        map.Set(index, model[index].first, model[index].second);
      }
      for (uint64_t index = 0; index < model.size(); ++index) {
        ASSERT_EQ(std::pair(map.GetKey(index), map.GetValue(index)), model[index]);
      }
    }
  }
}

TEST(CompactMap, FillsItsLastPageAndIsUnchangedByAFailedAppend) {
  CompactMap map(1000, 0, 1000);  // 84 pages of 12 entries.
  // Here the bit width is the limit: 1024 needs 11 bits and is refused, while 1023 is taken
  // although the stated maximum is 1000.
  EXPECT_THROWS_CODE(map.Append(0, 1024), ResizerError::Internal);
  EXPECT_THROWS_CODE(map.GetValue(0), ResizerError::Internal);
  for (int entry = 0; entry < 1008; ++entry) {
    map.Append(0, 1023);
  }
  // The map was sized for 1000 entries, yet it takes 1008, since 84 pages of 12 are filled to the
  // end. The next one is refused.
  EXPECT_THROWS_CODE(map.Append(0, 1), ResizerError::Internal);
  EXPECT_EQ(map.Size(), 1008U);
}

}  // namespace
}  // namespace resizer
