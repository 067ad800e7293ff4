#include "resizer/compress/fast_deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include "common/checksum.h"
#include "common/endian.h"

namespace resizer {
namespace {

static_assert(std::endian::native == std::endian::little);

constexpr std::array<uint8_t, 2> kZlibHeader = {0x78, 0x01};
constexpr std::array<uint8_t, 2> kEmptyFinalBlock = {0x03, 0x00};
constexpr size_t kMaxStoredBlock = 65535;
constexpr size_t kMinMatch = 3;
constexpr size_t kMaxMatch = 258;
constexpr size_t kMaxDistance = 32768;
// From here on the distance's extra bits make the shortest match cost more than its literals.
constexpr size_t kMaxShortMatchDistance = 16384;

struct StoredBlockHeader {
  uint8_t isFinal;
  le16 length;
  le16 complement;
};
static_assert(sizeof(StoredBlockHeader) == 5);

template <typename T>
T Load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

// Bits in the order in which they enter the stream, least significant first.
struct Code {
  uint32_t bits;
  uint32_t length;

  constexpr Code Then(Code next) const {
    return {bits | next.bits << length, length + next.length};
  }
};

// Huffman codes enter the stream most significant bit first.
constexpr Code Reversed(uint32_t value, uint32_t length) {
  uint32_t bits = 0;
  for (uint32_t i = 0; i < length; ++i) {
    bits |= (value >> i & 1) << (length - 1 - i);
  }
  return {bits, length};
}

// RFC 1951, section 3.2.6.
constexpr Code FixedSymbol(uint32_t symbol) {
  if (symbol < 144) {
    return Reversed(0x30 + symbol, 8);
  }
  if (symbol < 256) {
    return Reversed(0x190 + symbol - 144, 9);
  }
  if (symbol < 280) {
    return Reversed(symbol - 256, 7);
  }
  return Reversed(0xC0 + symbol - 280, 8);
}

// RFC 1951, section 3.2.5: four symbols for each count of extra bits.
constexpr Code MatchLengthCode(uint32_t lengthAboveMinimum) {
  const uint32_t value = lengthAboveMinimum;
  if (value == kMaxMatch - kMinMatch) {
    return FixedSymbol(285);
  }
  const uint32_t extra = std::bit_width(value | 4) - 3;
  return FixedSymbol(257 + 4 * extra + (value >> extra)).Then({value & ((1u << extra) - 1), extra});
}

template <size_t kSize>
constexpr std::array<Code, kSize> Tabulate(Code (*code)(uint32_t)) {
  std::array<Code, kSize> table{};
  for (uint32_t i = 0; i < kSize; ++i) {
    table[i] = code(i);
  }
  return table;
}

constexpr auto kLiterals = Tabulate<256>(FixedSymbol);
constexpr auto kMatchLengths = Tabulate<256>(MatchLengthCode);
constexpr auto kDistanceSymbols = Tabulate<30>([](uint32_t symbol) { return Reversed(symbol, 5); });
constexpr Code kFinalFixedBlockHeader = {0b011, 3};
constexpr Code kEndOfBlock = FixedSymbol(256);

// Two symbols for each count of extra bits.
Code DistanceCode(size_t distance) {
  const auto value = static_cast<uint32_t>(distance - 1);
  const uint32_t extra = std::bit_width(value | 2) - 2;
  return kDistanceSymbols[2 * extra + (value >> extra)].Then({value & ((1u << extra) - 1), extra});
}

// Stores eight bytes at a time, so the buffer must reach seven bytes past the last one written.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* output) : next_(output) {}

  void Put(Code code) {
    pending_ |= uint64_t{code.bits} << count_;
    count_ += code.length;
    std::memcpy(next_, &pending_, sizeof(pending_));
    next_ += count_ / 8;
    pending_ >>= count_ & ~7u;
    count_ %= 8;
  }

  void TakeBack(uint32_t bits) {
    next_ -= (bits + 7 - count_) / 8;
    count_ = (count_ - bits) % 8;
    pending_ = *next_ & ((1u << count_) - 1);
  }

  const uint8_t* WholeBytesEnd() const { return next_; }
  uint8_t* PaddedEnd() const { return next_ + (count_ != 0); }

 private:
  uint8_t* next_;
  uint64_t pending_ = 0;
  uint32_t count_ = 0;
};

struct MatchTables {
  static constexpr uint32_t kHashSize = 16384;
  static constexpr uint32_t kCoveredBits = 9;

  // The latest position, modulo 65536, of each hash of three bytes. A stale entry is harmless
  // because the bytes are compared before a match is used.
  std::array<uint16_t, kHashSize> positions{};
  // By a token's end position modulo 256: its output bits, above the input bytes it covers.
  std::array<uint16_t, 256> tokens{};
};

// The greedy pass. A match grows backwards over whole tokens already written, which are then taken
// back; that recovers most of what a single hash candidate misses.
class FixedHuffmanPass {
 public:
  FixedHuffmanPass(ConstByteSpan input, uint8_t* output, MatchTables& tables)
      : in_(input.data()), size_(input.size()), out_(output), tables_(tables) {}

