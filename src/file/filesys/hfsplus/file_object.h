#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "file/filesys/hfsplus/file_content.h"
#include "file/filesys/objects.h"

namespace hfsplus {

class HFSPlusFileObject;

// The open files of a volume: one object for each catalog entry, one content for each file.
class OpenedFiles {
 public:
  explicit OpenedFiles(HFSPlusMetadata& metadata) : metadata_(metadata) {}

  // The entry must be a file record.
  Ref<FileSystemDriver::FileObject> OpenFileForRecord(const CatalogEntry& entry);

  // Whether the entry with this id is open under its own name.
  bool IsEntryOpen(uint32_t id) const { return files_.contains(id); }

  // Whether the file with this id is open, under its own name or through a hard link.
  bool IsContentOpen(uint32_t id) const { return FindContent(id) != nullptr; }

  // A hard link has taken the place of a file, which may be open.
  void SwitchToLink(uint32_t fileId, uint32_t linkId);

 private:
  friend class HFSPlusFileObject;

  std::shared_ptr<FileContent> FindContent(uint32_t id) const;

  HFSPlusMetadata& metadata_;
  std::map<uint32_t, HFSPlusFileObject*> files_;  // By entry id. Each enters and leaves by itself.
};

class HFSPlusFileObject final : public FileSystemDriver::FileObject {
 public:
  HFSPlusFileObject(OpenedFiles& opened, uint32_t entryId, std::shared_ptr<FileContent> content);
  ~HFSPlusFileObject() override;

  uint64_t Size() override;
  PhysLocation GetPhysLocation(uint64_t offset) override;
  void Read(ByteSpan destination, uint64_t offset, uint64_t& done) override;
  void Write(ConstByteSpan source, uint64_t offset, uint64_t& done) override;
  void Truncate(uint64_t size) override;
  void SetTime(const EntryTimes& times) override;
  void Flush() override;
  std::vector<AllocatedRange> GetAllocationMap(uint64_t offset, uint64_t length) override;
  std::unique_ptr<FileSystemDriver::BackupObject> Backup(uint32_t flags) override;

 private:
  friend class OpenedFiles;

  OpenedFiles& opened_;
  uint32_t entryId_;
  const std::shared_ptr<FileContent> content_;
};

}  // namespace hfsplus
