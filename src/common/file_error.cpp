#include "common/file_error.h"

namespace {

struct Message {
  FileError code;
  std::u16string_view text;
};

constexpr Message kMessages[] = {
    {FileError::Read, u"Error occurred while reading the file."},
    {FileError::EndOfFile, u"The end of the file has been reached."},
    {FileError::Write, u"Error occurred while writing the file."},
    {FileError::DiskFull, u"The disk is full."},
    {FileError::Seek, u"Error occurred while searching in the file."},
    {FileError::OutOfMemory, u"Not enough memory to complete the operation."},
    {FileError::Open, u"Error occurred while opening the file."},
    {FileError::Remove, u"Error occurred while deleting the file."},
    {FileError::Rename, u"Error occurred while renaming the file."},
    {FileError::Create, u"Error occurred while creating the file."},
    {FileError::NotReady, u"The drive is not ready."},
    {FileError::ReadOnly, u"The file is read-only."},
    {FileError::Corrupted, u"The file is corrupted."},
    {FileError::NotSupported, u"The operation is not supported."},
    {FileError::Canceled, u"Canceled."},
    {FileError::Busy, u"The device is busy."},
    {FileError::NotFound, u"The specified file does not exist."},
    {FileError::NotLastVolume, u"This is not the last volume of the backup archive."},
    {FileError::AlreadyExists, u"The file (folder) already exists."},
    {FileError::AccessDenied, u"Access to the file is denied."},
    {FileError::NetworkDisconnected, u"Network disconnected."},
    {FileError::Lock, u"Failed to lock the file."},
    {FileError::Backup, u"Error occurred while backing up."},
    {FileError::Restore, u"Error occurred while recovering."},
    {FileError::Decipher, u"Error occurred while deciphering."},
    {FileError::QuotaViolated, u"The quotas are violated."},
    {FileError::InvalidUsage, u"Invalid usage."},
    {FileError::UnsupportedFileType, u"Unsupported file type."},
    {FileError::WriteSecurity, u"Security error occurred while opening the file for writing."},
    {FileError::StreamNotSupported, u"The alternative data stream is not supported."},
    {FileError::Changed, u"The file has changed."},
    {FileError::UsnEntryNotFound, u"Requested USN entry is not found."},
    {FileError::UsnDataMissing, u"USN journal does not have requested data."},
    {FileError::PathNotFound, u"The specified file path does not exist."},
    {FileError::WrongPassword, u"The password for the backup is incorrect."},
};

struct WindowsMapping {
  uint32_t windowsCode;
  FileError code;
};

constexpr WindowsMapping kWindowsMappings[] = {
    {1, FileError::NotSupported},            // ERROR_INVALID_FUNCTION
    {1005, FileError::NotSupported},         // ERROR_UNRECOGNIZED_VOLUME
    {2, FileError::NotFound},                // ERROR_FILE_NOT_FOUND
    {3, FileError::PathNotFound},            // ERROR_PATH_NOT_FOUND
    {5, FileError::AccessDenied},            // ERROR_ACCESS_DENIED
    {1219, FileError::AccessDenied},         // ERROR_SESSION_CREDENTIAL_CONFLICT
    {1326, FileError::AccessDenied},         // ERROR_LOGON_FAILURE
    {8, FileError::OutOfMemory},             // ERROR_NOT_ENOUGH_MEMORY
    {18, FileError::EndOfFile},              // ERROR_NO_MORE_FILES
    {38, FileError::EndOfFile},              // ERROR_HANDLE_EOF
    {19, FileError::ReadOnly},               // ERROR_WRITE_PROTECT
    {21, FileError::NotReady},               // ERROR_NOT_READY
    {32, FileError::Lock},                   // ERROR_SHARING_VIOLATION
    {33, FileError::Lock},                   // ERROR_LOCK_VIOLATION
    {39, FileError::DiskFull},               // ERROR_HANDLE_DISK_FULL
    {112, FileError::DiskFull},              // ERROR_DISK_FULL
    {53, FileError::NetworkDisconnected},    // ERROR_BAD_NETPATH
    {67, FileError::NetworkDisconnected},    // ERROR_BAD_NET_NAME
    {1203, FileError::NetworkDisconnected},  // ERROR_NO_NET_OR_BAD_PATH
    {1231, FileError::NetworkDisconnected},  // ERROR_NETWORK_UNREACHABLE
    {1232, FileError::NetworkDisconnected},  // ERROR_HOST_UNREACHABLE
    {123, FileError::Rename},                // ERROR_INVALID_NAME
    {183, FileError::AlreadyExists},         // ERROR_ALREADY_EXISTS
    {1223, FileError::Canceled},             // ERROR_CANCELLED
};

}  // namespace

std::u16string_view MessageOf(FileError code) {
  for (const Message& message : kMessages) {
    if (message.code == code) {
      return Common::IdentityFunction(message.text);
    }
  }
  return {};
}

Common::Error MakeError(FileError code, const Common::ErrorSite& site) {
  return {site, code, MessageOf(code)};
}

Common::Error MakeError(FileError code, const Common::Error& cause, const Common::ErrorSite& site) {
  return {site, code, MessageOf(code), cause};
}

FileError MapWindowsError(uint32_t windowsCode, FileError fallback) {
  for (const WindowsMapping& mapping : kWindowsMappings) {
    if (mapping.windowsCode == windowsCode) {
      return mapping.code;
    }
  }
  return fallback;
}

Common::Error MakeDiskFullError(const Common::ErrorSite& site) {
  constexpr uint32_t kWindowsDiskFull = 112;  // ERROR_DISK_FULL
  return MakeError(FileError::DiskFull, site).AddWindowsErrorAt(site, kWindowsDiskFull);
}

constexpr uint32_t kWindowsNameOutOfRange = 206;  // ERROR_FILENAME_EXCED_RANGE

Common::Error MakeNameTooLongError(std::u16string_view name, const Common::ErrorSite& site) {
  return Common::Error(site, FileError::Create, MessageOf(FileError::Create), {{"path", name}})
      .AddWindowsErrorAt(site, kWindowsNameOutOfRange);
}

bool IsNameTooLong(const Common::Error& error) {
  return error.IsWindowsError(kWindowsNameOutOfRange);
}

void ThrowCorrupted(const Common::ErrorSite& site) {
  throw MakeError(FileError::Corrupted, site);
}