  // Returns the end of the block, or nothing once the output reaches `limit`.
  [[gnu::flatten]] std::optional<uint8_t*> Run(const uint8_t* limit) {
    out_.Put(kFinalFixedBlockHeader);
    PutLiteral();
    while (position_ + kMinMatch <= size_) {
      PutToken();
      if (out_.WholeBytesEnd() >= limit) {
        return std::nullopt;
      }
    }
    Code tail = {0, 0};
    while (position_ < size_) {
      tail = tail.Then(kLiterals[in_[position_++]]);
    }
    out_.Put(tail.Then(kEndOfBlock));
    return out_.PaddedEnd();
  }

 private:
  static constexpr uint32_t kThreeBytes = 0xFFFFFF;

  // The byte before `position` and the three from it on, the first one on top.
  uint32_t Window(size_t position) const {
    return __builtin_bswap32(Load<uint32_t>(in_ + position - 1));
  }

  uint16_t& Slot(uint32_t window) {
    const uint32_t bytes = window & kThreeBytes;
    return tables_.positions[(bytes >> 10 ^ bytes) % MatchTables::kHashSize];
  }

  void PutToken() {
    const uint32_t window = Window(position_);
    if (window >> 8 == (window & kThreeBytes)) {
      const size_t end = MatchEnd(1);
      PutMatch(end, 1);
      Index(end - 2, end);
      return;
    }
    uint16_t& slot = Slot(window);
    const size_t distance = static_cast<uint16_t>(position_ - slot);
    if (RepeatsAt(distance, window)) {
      const size_t end = MatchEnd(distance);
      if (PutMatch(end, distance)) {
        Index(end - std::min(end - matchStart_, distance + 2), end);
        return;
      }
    }
    slot = static_cast<uint16_t>(position_);
    PutLiteral();
  }

  bool RepeatsAt(size_t distance, uint32_t window) const {
    const size_t candidate = position_ - distance;
    return distance >= 2 && distance <= kMaxDistance &&
           __builtin_bswap32(Load<uint32_t>(in_ + candidate)) >> 8 == (window & kThreeBytes);
  }

  size_t MatchEnd(size_t distance) const {
    const size_t limit = std::min(position_ + kMaxMatch, size_);
    size_t end = position_ + kMinMatch;
    for (; end + sizeof(uint64_t) <= limit; end += sizeof(uint64_t)) {
      const uint64_t difference = Load<uint64_t>(in_ + end) ^ Load<uint64_t>(in_ + end - distance);
      if (difference != 0) {
        return end + std::countr_zero(difference) / 8;
      }
    }
    while (end < limit && in_[end] == in_[end - distance]) {
      ++end;
    }
    return end;
  }

  // Moves the position back over the tokens that the match covers too.
  void TakeBackTokens(size_t end, size_t distance) {
    const size_t lowest = end >= distance + kMaxMatch ? end - kMaxMatch : distance;
    uint32_t bits = 0;
    while (position_ > lowest && in_[position_ - 1] == in_[position_ - 1 - distance]) {
      const uint32_t token = tables_.tokens[position_ % 256];
      const size_t start = position_ - token % (1u << MatchTables::kCoveredBits);
      if (start < lowest || !Repeats(start, position_ - 1, distance)) {
        break;
      }
      position_ = start;
      bits += token >> MatchTables::kCoveredBits;
    }
    if (bits != 0) {
      out_.TakeBack(bits);
    }
  }

  bool Repeats(size_t start, size_t end, size_t distance) const {
    while (start < end && in_[start] == in_[start - distance]) {
      ++start;
    }
    return start == end;
  }

  // Returns false, with nothing changed, for a match that is not worth its bits.
  bool PutMatch(size_t end, size_t distance) {
    TakeBackTokens(end, distance);
    const size_t length = end - position_;
    if (length == kMinMatch && distance > kMaxShortMatchDistance) {
      return false;
    }
    matchStart_ = position_;
    Put(kMatchLengths[length - kMinMatch].Then(DistanceCode(distance)), length);
    return true;
  }

  void PutLiteral() { Put(kLiterals[in_[position_]], 1); }

  void Put(Code code, size_t covered) {
    out_.Put(code);
    position_ += covered;
    tables_.tokens[position_ % 256] =
        static_cast<uint16_t>(code.length << MatchTables::kCoveredBits | covered);
  }

  void Index(size_t start, size_t end) {
    if (end + kMinMatch > size_) {
      return;
    }
    for (size_t at = start; at < end; ++at) {
      Slot(Window(at)) = static_cast<uint16_t>(at);
    }
  }

