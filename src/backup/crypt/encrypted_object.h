// How the objects that read and write a disk image expose its protection.
//
// Two byte strings pass between them, both led by a ProtectionType: the descriptor, which is
// stored with the image, and the archive key, which is not. The functions of this component
// return their errors.
#pragma once

#include "backup/crypt/secret.h"
#include "common/error.h"

namespace Crypto {

// The two legacy types only check a password; their data is stored in the clear.
enum class ProtectionType : uint8_t { Md5Crypt = 0, Aes = 1, Crc32 = 2, Gost = 3 };

// The type byte, then the master key or, for the legacy types, the password.
using ArchiveKey = SecretBytes;

bool IsValidArchiveKey(ConstByteSpan key);

enum class Algorithm : uint32_t { PasswordCheck = 0, Aes128 = 1, Aes192 = 2, Aes256 = 3, Gost = 4 };
enum class KeyDerivation : uint32_t { IteratedHash = 0, Pbkdf2 = 1, Scrypt = 2 };

// Someone who may open the archive. With both members set, opening takes the certificate's private
// key and then the password.
struct Recipient {
  Bytes certificate;  // X.509 in DER.
  Password password;
};

struct EncryptionParameters {
  Algorithm algorithm = Algorithm::PasswordCheck;
  KeyDerivation keyDerivation = KeyDerivation::IteratedHash;
  uint8_t pbkdf2Exponent = 0;  // 2^k iterations, k from 1 to 24.
  uint8_t scryptExponent = 0;  // N = 2^k; N * r * p is at most 2^24.
  uint8_t scryptR = 0;
  uint8_t scryptP = 0;
  std::vector<Recipient> recipients;
};

class EncryptedObjectCreator {
 public:
  virtual ~EncryptedObjectCreator() = default;
  virtual Common::Error SetEncryptionParameters(const EncryptionParameters& parameters) = 0;
};

class EncryptedObjectOpener {
 public:
  virtual ~EncryptedObjectOpener() = default;
  virtual bool IsEncrypted() = 0;
  // Copies out the stored descriptor.
  virtual Common::Error GetEncryptionParameters(Bytes& descriptor) = 0;
  virtual Common::Error SetRecoveredKey(ConstByteSpan key) = 0;
};

class EncryptedObject : public EncryptedObjectCreator, public EncryptedObjectOpener {};

// Recovers the archive key with the password and hands it to the opener; does nothing when that is
// not encrypted. After FileError::WrongPassword another password may be tried.
Common::Error SetPassword(EncryptedObjectOpener& opener, std::u16string_view password);

}  // namespace Crypto
