#include "file/filesys/references.h"

#include "file/filesys/capture_error.h"

using FileReference = FileSystemDriver::FileReference;
using IteratorObject = FileSystemDriver::IteratorObject;
using IteratorReference = FileSystemDriver::IteratorReference;

namespace {

// Advice on the order of reads, which the drivers have no use for.
constexpr uint32_t kAdviceTag = FourCharacterTag("ADVS");

}  // namespace

std::unique_ptr<rio_file> FileSystemDriver::CreateFileReference(Ref<FileObject> file, bool write,
                                                                bool shared) {
  return std::make_unique<FileReference>(*this, std::move(file), write, shared);
}

std::unique_ptr<i_dir::iterator> FileSystemDriver::CreateIteratorReference(
    std::unique_ptr<IteratorObject> object) {
  return std::make_unique<IteratorReference>(*this, std::move(object));
}

FileReference::FileReference(FileSystemDriver& driver, Ref<FileObject> file, bool write,
                             bool shared)
    : driver_(driver), file_(std::move(file)), write_(write), shared_(shared) {
  if (IsSharingViolation()) {
    throw MakeError(FileError::Open);
  }
  ++file_->openCount_;
  if (write_ && file_->writerCount_++ == 0) {
    driver.writers_.MakeNewest(*file_);
  }
  if (!shared_) {
    ++file_->exclusiveCount_;
  }
}

// Readers never keep each other out.
bool FileReference::IsSharingViolation() const {
  const bool othersShare = file_->exclusiveCount_ == 0;
  if (write_) {
    return shared_ ? !othersShare : file_->openCount_ != 0;
  }
  return file_->writerCount_ != 0 && !(shared_ && othersShare);
}

FileReference::~FileReference() {
  const auto lock = driver_->LockObjects();
  if (!shared_) {
    --file_->exclusiveCount_;
  }
  if (write_ && --file_->writerCount_ == 0) {
    file_->LRUList<FileObject>::Unlink();
    (void)CaptureError([&] { file_->Flush(); });
  }
  --file_->openCount_;
  file_.reset();
}

template <class Operation>
void FileReference::Locked(Operation operation) {
  Guard([&] {
    const auto lock = driver_->LockObjects();
    operation();
  });
}

void FileReference::Read(ByteSpan buffer, uint64_t& done) {
  done = 0;
  Locked([&] { file_->Read(buffer, position_, done); });
  position_ += done;
}

void FileReference::Write(ConstByteSpan data, uint64_t& done) {
  done = 0;
  Locked([&] {
    try {
      file_->Write(data, position_, done);
    } catch (const Common::Error& error) {
      if (!error.Is(FileError::DiskFull)) {
        throw;
      }
    }
  });
  position_ += done;
}

void FileReference::Flush() {
  Locked([&] { driver_->Flush(); });
}

void FileReference::Truncate(uint64_t size) {
  Locked([&] { file_->Truncate(size); });
}

uint64_t FileReference::Size() {
  const auto lock = driver_->LockObjects();
  uint64_t size = 0;
  Fail(CaptureError([&] { size = file_->Size(); }));
  return size;
}

uint64_t FileReference::MoveTo(uint64_t position) {
  if (!HasError()) {
    position_ = position;
  }
  return position_;
}

uint64_t FileReference::Seek(int64_t position) {
  return MoveTo(position);
}

uint64_t FileReference::SeekRel(int64_t delta) {
  return MoveTo(position_ + delta);
}

uint64_t FileReference::SeekEnd(int64_t delta) {
  return MoveTo(Size() + delta);
}

void FileReference::IOCTL(ControlRequest& request) {
  Locked([&] {
    const uint32_t tag = request.Tag();
    if (auto* where = request.As<VolumeSectorRequest>()) {
      const PhysLocation location = file_->GetPhysLocation(position_);
      where->sector = static_cast<int64_t>(location.firstSector);
      where->sectorCount = location.sectorCount;
      where->valid = false;
    } else if (!write_ && (tag == DefragmentRequest::kTag || tag == SetFileTimesRequest::kTag)) {
      throw MakeError(FileError::ReadOnly);
    } else if (tag != kAdviceTag) {
      file_->IOCTL(request);
    }
  });
}

IteratorObject& FileSystemDriver::IteratorBase::ObjectOf(i_dir::iterator* iterator,
                                                         const FileSystemDriver& driver) {
  auto* ours = dynamic_cast<IteratorBase*>(iterator);
  IteratorObject* object = ours != nullptr ? ours->GetObject(driver) : nullptr;
  if (object == nullptr) {
    throw MakeError(FileError::Open);
  }
  return *object;
}

