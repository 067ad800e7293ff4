/*
 * Implements the GOST 28147-89 block cipher in CBC mode and, on the same 32 rounds, the GOST R
 * 34.11-94 hash. The substitution rows are expanded into byte tables once, and RunRounds applies
 * them to one or more 64-bit blocks with a key schedule from FillRoundKeys. The direction lies
 * only in the order of that schedule. The hash gathers input in pending_, mixes full blocks into
 * state_ through Step, and keeps a running sum that Finish mixes in last.
 */
#include <algorithm>
#include <bit>

#include "backup/crypt/engines.h"
#include "common/endian.h"

namespace Crypto {

// The round function for each byte of a word: two substitutions and the rotation.
struct GostRoundTables {
  constexpr explicit GostRoundTables(const GostSbox& rows) {
    const auto substitute = [&](int row, uint32_t nibble) {
      // A row packs 16 entries of four bits with entry 0 on top: nibble 0 shifts by 60, nibble 15
      // by 0.
      return static_cast<uint32_t>(rows[row] >> (60 - 4 * nibble) & 15);
    };
    for (int position = 0; position < 4; ++position) {
      for (uint32_t byte = 0; byte < 256; ++byte) {
        const uint32_t substituted =
            substitute(2 * position + 1, byte >> 4) << 4 | substitute(2 * position, byte & 15);
        // The bytes of a word land on separate bits even after the rotation, so Round can combine
        // the four lookups by XOR in any order.
        ofByte[position][byte] = std::rotl(substituted << 8 * position, 11);
      }
    }
  }

