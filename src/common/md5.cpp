#include "common/md5.h"

#include <algorithm>
#include <bit>

#include "common/endian.h"

namespace {

// floor(2^32 * |sin(i + 1)|)
constexpr uint32_t kSines[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391};

constexpr int kRotations[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

void Md5::Compress(const uint8_t* block) {
  const auto* words = reinterpret_cast<const le32*>(block);
  auto [a, b, c, d] = state_;
#pragma GCC unroll 64
  for (int step = 0; step < 64; ++step) {
    // `b` is the newest value; each form keeps its use as late as it can.
    uint32_t sum = a + kSines[step];
    if (step < 16) {
      sum = (sum + words[step]) + (d ^ (b & (c ^ d)));
    } else if (step < 32) {
      sum = (sum + words[(5 * step + 1) % 16] + (c & ~d)) + (b & d);
    } else if (step < 48) {
      sum = (sum + words[(3 * step + 5) % 16]) + (b ^ (c ^ d));
    } else {
      sum = (sum + words[7 * step % 16]) + (c ^ (b | ~d));
    }
    a = d;
    d = c;
    c = b;
    b += std::rotl(sum, kRotations[step / 16][step % 4]);
  }
  state_ = {state_[0] + a, state_[1] + b, state_[2] + c, state_[3] + d};
}

Md5& Md5::Update(ConstByteSpan data) {
  while (!data.empty()) {
    const size_t filled = length_ % kBlockSize;
    const size_t count = std::min(kBlockSize - filled, data.size());
    if (count == kBlockSize) {
      Compress(data.data());
    } else {
      CopyBytes(ByteSpan(pending_).subspan(filled), data.first(count));
      if (filled + count == kBlockSize) {
        Compress(pending_.data());
      }
    }
    length_ += count;
    data = data.subspan(count);
  }
  return *this;
}

Md5Digest Md5::Finish() {
  static constexpr std::array<uint8_t, kBlockSize> kPadding{0x80};
  const le64 bitCount = length_ * 8;
  Update(ConstByteSpan(kPadding).first(kBlockSize - (length_ + sizeof(bitCount)) % kBlockSize));
  Update(AsBytes(bitCount));
  return std::bit_cast<Md5Digest>(std::array<le32, 4>{state_[0], state_[1], state_[2], state_[3]});
}

void Md5Crypt(Md5CryptRecord& record, ConstByteSpan password) {
  constexpr std::string_view kMagic = "$1$";
  constexpr uint8_t kZero = 0;
  constexpr int kRounds = 1000;

  const Md5Digest alternate = Md5().Update(password).Update(record.salt).Update(password).Finish();
  Md5 first;
  first.Update(password).Update(ElementBytes(kMagic)).Update(record.salt);
  for (size_t i = 0; i < password.size(); ++i) {
    first.Update(AsBytes(alternate[i % alternate.size()]));
  }
  for (size_t bits = password.size(); bits != 0; bits >>= 1) {
    first.Update(bits & 1 ? AsBytes(kZero) : password.first(1));
  }
  record.digest = first.Finish();

  for (int round = 0; round < kRounds; ++round) {
    const ConstByteSpan digest = record.digest;
    Md5 hash;
    hash.Update(round % 2 != 0 ? password : digest);
    if (round % 3 != 0) {
      hash.Update(record.salt);
    }
    if (round % 7 != 0) {
      hash.Update(password);
    }
    record.digest = hash.Update(round % 2 != 0 ? digest : password).Finish();
  }
}