IteratorReference::IteratorReference(FileSystemDriver& driver,
                                     std::unique_ptr<IteratorObject> object)
    : driver_(driver), object_(std::move(object)) {
  if (!object_) {
    Fail(FileError::EndOfFile);
  }
}

IteratorReference::~IteratorReference() {
  const auto lock = driver_->LockObjects();
  object_.reset();
}

IteratorObject* IteratorReference::GetObject(const FileSystemDriver& driver) {
  if (!object_) {
    throw MakeError(FileError::EndOfFile);
  }
  return &driver == driver_.get() ? object_.get() : nullptr;
}

template <class Result>
Result IteratorReference::Ask(Result (IteratorObject::*question)()) {
  return Guard([&] {
    const auto lock = driver_->LockObjects();
    return (GetObject(*driver_)->*question)();
  });
}

std::u16string_view IteratorReference::AskText(Text& answer,
                                               std::u16string (IteratorObject::*question)()) {
  if (!answer) {
    std::u16string text = Ask(question);
    if (!HasError()) {
      answer = std::move(text);
    }
  }
  return HasError() ? std::u16string_view() : *answer;
}

void IteratorReference::Next() {
  Guard([&] {
    const auto lock = driver_->LockObjects();
    fileName_.reset();
    shortName_.reset();
    linkTarget_.reset();
    if (!GetObject(*driver_)->Next()) {
      object_.reset();
      Fail(FileError::EndOfFile);
    }
  });
}

void IteratorReference::IOCTL(ControlRequest& request) {
  if (auto* query = request.As<GetRawSecurityRequest>()) {
    query->security = Ask(&IteratorObject::GetRawSecurity);
  } else {
    IteratorBase::IOCTL(request);
  }
}

std::unique_ptr<file_identifier> IteratorReference::GetIdentifier() {
  return Ask(&IteratorObject::GetIdentifier);
}

std::u16string_view IteratorReference::FileName() {
  return AskText(fileName_, &IteratorObject::FileName);
}

std::u16string_view IteratorReference::ShortName() {
  return AskText(shortName_, &IteratorObject::ShortName);
}

std::u16string_view IteratorReference::SymbolicLinkTarget() {
  return AskText(linkTarget_, &IteratorObject::SymbolicLinkTarget);
}

uint64_t IteratorReference::Size() {
  return Ask(&IteratorObject::Size);
}

uint64_t IteratorReference::SizeOnDisk() {
  return Ask(&IteratorObject::SizeOnDisk);
}

EntryKind IteratorReference::FileType() {
  return Ask(&IteratorObject::FileType);
}

uint64_t IteratorReference::ModificationTime() {
  return Ask(&IteratorObject::ModificationTime);
}

uint64_t IteratorReference::StatusChangeTime() {
  return Ask(&IteratorObject::StatusChangeTime);
}

uint64_t IteratorReference::CreationTime() {
  return Ask(&IteratorObject::CreationTime);
}

uint64_t IteratorReference::AccessTime() {
  return Ask(&IteratorObject::AccessTime);
}

uint32_t IteratorReference::DOSAttributes() {
  return Ask(&IteratorObject::DOSAttributes);
}

uint32_t IteratorReference::UnixPermissions() {
  return Ask(&IteratorObject::UnixPermissions);
}

bool IteratorReference::IsHidden() {
  return Ask(&IteratorObject::IsHidden);
}

uint32_t IteratorReference::OwnerID() {
  return Ask(&IteratorObject::OwnerID);
}

uint32_t IteratorReference::GroupID() {
  return Ask(&IteratorObject::GroupID);
}

uint32_t IteratorReference::HardLinkCount() {
  return Ask(&IteratorObject::HardLinkCount);
}

uint32_t IteratorReference::DeviceMajor() {
  return Ask(&IteratorObject::DeviceMajor);
}

uint32_t IteratorReference::DeviceMinor() {
  return Ask(&IteratorObject::DeviceMinor);
}

uint64_t IteratorReference::InodeId() {
  return Ask(&IteratorObject::InodeId);
}

std::unique_ptr<file_identifier> FileSystemDriver::RootSelfIterator::GetIdentifier() {
  return Guard([] { return std::make_unique<the_identifier>(u""); });
}
