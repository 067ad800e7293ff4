// Both sides encrypt pieces of 1 MiB into memory and decrypt them back.
#define OPENSSL_SUPPRESS_DEPRECATED  // The GOST peer exists only as an engine.
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "backup/archive_control.h"
#include "backup/crypt/encrypted_file.h"
#include "backup/crypt/encrypted_object.h"
#include "backup/crypt/openssl.h"
#include "harness/benchmark.h"
#include "support/data.h"
#include "support/memory_file.h"

namespace {

// Each pass writes one piece through the encrypting side and reads it back into the same buffer,
// so the next pass starts from what decryption returned.
void RunStreams(Crypto::ProtectionType type, int pieces) {
  const Bytes key(33, static_cast<uint8_t>(type));
  Bytes piece = RandomBytes(kMiB);
  MemoryFile file;
  o_file* writer = &file;
  ri_file* reader = &file;
  std::unique_ptr<o_file> encryptor;
  std::unique_ptr<ri_file> decryptor;
  // From here on the streams are used through `writer` and `reader`, so the two owners declared
  // above must live until the last call.
  ThrowIfFailed(Crypto::WrapForEncryption(writer, key, encryptor));
  ThrowIfFailed(Crypto::WrapForDecryption(reader, key, decryptor));
  for (int i = 0; i < pieces; ++i) {
    backupmedia::WritePaddingRequest open;
    backupmedia::FlushEncryptionRequest close;
    file.Rewind();
    writer->IOCTL(open);
    writer->Write(piece);
    writer->IOCTL(close);
    // The opening request reports in `inserted` how far in the data starts, so this seek must
    // follow the writer's calls.
    reader->Seek(static_cast<int64_t>(open.inserted));
    reader->Read(piece);
  }
  // The loop checks nothing, so an error in a pass surfaces here and fails the run.
  writer->ThrowIfError();
  reader->ThrowIfError();
}

void RunEvp(const EVP_CIPHER* cipher, ENGINE* engine, int pieces) {
  const Bytes key(32, 1);
  Bytes piece = RandomBytes(kMiB);
  Bytes stored(piece.size());
  const Crypto::OpenSslPtr<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new());
  const auto transform = [&](const Bytes& input, Bytes& output, bool encrypt) {
    int written = 0;
    // Initialising again restarts the chain from the IV, so each call stands alone. Without
    // padding the output is as long as the input and decryption holds back no last block; that
    // needs whole blocks, and 1 MiB is 65536 blocks of 16 bytes.
    if (!EVP_CipherInit_ex(context.get(), cipher, engine, key.data(), key.data(), encrypt) ||
        !EVP_CIPHER_CTX_set_padding(context.get(), 0) ||
        !EVP_CipherUpdate(context.get(), output.data(), &written, input.data(), kMiB)) {
      throw std::runtime_error("the peer's cipher failed");
    }
  };
  for (int i = 0; i < pieces; ++i) {
    transform(piece, stored, true);
    transform(stored, piece, false);
  }
}

// 512 pieces make 512 MiB in each direction, on both sides.
const BenchmarkCase kAes("aes-stream", [] {
  Compare({.ours = [] { RunStreams(Crypto::ProtectionType::Aes, 512); },
           .peer = [] { RunEvp(EVP_aes_256_cbc(), nullptr, 512); },
           .peerName = "EVP AES-256-CBC"});
});

const BenchmarkCase kGost("gost-stream", [] {
  Compare({.ours = [] { RunStreams(Crypto::ProtectionType::Gost, 32); },
           .peer =
               [] {
                 ENGINE* engine = ENGINE_by_id("gost");
                 if (engine == nullptr || !ENGINE_init(engine)) {
                   throw std::runtime_error("OpenSSL's GOST engine is missing");
                 }
                 RunEvp(ENGINE_get_cipher(engine, NID_gost89_cbc), engine, 32);
               },
           .peerName = "gost89-cbc"});
});

}  // namespace
