#include <algorithm>

#include "file/filesys/ntfs/attribute_forms.h"
#include "file/filesys/ntfs/efs.h"

namespace ntfs {

void EncryptedAttribute::Read(uint64_t offset, ByteSpan buffer, Caching caching) {
  LazyInitFek();
  const uint32_t sectorSize = geometry_.sectorSize;
  while (!buffer.empty()) {
    const uint64_t skipped = offset % sectorSize;
    uint64_t count = AlignDown(buffer.size(), sectorSize);
    if (skipped == 0 && count > 0) {
      ReadDecrypted(offset, buffer.first(count), caching);
    } else {
      Bytes sector(sectorSize);
      ReadDecrypted(offset - skipped, sector, caching);
      count = std::min<uint64_t>(buffer.size(), sectorSize - skipped);
      CopyBytes(buffer, ConstByteSpan(sector).subspan(skipped, count));
    }
    offset += count;
    buffer = buffer.subspan(count);
  }
}

// The sector in which the data ends is encrypted as a whole, so all of it is read.
void EncryptedAttribute::ReadDecrypted(uint64_t offset, ByteSpan sectors, Caching caching) {
  const uint32_t sectorSize = geometry_.sectorSize;
  const uint64_t initialized = stored_.First().initializedSize;
  ReadClusters(offset, sectors, AlignUp(initialized, sectorSize), caching);
  const uint64_t valid = std::min<uint64_t>(sectors.size(), std::max(initialized, offset) - offset);
  for (uint64_t done = 0; done < valid; done += sectorSize) {
    stored_.cipher->DecryptData(offset + done, sectors.subspan(done, sectorSize));
  }
  FillBytes(sectors.subspan(valid), 0);
}

void EncryptedAttribute::ReadSectors(uint64_t offset, ByteSpan buffer) {
  const uint64_t validSize = AlignUp(stored_.First().initializedSize, geometry_.sectorSize);
  ReadClusters(offset, buffer, validSize, Caching::Uncached);
}

void EncryptedAttribute::LazyInitFek() {
  if (stored_.cipher)
    return;
  const std::unique_ptr<CertificateStore> certificates = OpenCertificateStore();
  const Attribute efs(record_, AttributeType::LoggedUtilityStream, kEfsStreamName);
  // A key that needed itself to be read could never be found.
  if (efs.Flags() & kAttributeEncrypted)
    ThrowCorrupted();
  stored_.cipher = CreateSectorCipher(GetUserFek(efs.ReadAll(kMaxEfsSize), *certificates));
}

void EncryptedAttribute::CheckWritable() {
  throw MakeError(FileError::NotSupported);
}

PhysLocation EncryptedAttribute::GetPhysLocation(uint64_t) {
  throw MakeError(FileError::NotSupported);
}

}  // namespace ntfs
