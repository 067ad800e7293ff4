// The keys of files under the Encrypting File System. A file's $EFS attribute holds its file
// encryption key (FEK) once for each user and recovery agent, under that person's public key.
// All cryptography is the platform's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/bytes.h"
#include "common/non_copyable.h"

namespace ntfs {

inline constexpr uint64_t kMaxEfsSize = 256 * kKiB;

struct Fek {
  uint32_t algorithm = 0;  // A CryptoAPI ALG_ID.
  Bytes key;
};

// The personal certificates of the current user.
class CertificateStore : public Common::NonCopyable {
 public:
  // None unless the certificate with this SHA-1 thumbprint is there and its private key fits.
  virtual std::optional<Bytes> DecryptFekWithCertificate(ConstByteSpan encryptedFek,
                                                         ConstByteSpan thumbprint) = 0;
};

class SectorCipher : public Common::NonCopyable {
 public:
  // Decrypts, in place, the sector that lies at `offset` in its stream.
  virtual void DecryptData(uint64_t offset, ByteSpan sector) = 0;
};

// Tries the users' entries of an $EFS value, then the recovery agents'. FileError::AccessDenied
// when the store can decrypt none of them.
Fek GetUserFek(ConstByteSpan efs, CertificateStore& certificates);

// FileError::NotSupported where the platform has no CryptoAPI.
std::unique_ptr<CertificateStore> OpenCertificateStore();

// For 3DES, DESX and AES-256; any other algorithm is FileError::NotFound.
std::unique_ptr<SectorCipher> CreateSectorCipher(const Fek& fek);

}  // namespace ntfs
