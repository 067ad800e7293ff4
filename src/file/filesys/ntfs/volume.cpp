#include "file/filesys/ntfs/volume.h"

#include "file/filesys/ntfs/extend_indexes.h"
#include "file/filesys/ntfs/log_file.h"
#include "file/filesys/ntfs/mft.h"
#include "file/filesys/ntfs/secure_storage.h"
#include "file/filesys/ntfs/tables.h"

namespace ntfs {

Volume::Volume(FileSystemDriver& driver, const Geometry& geometry)
    : geometry_(geometry),
      store_(driver, geometry, [this] { ResetLogFile(*this); }),
      records_(std::make_unique<FileRecordCache>(*this)),
      mft_(std::make_unique<Mft>(*this)) {
  mft_->OwnRecord()->CheckIsFile();
  attrDef_ = std::make_unique<AttrDefTable>(
      Attribute(*records_->OpenRecord(kAttrDefRecord), AttributeType::Data));
  upcase_ = std::make_unique<UpcaseTable>(
      Attribute(*records_->OpenRecord(kUpcaseRecord), AttributeType::Data));
  bitmapRecord_ = records_->OpenRecord(kBitmapRecord);
  clusters_ = std::make_unique<ClusterAllocator>(Attribute(*bitmapRecord_, AttributeType::Data),
                                                 geometry.clusterCount);
  ReadVolumeRecord();
  extend_ = std::make_unique<ExtendIndexes>(*this);
}

Volume::~Volume() = default;

void Volume::ReadVolumeRecord() {
  const auto record = records_->OpenRecord(kVolumeRecord);
  VolumeInformation information{};
  Attribute(*record, AttributeType::VolumeInformation).ReadExactly(0, AsWritableBytes(information));
  version_ = static_cast<uint16_t>(information.majorVersion << 8 | information.minorVersion);

  const Attribute objectId(*record, AttributeType::ObjectId);
  if (version_ >= kVersion3_0 && objectId.Exists() && objectId.Size() >= objectId_.size()) {
    objectId.ReadExactly(0, objectId_);
  }
}

std::u16string Volume::Label() {
  const auto record = records_->OpenRecord(kVolumeRecord);
  const Attribute name(*record, AttributeType::VolumeName);
  if (!name.Exists())
    return {};
  const Bytes label = name.ReadAll(geometry_.fileRecordSize);
  return ByteView(label).ReadUtf16(0, static_cast<uint32_t>(label.size() / sizeof(char16_t)));
}

std::span<const char16_t> Volume::Upcase() const {
  return upcase_ ? upcase_->Entries() : std::span<const char16_t>();
}

SecureStorage& Volume::GetSecureStorage() {
  if (version_ < kVersion3_0)
    ThrowCorrupted();
  if (!secureStorage_)
    secureStorage_ = std::make_unique<SecureStorage>(*this);
  return *secureStorage_;
}

}  // namespace ntfs
