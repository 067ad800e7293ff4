/*
 * Compresses and decompresses chunks, either as plain bytes with a checksum or as zlib streams.
 * CreateCompressor chooses among several writers and may wrap one in a filter that merely stores
 * input with few repeats; because all but the plain form yield zlib streams, one inflating class
 * reads them. The zlib classes keep their z_stream between calls and reset it at the start of each
 * Process, so a failed chunk leaves nothing behind for the next.
 */
#include "resizer/compress/compressor.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <string>

#include "common/byte_view.h"
#include "common/checksum.h"
#include "common/endian.h"
#include "resizer/compress/fast_deflate.h"
#include "resizer/library/errors.h"

namespace resizer {
namespace {

void RequireRoom(ByteSpan output, uint64_t needed, const std::string& compressor) {
  if (output.size() < needed) {
    throw InternalError(compressor + " destination buffer too small");
  }
}

class UncompressedCompressorBase : public Compressor {
 public:
  uint64_t MaxOutputSize(uint64_t size) const override { return size + sizeof(le32); }
};

class UncompressedCompressor final : public UncompressedCompressorBase {
 public:
  size_t Process(ConstByteSpan input, ByteSpan output) override {
    RequireRoom(output, MaxOutputSize(input.size()), "UncompressedCompressor");
    std::ranges::copy(input, output.begin());
    MutableByteView(output).Write(input.size(), le32(Adler32(input)));
    return input.size() + sizeof(le32);
  }
};

class UncompressedDecompressor final : public UncompressedCompressorBase {
 public:
  size_t Process(ConstByteSpan input, ByteSpan output) override {
    // Without this the subtraction below would wrap for input shorter than the checksum.
    if (input.size() < sizeof(le32)) {
      throw CorruptImage();
    }
    const ConstByteSpan plain = input.first(input.size() - sizeof(le32));
    // The size is tested first and the copy comes last, so the output stays untouched when the
    // chunk is damaged.
    if (plain.size() > output.size() ||
        ByteView(input).Read<le32>(plain.size()) != Adler32(plain)) {
      throw CorruptImage();
    }
    std::ranges::copy(plain, output.begin());
    return plain.size();
  }
};

class UncompressedZipCompressor : public Compressor {
 public:
  size_t Process(ConstByteSpan input, ByteSpan output) override {
    RequireRoom(output, ZipBound(input.size()), "UncompressedZipCompressor");
    return WriteStoredZipStream(input, output);
  }
  uint64_t MaxOutputSize(uint64_t size) const override { return ZipBound(size); }
};

class FastZipCompressor final : public Compressor {
 public:
  size_t Process(ConstByteSpan input, ByteSpan output) override {
    // The fast writer stores eight bytes at a time and falls back to the stored form when it gains
    // too little, so it needs the full bound even for input that compresses well.
    RequireRoom(output, ZipBound(input.size()), "FastZipCompressor");
    return WriteFastZipStream(input, output);
  }
  uint64_t MaxOutputSize(uint64_t size) const override { return ZipBound(size); }
};

// Spares the inner compressor the input that has too few repeats to be worth its time.
class CompressionFilter final : public UncompressedZipCompressor {
 public:
  CompressionFilter(std::unique_ptr<Compressor> inner, uint32_t divisor)
      : inner_(std::move(inner)), divisor_(divisor) {}

  size_t Process(ConstByteSpan input, ByteSpan output) override {
    // With a divisor of 10, input of 65536 bytes must show 6553 repeated bytes to reach the inner
    // compressor. Input shorter than the divisor gives 0, which any estimate meets. The estimate
    // may stop at the threshold, so compressible input need not be scanned to its end.
    const uint64_t threshold = input.size() / divisor_;
    return EstimateMatchedBytes(input, threshold) >= threshold
               ? inner_->Process(input, output)
               : UncompressedZipCompressor::Process(input, output);
  }
  uint64_t MaxOutputSize(uint64_t size) const override { return inner_->MaxOutputSize(size); }

 private:
  const std::unique_ptr<Compressor> inner_;
  const uint32_t divisor_;
};

class ZLibCompressorBase : public Compressor {
 public:
  ZLibCompressorBase() = default;
  // zlib's internal state points back to its z_stream, and two copies would free the same state.
  ZLibCompressorBase(const ZLibCompressorBase&) = delete;
  ZLibCompressorBase& operator=(const ZLibCompressorBase&) = delete;

  uint64_t MaxOutputSize(uint64_t size) const override { return size + size / 1000 + 12; }

 protected:
  static constexpr int kWindowBits = 15;

  static void Check(int status, const std::string& call) {
    if (status == Z_MEM_ERROR) {
      NewHandler::Handler();
    }
    if (status != Z_OK) {
      throw InternalError(call + " failed");
    }
  }

