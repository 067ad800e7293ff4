/*
 * Feeds generated data through the compressors that CreateCompressor makes for ids 0 to 12 and
 * compares what comes back. Zlib output is inflated by zlib itself as well as by the project's
 * decompressor, so a mistake shared by both halves cannot cancel out. Fixed hex strings pin the
 * exact output for a few inputs. The last tests separate damaged input, reported as CorruptImage,
 * from caller mistakes, reported as Internal.
 */
#include "resizer/compress/compressor.h"

#include <zlib.h>

#include "resizer/compress/fast_deflate.h"
#include "resizer/library/errors.h"
#include "support/expect.h"

namespace resizer {
namespace {

// Literals, runs and copies of every length and distance, so that matches take tokens back.
Bytes Patchwork(size_t size, uint64_t seed) {
  TestRandom random(seed);
  // One byte has to exist before the loop, since the first copy needs something to point back to.
  Bytes data = {0};
  while (data.size() < size) {
    // With 10 bytes present and a shift giving 16, the bound is min(10, 16) = 10, so a copy starts
    // inside the data. Shifts up to 16 also reach beyond deflate's window of 32 KiB.
    const size_t distance = 1 + random.Below(std::min(data.size(), size_t{1} << random.Below(17)));
    for (size_t left = random.Below(size_t{1} << random.Below(10)); left != 0; --left) {
      data.push_back(data[data.size() - distance]);
    }
    data.push_back(static_cast<uint8_t>(random.Next()));
  }
  data.resize(size);
  return data;
}

Bytes InflateWithZlib(ConstByteSpan stream, size_t expectedSize) {
  // The spare byte lets a stream that inflates to one byte too many come back with its real size,
  // so the caller's comparison fails.
  Bytes plain(expectedSize + 1);
  uLongf size = plain.size();
  uLong used = stream.size();
  EXPECT_EQ(uncompress2(plain.data(), &size, stream.data(), &used), Z_OK);
  EXPECT_EQ(used, stream.size());
  plain.resize(size);
  return plain;
}

TEST(Compressor, EveryIdKeepsItsBoundAndInflates) {
  for (uint32_t id = 0; id <= 12; ++id) {
    const auto compressor = CreateCompressor(id);
    const auto decompressor = CreateDecompressor(id);
    for (const size_t size : {0, 1, 65535, 65536}) {
      for (const Bytes& plain : {RandomBytes(size), Bytes(size, 0xF0), CompressibleBytes(size)}) {
        SCOPED_TRACE(testing::Message() << "id " << id << ", size " << size);
        const Bytes stored = compressor->Process(plain);
        EXPECT_LE(stored.size(), decompressor->MaxOutputSize(size));
        EXPECT_TRUE(id == compression::kStored || InflateWithZlib(stored, size) == plain);
        EXPECT_TRUE(decompressor->Process(stored) == plain);
        Bytes exact(size);
        EXPECT_EQ(decompressor->Process(stored, exact), size);
      }
    }
  }
}

TEST(Compressor, FastZipSurvivesEveryKindOfRepeat) {
  const auto compressor = CreateCompressor(compression::kFastZip);
  // Seeds below 380 double as sizes and cover the lengths 0 to 379; the last twenty give 150,380
  // to 150,399 bytes.
  for (uint64_t seed = 0; seed < 400; ++seed) {
    const size_t size = seed < 380 ? seed : 150'000 + seed;
    for (const Bytes& plain : {Patchwork(size, seed), RandomBytes(size, seed)}) {
      ASSERT_TRUE(InflateWithZlib(compressor->Process(plain), size) == plain) << seed;
    }
  }
}

TEST(Compressor, KnownStreams) {
  const auto compress = [](uint32_t id, const Bytes& plain) {
    return ToHex(CreateCompressor(id)->Process(plain));
  };
  EXPECT_EQ(compress(0, {}), "01000000");
  EXPECT_EQ(compress(1, {}), "7801030000000001");
  EXPECT_EQ(compress(12, {'a'}), "78014b040000620062");
  // The last four bytes are the Adler-32 checksum: 1 + 100 * 97 = 9701 = 0x25e5 is its low half.
  EXPECT_EQ(compress(12, Bytes(100, 'a')), "78014ba40300007a4725e5");
  EXPECT_EQ(compress(12, Bytes(65535)).size(), 2 * 423u);
  EXPECT_EQ(compress(12, RandomBytes(65536)), compress(1, RandomBytes(65536)));
}

TEST(Compressor, FilterStoresWhatHasTooFewRepeats) {
  EXPECT_EQ(EstimateMatchedBytes(Bytes(8), 1), 0u);
  EXPECT_EQ(EstimateMatchedBytes(Bytes(100), 1), 90u);
  Bytes data = RandomBytes(30'000);
  data.resize(40'000);
  EXPECT_LT(CreateCompressor(compression::kZlibBest, 20)->Process(data).size(), 31'000u);
  // Only a quarter of the data repeats, too little for 50. The result is one stored block: 40,000
  // bytes, 5 of block header, 2 of zlib header and 4 of checksum.
  EXPECT_EQ(CreateCompressor(compression::kZlibBest, 50)->Process(data).size(), 40'011u);
}

TEST(Compressor, DamageIsCorruptionAndLeavesTheDecompressorUsable) {
  const Bytes plain = CompressibleBytes(3000);
  for (const uint32_t id : {compression::kStored, compression::kZlibBest}) {
    const Bytes good = CreateCompressor(id)->Process(plain);
    Bytes longer = good;
    longer.push_back(0);
    Bytes flipped = good;
    flipped[good.size() / 2] ^= 1;
    const auto decompressor = CreateDecompressor(id);
    Bytes output(plain.size());
    for (const Bytes& bad : {Bytes(), Bytes(good.begin(), good.end() - 1), longer, flipped}) {
      EXPECT_THROWS_CODE(decompressor->Process(bad, output), ResizerError::CorruptImage);
      EXPECT_THROWS_CODE(decompressor->Process(bad), ResizerError::CorruptImage);
    }
    // An output buffer one byte too small for an intact stream counts as corruption too.
    EXPECT_THROWS_CODE(decompressor->Process(good, ByteSpan(output).subspan(1)),
                       ResizerError::CorruptImage);
    EXPECT_EQ(decompressor->Process(good), plain);
  }
}

TEST(Compressor, MisuseIsAnInternalError) {
  EXPECT_THROWS_CODE(CreateCompressor(13), ResizerError::Internal);
  EXPECT_THROWS_CODE(CreateDecompressor(UINT32_MAX), ResizerError::Internal);
  Bytes output(100);
  for (const uint32_t id : {0, 1, 5, 12}) {
    EXPECT_THROWS_CODE(CreateCompressor(id)->Process(RandomBytes(100), output),
                       ResizerError::Internal);
  }
}

}  // namespace
}  // namespace resizer
