#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/non_copyable.h"
#include "file/filesys/ntfs/cluster_store.h"
#include "file/filesys/ntfs/geometry.h"
#include "formats/ntfs/attribute_values.h"

namespace ntfs {

class AttrDefTable;
class BaseFileRecord;
class ClusterAllocator;
class ExtendIndexes;
class FileRecordCache;
class Mft;
class SecureStorage;
class UpcaseTable;

// The metadata of a mounted volume, which all its files and directories share.
class Volume : public Common::NonCopyable {
 public:
  // Reads what every operation needs and writes nothing.
  Volume(FileSystemDriver& driver, const Geometry& geometry);
  ~Volume() override;

  const Geometry& GetGeometry() const { return geometry_; }
  uint16_t Version() const { return version_; }
  const ObjectId& VolumeObjectId() const { return objectId_; }  // Zeros when it has none.
  std::u16string Label();

  ClusterStore& Store() { return store_; }
  Mft& GetMft() { return *mft_; }
  FileRecordCache& Records() { return *records_; }
  const AttrDefTable& AttrDef() const { return *attrDef_; }
  ClusterAllocator& Clusters() { return *clusters_; }
  ExtendIndexes& Extend() { return *extend_; }

  // Empty until $UpCase itself has been read.
  std::span<const char16_t> Upcase() const;

  // Opened on first use. FileError::Corrupted before version 3.0, which has none.
  SecureStorage& GetSecureStorage();

 private:
  void ReadVolumeRecord();

  const Geometry geometry_;
  ClusterStore store_;
  // In the order of their dependencies; the cache outlives every record that it handed out.
  std::unique_ptr<FileRecordCache> records_;
  std::unique_ptr<Mft> mft_;
  std::unique_ptr<AttrDefTable> attrDef_;
  std::unique_ptr<UpcaseTable> upcase_;
  std::shared_ptr<BaseFileRecord> bitmapRecord_;
  std::unique_ptr<ClusterAllocator> clusters_;
  std::unique_ptr<SecureStorage> secureStorage_;
  std::unique_ptr<ExtendIndexes> extend_;
  uint16_t version_ = 0;
  ObjectId objectId_{};
};

}  // namespace ntfs
