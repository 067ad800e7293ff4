// The compression algorithms of disk images. Every form but Stored is a complete zlib stream, so
// an image records only whether its data is Stored or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/bytes.h"

namespace resizer {

// Compression ids. Those from kZlibFastest to kZlibBest are the zlib levels 1 to 9.
namespace compression {
inline constexpr uint32_t kStored = 0;     // The bytes, then their Adler-32, little-endian.
inline constexpr uint32_t kZipStored = 1;  // Also stands for "any zlib stream" when reading.
inline constexpr uint32_t kZlibFastest = 2;
inline constexpr uint32_t kZlibBest = 10;
inline constexpr uint32_t kHuffmanOnly = 11;
inline constexpr uint32_t kFastZip = 12;
}  // namespace compression

// One direction of one algorithm. An object serves any number of chunks, also after a failure, but
// only one thread at a time. A decompressor throws CorruptImage for input that is damaged, has
// trailing bytes or does not fit the output.
class Compressor {
 public:
  virtual ~Compressor() = default;

  // Returns the number of bytes produced. A compressor needs MaxOutputSize bytes of room.
  virtual size_t Process(ConstByteSpan input, ByteSpan output) = 0;
  // Makes the room itself.
  virtual Bytes Process(ConstByteSpan input);
  // The largest compressed form of `size` plain bytes, in either direction.
  virtual uint64_t MaxOutputSize(uint64_t size) const = 0;
};

// With a `percent` from 1 to 100 the zlib levels and FastZip deflate only input of which about that
// share lies in repeats, and store the rest.
std::unique_ptr<Compressor> CreateCompressor(uint32_t id, uint32_t percent = 0);
std::unique_ptr<Compressor> CreateDecompressor(uint32_t id);

// Makes `flag` readable by the decompressor of `id`, changing it as little as possible.
void SetCompressionFlag(uint32_t id, uint32_t& flag);

}  // namespace resizer
