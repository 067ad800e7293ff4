/*
 * Creates archive keys and the descriptors from which recipients can get them back. NewArchiveKey
 * draws a random master key or, for the legacy check, uses the password itself; MakeDescriptor
 * then picks the descriptor's form from the key's leading type byte. GenKey writes one record per
 * recipient for AES and GOST. Helpers throw, and the two public functions turn that into a
 * returned error.
 */
#include "backup/crypt/key_generation.h"

#include <algorithm>

#include "backup/crypt/certificate_record.h"
#include "backup/crypt/engines.h"
#include "backup/crypt/password_record.h"
#include "common/file_error.h"
#include "common/random.h"

namespace Crypto {
namespace {

void RequireSupported(bool supported, const Common::ErrorSite& site = {}) {
  if (!supported) {
    throw MakeError(FileError::NotSupported, site);
  }
}

// 0 for what is no AES algorithm.
size_t AesKeyLength(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::Aes128:
      return 16;
    case Algorithm::Aes192:
      return 24;
    case Algorithm::Aes256:
      return 32;
    default:
      return 0;
  }
}

// Also the last gate for algorithms that are neither GOST nor AES: whatever is not a password
// check for exactly one recipient, with a password and no certificate, is refused.
SecretBytes LegacyPassword(const EncryptionParameters& parameters) {
  const auto& recipients = parameters.recipients;
  RequireSupported(parameters.algorithm == Algorithm::PasswordCheck && recipients.size() == 1 &&
                   recipients[0].certificate.empty() && !recipients[0].password.empty());
  return PasswordToUtf8(recipients[0].password.Text());
}

Bytes MakeLegacyDescriptor(const EncryptionParameters& parameters) {
  Md5CryptDescriptor descriptor{ProtectionType::Md5Crypt, {}};
  // The salt has to be in place before Md5Crypt computes the digest from it.
  GenerateRandomBytes(descriptor.check.salt, /*strict=*/false);
  Md5Crypt(descriptor.check, LegacyPassword(parameters));
  return {AsBytes(descriptor).begin(), AsBytes(descriptor).end()};
}

// No value means the iterated hash, which has no parameters to choose.
std::optional<StretchParameters> StretchOf(const EncryptionParameters& parameters) {
  if (parameters.keyDerivation == KeyDerivation::IteratedHash) {
    return std::nullopt;
  }
  StretchParameters stretch{parameters.pbkdf2Exponent, 0, 0, 0};
  if (parameters.keyDerivation != KeyDerivation::Pbkdf2) {
    stretch = {parameters.scryptExponent, parameters.scryptR, parameters.scryptP, 0};
    // Refuses unknown methods as well as scrypt settings that IsPbkdf2() would take for PBKDF2.
    RequireSupported(parameters.keyDerivation == KeyDerivation::Scrypt && !stretch.IsPbkdf2());
  }
  RequireSupported(stretch.IsValid());
  return stretch;
}

template <class Engine>
Bytes GenKey(const EncryptionParameters& parameters, ConstByteSpan masterKey) {
  RequireSupported(!parameters.recipients.empty());
  std::vector<KeyRecord> records;
  bool hasPassword = false;
  for (const auto& [certificate, password] : parameters.recipients) {
    // `record` starts out as the bare master key. This check ensures that it is wrapped by a
    // password, sealed for a certificate, or both before it is stored.
    RequireSupported(!password.empty() || !certificate.empty());
    KeyRecord record{RecordKind::MasterKey, SecretBytes(masterKey.begin(), masterKey.end())};
    if (!password.empty()) {
      hasPassword = true;
      record = PasswordRecords<Engine>::Wrap(masterKey, PasswordToUtf8(password.Text()),
                                             StretchOf(parameters));
    }
    // A recipient with both gets the password record inside the certificate's, so opening it takes
    // the private key first and then the password.
    records.push_back(certificate.empty() ? record : SealForCertificate(record, certificate));
  }
  if (hasPassword) {
    // One check record serves all passwords: three recipients, two of them with passwords, give
    // four records. With certificates alone there is none.
    records.push_back(PasswordRecords<Engine>::MakeCheck(masterKey));
  }
  return SerializeKeyRecords(Engine::kType, records);
}

ArchiveKey NewArchiveKey(const EncryptionParameters& parameters) {
  constexpr size_t kGostKeyLength = 32;
  if (parameters.algorithm == Algorithm::Gost) {
    return MakeArchiveKey(ProtectionType::Gost, DrawRandomBytes(kGostKeyLength));
  }
  if (const size_t length = AesKeyLength(parameters.algorithm); length != 0) {
    return MakeArchiveKey(ProtectionType::Aes, DrawRandomBytes(length));
  }
  return MakeArchiveKey(ProtectionType::Md5Crypt, LegacyPassword(parameters));
}

Bytes MakeDescriptor(const EncryptionParameters& parameters, ConstByteSpan key) {
  if (!IsValidArchiveKey(key)) {
    throw MakeError(FileError::Corrupted);
  }
  // The first byte is the protection type, so an AES-256 key is 33 bytes long, 32 of them master
  // key.
  const ConstByteSpan masterKey = key.subspan(1);
  switch (static_cast<ProtectionType>(key[0])) {
    case ProtectionType::Md5Crypt:
      // The password comes from the parameters; of the key, only the type byte matters here.
      return MakeLegacyDescriptor(parameters);
    case ProtectionType::Aes:
      // An existing key cannot change its length: asking for Aes128 with a 32-byte master key is
      // refused.
      RequireSupported(masterKey.size() == AesKeyLength(parameters.algorithm));
      return GenKey<CryptEngineAES>(parameters, masterKey);
    case ProtectionType::Gost:
      return GenKey<CryptEngineGOST>(parameters, masterKey);
    default:
      throw MakeError(FileError::NotSupported);
  }
}

}  // namespace

Common::Error GenerateKey(const EncryptionParameters& parameters, ArchiveKey& key,
                          Bytes& descriptor) {
  return CaptureError([&] {
    // On failure the descriptor is left empty, though `key` may already hold the new key.
    descriptor.clear();
    key = NewArchiveKey(parameters);
    descriptor = MakeDescriptor(parameters, key);
  });
}

Common::Error ChangeEncryptionParameters(const EncryptionParameters& parameters, ConstByteSpan key,
                                         Bytes& descriptor) {
  descriptor.clear();
  return CaptureError([&] { descriptor = MakeDescriptor(parameters, key); });
}

}  // namespace Crypto
