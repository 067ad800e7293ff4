// From a descriptor and a password or private key to the archive key.
#pragma once

#include <memory>

#include "backup/crypt/encrypted_object.h"

namespace Crypto {

// Serves one thread at a time. Once it holds a key, both CanUse... answer false.
class RecoverKeyProcessor {
 public:
  virtual ~RecoverKeyProcessor() = default;

  virtual bool HasRecoveredKey() const = 0;
  virtual bool CanUsePassword() const = 0;
  virtual bool CanUsePrivateKey() const = 0;
  virtual Common::Error SetPassword(std::u16string_view password) = 0;
  // `password` protects the PKCS #12 file. Success without a key means that the certificate's
  // record turned into a password record, which SetPassword now opens.
  virtual Common::Error SetPrivateKey(ConstByteSpan pkcs12, std::u16string_view password) = 0;
  // The descriptor, with such records in their new form.
  virtual Common::Error ExportKeyRecords(Bytes& descriptor) const = 0;
  virtual Common::Error GetRecoveredKey(ArchiveKey& key) const = 0;
};

// A damaged descriptor is FileError::Corrupted, and leaves `processor` null.
Common::Error CreateRecoverKeyProcessor(ConstByteSpan descriptor,
                                        std::unique_ptr<RecoverKeyProcessor>& processor);

// Checks a key that came from elsewhere. Of a cipher key only the type and length can be checked.
Common::Error ValidateRecoveredKey(ConstByteSpan descriptor, ConstByteSpan key);

}  // namespace Crypto
