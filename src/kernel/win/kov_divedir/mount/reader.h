// Finds and opens the archive that a mount or a save names. Failures are thrown.
#pragma once

#include "backup/crypt/encrypted_object.h"
#include "fdisk/ver2/simple_disk.h"
#include "file/dir.h"

namespace Kernel::KovDivedir::Mount {

struct ArchiveSource {
  // Whole paths, or with a volume, paths from the root of its file system.
  std::vector<std::u16string> fileNames;
  Fdisk::SimpleDisk* volume = nullptr;
  uint64_t startSector = 0;
  uint64_t sectorCount = 0;
};

// The last component of the first file's name.
std::u16string GetBaseFileName(const ArchiveSource& source);

struct ArchiveArtifacts {
  std::unique_ptr<rio_dir> directory;
  std::u16string name;
  bool isContainer = false;
};

class ArchiveTraits {
 public:
  explicit ArchiveTraits(const ArchiveSource& source) : source_(source) {}

  // The last of the files that is a volume of an archive.
  ArchiveArtifacts GetArchiveArtifacts() const;
  // For a mount, a container's files are opened without sharing.
  std::unique_ptr<ri_file> OpenArchive(bool forMount) const;
  std::unique_ptr<rio_file> AppendArchive() const;

 private:
  const ArchiveSource& source_;
};

// Stands in front of an opener and keeps the key that it accepts.
class EncryptedObject final : public Crypto::EncryptedObjectOpener {
 public:
  explicit EncryptedObject(Crypto::EncryptedObjectOpener& target) : target_(target) {}

  bool IsEncrypted() override { return target_.IsEncrypted(); }
  Common::Error GetEncryptionParameters(Bytes& descriptor) override {
    return target_.GetEncryptionParameters(descriptor);
  }
  Common::Error SetRecoveredKey(ConstByteSpan key) override;

  const Crypto::ArchiveKey& Key() const { return key_; }

 private:
  Crypto::EncryptedObjectOpener& target_;
  Crypto::ArchiveKey key_;
};

}  // namespace Kernel::KovDivedir::Mount
