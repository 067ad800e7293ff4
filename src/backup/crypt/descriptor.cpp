/*
 * Converts between key records and the stored AES or GOST descriptor, and builds and checks
 * archive keys. Parsing verifies the checksum over the whole descriptor before it looks at any
 * record, then walks the records up to the terminator. Serializing writes the same layout and
 * appends the check bytes last, since they cover everything before them.
 */
#include "backup/crypt/descriptor.h"

#include "backup/crypt/engines.h"
#include "common/byte_view.h"
#include "common/checksum.h"

namespace Crypto {
namespace {

constexpr size_t kMinDescriptorSize = 8;
constexpr uint32_t kMaxWorkExponent = 24;

// The CRC-32 of data that is followed by its own complemented CRC-32. Dropping that value's high
// zero bytes does not change it.
constexpr uint32_t kCrcOfSoundDescriptor = 0xFFFFFFFF;

}  // namespace

bool StretchParameters::IsValid() const {
  if (reserved != 0 || exponent == 0 || exponent > kMaxWorkExponent) {
    return false;
  }
  // For scrypt this keeps 2^exponent * r * p within 2^24. With exponent 20 the product r * p may
  // reach 16, so r = 8 allows p = 2 but not 3.
  return IsPbkdf2() || (r != 0 && p != 0 && r * p <= 1 << (kMaxWorkExponent - exponent));
}

bool IsRecordBodySize(size_t size) {
  // Allows 4 to 1024 bytes in steps of 4, because the length byte stores units minus one: 1024 / 4
  // - 1 = 255.
  return size != 0 && size % kRecordUnit == 0 && size / kRecordUnit - 1 <= UINT8_MAX;
}

std::vector<KeyRecord> ParseKeyRecords(ConstByteSpan descriptor) {
  if (descriptor.size() < kMinDescriptorSize || Crc32(descriptor) != kCrcOfSoundDescriptor) {
    throw MakeError(FileError::Corrupted);
  }
  std::vector<KeyRecord> records;
  ByteView rest = descriptor.subspan(sizeof(ProtectionType));
  // The terminator is a single byte without a length, so the kind is tested before a full header
  // is read.
  while (rest.Read<RecordKind>() != RecordKind::Terminator) {
    const auto header = rest.Read<KeyRecordHeader>();
    const ByteView body = rest.Sub(sizeof(header), (header.lengthUnit + 1) * kRecordUnit);
    records.push_back({header.kind, SecretBytes(body.begin(), body.end())});
    rest = rest.From(sizeof(header) + body.size());
  }
  return records;
}

Bytes SerializeKeyRecords(ProtectionType type, const std::vector<KeyRecord>& records) {
  Bytes descriptor;
  Append(descriptor, AsBytes(type));
  for (const KeyRecord& record : records) {
    if (!IsRecordBodySize(record.body.size())) {
      throw MakeError(FileError::Corrupted);
    }
    const auto lengthUnit = static_cast<uint8_t>(record.body.size() / kRecordUnit - 1);
    Append(descriptor, AsBytes(KeyRecordHeader{record.kind, lengthUnit}));
    Append(descriptor, record.body);
  }
  Append(descriptor, AsBytes(RecordKind::Terminator));
  // Lowest byte first, stopping when only zeros remain: 0x00ABCDEF is stored as EF CD AB.
  for (uint32_t check = ~Crc32(descriptor); check != 0; check >>= 8) {
    descriptor.push_back(static_cast<uint8_t>(check));
  }
  return descriptor;
}

ArchiveKey MakeArchiveKey(ProtectionType type, ConstByteSpan material) {
  // The whole key is filled with the type byte, then all but the first byte is overwritten.
  ArchiveKey key(1 + material.size(), static_cast<uint8_t>(type));
  CopyBytes(ByteSpan(key).subspan(1), material);
  return key;
}

bool IsValidArchiveKey(ConstByteSpan key) {
  if (key.empty()) {
    return false;
  }
  switch (static_cast<ProtectionType>(key[0])) {
    case ProtectionType::Md5Crypt:
    case ProtectionType::Crc32:
      return true;
    case ProtectionType::Aes:
      return CryptEngineAES::IsKeyLength(key.size() - 1);
    case ProtectionType::Gost:
      return CryptEngineGOST::IsKeyLength(key.size() - 1);
  }
  // Reached by type bytes outside the enumeration.
  return false;
}

}  // namespace Crypto
