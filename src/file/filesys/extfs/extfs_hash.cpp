/*
 * Chooses the hash version of a directory index and computes the hash of a name. The name is cut
 * into chunks of 32 bytes, or 16 for TEA. Each chunk is packed into words and mixed into a state
 * that starts from the seed and carries over to the next chunk, and one word of the final state
 * becomes the hash. The results must match those stored on disk bit for bit, or lookups miss
 * existing names.
 */
#include "file/filesys/extfs/extfs_hash.h"

#include <algorithm>
#include <bit>

#include "file/filesys/extfs/extfs_supp.h"

namespace extfs {
namespace {

using State = std::array<uint32_t, 4>;
using Words = std::array<uint32_t, 8>;

constexpr State kDefaultSeed = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
constexpr uint8_t kLastSignedVersion = 2;
// Turns a signed version into its unsigned twin: HalfMd4 goes from 1 to 4, Tea from 2 to 5.
constexpr uint8_t kUnsignedVersionOffset = 3;

// The start of what remains of a name. Words that it does not fill start out as its length.
Words Pack(std::string_view rest, bool isSigned) {
  Words words;
  words.fill(static_cast<uint8_t>(rest.size()) * 0x01010101U);
  for (size_t index = 0; index < std::min(rest.size(), sizeof(words)); ++index) {
    // The two readings differ from 0x80 up: 0xE9 adds 233 unsigned, but -23 signed, which also
    // borrows from the bytes already in the word.
    const int32_t byte =
        isSigned ? static_cast<int8_t>(rest[index]) : int32_t{static_cast<uint8_t>(rest[index])};
    uint32_t& word = words[index / sizeof(uint32_t)];
    // Each byte pushes out one byte of the filling. For "ab" the first word goes from 0x02020202
    // to 0x02020261 and then 0x02026162.
    word = (word << 8) + byte;
  }
  return words;
}

void MixHalfMd4(State& state, const Words& words) {
  struct Round {
    uint32_t (*combine)(uint32_t y, uint32_t z, uint32_t t);
    uint32_t constant;
    std::array<uint8_t, 8> order;
    std::array<uint8_t, 4> shifts;
  };
  static constexpr Round kRounds[] = {
      {[](uint32_t y, uint32_t z, uint32_t t) { return t ^ (y & (z ^ t)); },
       0,
       {0, 1, 2, 3, 4, 5, 6, 7},
       {3, 7, 11, 19}},
      {[](uint32_t y, uint32_t z, uint32_t t) { return (y & z) | ((y | z) & t); },
       0x5A827999,
       {1, 3, 5, 7, 0, 2, 4, 6},
       {3, 5, 9, 13}},
      {[](uint32_t y, uint32_t z, uint32_t t) { return y ^ z ^ t; },
       0x6ED9EBA1,
       {3, 7, 2, 6, 1, 5, 0, 4},
       {3, 9, 11, 15}},
  };
  State work = state;
  for (const Round& round : kRounds) {
    for (size_t step = 0; step < round.order.size(); ++step) {
      const auto [x, y, z, t] = work;
      const uint32_t sum = x + round.combine(y, z, t) + words[round.order[step]] + round.constant;
      // The values move one place on, so each of the four is replaced twice in a round of eight
      // steps.
      work = {t, std::rotl(sum, round.shifts[step % round.shifts.size()]), y, z};
    }
  }
  for (size_t index = 0; index < state.size(); ++index) {
    state[index] += work[index];
  }
}

// Takes the first four words.
void MixTea(State& state, const Words& words) {
  constexpr uint32_t kDelta = 0x9E3779B9;
  constexpr uint32_t kRounds = 16;
  uint32_t left = state[0];
  uint32_t right = state[1];
  for (uint32_t round = 1; round <= kRounds; ++round) {
    const uint32_t sum = round * kDelta;
    left += ((right << 4) + words[0]) ^ (right + sum) ^ ((right >> 5) + words[1]);
    // Uses the `left` that was just updated, so these two lines cannot be swapped.
    right += ((left << 4) + words[2]) ^ (left + sum) ^ ((left >> 5) + words[3]);
  }
  state[0] += left;
  state[1] += right;
}

}  // namespace

HashVersion ChooseHashVersion(const SuperBlock& super, uint8_t rootVersion) {
  RequireSound(rootVersion <= kLastSignedVersion);
  if (rootVersion == 0) {
    throw MakeError(FileError::NotSupported);
  }
  const bool isUnsigned = super.defaultHashVersion > kLastSignedVersion ||
                          (super.flags & SuperBlock::kUnsignedHashFlag) != 0;
  return static_cast<HashVersion>(rootVersion + (isUnsigned ? kUnsignedVersionOffset : 0));
}

uint32_t GetDirEntryHash(std::string_view name, HashVersion version, const HashSeed& seed) {
  const bool isTea = version == HashVersion::Tea || version == HashVersion::UnsignedTea;
  const bool isSigned = version == HashVersion::HalfMd4 || version == HashVersion::Tea;
  const size_t chunkSize = isTea ? sizeof(Words) / 2 : sizeof(Words);
  State state = IsAllZero(AsBytes(seed)) ? kDefaultSeed : State{seed[0], seed[1], seed[2], seed[3]};
  // Pack gets all that remains, not just one chunk, because the remaining length is its filling. A
  // name of 40 bytes takes two half-MD4 passes, the second with two words of text and six of
  // 0x08080808. An empty name is hashed from the seed alone.
  for (size_t done = 0; done < name.size(); done += chunkSize) {
    (isTea ? MixTea : MixHalfMd4)(state, Pack(name.substr(done), isSigned));
  }
  // The highest even value marks the end of a listing.
  constexpr uint32_t kHighestHash = 0xFFFFFFFC;
  return std::min(state[isTea ? 0 : 1] & ~1U, kHighestHash);
}

}  // namespace extfs
