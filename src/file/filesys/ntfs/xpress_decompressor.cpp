#include "file/filesys/ntfs/xpress_decompressor.h"

#include <algorithm>
#include <array>

#include "common/byte_view.h"
#include "common/endian.h"

namespace ntfs::XpressDecompression {
namespace {

constexpr uint32_t kLiteralCount = 256;
constexpr uint32_t kSymbolCount = 512;
constexpr uint32_t kCodeLengthsSize = kSymbolCount / 2;
constexpr uint32_t kMaxCodeLength = 15;
constexpr uint32_t kMinMatchLength = 3;

// Little-endian 16-bit words, most significant bit first, read one word ahead. The extra bytes of
// long match lengths lie between the words, wherever the reading ahead has got to.
class BitStream {
 public:
  explicit BitStream(ByteView input) : input_(input) {
    bits_ = uint32_t{PopBytes<le16>()} << 16;
    bits_ |= PopBytes<le16>();
  }

  // Bits beyond the input read as zeros. `count` is 1 to 15.
  uint32_t PeekBits(uint32_t count) const { return bits_ >> (32 - count); }

  uint32_t PopBits(uint32_t count) {
    if (count == 0)
      return 0;
    if (count > validBits_)
      ThrowCorrupted();
    const uint32_t value = PeekBits(count);
    bits_ <<= count;
    validBits_ -= count;
    if (validBits_ < 16)
      Refill();
    return value;
  }

  template <class T>
  T PopBytes() {
    const T value = input_.Read<T>(position_);
    position_ += sizeof(T);
    return value;
  }

 private:
  void Refill() {
    const size_t left = input_.size() - position_;
    if (left == 0)
      return;
    const uint32_t word = left == 1 ? uint32_t{PopBytes<uint8_t>()} : uint32_t{PopBytes<le16>()};
    validBits_ += left == 1 ? 8 : 16;
    bits_ |= word << (32 - validBits_);
  }

  ByteView input_;
  size_t position_ = 0;
  uint32_t bits_ = 0;
  uint32_t validBits_ = 32;
};

// A canonical code. Padded to 15 bits, the codes of each length fill one interval, and the
// intervals follow one another in the order of their lengths.
class HuffmanDecoder {
 public:
  explicit HuffmanDecoder(ByteView codeLengths) {
    std::array<uint8_t, kSymbolCount> lengths;
    std::array<uint32_t, kMaxCodeLength + 1> counts{};
    for (uint32_t symbol = 0; symbol < kSymbolCount; ++symbol) {
      lengths[symbol] = codeLengths.Read<uint8_t>(symbol / 2) >> (symbol % 2 * 4) & 0x0F;
      ++counts[lengths[symbol]];
    }
    for (uint32_t length = 1; length <= kMaxCodeLength; ++length) {
      codeEnd_[length] = codeEnd_[length - 1] + (counts[length] << (kMaxCodeLength - length));
      firstSymbol_[length + 1] = firstSymbol_[length] + counts[length];
    }
    // Every sequence of bits must start with exactly one code.
    if (codeEnd_[kMaxCodeLength] != 1u << kMaxCodeLength)
      ThrowCorrupted();

    auto next = firstSymbol_;
    for (uint16_t symbol = 0; symbol < kSymbolCount; ++symbol) {
      if (lengths[symbol] != 0)
        symbols_[next[lengths[symbol]]++] = symbol;
    }
    uint8_t length = 1;
    for (uint32_t prefix = 0; prefix < shortestLength_.size(); ++prefix) {
      while (prefix << kPrefixShift >= codeEnd_[length])
        ++length;
      shortestLength_[prefix] = length;
    }
  }

  uint32_t Decode(BitStream& stream) const {
    const uint32_t code = stream.PeekBits(kMaxCodeLength);
    uint32_t length = shortestLength_[code >> kPrefixShift];
    while (code >= codeEnd_[length])
      ++length;
    stream.PopBits(length);
    const uint32_t rank = (code - codeEnd_[length - 1]) >> (kMaxCodeLength - length);
    return symbols_[firstSymbol_[length] + rank];
  }

 private:
  static constexpr uint32_t kPrefixBits = 9;
  static constexpr uint32_t kPrefixShift = kMaxCodeLength - kPrefixBits;

  std::array<uint32_t, kMaxCodeLength + 1> codeEnd_{};      // By length.
  std::array<uint32_t, kMaxCodeLength + 2> firstSymbol_{};  // By length: an index of symbols_.
  std::array<uint16_t, kSymbolCount> symbols_{};            // In the order of their codes.
  std::array<uint8_t, 1u << kPrefixBits> shortestLength_{};
};

size_t ReadMatchLength(uint32_t nibble, BitStream& stream) {
  if (nibble < 0x0F)
    return nibble + kMinMatchLength;
  const uint8_t extra = stream.PopBytes<uint8_t>();
  return (extra < 0xFF ? nibble + extra : uint32_t{stream.PopBytes<le16>()}) + kMinMatchLength;
}

}  // namespace

void DecompressImpl(ConstByteSpan input, ByteSpan output) {
  const HuffmanDecoder decoder(ByteView(input).Sub(0, kCodeLengthsSize));
  BitStream stream(ByteView(input).From(kCodeLengthsSize));
  size_t position = 0;
  while (position < output.size()) {
    const uint32_t symbol = decoder.Decode(stream);
    if (symbol < kLiteralCount) {
      output[position++] = static_cast<uint8_t>(symbol);
      continue;
    }
    const size_t length = ReadMatchLength(symbol & 0x0F, stream);
    const uint32_t offsetBits = (symbol - kLiteralCount) >> 4;
    const size_t offset = stream.PopBits(offsetBits) + (1u << offsetBits);
    if (offset > position || length > output.size() - position)
      ThrowCorrupted();
    // Byte by byte: a match may repeat what it has just written.
    for (const size_t end = position + length; position < end; ++position) {
      output[position] = output[position - offset];
    }
  }
}

}  // namespace ntfs::XpressDecompression
