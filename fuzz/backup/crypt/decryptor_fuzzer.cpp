// Reads and requests at any position, sequential or positional, compared with the file decrypted in
// one piece: every byte that the file holds in whole blocks must arrive, and arrive right.
#include <algorithm>
#include <cassert>

#include "backup/archive_control.h"
#include "backup/crypt/encrypted_file.h"
#include "backup/crypt/engines.h"
#include "common/byte_view.h"
#include "support/data.h"
#include "support/memory_file.h"

namespace {

// One round of requests and a read, taken as raw bytes from the input, so any field can hold any
// value.
struct Step {
  uint8_t position;
  uint8_t size;
  uint8_t volumeStart;
  uint8_t volumeLength;
  // Bit 0: a positional read rather than a sequential one. Bit 1: the next part opens first.
  uint8_t kind;
  sle64 preloadStart;
  sle64 preloadLength;
};

// The archive's positional reads, straight from its bytes.
class PositionalReader final : public pread_file {
 public:
  explicit PositionalReader(const Bytes& data) : data_(data) {}
  Common::Error Pread(ByteSpan buffer, int64_t offset, uint64_t& done) override {
    // An offset past the end is clamped to it: the read then succeeds with zero bytes.
    const size_t start = std::min<size_t>(offset, data_.size());
    done = std::min(buffer.size(), data_.size() - start);
    CopyBytes(buffer, ConstByteSpan(data_).subspan(start, done));
    return {};
  }

 private:
  // Borrowed from the MemoryFile in Run, which is declared earlier and so outlives this reader.
  const Bytes& data_;
};

// Decrypts the file in one piece as the reference, then plays the steps against the wrapped
// reader. One reader serves all the steps, so what a step leaves behind is there for the next.
template <class Engine>
void Run(size_t fileSize, ByteView steps) {
  // The first byte names the engine and the 32 after it are the key proper, which is why the
  // engine below gets the span from 1.
  const Bytes key(33, static_cast<uint8_t>(Engine::kType));
  MemoryFile file(RandomBytes(fileSize));
  PositionalReader positional(file.Data());
  // A last partial block can't be decrypted: with 16-byte blocks, 100 bytes give 96.
  Bytes plain(AlignDown(fileSize, Engine::kBlockSize));
  typename Engine::Block chain{};
  Engine(ConstByteSpan(key).subspan(1), Crypto::Direction::Decrypt).Cbc(file.Data(), plain, chain);

  ri_file* reader = &file;
  std::unique_ptr<ri_file> decryptor;
  Crypto::WrapForDecryption(reader, key, decryptor);
  for (; steps.size() >= sizeof(Step); steps = steps.From(sizeof(Step))) {
    const auto step = steps.Read<Step>();
    // Set anew in each round, since it captures that round's step by reference.
    file.onControl = [&](MemoryFile&, ControlRequest& request) {
      if (auto* bounds = request.As<backupmedia::VolumeBoundsRequest>()) {
        bounds->start = step.volumeStart;
        bounds->length = step.volumeLength;
      } else if (auto* answer = request.As<backupmedia::PositionalReaderRequest>()) {
        answer->reader = &positional;
      }
      return true;
    };
    backupmedia::PreloadRequest preload;
    preload.start = step.preloadStart;
    preload.length = step.preloadLength;
    reader->IOCTL(preload);
    if ((step.kind & 2) != 0) {
      backupmedia::NextPartRequest next;
      reader->IOCTL(next);
    }
    if (step.volumeLength != 0) {
      backupmedia::VolumeBoundsRequest bounds;
      reader->IOCTL(bounds);
    }
    // Starts one block in, so with 16-byte blocks positions run from 16 to 271 and can pass the
    // end of a file of at most 255 bytes.
    const size_t position = Engine::kBlockSize + step.position;
    Bytes buffer(step.size);
    uint64_t done = 0;
    if ((step.kind & 1) != 0) {
      backupmedia::PositionalReaderRequest request;
      reader->IOCTL(request);
      assert(request.reader != nullptr);
      // A seek by 0 tells the position without moving it. A positional read must leave it as it
      // was.
      const uint64_t before = reader->SeekRel(0);
      assert(!request.reader->Pread(buffer, static_cast<int64_t>(position), done));
      assert(reader->SeekRel(0) == before);
    } else {
      reader->Seek(position);
      reader->Read(buffer, done);
      assert(reader->SeekRel(0) == position + done);
    }
    assert(!reader->HasError());
    // With 96 plain bytes, a read of 50 at 86 expects 10, and one at 200 is clamped to 96 and
    // expects none.
    const std::string_view expected =
        AsText(plain).substr(std::min(position, plain.size()), buffer.size());
    assert(done == expected.size());
    assert(AsText(buffer).substr(0, done) == expected);
  }
}

}  // namespace

// The first byte is the file's size and the rest are steps. Both engines get the same input, which
// covers two block sizes, 16 and 8 bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size != 0) {
    const ConstByteSpan steps(data + 1, size - 1);
    Run<Crypto::CryptEngineAES>(data[0], steps);
    Run<Crypto::CryptEngineGOST>(data[0], steps);
  }
  return 0;
}
