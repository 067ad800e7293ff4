/*
 * Builds SHA-256 and AES in CBC mode on libcrypto's EVP contexts. A constructor sets its context
 * up once, and later calls reuse it. Cbc keeps no chain between calls: the caller passes one in
 * and gets back the value that continues it, so one keyed context can serve unrelated chains.
 */
#include <openssl/evp.h>

#include <algorithm>

#include "backup/crypt/engines.h"
#include "common/arithmetic.h"

namespace Crypto {
namespace {

// libcrypto counts in int.
constexpr size_t kMaxCallSize = kGiB;

const EVP_CIPHER* CbcCipher(size_t keyLength) {
  return keyLength == 16   ? EVP_aes_128_cbc()
         : keyLength == 24 ? EVP_aes_192_cbc()
                           : EVP_aes_256_cbc();
}

}  // namespace

void XorBytes(ByteSpan target, ConstByteSpan source) {
  for (size_t i = 0; i < source.size(); ++i) {
    target[i] ^= source[i];
  }
}

Sha256::Sha256() {
  InitializeOpenSsl();
  context_.reset(EVP_MD_CTX_new());
  RequireAllocated(context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr));
}

// The empty context comes first because EVP_MD_CTX_copy_ex needs an existing target.
Sha256::Sha256(const Sha256& other) : context_(EVP_MD_CTX_new()) {
  *this = other;
}

Sha256& Sha256::operator=(const Sha256& other) {
  RequireAllocated(context_ && EVP_MD_CTX_copy_ex(context_.get(), other.context_.get()));
  return *this;
}

Sha256& Sha256::Update(ConstByteSpan data) {
  RequireAllocated(EVP_DigestUpdate(context_.get(), data.data(), data.size()));
  return *this;
}

Digest Sha256::Finish() {
  Digest digest;
  RequireAllocated(EVP_DigestFinal_ex(context_.get(), digest.data(), nullptr));
  return digest;
}

CryptEngineAES::CryptEngineAES(ConstByteSpan key, Direction direction) : direction_(direction) {
  InitializeOpenSsl();
  context_.reset(EVP_CIPHER_CTX_new());
  RequireAllocated(context_ &&
                   EVP_CipherInit_ex(context_.get(), CbcCipher(key.size()), nullptr, key.data(),
                                     nullptr, direction == Direction::Encrypt) &&
                   EVP_CIPHER_CTX_set_padding(context_.get(), 0));
}

void CryptEngineAES::Cbc(ConstByteSpan input, ByteSpan output, Block& chain) {
  constexpr int kSameDirection = -1;
  // Trailing bytes short of a block are ignored: of 40 input bytes, 32 are transformed.
  while (input.size() >= kBlockSize) {
    const size_t size = std::min<size_t>(AlignDown(input.size(), kBlockSize), kMaxCallSize);
    // A null cipher and key leave the expanded key in place, so this sets only the IV.
    RequireAllocated(
        EVP_CipherInit_ex(context_.get(), nullptr, nullptr, nullptr, chain.data(), kSameDirection));
    // Saved before the update, which may overwrite this ciphertext when input and output are the
    // same bytes.
    if (direction_ == Direction::Decrypt) {
      CopyBytes(chain, input.first(size).last(kBlockSize));
    }
    int written = 0;
    // With padding off and whole blocks only, the update writes everything at once and no final
    // call is needed.
    RequireAllocated(EVP_CipherUpdate(context_.get(), output.data(), &written, input.data(),
                                      static_cast<int>(size)));
    if (direction_ == Direction::Encrypt) {
      CopyBytes(chain, output.first(size).last(kBlockSize));
    }
    input = input.subspan(size);
    output = output.subspan(size);
  }
}

}  // namespace Crypto
