// The two cipher suites. Everything else in this component is a template over one of them.
//
// An engine object is a key set up for one direction and serves one thread at a time. Its Cbc
// transforms the whole blocks of `input` into `output`, which may be the same bytes, and leaves the
// last ciphertext block in `chain`. A hash is copied to continue from a common start; Finish ends
// its use.
#pragma once

#include <array>
#include <memory>

#include "backup/crypt/encrypted_object.h"
#include "backup/crypt/openssl.h"

namespace Crypto {

enum class Direction { Encrypt, Decrypt };

using Digest = Secret<std::array<uint8_t, 32>>;

// XORs all of `source` into the start of `target`.
void XorBytes(ByteSpan target, ConstByteSpan source);

class Sha256 {
 public:
  static constexpr size_t kBlockSize = 64;

  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);

  Sha256& Update(ConstByteSpan data);
  Digest Finish();

 private:
  OpenSslPtr<EVP_MD_CTX> context_;
};

class CryptEngineAES {
 public:
  static constexpr ProtectionType kType = ProtectionType::Aes;
  static constexpr size_t kBlockSize = 16;
  using Block = std::array<uint8_t, kBlockSize>;
  using Hash = Sha256;

  static constexpr bool IsKeyLength(size_t length) {
    return length == 16 || length == 24 || length == 32;
  }

  CryptEngineAES(ConstByteSpan key, Direction direction);
  void Cbc(ConstByteSpan input, ByteSpan output, Block& chain);

 private:
  OpenSslPtr<EVP_CIPHER_CTX> context_;
  Direction direction_;
};

// The substitution of GOST 28147-89: row i replaces the i-th lowest nibble of a word, and digit j
// of a row, counted from the most significant, is what replaces the value j.
using GostSbox = std::array<uint64_t, 8>;

// That of the parameter set id-Gost28147-89-CryptoPro-A-ParamSet.
inline constexpr GostSbox kCryptoProASbox = {
    0x96328B17A4EFC0D5, 0x37E98AF0526CB4D1, 0xE462B3D8CF5A0719, 0xE7ACD13902B4F856,
    0xB5198DF0E423C7A6, 0x3ADC120B75948FE6, 0x1D297A608C45F3BE, 0xBAF50CE8623917D4};

// The round function of the cipher under one substitution.
struct GostRoundTables;

// GOST R 34.11-94 (RFC 5831) with a zero starting value. Stored keys depend on its using the
// cipher's S-box, not the one that is usual for this hash.
class GostHash {
 public:
  static constexpr size_t kBlockSize = 32;

  GostHash();
  // The hash under another substitution.
  explicit GostHash(const GostSbox& sbox);

  GostHash& Update(ConstByteSpan data);
  Digest Finish();

 private:
  // A 256-bit number, lowest word first.
  using Words = std::array<uint64_t, 4>;

  void AbsorbPending();

  std::shared_ptr<const GostRoundTables> tables_;
  Secret<Words> state_{};
  Secret<Words> sum_{};
  Secret<Words> pending_{};
  uint64_t length_ = 0;
};

// GOST 28147-89 (RFC 5830) with kCryptoProASbox.
class CryptEngineGOST {
 public:
  static constexpr ProtectionType kType = ProtectionType::Gost;
  static constexpr size_t kBlockSize = 8;
  using Block = std::array<uint8_t, kBlockSize>;
  using Hash = GostHash;

  static constexpr bool IsKeyLength(size_t length) { return length == 32; }

  CryptEngineGOST(ConstByteSpan key, Direction direction);
  void Cbc(ConstByteSpan input, ByteSpan output, Block& chain) const;
  // One block, as a little-endian number.
  uint64_t Transform(uint64_t block) const;

 private:
  Secret<std::array<uint32_t, 32>> roundKeys_;
  Direction direction_;
};

}  // namespace Crypto
