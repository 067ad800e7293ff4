#include "file/filesys/ntfs/file_object.h"

#include "file/filesys/ntfs/extend_indexes.h"
#include "file/filesys/ntfs/mft.h"
#include "file/filesys/ntfs/ntfs_directory.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/secure_storage.h"
#include "file/filesys/ntfs/security_descriptor.h"
#include "file/filesys/ntfs/volume.h"

namespace ntfs {
namespace {

constexpr uint32_t kSettableAttributes = kFileReadOnly | kFileHidden | kFileSystem | kFileArchive |
                                         kFileTemporary | kFileOffline | kFileNotContentIndexed;

uint64_t Now() {
  return MsToNtTime(GetCurrentTimeMs());
}

void ApplyCommonFields(const FileInfoUpdate& update, FileTimes& times, le32& attributes) {
  if (update.creationTime)
    times.creation = *update.creationTime;
  if (update.modificationTime && *update.modificationTime != times.modification) {
    times.modification = *update.modificationTime;
    times.recordChange = *update.modificationTime;
  }
  if (update.accessTime)
    times.access = *update.accessTime;
  attributes = (attributes & ~update.attributeMask) | (update.attributes & update.attributeMask);
}

}  // namespace

NTFSFileObject::NTFSFileObject(NTFSDriver& driver, uint64_t fileReference)
    : NTFSFileObject(driver, driver.GetVolume().Records().OpenFileRecord(fileReference)) {}

NTFSFileObject::~NTFSFileObject() {
  // A failure leaves a file without a name, which a disk check reclaims.
  (void)CaptureError([this] { DeleteIfUnused(); });
}

void NTFSFileObject::DeleteIfUnused() {
  if (record_.use_count() == 1)
    record_->DeleteIfUnlinked();
}

NTFSFileObject NTFSFileObject::Create(NTFSDirectory& parent, std::u16string_view name,
                                      bool isDirectory) {
  Volume& volume = parent.GetVolume();
  const uint64_t now = Now();
  const FileName link{.header = {.parentReference = parent.GetFileReference(),
                                 .times = {now, now, now, now},
                                 .fileAttributes = isDirectory ? kFileIsDirectory : 0},
                      .name = std::u16string(name)};

  Transaction transaction(volume.Store());
  NTFSFileObject object(parent.Owner(), volume.Records().CreateRecord());
  object.WriteNewStdInfo(parent, link.header);
  parent.AddName(object.Record(), link);
  if (isDirectory) {
    ITree::Create(object.Record(), kFileNameIndexName, Collator::FileNamesCollator(volume.Upcase()),
                  AttributeType::FileName);
  } else {
    object.Record().AddAttribute(AttributeType::Data);
  }
  transaction.Commit();
  return object;
}

// The object shares its parent's security id; only without one is a descriptor derived.
void NTFSFileObject::WriteNewStdInfo(const NTFSFileObject& parent, const FileNameHeader& name) {
  StandardInformationV3 information{};
  information.times = name.times;
  information.fileAttributes = name.fileAttributes;
  const bool hasLongForm = GetVolume().Version() >= kVersion3_0;
  if (hasLongForm) {
    (void)CaptureError([&] { information.securityId = parent.SecurityDescriptorId(); });
  }
  record_->AddAttribute(AttributeType::StandardInformation)
      .Assign(AsBytes(information)
                  .first(hasLongForm ? sizeof(information) : sizeof(StandardInformation)));

  if (information.securityId != 0)
    return;
  const bool isDirectory = (name.fileAttributes & kFileIsDirectory) != 0;
  if (const auto inherited = InheritSecurity(parent.SecurityDescriptor(), isDirectory)) {
    SetSecurityDescriptor(*inherited);
  }
}

StandardInformation NTFSFileObject::StdInfo() const {
  StandardInformation information{};
  Attribute(*record_, AttributeType::StandardInformation)
      .ReadExactly(0, AsWritableBytes(information), FileError::Corrupted);
  return information;
}

bool NTFSFileObject::HasEFS() const {
  return record_->FindAttribute(AttributeType::LoggedUtilityStream, kEfsStreamName).has_value();
}

uint32_t NTFSFileObject::SecurityDescriptorId() const {
  StandardInformationV3 information{};
  const uint64_t size =
      Attribute(*record_, AttributeType::StandardInformation).Read(0, AsWritableBytes(information));
  return size == sizeof(information) ? information.securityId.Value() : 0;
}

Bytes NTFSFileObject::SecurityDescriptor() const {
  if (const uint32_t id = SecurityDescriptorId()) {
    return GetVolume().GetSecureStorage().ReadSecurityDescriptor(id);
  }
  const Attribute own(*record_, AttributeType::SecurityDescriptor);
  return own.Exists() ? own.ReadAll(kMaxSecurityDescriptorSize) : DefaultSecurityDescriptor();
}

void NTFSFileObject::SetSecurityDescriptor(ConstByteSpan descriptor) {
  if (descriptor.size() > kMaxSecurityDescriptorSize)
    ThrowCorrupted();
  Transaction transaction(GetVolume().Store());
  const bool hasOwn = record_->FindAttribute(AttributeType::SecurityDescriptor).has_value();
  if (hasOwn || GetVolume().Version() == kVersion1_2) {
    record_->FindOrAddAttribute(AttributeType::SecurityDescriptor).Assign(descriptor);
  }
  // A security id takes precedence over the file's own descriptor, so it must follow suit.
  if (hasOwn ? SecurityDescriptorId() != 0 : GetVolume().Version() != kVersion1_2) {
    const Attribute attribute(*record_, AttributeType::StandardInformation);
    StandardInformationV3 information{};
    attribute.Read(0, AsWritableBytes(information));
    information.securityId = GetVolume().GetSecureStorage().WriteSecurityDescriptor(descriptor);
    attribute.WriteExactly(0, AsBytes(information));
  }
  transaction.Commit();
}

void NTFSFileObject::SetDOSAttributes(uint32_t attributes) {
  const uint64_t now = Now();
  Update({.modificationTime = now,
          .accessTime = now,
          .attributeMask = kSettableAttributes,
          .attributes = attributes});
}

void NTFSFileObject::SetTimes(const FileInfoUpdate& times) {
  updatesTimes_ = true;
  Update(times);
  updatesTimes_ = false;
}

void NTFSFileObject::UpdateSizes(bool modified) {
  const Attribute data(*record_, AttributeType::Data);
  const uint64_t now = Now();
  // Compressed or sparse content turns plain when it is emptied or outgrows its record.
  const bool plain = (data.Flags() & kAttributeCompressedOrSparse) == 0;
  Update({.modificationTime = modified ? std::optional(now) : std::nullopt,
          .accessTime = now,
          .attributeMask = modified && plain ? kFileCompressed | kFileSparse : 0,
          .attributes = 0,
          .dataSize = data.Size(),
          .allocatedSize = data.SizeOnDisk()});
}

void NTFSFileObject::ResizeStream(const Attribute& stream, uint64_t size) {
  Transaction transaction(GetVolume().Store());
  stream.Resize(size);
  if (stream.Name().empty())
    UpdateSizes(/*modified=*/true);
  transaction.Commit();
}

void NTFSFileObject::SetReparsePoint(ConstByteSpan data) {
  const uint32_t tag = ByteView(data).Read<le32>();
  Transaction transaction(GetVolume().Store());
  GetVolume().Extend().RemoveReparsePoint(*record_);
  record_->FindOrAddAttribute(AttributeType::ReparsePoint).Assign(data);
  GetVolume().Extend().AddReparsePoint(*record_);
  Update({.attributeMask = kFileReparsePoint, .attributes = kFileReparsePoint, .reparseTag = tag});
  transaction.Commit();
}

void NTFSFileObject::Update(FileInfoUpdate update) {
  if (!updatesTimes_)
    update.creationTime = update.modificationTime = update.accessTime = {};
  SetStdInfo(update);
  SetFileNameInfo(update);
}

void NTFSFileObject::SetStdInfo(const FileInfoUpdate& update) {
  const Attribute attribute(*record_, AttributeType::StandardInformation);
  StandardInformation old{};
  attribute.ReadExactly(0, AsWritableBytes(old));
  StandardInformation changed = old;
  ApplyCommonFields(update, changed.times, changed.fileAttributes);
  if (!EqualBytes(AsBytes(changed), AsBytes(old)))
    attribute.WriteExactly(0, AsBytes(changed));
}

// A name that damage keeps from being updated does not stop the others: these are only copies. A
// failure of the disk is still reported, since listings would otherwise show a stale size.
void NTFSFileObject::SetFileNameInfo(const FileInfoUpdate& update) {
  Common::Error failure;
  for (const FileName& name : record_->Names()) {
    const Common::Error error = CaptureError([&] { UpdateFileName(name, update); });
    if (!failure && !error.Is(FileError::Corrupted) && !error.Is(FileError::NotFound))
      failure = error;
  }
  if (failure)
    throw failure;
}

void NTFSFileObject::UpdateFileName(const FileName& name, const FileInfoUpdate& update) {
  const uint64_t parent = name.header.parentReference;
  auto& directory = static_cast<NTFSDirectory&>(
      driver_.GetDirectory(RecordNumberOf(parent) == kRootRecord ? 0 : parent));

  FileName changed = name;
  FileNameHeader& header = changed.header;
  ApplyCommonFields(update, header.times, header.fileAttributes);
  header.dataSize = update.dataSize.value_or(header.dataSize);
  header.allocatedSize = update.allocatedSize.value_or(header.allocatedSize);
  header.reparseTag = update.reparseTag.value_or(header.reparseTag);
  if (!EqualBytes(AsBytes(header), AsBytes(name.header)))
    record_->ReplaceName(name, changed);
  directory.UpdateIndexEntry(GetFileReference(), changed);
}

}  // namespace ntfs
