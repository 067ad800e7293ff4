#pragma once

#include <array>

#include "common/bytes.h"

using Md5Digest = std::array<uint8_t, 16>;

// RFC 1321.
class Md5 {
 public:
  static Md5Digest Of(ConstByteSpan data) { return Md5().Update(data).Finish(); }

  Md5& Update(ConstByteSpan data);
  // Ends the object's use.
  Md5Digest Finish();

 private:
  static constexpr size_t kBlockSize = 64;

  void Compress(const uint8_t* block);

  std::array<uint32_t, 4> state_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  uint64_t length_ = 0;
  std::array<uint8_t, kBlockSize> pending_{};
};

// The password check of legacy archives, as it is stored.
struct Md5CryptRecord {
  std::array<uint8_t, 4> salt;
  Md5Digest digest;
};
static_assert(sizeof(Md5CryptRecord) == 20);

// Sets the record's digest to the raw "$1$" hash of the password under the record's salt.
void Md5Crypt(Md5CryptRecord& record, ConstByteSpan password);
