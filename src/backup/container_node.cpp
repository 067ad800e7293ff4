/*
 * Packs a sorted list of runs into a node and unpacks it again. One pass over the list finds the
 * widest number for each field, and these widths form the preamble. The first run is stored with
 * its full key and value, each later one relative to its predecessor, so runs can be decoded only
 * in order. Counting nodes relies on the same widths as saving, and the two must change together.
 */
#include "backup/container_node.h"

#include <algorithm>
#include <bit>

#include "backup/bit_encoder.h"
#include "common/file_error.h"

namespace backupmedia {
namespace {

constexpr unsigned kWidthBits = 6;
constexpr unsigned kPreambleBits = 4 * kWidthBits + 1;
// A width is stored in 6 bits and is thus at most 63, so keys and values have to stay below 2^63.
constexpr uint64_t kNumberLimit = uint64_t{1} << 63;

// The preamble of a node.
struct FieldWidths {
  unsigned first = 0;  // Of the first run's key and value; 0 marks an empty node.
  unsigned gap = 0;
  bool signedDeltas = false;
  unsigned delta = 0;
  unsigned length = 0;

  unsigned PerFurtherRun() const { return gap + delta + length; }
};

unsigned BitWidth(uint64_t value) {
  return static_cast<unsigned>(std::bit_width(value));
}

// The signed distance between two runs' values, counted from 1 on either side because a delta of
// 0 ends the list.
int64_t ValueDelta(const Run& previous, const Run& run) {
  // After values 10 to 14, a run that starts at 20 gives 20 - 15 + 1 = 6, and one that covers 4 to
  // 6 gives -(10 - 7 + 1) = -4. A run that follows directly gives 1.
  if (run.value >= previous.ValueEnd()) {
    return static_cast<int64_t>(run.value - previous.ValueEnd() + 1);
  }
  if (run.ValueEnd() > previous.value)
    throw MakeError(FileError::InvalidUsage);
  return -static_cast<int64_t>(previous.value - run.ValueEnd() + 1);
}

// Needs at least one run. Lengths are stored less 1, so a list of single-block runs spends no bits
// on them.
FieldWidths ChooseWidths(std::span<const Run> runs) {
  FieldWidths widths{.first = BitWidth(runs[0].key | runs[0].value),
                     .length = BitWidth(runs[0].length - 1)};
  for (size_t i = 1; i < runs.size(); ++i) {
    const int64_t delta = ValueDelta(runs[i - 1], runs[i]);
    widths.gap = std::max(widths.gap, BitWidth(runs[i].key - runs[i - 1].KeyEnd()));
    widths.signedDeltas |= delta < 0;
    // The complement of a negative delta has the bits it needs besides the sign: -4 becomes 3,
    // which takes 2 bits, and the sign bit added below makes 3.
    widths.delta =
        std::max(widths.delta, BitWidth(static_cast<uint64_t>(delta < 0 ? ~delta : delta)));
    widths.length = std::max(widths.length, BitWidth(runs[i].length - 1));
  }
  if (widths.signedDeltas)
    ++widths.delta;
  return widths;
}

unsigned DecodeWidth(BitDecoder& bits) {
  return static_cast<unsigned>(bits.Decode(kWidthBits));
}

// A value that went below 0 has wrapped and fails here too.
Run Checked(const Run& run) {
  // A length is at most 2^63 here, so the subtraction cannot wrap, whereas adding the length to a
  // key or value could.
  if (std::max(run.key, run.value) > kNumberLimit - run.length) {
    throw MakeError(FileError::Corrupted);
  }
  return run;
}

}  // namespace

size_t CountNodes(std::span<const Run> runs, size_t nodeSize) {
  if (runs.size() <= 1)
    return 1;
  const FieldWidths widths = ChooseWidths(runs);
  // With widths of 20 for the first run, 4 for gaps, 5 for deltas and 1 for lengths, 512 bytes
  // hold (4096 - 25 - 40 - 1) / 10 + 1 = 404 runs. The divisor is not 0, because two or more runs
  // need at least one delta bit.
  const auto capacity = [&](unsigned firstWidth) {
    return (8 * nodeSize - kPreambleBits - 2 * firstWidth - widths.length) /
               widths.PerFurtherRun() +
           1;
  };
  if (runs.size() <= capacity(widths.first))
    return 1;

  // After a split any run may be the first of its node.
  uint64_t allBits = 0;
  for (const Run& run : runs)
    allBits |= run.key | run.value;
  return (runs.size() - 1) / capacity(BitWidth(allBits)) + 1;
}

void SaveRuns(std::span<const Run> runs, ByteSpan node) {
  BitEncoder bits(node);
  if (runs.empty())
    return;
  const FieldWidths widths = ChooseWidths(runs);
  // A width of 0 would read back as an empty node and lose the runs.
  if (widths.first == 0)
    throw MakeError(FileError::InvalidUsage);

  bits.Encode(widths.first, kWidthBits);
  bits.Encode(widths.gap, kWidthBits);
  bits.Encode(widths.signedDeltas, 1);
  bits.Encode(widths.delta, kWidthBits);
  bits.Encode(widths.length, kWidthBits);
  bits.Encode(runs[0].key, widths.first);
  bits.Encode(runs[0].value, widths.first);
  bits.Encode(runs[0].length - 1, widths.length);
  for (size_t i = 1; i < runs.size(); ++i) {
    bits.Encode(runs[i].key - runs[i - 1].KeyEnd(), widths.gap);
    bits.Encode(static_cast<uint64_t>(ValueDelta(runs[i - 1], runs[i])), widths.delta);
    bits.Encode(runs[i].length - 1, widths.length);
  }
}

std::vector<Run> LoadRuns(ConstByteSpan node) {
  BitDecoder bits(node);
  FieldWidths widths;
  widths.first = DecodeWidth(bits);
  if (widths.first == 0)
    return {};
  widths.gap = DecodeWidth(bits);
  widths.signedDeltas = bits.Decode(1) != 0;
  widths.delta = DecodeWidth(bits);
  widths.length = DecodeWidth(bits);
  if (widths.signedDeltas && widths.delta == 0)
    throw MakeError(FileError::Corrupted);

  // Braces evaluate their items from left to right, which matches the stored order of key, value
  // and length.
  std::vector<Run> runs{Checked({.key = bits.Decode(widths.first),
                                 .value = bits.Decode(widths.first),
                                 .length = bits.Decode(widths.length) + 1})};
  // A single run leaves the delta width at 0. Otherwise the list ends at a delta of 0, or where
  // the remaining bits cannot hold another run.
  while (widths.delta != 0 && bits.BitsLeft() >= widths.PerFurtherRun()) {
    const uint64_t gap = bits.Decode(widths.gap);
    const uint64_t delta = bits.Decode(widths.delta);
    const uint64_t length = bits.Decode(widths.length) + 1;
    if (delta == 0)
      break;

    const Run& previous = runs.back();
    uint64_t value = previous.ValueEnd() - 1 + delta;
    // The top bit marks a step backward. The 3 bits of -4 read as 4, so the distance is 8 - 4 = 4;
    // after a value of 10, a run of length 3 starts at 10 - 4 - 2 = 4.
    if (widths.signedDeltas && delta >> (widths.delta - 1) != 0) {
      const uint64_t distance = (uint64_t{1} << widths.delta) - delta;
      value = previous.value - distance - (length - 1);
    }
    runs.push_back(Checked({previous.KeyEnd() + gap, value, length}));
  }
  return runs;
}

}  // namespace backupmedia