  uint32_t ofByte[4][256] = {};
};

namespace {

static_assert(std::endian::native == std::endian::little, "Words are filled from bytes in place.");

constexpr GostRoundTables kCipherTables(kCryptoProASbox);

using RoundKeys = std::array<uint32_t, 32>;

// Needs at least 32 key bytes. The eight words are used three times forwards and once backwards:
// round 8 takes word 0, round 24 word 7 and round 31 word 0. Reversing the list turns the same
// rounds into decryption.
void FillRoundKeys(ConstByteSpan key, Direction direction, RoundKeys& keys) {
  const auto* words = reinterpret_cast<const le32*>(key.first(32).data());
  for (size_t round = 0; round < keys.size(); ++round) {
    keys[round] = words[round < 24 ? round % 8 : 31 - round];
  }
  if (direction == Direction::Decrypt) {
    std::ranges::reverse(keys);
  }
}

// XORs the round function of `input` into `half`. The two outer bytes are extracted soonest.
inline uint32_t Round(const GostRoundTables& tables, uint32_t half, uint32_t input) {
  const auto& table = tables.ofByte;
  return ((half ^ table[0][input & 0xFF]) ^ table[3][input >> 24]) ^
         (table[1][input >> 8 & 0xFF] ^ table[2][input >> 16 & 0xFF]);
}

// The 32 rounds over several independent blocks at once, which hides the latency of the lookups.
template <size_t Count>
void RunRounds(const GostRoundTables& tables, const uint32_t* keys, uint64_t (&blocks)[Count]) {
  uint32_t low[Count];
  uint32_t high[Count];
  for (size_t i = 0; i < Count; ++i) {
    low[i] = static_cast<uint32_t>(blocks[i]);
    high[i] = static_cast<uint32_t>(blocks[i] >> 32);
  }
  for (int round = 0; round < 32; round += 2) {
#pragma GCC unroll 4
    for (size_t i = 0; i < Count; ++i) {
      // The halves take turns instead of being swapped after each round. The second line reads the
      // `high` that the first has just changed, so their order matters.
      high[i] = Round(tables, high[i], low[i] + keys[round]);
      low[i] = Round(tables, low[i], high[i] + keys[round + 1]);
    }
  }
  for (size_t i = 0; i < Count; ++i) {
    // The halves change places here. Decryption can then start with the half that was changed last
    // and undo the rounds one by one.
    blocks[i] = uint64_t{low[i]} << 32 | high[i];
  }
}

template <size_t Count>
void DecryptChained(const uint32_t* keys, const le64* input, le64* output, uint64_t& chain) {
  uint64_t blocks[Count];
  std::copy_n(input, Count, blocks);
  RunRounds(kCipherTables, keys, blocks);
  for (size_t i = 0; i < Count; ++i) {
    // Read before output[i] is written, so that input and output may be the same memory.
    const uint64_t ciphertext = input[i];
    output[i] = blocks[i] ^ chain;
    chain = ciphertext;
  }
}

}  // namespace

CryptEngineGOST::CryptEngineGOST(ConstByteSpan key, Direction direction) : direction_(direction) {
  FillRoundKeys(key, direction, roundKeys_);
}

uint64_t CryptEngineGOST::Transform(uint64_t block) const {
  uint64_t blocks[] = {block};
  RunRounds(kCipherTables, roundKeys_.data(), blocks);
  return blocks[0];
}

// Handles whole blocks only; a shorter tail is ignored. `chain` receives the last ciphertext
// block, so that a further call continues the same stream.
void CryptEngineGOST::Cbc(ConstByteSpan input, ByteSpan output, Block& chain) const {
  constexpr size_t kLanes = 4;
  const size_t count = input.size() / kBlockSize;
  const auto* from = reinterpret_cast<const le64*>(input.data());
  auto* to = reinterpret_cast<le64*>(output.data());
  auto previous = std::bit_cast<uint64_t>(chain);
  size_t i = 0;
  if (direction_ == Direction::Encrypt) {
    // Encryption needs the previous ciphertext before it can start a block, so it goes one at a
    // time. Decryption has all the ciphertext at hand: 10 blocks take two groups of four and two
    // singles.
    for (; i < count; ++i) {
      to[i] = previous = Transform(from[i] ^ previous);
    }
  } else {
    for (; i + kLanes <= count; i += kLanes) {
      DecryptChained<kLanes>(roundKeys_.data(), from + i, to + i, previous);
    }
    for (; i < count; ++i) {
      DecryptChained<1>(roundKeys_.data(), from + i, to + i, previous);
    }
  }
  chain = std::bit_cast<Block>(previous);
}

namespace {

// The functions below carry the names that RFC 5831 gives them.
using Words = std::array<uint64_t, 4>;

constexpr Words kC3 = {0xFF00FF00FF00FF00, 0x00FF00FF00FF00FF, 0xFF0000FF00FFFF00,
                       0xFF00FFFF000000FF};

Words Xor(const Words& x, const Words& y) {
  return {x[0] ^ y[0], x[1] ^ y[1], x[2] ^ y[2], x[3] ^ y[3]};
}

// Words are stored lowest first, so this moves the 256-bit value down by one word and puts the XOR
// of the two lowest on top.
Words A(const Words& x) {
  return {x[1], x[2], x[3], x[0] ^ x[1]};
}

Digest P(const Words& x) {
  Digest key;
  for (size_t i = 0; i < key.size(); ++i) {
    // Key byte i is byte i / 4 of word i % 4; byte 5, for instance, is byte 1 of word 1.
    key[i] = static_cast<uint8_t>(x[i % 4] >> 8 * (i / 4));
  }
  return key;
}

Words Psi(Words x, int times) {
  for (int i = 0; i < times; ++i) {
    // A shift register of sixteen 16-bit units. Only the low 16 bits of the feedback survive the
    // shift by 48 below.
    const uint64_t feedback = x[0] ^ x[0] >> 16 ^ x[0] >> 32 ^ x[0] >> 48 ^ x[3] ^ x[3] >> 48;
    x = {x[0] >> 16 | x[1] << 48, x[1] >> 16 | x[2] << 48, x[2] >> 16 | x[3] << 48,
         x[3] >> 16 | feedback << 48};
  }
  return x;
}

void Step(const GostRoundTables& tables, Words& state, const Words& message) {
  Words u = state;
  Words v = message;
  Words encrypted;
  for (size_t i = 0; i < encrypted.size(); ++i) {
    Secret<RoundKeys> keys;
    FillRoundKeys(P(Xor(u, v)), Direction::Encrypt, keys);
    uint64_t blocks[] = {state[i]};
    RunRounds(tables, keys.data(), blocks);
    encrypted[i] = blocks[0];
    // The constant enters on the way from the second key to the third; the other keys use none.
    u = i == 1 ? Xor(A(u), kC3) : A(u);
    v = A(A(v));
  }
  state = Psi(Xor(state, Psi(Xor(message, Psi(encrypted, 12)), 1)), 61);
}

}  // namespace

// The cipher's tables are not owned.
GostHash::GostHash() : tables_(std::shared_ptr<void>(), &kCipherTables) {}

GostHash::GostHash(const GostSbox& sbox) : tables_(std::make_shared<GostRoundTables>(sbox)) {}

void GostHash::AbsorbPending() {
  Step(*tables_, state_, pending_);
  bool carry = false;
  for (size_t i = 0; i < sum_.size(); ++i) {
    const uint64_t before = sum_[i];
    sum_[i] += pending_[i] + carry;
    // With a carry coming in, an unchanged word has overflowed too: 5 plus 2^64 - 1 plus 1 is 5
    // again, with a carry out.
    carry = carry ? sum_[i] <= before : sum_[i] < before;
  }
  // Clearing the block also supplies the zero padding if the last block is short.
  pending_.fill(0);
}

GostHash& GostHash::Update(ConstByteSpan data) {
  while (!data.empty()) {
    const ByteSpan room = WritableElementBytes(pending_).subspan(length_ % kBlockSize);
    const size_t count = std::min(room.size(), data.size());
    CopyBytes(room, data.first(count));
    length_ += count;
    data = data.subspan(count);
    // A full block is absorbed at once, so a length that is a multiple of the block size means
    // nothing is waiting.
    if (count == room.size()) {
      AbsorbPending();
    }
  }
  return *this;
}

Digest GostHash::Finish() {
  if (length_ % kBlockSize != 0) {
    AbsorbPending();
  }
  // The length is in bits and leaves out the padding. Both closing steps change state_, so the
  // object cannot go on hashing the same message afterwards.
  Step(*tables_, state_, {length_ * 8, 0, 0, 0});
  Step(*tables_, state_, sum_);
  Digest digest;
  CopyBytes(digest, ElementBytes(state_));
  return digest;
}

}  // namespace Crypto
