// The stored forms of the encryption descriptor. These functions throw.
#pragma once

#include "backup/crypt/encrypted_object.h"
#include "common/endian.h"
#include "common/md5.h"

namespace Crypto {

struct Md5CryptDescriptor {
  ProtectionType type;
  Md5CryptRecord check;
};
static_assert(sizeof(Md5CryptDescriptor) == 21);

struct Crc32Descriptor {
  ProtectionType type;
  le32 passwordCrc;  // Of the password's UTF-16 bytes.
};
static_assert(sizeof(Crc32Descriptor) == 5);

// An AES or GOST descriptor is its type, key records, a terminator and up to four check bytes.
// Records of unknown kinds are kept and never used.
enum class RecordKind : uint8_t {
  MasterKey = 0,          // The master key itself; stored only under a certificate.
  HashedPassword = 2,     // Salt and wrapped key, of one length.
  Check = 4,              // A random cipher block and its check value.
  StretchedPassword = 8,  // Salt, wrapped key, StretchParameters.
  Terminator = 0xFF,
};

// Set in a kind whose body is a certificate's thumbprint and then the body of the kind without this
// bit, encrypted with that certificate's public key.
inline constexpr uint8_t kCertificateBit = 1;

struct KeyRecordHeader {
  RecordKind kind;
  uint8_t lengthUnit;  // The body has lengthUnit + 1 units.
};
static_assert(sizeof(KeyRecordHeader) == 2);

inline constexpr size_t kRecordUnit = 4;

// PBKDF2 with 2^exponent iterations when r and p are 0; otherwise scrypt with N = 2^exponent.
struct StretchParameters {
  bool IsPbkdf2() const { return r == 0 && p == 0; }
  // Bounds the work and the memory that an archive can ask for.
  bool IsValid() const;

  uint8_t exponent;
  uint8_t r;
  uint8_t p;
  uint8_t reserved;
};
static_assert(sizeof(StretchParameters) == 4);

struct KeyRecord {
  bool IsUnderCertificate() const { return (static_cast<uint8_t>(kind) & kCertificateBit) != 0; }
  RecordKind InnerKind() const {
    return static_cast<RecordKind>(static_cast<uint8_t>(kind) & ~kCertificateBit);
  }

  RecordKind kind;
  SecretBytes body;
};

// Whether a record can hold a body of this size.
bool IsRecordBodySize(size_t size);

// Damage, and a body that no record can hold, are FileError::Corrupted.
std::vector<KeyRecord> ParseKeyRecords(ConstByteSpan descriptor);
Bytes SerializeKeyRecords(ProtectionType type, const std::vector<KeyRecord>& records);

ArchiveKey MakeArchiveKey(ProtectionType type, ConstByteSpan material);

}  // namespace Crypto