  const uint8_t* const in_;
  const size_t size_;
  size_t position_ = 0;
  size_t matchStart_ = 0;
  BitWriter out_;
  MatchTables& tables_;
};

uint8_t* Emit(uint8_t* output, ConstByteSpan bytes) {
  return std::copy(bytes.begin(), bytes.end(), output);
}

uint8_t* DeflateStored(ConstByteSpan input, uint8_t* output) {
  if (input.empty()) {
    return Emit(output, kEmptyFinalBlock);
  }
  while (!input.empty()) {
    const auto length = static_cast<uint16_t>(std::min(input.size(), kMaxStoredBlock));
    const StoredBlockHeader header = {length == input.size(), length,
                                      static_cast<uint16_t>(~length)};
    output = Emit(Emit(output, AsBytes(header)), input.first(length));
    input = input.subspan(length);
  }
  return output;
}

// The limit lies three bytes short of the stored form's end. With the checksum's four that leaves
// the seven spare bytes which BitWriter needs.
uint8_t* DeflateFast(ConstByteSpan input, uint8_t* output) {
  if (input.empty()) {
    return DeflateStored(input, output);
  }
  const size_t fullBlocks = (input.size() - 1) / kMaxStoredBlock;
  const uint8_t* limit = output + 2 + input.size() + sizeof(StoredBlockHeader) * fullBlocks;
  MatchTables tables;
  const std::optional<uint8_t*> end = FixedHuffmanPass(input, output, tables).Run(limit);
  return end ? *end : DeflateStored(input, output);
}

size_t WriteZipStream(ConstByteSpan input, ByteSpan output,
                      uint8_t* (*deflate)(ConstByteSpan, uint8_t*)) {
  const be32 checksum = Adler32(input);
  uint8_t* const end = deflate(input, Emit(output.data(), kZlibHeader));
  return Emit(end, AsBytes(checksum)) - output.data();
}

// Samples the input with a table of eight-byte hashes, in ever longer steps while nothing matches.
class MatchEstimator {
 public:
  explicit MatchEstimator(ConstByteSpan input)
      : in_(input.data()), last_(input.size() - sizeof(uint64_t)) {}

  uint64_t Run(uint64_t limit) {
    while (Search()) {
      do {
        if (!ExtendForward() || count_ >= limit) {
          return count_;
        }
        Slot(position_ - 2) = static_cast<uint32_t>(position_ - 2);
      } while (Probe());
    }
    return count_;
  }

 private:
  uint32_t& Slot(size_t position) {
    return table_[(Load<uint64_t>(in_ + position) * 0xFFFFFFCF1BBCDCBB >> 28) % table_.size()];
  }

  bool Probe() {
    uint32_t& slot = Slot(position_);
    match_ = slot;
    slot = static_cast<uint32_t>(position_);
    return position_ - match_ <= kMaxDistance &&
           Load<uint32_t>(in_ + match_) == Load<uint32_t>(in_ + position_);
  }

  // Finds the next match and counts the bytes by which it extends backwards.
  bool Search() {
    const size_t anchor = position_;
    for (size_t misses = 0;; position_ += ++misses >> 6) {
      if (++position_ > last_) {
        return false;
      }
      if (Probe()) {
        break;
      }
    }
    const size_t most = std::min(position_ - anchor, match_);
    size_t back = 0;
    while (back < most && in_[match_ - back - 1] == in_[position_ - back - 1]) {
      ++back;
    }
    count_ += back;
    return true;
  }

  // Returns false at the end of the input. The first five bytes of a match count as two.
  bool ExtendForward() {
    position_ += 5;
    match_ += 5;
    count_ += 2;
    while (position_ <= last_) {
      const uint64_t difference = Load<uint64_t>(in_ + match_) ^ Load<uint64_t>(in_ + position_);
      const size_t equal = std::countr_zero(difference) / 8;
      position_ += equal;
      match_ += equal;
      count_ += equal;
      if (difference != 0) {
        break;
      }
    }
    return position_ <= last_;
  }

  const uint8_t* const in_;
  const size_t last_;
  size_t position_ = 0;
  size_t match_ = 0;
  uint64_t count_ = 0;
  std::array<uint32_t, 4096> table_{};
};

}  // namespace

size_t WriteStoredZipStream(ConstByteSpan input, ByteSpan output) {
  return WriteZipStream(input, output, DeflateStored);
}

size_t WriteFastZipStream(ConstByteSpan input, ByteSpan output) {
  return WriteZipStream(input, output, DeflateFast);
}

uint64_t EstimateMatchedBytes(ConstByteSpan input, uint64_t limit) {
  return input.size() <= sizeof(uint64_t) ? 0 : MatchEstimator(input).Run(limit);
}

}  // namespace resizer
