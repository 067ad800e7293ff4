// Reads and requests at any position, compared with the file decrypted in one piece.
#include <algorithm>
#include <cassert>

#include "backup/archive_control.h"
#include "backup/crypt/encrypted_file.h"
#include "backup/crypt/engines.h"
#include "common/byte_view.h"
#include "support/data.h"
#include "support/memory_file.h"

namespace {

struct Step {
  uint8_t position;
  uint8_t size;
  uint8_t volumeStart;
  uint8_t volumeLength;
  sle64 preloadStart;
  sle64 preloadLength;
};

template <class Engine>
void Run(size_t fileSize, ByteView steps) {
  const Bytes key(33, static_cast<uint8_t>(Engine::kType));
  MemoryFile file(RandomBytes(fileSize));
  Bytes plain(AlignDown(fileSize, Engine::kBlockSize));
  typename Engine::Block chain{};
  Engine(ConstByteSpan(key).subspan(1), Crypto::Direction::Decrypt).Cbc(file.Data(), plain, chain);

  ri_file* reader = &file;
  std::unique_ptr<ri_file> decryptor;
  Crypto::WrapForDecryption(reader, key, decryptor);
  for (; steps.size() >= sizeof(Step); steps = steps.From(sizeof(Step))) {
    const auto step = steps.Read<Step>();
    file.onControl = [&](MemoryFile&, ControlRequest& request) {
      if (auto* bounds = request.As<backupmedia::VolumeBoundsRequest>()) {
        bounds->start = step.volumeStart;
        bounds->length = step.volumeLength;
      }
      return true;
    };
    backupmedia::PreloadRequest preload;
    preload.start = step.preloadStart;
    preload.length = step.preloadLength;
    reader->IOCTL(preload);
    if (step.volumeLength != 0) {
      backupmedia::VolumeBoundsRequest bounds;
      reader->IOCTL(bounds);
    }
    const size_t position = Engine::kBlockSize + step.position;
    Bytes buffer(step.size);
    uint64_t done = 0;
    reader->Seek(position);
    reader->Read(buffer, done);
    assert(!reader->HasError());
    assert(AsText(buffer).substr(0, done) ==
           AsText(plain).substr(std::min(position, plain.size()), buffer.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size != 0) {
    const ConstByteSpan steps(data + 1, size - 1);
    Run<Crypto::CryptEngineAES>(data[0], steps);
    Run<Crypto::CryptEngineGOST>(data[0], steps);
  }
  return 0;
}
