// There is no certificate store outside Windows, so encrypted content can only be backed up raw.
#include "common/file_error.h"
#include "file/filesys/ntfs/efs.h"

namespace ntfs {

std::unique_ptr<CertificateStore> OpenCertificateStore() {
  throw MakeError(FileError::NotSupported);
}

std::unique_ptr<SectorCipher> CreateSectorCipher(const Fek&) {
  throw MakeError(FileError::NotSupported);
}

}  // namespace ntfs
