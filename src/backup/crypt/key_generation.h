// New archive keys and descriptors. Parameters that cannot be served are FileError::NotSupported;
// an invalid key or an unusable certificate is FileError::Corrupted.
#pragma once

#include "backup/crypt/encrypted_object.h"

namespace Crypto {

Common::Error GenerateKey(const EncryptionParameters& parameters, ArchiveKey& key,
                          Bytes& descriptor);

// Builds a descriptor that opens an existing key for other recipients.
Common::Error ChangeEncryptionParameters(const EncryptionParameters& parameters, ConstByteSpan key,
                                         Bytes& descriptor);

}  // namespace Crypto
