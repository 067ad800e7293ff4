// Moves files that the file system has encrypted in their stored form, which needs no key. The
// bytes are the system's own format and pass through unread. Failures are thrown as Common::Error.
#pragma once

#include <string>

#include "file/backup_stream.h"
#include "file/windows/backup_context.h"

class EncryptedFileReader {
 public:
  EncryptedFileReader(file_backup_stream& target, BackupContext& context)
      : target_(target), context_(context) {}

  // Each piece that the system hands over becomes one block of the target.
  void ReadFrom(const std::u16string& path, bool isDirectory);

 private:
  static DWORD WINAPI ExportCallback(PBYTE data, PVOID reader, ULONG length);
  void Export(ConstByteSpan piece);

  file_backup_stream& target_;
  BackupContext& context_;
  Common::Error failure_;  // Kept, because no exception may pass through the system's frames.
};

class EncryptedFileWriter {
 public:
  EncryptedFileWriter(i_file& source, BackupContext& context)
      : source_(source), context_(context) {}

  void WriteTo(const std::u16string& path, bool isDirectory);

 private:
  static DWORD WINAPI ImportCallback(PBYTE data, PVOID writer, PULONG length);
  uint64_t Import(ByteSpan piece);

  i_file& source_;
  BackupContext& context_;
  Common::Error failure_;
};
