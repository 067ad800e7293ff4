/*
 * Keeps track of a volume's open files and passes calls on a file object to its content. Opening
 * looks for an object with the entry's id, then follows a hard link and looks for content already
 * open under another name, and creates what is not found. Objects enter the map when constructed
 * and leave it when destroyed. The map holds plain pointers, so OpenedFiles must outlive its
 * objects.
 */
#include "file/filesys/hfsplus/file_object.h"

#include <utility>

#include "file/filesys/hfsplus/backup.h"

namespace hfsplus {

Ref<FileSystemDriver::FileObject> OpenedFiles::OpenFileForRecord(const CatalogEntry& entry) {
  if (const auto open = files_.find(entry.record.id); open != files_.end()) {
    return Ref<FileSystemDriver::FileObject>(open->second);
  }
  const CatalogRecord record = metadata_.catalog.FollowHardLink(entry).record;
  std::shared_ptr<FileContent> content = FindContent(record.id);
  if (!content) {
    content = std::make_shared<FileContent>(metadata_, record);
  }
  // The object goes by the entry's own id, the content by the file's. If links 50 and 51 lead to
  // file 40, the map has two objects that share one content with id 40.
  return MakeRef<HFSPlusFileObject>(*this, entry.record.id, std::move(content));
}

std::shared_ptr<FileContent> OpenedFiles::FindContent(uint32_t id) const {
  // The map's keys are entry ids, which for a link differ from the content's id, so a lookup by
  // key would miss it.
  for (const auto& [entryId, file] : files_) {
    if (file->content_->Id() == id) {
      return file->content_;
    }
  }
  return nullptr;
}

void OpenedFiles::SwitchToLink(uint32_t fileId, uint32_t linkId) {
  // Moves the map node without touching the object, so users keep their references. The object's
  // own id must change along with the key, because its destructor erases by that id.
  if (auto open = files_.extract(fileId)) {
    open.key() = linkId;
    open.mapped()->entryId_ = linkId;
    files_.insert(std::move(open));
  }
}

HFSPlusFileObject::HFSPlusFileObject(OpenedFiles& opened, uint32_t entryId,
                                     std::shared_ptr<FileContent> content)
    : opened_(opened), entryId_(entryId), content_(std::move(content)) {
  opened_.files_.emplace(entryId_, this);
}

HFSPlusFileObject::~HFSPlusFileObject() {
  opened_.files_.erase(entryId_);
}

uint64_t HFSPlusFileObject::Size() {
  return content_->Size();
}

PhysLocation HFSPlusFileObject::GetPhysLocation(uint64_t offset) {
  return content_->GetPhysLocation(offset);
}

void HFSPlusFileObject::Read(ByteSpan destination, uint64_t offset, uint64_t& done) {
  done = content_->Read(destination, offset);
}

void HFSPlusFileObject::Write(ConstByteSpan source, uint64_t offset, uint64_t& done) {
  content_->Write(source, offset);
  done = source.size();
}

void HFSPlusFileObject::Truncate(uint64_t size) {
  content_->Truncate(size);
}

void HFSPlusFileObject::SetTime(const EntryTimes& times) {
  content_->SetTime(times);
}

void HFSPlusFileObject::Flush() {
  content_->Flush();
}

std::vector<AllocatedRange> HFSPlusFileObject::GetAllocationMap(uint64_t offset, uint64_t length) {
  return content_->GetAllocationMap(offset, length);
}

std::unique_ptr<FileSystemDriver::BackupObject> HFSPlusFileObject::Backup(uint32_t flags) {
  return CreateBackupObject(opened_.metadata_, entryId_, flags);
}

}  // namespace hfsplus