  // Runs deflate or inflate until it stops for any reason but the end of a slice, and removes what
  // it used from the front of both spans. Z_BUF_ERROR means that one of the spans ran out.
  int Pump(int (*step)(z_streamp, int), ConstByteSpan& input, ByteSpan& output) {
    constexpr size_t kMaxSlice = 0x40000000;  // zlib counts in 32 bits.
    uint8_t noRoom = 0;                       // zlib refuses a null output even of no size.
    for (;;) {
      const auto offered = static_cast<uInt>(std::min(input.size(), kMaxSlice));
      const auto room = static_cast<uInt>(std::min(output.size(), kMaxSlice));
      stream_.next_in = input.data();
      stream_.avail_in = offered;
      stream_.next_out = output.empty() ? &noRoom : output.data();
      stream_.avail_out = room;
      // Z_FINISH comes with the last slice of input and, as zlib demands, with every call after
      // it, since what is left then still fits one slice. With enough output room, 2.5 GiB of
      // input goes as 1, 1 and 0.5 GiB, and only the third carries it.
      const int status = step(&stream_, offered == input.size() ? Z_FINISH : Z_NO_FLUSH);
      input = input.subspan(offered - stream_.avail_in);
      output = output.subspan(room - stream_.avail_out);
      if (status == Z_MEM_ERROR) {
        NewHandler::Handler();
      }
      // Under Z_FINISH inflate reports Z_BUF_ERROR for a full output slice even when more room
      // lies behind it, so that case goes another round. Once the output is wholly used, the error
      // goes to the caller.
      const bool sliceIsFull = stream_.avail_out == 0 && !output.empty();
      if (status != Z_OK && !(status == Z_BUF_ERROR && sliceIsFull)) {
        return status;
      }
    }
  }

  z_stream stream_{};
};

class ZLibCompressor final : public ZLibCompressorBase {
 public:
  ZLibCompressor(int level, int strategy) {
    constexpr int kMemoryLevel = 8;
    Check(deflateInit2(&stream_, level, Z_DEFLATED, kWindowBits, kMemoryLevel, strategy),
          "deflateInit");
  }
  ~ZLibCompressor() override { deflateEnd(&stream_); }

  size_t Process(ConstByteSpan input, ByteSpan output) override {
    Check(deflateReset(&stream_), "deflateReset");
    ByteSpan room = output;
    if (Pump(deflate, input, room) != Z_STREAM_END) {
      throw InternalError("deflate failed");
    }
    return output.size() - room.size();
  }
};

class ZLibDecompressor final : public ZLibCompressorBase {
 public:
  ZLibDecompressor() { Check(inflateInit2(&stream_, kWindowBits), "inflateInit"); }
  ~ZLibDecompressor() override { inflateEnd(&stream_); }

  size_t Process(ConstByteSpan input, ByteSpan output) override {
    Check(inflateReset(&stream_), "inflateReset");
    ByteSpan room = output;
    // Input left after the stream's end counts as damage, like a stream that is cut short or too
    // long for the output.
    if (Pump(inflate, input, room) != Z_STREAM_END || !input.empty()) {
      throw CorruptImage();
    }
    return output.size() - room.size();
  }

  Bytes Process(ConstByteSpan input) override {
    Check(inflateReset(&stream_), "inflateReset");
    // MaxOutputSize bounds the compressed size, not the plain one, so this buffer grows as needed.
    // The extra byte keeps it from being empty, since doubling zero would never make room. Input
    // of 1000 bytes that expands to 5000 takes buffers of 1001, 2002, 4004 and 8008.
    Bytes output(input.size() + 1);
    ByteSpan room = output;
    int status = Pump(inflate, input, room);
    while (status == Z_BUF_ERROR && room.empty()) {
      const size_t produced = output.size();
      output.resize(2 * produced);
      // The resize may move the buffer, so room is taken anew; inflate carries on where it
      // stopped.
      room = ByteSpan(output).subspan(produced);
      status = Pump(inflate, input, room);
    }
    if (status != Z_STREAM_END || !input.empty()) {
      throw CorruptImage();
    }
    output.resize(output.size() - room.size());
    return output;
  }
};

std::unique_ptr<Compressor> Filtered(std::unique_ptr<Compressor> inner, uint32_t percent) {
  if (percent == 0) {
    return inner;
  }
  // Capping percent keeps the divisor at 1 or more. The division rounds down: 30 gives 3, a third
  // of the input, and 51 or more gives 1.
  return std::make_unique<CompressionFilter>(std::move(inner), 100 / std::min(percent, 100u));
}

}  // namespace

Bytes Compressor::Process(ConstByteSpan input) {
  Bytes output(MaxOutputSize(input.size()));
  output.resize(Process(input, output));
  return output;
}

std::unique_ptr<Compressor> CreateCompressor(uint32_t id, uint32_t percent) {
  switch (id) {
    case compression::kStored:
      return std::make_unique<UncompressedCompressor>();
    case compression::kZipStored:
      return std::make_unique<UncompressedZipCompressor>();
    case compression::kHuffmanOnly:
      return std::make_unique<ZLibCompressor>(Z_BEST_SPEED, Z_HUFFMAN_ONLY);
    case compression::kFastZip:
      return Filtered(std::make_unique<FastZipCompressor>(), percent);
  }
  // The switch has taken 0, 1, 11 and 12, so only 2 to 10 pass this check; id 6, for example,
  // becomes level 5.
  if (id > compression::kZlibBest) {
    throw InternalError("unknown compression algorithm in CreateCompressor");
  }
  const int level = Z_BEST_SPEED + static_cast<int>(id - compression::kZlibFastest);
  return Filtered(std::make_unique<ZLibCompressor>(level, Z_DEFAULT_STRATEGY), percent);
}

std::unique_ptr<Compressor> CreateDecompressor(uint32_t id) {
  if (id == compression::kStored) {
    return std::make_unique<UncompressedDecompressor>();
  }
  if (id > compression::kFastZip) {
    throw InternalError("unknown decompression algorithm");
  }
  return std::make_unique<ZLibDecompressor>();
}

void SetCompressionFlag(uint32_t id, uint32_t& flag) {
  // A zlib id raises a flag of 0 to 1 and leaves a higher one alone, so 6 stays 6. Stored sets it
  // to 0 whatever it was.
  flag = id == compression::kStored ? id : std::max(flag, compression::kZipStored);
}

}  // namespace resizer
