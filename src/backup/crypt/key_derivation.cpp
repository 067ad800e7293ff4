/*
 * Turns a password and a salt into a 32-byte key in one of three ways: an iterated hash, PBKDF2 or
 * scrypt. The last two share Hmac, which keeps two hashes that have already taken in the padded
 * password, so that a new message starts from a copy and the password is not hashed again. Scrypt
 * expands the salt into rows, has RoMix stir them against a large table, and folds the results
 * into the key through the same Hmac.
 */
#include "backup/crypt/key_derivation.h"

#include <algorithm>
#include <bit>

#include "common/endian.h"

namespace Crypto {
namespace {

template <class Hash>
class Hmac {
 public:
  explicit Hmac(ConstByteSpan key) {
    constexpr uint8_t kInnerPad = 0x36;
    constexpr uint8_t kOuterPad = 0x5C;
    // Only a key longer than a block is hashed first. With GostHash, 32 bytes are used as they are
    // and 33 are not.
    if (key.size() > Hash::kBlockSize) {
      Prime(inner_, Hash().Update(key).Finish(), kInnerPad);
      Prime(outer_, Hash().Update(key).Finish(), kOuterPad);
    } else {
      Prime(inner_, key, kInnerPad);
      Prime(outer_, key, kOuterPad);
    }
  }

  // A hash to feed the message to and then hand to Finish.
  Hash Begin() const { return inner_; }

  // Consumes `message`: after the inner digest is taken, the same object is reused for the outer
  // hash.
  Digest Finish(Hash& message) const {
    const Digest innerDigest = message.Finish();
    message = outer_;
    return message.Update(innerDigest).Finish();
  }

  // The first iteration of a PBKDF2 block, over a hash that was fed the salt.
  Digest FinishBlock(Hash salted, be32 blockNumber) const {
    // `salted` is a copy, so the caller can use one salted hash for many block numbers. The number
    // goes in as four big-endian bytes.
    return Finish(salted.Update(AsBytes(blockNumber)));
  }

 private:
  static void Prime(Hash& hash, ConstByteSpan key, uint8_t pad) {
    Secret<std::array<uint8_t, Hash::kBlockSize>> block;
    // Bytes beyond the end of the key keep the bare pad value, which amounts to filling up the key
    // with zeros.
    block.fill(pad);
    XorBytes(block, key);
    hash.Update(block);
  }

  Hash inner_;
  Hash outer_;
};

struct SalsaBlock {
  SalsaBlock& operator^=(const SalsaBlock& other) {
    for (int i = 0; i < 16; ++i) {
      words[i] ^= other.words[i];
    }
    return *this;
  }

  uint32_t words[16];
};
static_assert(std::endian::native == std::endian::little, "Words are filled from bytes in place.");

// Each line reads the word that the line before it changed, so the order is fixed.
inline void QuarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[b] ^= std::rotl(x[a] + x[d], 7);
  x[c] ^= std::rotl(x[b] + x[a], 9);
  x[d] ^= std::rotl(x[c] + x[b], 13);
  x[a] ^= std::rotl(x[d] + x[c], 18);
}

void Salsa20With8Rounds(SalsaBlock& block) {
  SalsaBlock mixed = block;
  for (int round = 0; round < 8; round += 2) {
    // Four calls mix the columns and the next four the rows, which makes two rounds per pass.
    QuarterRound(mixed.words, 0, 4, 8, 12);
    QuarterRound(mixed.words, 5, 9, 13, 1);
    QuarterRound(mixed.words, 10, 14, 2, 6);
    QuarterRound(mixed.words, 15, 3, 7, 11);
    QuarterRound(mixed.words, 0, 1, 2, 3);
    QuarterRound(mixed.words, 5, 6, 7, 4);
    QuarterRound(mixed.words, 10, 11, 8, 9);
    QuarterRound(mixed.words, 15, 12, 13, 14);
  }
  for (int i = 0; i < 16; ++i) {
    block.words[i] += mixed.words[i];
  }
}

// Input and output must not overlap, since results land ahead of blocks still to be read. Even
// results fill the first half and odd ones the second: with four blocks, 0, 1, 2, 3 go to 0, 2, 1,
// 3.
void BlockMix(std::span<const SalsaBlock> input, std::span<SalsaBlock> output) {
  SalsaBlock running = input.back();
  for (size_t i = 0; i < input.size(); ++i) {
    Salsa20With8Rounds(running ^= input[i]);
    output[i / 2 + i % 2 * input.size() / 2] = running;
  }
}

// `memory` holds n + 1 rows of the size of `row`: the table and one of scratch.
void RoMix(std::span<SalsaBlock> row, std::span<SalsaBlock> memory, uint32_t n) {
  const auto memoryRow = [&](size_t index) {
    return memory.subspan(index * row.size(), row.size());
  };
  for (uint32_t i = 0; i < n; ++i) {
    std::ranges::copy(row, memoryRow(i).begin());
    BlockMix(memoryRow(i), row);
  }
  const auto scratch = memoryRow(n);
  for (uint32_t i = 0; i < n; ++i) {
    // The mask equals a remainder only because n is a power of two: with n = 8, a word of 13 picks
    // row 5.
    const auto chosen = memoryRow(row.back().words[0] & (n - 1));
    for (size_t k = 0; k < row.size(); ++k) {
      (scratch[k] = row[k]) ^= chosen[k];
    }
    BlockMix(scratch, row);
  }
}

}  // namespace

