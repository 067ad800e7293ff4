#include "file/windows/drive_iterator.h"

#include "file/windows/file_time.h"
#include "file/windows/win32_file.h"

EntryKind DriveKindFromDriveType(UINT type) {
  switch (type) {
    case DRIVE_REMOVABLE:
      return EntryKind::RemovableDrive;
    case DRIVE_FIXED:
      return EntryKind::FixedDrive;
    case DRIVE_REMOTE:
      return EntryKind::RemoteDrive;
    case DRIVE_CDROM:
      return EntryKind::CdRomDrive;
    case DRIVE_RAMDISK:
      return EntryKind::RamDisk;
    default:
      return EntryKind::UnknownDrive;
  }
}

void win32_dir::letter_iterator::Next() {
  Guard([&] {
    for (char16_t letter = name_[0] + 1; letter <= u'Z'; ++letter) {
      if (MoveTo(letter)) {
        return;
      }
    }
    throw MakeError(FileError::EndOfFile);
  });
}

void win32_dir::letter_iterator::Find(std::u16string_view name) {
  constexpr char16_t kLowerCaseBit = u'a' - u'A';
  ClearError();
  if (name.empty() || !MoveTo(name[0] & ~kLowerCaseBit)) {
    Fail(FileError::EndOfFile);
  }
}

bool win32_dir::letter_iterator::MoveTo(char16_t letter) {
  name_[0] = letter;
  kind_.reset();
  fileIndex_ = 0;
  return letter >= u'A' && letter <= u'Z' && (drives_ >> (letter - u'A') & 1) != 0;
}

std::unique_ptr<file_identifier> win32_dir::letter_iterator::GetIdentifier() {
  const uint8_t narrowName[] = {static_cast<uint8_t>(name_[0]), ':', 0};
  return Guard([&] { return std::make_unique<the_identifier>(name_, narrowName); });
}

std::u16string_view win32_dir::letter_iterator::FileName() {
  return HasError() ? std::u16string_view() : name_;
}

EntryKind win32_dir::letter_iterator::FileType() {
  if (HasError()) {
    return EntryKind::UnknownDrive;
  }
  if (!kind_) {
    const char root[] = {static_cast<char>(name_[0]), ':', '\\', '\0'};
    kind_ = DriveKindFromDriveType(GetDriveTypeA(root));
  }
  return *kind_;
}

uint64_t win32_dir::letter_iterator::InodeId() {
  return Guard([&] {
    if (fileIndex_ == 0) {
      const UniqueHandle root =
          OpenExisting(name_ + u'\\', 0, kShareReadWrite, FILE_FLAG_BACKUP_SEMANTICS);
      if (!root) {
        throw MakeError(FileError::Open);
      }
      BY_HANDLE_FILE_INFORMATION information{};
      if (!GetFileInformationByHandle(root.Get(), &information)) {
        throw MakeError(FileError::NotSupported);
      }
      fileIndex_ = JoinHalves(information.nFileIndexHigh, information.nFileIndexLow);
    }
    return fileIndex_;
  });
}

std::unique_ptr<file_identifier> named_entry_iterator::GetIdentifier() {
  return Guard([&] { return std::make_unique<the_identifier>(name_); });
}

std::u16string_view named_entry_iterator::FileName() {
  return HasError() ? std::u16string_view() : name_;
}
