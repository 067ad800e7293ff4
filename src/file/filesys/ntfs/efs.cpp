#include "file/filesys/ntfs/efs.h"

#include "common/byte_view.h"
#include "common/endian.h"

namespace ntfs {
namespace {

// Every offset below counts from the start of the structure that holds it.
struct EfsHeader {
  le32 length;
  uint8_t unused[60];
  le32 decryptionFieldsOffset;  // Each array is an le32 count and the fields; 0 when absent.
  le32 recoveryFieldsOffset;
};
static_assert(sizeof(EfsHeader) == 72);

struct KeyField {
  le32 length;
  le32 credentialOffset;
  le32 fekSize;
  le32 fekOffset;
};
static_assert(sizeof(KeyField) == 16);

constexpr uint32_t kThumbprintCredential = 3;

struct CredentialHeader {
  le32 length;
  le32 sidOffset;
  le32 type;
  le32 thumbprintHeaderSize;
  le32 thumbprintHeaderOffset;
};
static_assert(sizeof(CredentialHeader) == 20);

struct ThumbprintHeader {
  le32 offset;
  le32 size;
};
static_assert(sizeof(ThumbprintHeader) == 8);

// What a private key makes of an encrypted FEK. The key follows.
struct FekHeader {
  le32 keyLength;
  le32 entropy;
  le32 algorithm;
  le32 reserved;
};
static_assert(sizeof(FekHeader) == 16);

std::optional<Fek> DecryptField(ByteView stored, CertificateStore& certificates) {
  const auto& field = stored.At<KeyField>();
  const ByteView encrypted = stored.Sub(field.fekOffset, field.fekSize);
  const ByteView credential = stored.From(field.credentialOffset);
  if (credential.At<CredentialHeader>().type != kThumbprintCredential)
    return std::nullopt;

  const ByteView block = credential.From(credential.At<CredentialHeader>().thumbprintHeaderOffset);
  const auto& thumbprint = block.At<ThumbprintHeader>();
  const std::optional<Bytes> decrypted = certificates.DecryptFekWithCertificate(
      encrypted, block.Sub(thumbprint.offset, thumbprint.size));
  if (!decrypted)
    return std::nullopt;

  const auto& header = ByteView(*decrypted).At<FekHeader>();
  const ByteView key = ByteView(*decrypted).Sub(sizeof(header), header.keyLength);
  return Fek{header.algorithm, Bytes(key.begin(), key.end())};
}

std::optional<Fek> GetUserFekFromDfArray(ByteView array, CertificateStore& certificates) {
  ByteView rest = array.From(sizeof(le32));
  for (uint32_t left = array.Read<le32>(); left > 0; --left) {
    if (std::optional<Fek> fek = DecryptField(rest, certificates))
      return fek;
    const uint32_t length = rest.At<KeyField>().length;
    if (length < sizeof(KeyField))
      ThrowCorrupted();
    rest = rest.From(length);
  }
  return std::nullopt;
}

}  // namespace

Fek GetUserFek(ConstByteSpan efs, CertificateStore& certificates) {
  const ByteView view(efs);
  const auto& header = view.At<EfsHeader>();
  const uint32_t users = header.decryptionFieldsOffset;
  const uint32_t agents = header.recoveryFieldsOffset;
  if (header.length != efs.size() || (users == 0 && agents == 0) || users >= efs.size() ||
      agents >= efs.size()) {
    ThrowCorrupted();
  }
  for (const uint32_t offset : {users, agents}) {
    if (offset == 0)
      continue;
    if (std::optional<Fek> fek = GetUserFekFromDfArray(view.From(offset), certificates))
      return *fek;
  }
  throw MakeError(FileError::AccessDenied);
}

}  // namespace ntfs