template <class Hash>
Digest IteratedHash(ConstByteSpan password, ConstByteSpan salt) {
  constexpr int kExtraRounds = 1000;
  const Hash fresh;
  Digest digest = Hash(fresh).Update(password).Update(salt).Finish();
  for (int round = 0; round < kExtraRounds; ++round) {
    digest = Hash(fresh).Update(digest).Update(salt).Finish();
  }
  return digest;
}

// The result is a single block of output, so the block number stays 1. One iteration returns the
// first link unchanged.
template <class Hash>
Digest Pbkdf2(ConstByteSpan password, ConstByteSpan salt, uint32_t iterations) {
  const Hmac<Hash> hmac(password);
  Digest link = hmac.FinishBlock(hmac.Begin().Update(salt), 1);
  Digest result = link;
  for (uint32_t i = 1; i < iterations; ++i) {
    link = hmac.Finish(hmac.Begin().Update(link));
    XorBytes(result, link);
  }
  return result;
}

template <class Hash>
Digest Scrypt(ConstByteSpan password, ConstByteSpan salt, uint32_t n, uint32_t r, uint32_t p) {
  const size_t rowSize = 2 * size_t{r};
  // One row to work on, n for the table and one of scratch. With r = 8 and n = 16384, a row is
  // 1024 bytes and the whole is 16779264. Widening to size_t first keeps the product from wrapping
  // at 32 bits.
  SecretVector<SalsaBlock> memory(rowSize * (size_t{n} + 2));
  const auto row = std::span(memory).first(rowSize);
  const ByteSpan rowBytes = WritableElementBytes(row);

  const Hmac<Hash> hmac(password);
  const Hash salted = hmac.Begin().Update(salt);
  Hash mixedRows = hmac.Begin();
  uint32_t blockNumber = 0;
  for (uint32_t i = 0; i < p; ++i) {
    for (size_t offset = 0; offset < rowBytes.size(); offset += sizeof(Digest)) {
      // The numbering runs on across rows: with r = 8 the first row takes blocks 1 to 32 and the
      // second starts at 33.
      CopyBytes(rowBytes.subspan(offset), hmac.FinishBlock(salted, ++blockNumber));
    }
    RoMix(row, std::span(memory).subspan(rowSize), n);
    // Rows are mixed one after another in the same memory and hashed as they are finished, so p
    // adds time but no memory.
    mixedRows.Update(rowBytes);
  }
  return hmac.FinishBlock(mixedRows, 1);
}

// The templates are defined in this source file, so another hash type needs its own lines here to
// link.
template Digest IteratedHash<Sha256>(ConstByteSpan, ConstByteSpan);
template Digest IteratedHash<GostHash>(ConstByteSpan, ConstByteSpan);
template Digest Pbkdf2<Sha256>(ConstByteSpan, ConstByteSpan, uint32_t);
template Digest Pbkdf2<GostHash>(ConstByteSpan, ConstByteSpan, uint32_t);
template Digest Scrypt<Sha256>(ConstByteSpan, ConstByteSpan, uint32_t, uint32_t, uint32_t);
template Digest Scrypt<GostHash>(ConstByteSpan, ConstByteSpan, uint32_t, uint32_t, uint32_t);

}  // namespace Crypto
