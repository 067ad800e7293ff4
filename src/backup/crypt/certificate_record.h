// The key records that are addressed to a certificate. A certificate or PKCS #12 file that cannot
// be used throws FileError::Corrupted.
#pragma once

#include <optional>

#include "backup/crypt/descriptor.h"
#include "backup/crypt/openssl.h"

namespace Crypto {

// The SHA-1 digest of a certificate's DER form.
using Thumbprint = std::array<uint8_t, 20>;

KeyRecord SealForCertificate(const KeyRecord& record, ConstByteSpan certificate);

class PrivateKey {
 public:
  PrivateKey(ConstByteSpan pkcs12, std::u16string_view password);

  // The record inside; nothing when it is not addressed to this key or does not decrypt.
  std::optional<KeyRecord> Open(const KeyRecord& sealed);

 private:
  Thumbprint thumbprint_;
  OpenSslPtr<EVP_PKEY_CTX> context_;
};

}  // namespace Crypto
