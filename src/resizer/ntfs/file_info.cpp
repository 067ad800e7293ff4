#include "resizer/ntfs/file_info.h"

#include "common/clock.h"
#include "resizer/ntfs/file.h"

namespace resizer::ntfs {
namespace {

constexpr size_t kMaxShortNameLength = 15;

uint64_t SecondsSince1970(uint64_t ticks) {
  return (ticks - MsToNtTime(0)) / (kNtTicksPerMs * kMsPerSecond);
}

}  // namespace

FileInfo::FileInfo(uint64_t reference, const ntfs::FileName& name, const ntfs::FileName* dosName,
                   std::u16string_view directoryPath, FileRecord& record, uint32_t enumeratorId)
    : reference_(reference),
      key_(name.Header()),
      nameOffset_(directoryPath.size() + 1),
      path_(std::u16string(directoryPath) + u'/' + name.Text()),
      record_(record),
      enumeratorId_(enumeratorId),
      shortNameKnown_(key_.nameSpace != NameSpace::Win32 || dosName != nullptr) {
  if (dosName != nullptr)
    OfferShortName(*dosName);
}

std::u16string_view FileInfo::ShortName() {
  if (!shortNameKnown_) {
    shortNameKnown_ = true;
    const Common::Error error = CatchErrors([this] {
      record_.LoadReference(reference_);
      File(record_).EnumAttrs(AttributeType::FileName, [this](const Attribute& attribute) {
        OfferShortName(CheckFileNameAttribute(record_.GetVolume(), attribute));
      });
    });
    if (error)
      shortName_.clear();
  }
  return shortName_;
}

void FileInfo::OfferShortName(const ntfs::FileName& candidate) {
  const FileNameHeader& header = candidate.Header();
  if (candidate.IsDosOnly() && header.parentReference == key_.parentReference &&
      header.nameLength <= kMaxShortNameLength) {
    shortName_ = candidate.Text();
  }
}

EntryKind FileInfo::FileType() {
  const bool directory = (key_.fileAttributes & kFileIsDirectory) != 0;
  const uint32_t tag = (key_.fileAttributes & kFileReparsePoint) != 0 ? key_.reparseTag.Value() : 0;
  if (tag == kReparseTagSymbolicLink) {
    return directory ? EntryKind::DirectorySymLink : EntryKind::FileSymLink;
  }
  if (!directory)
    return EntryKind::File;
  return (tag & kReparseTagNameSurrogate) != 0 ? EntryKind::Junction : EntryKind::Directory;
}

uint64_t FileInfo::ModificationTime() {
  return SecondsSince1970(key_.times.modification);
}

uint64_t FileInfo::CreationTime() {
  return SecondsSince1970(key_.times.creation);
}

uint64_t FileInfo::AccessTime() {
  return SecondsSince1970(key_.times.access);
}

uint32_t FileInfo::DOSAttributes() {
  const uint32_t stored = key_.fileAttributes;
  const uint32_t others = stored & ~(kFileIsDirectory | kFileDosDirectory);
  return (stored & kFileIsDirectory) != 0 ? others | kFileDosDirectory : others;
}

uint32_t FileInfo::HardLinkCount() {
  if (!linkCount_) {
    const Common::Error error = CatchErrors([this] { record_.LoadReference(reference_); });
    linkCount_ = error ? 1 : record_.Header().linkCount.Value();
  }
  return *linkCount_;
}

}  // namespace resizer::ntfs
