// Opens the image in an archive: finds the trailer, sets up decryption and loads the item list.
#pragma once

#include <cstdint>
#include <memory>

#include "backup/crypt/encrypted_object.h"
#include "file/file.h"
#include "resizer/backup/image_list.h"

namespace resizer {

class ImageListReader : public virtual ImageStreamInfo, public virtual Crypto::EncryptedObject {
 public:
  explicit ImageListReader(std::unique_ptr<ri_file> archive);
  // For an earlier list, whose trailer ends at `endPosition`, of the archive that `owner` has
  // open. It borrows the owner's files and with them the key.
  ImageListReader(ImageListReader& owner, uint64_t endPosition);

  // Makes LoadImageList look for a trailer that ends here, not at the end of the archive.
  void SetEndPosition(uint64_t position) { endPosition_ = position; }
  // Replaces the list and the trailer. An empty archive is an empty image. The list of an image
  // that needs a password stays empty until SetRecoveredKey.
  void LoadImageList();

  // The image in plain form. Setting the key replaces this file.
  ri_file& Archive() { return *current_; }
  ri_file& RawArchive() { return archive_; }

  // True only while the key is still wanted.
  bool IsEncrypted() override { return !pendingKeyRecords_.empty(); }
  Common::Error GetEncryptionParameters(Bytes& descriptor) override;
  Common::Error SetRecoveredKey(ConstByteSpan key) override;
  // Always fails.
  Common::Error SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) override;

 protected:
  void InitEncryption(ConstByteSpan key) override;

 private:
  ImageTrailer ReadTrailer();
  bool UnlockWithoutPassword();
  void LoadItems();

  const std::unique_ptr<ri_file> ownedArchive_;  // Null when the files are borrowed.
  ri_file& archive_;
  std::unique_ptr<ri_file> decryptor_;
  ri_file* current_;
  Bytes pendingKeyRecords_;
};

}  // namespace resizer
