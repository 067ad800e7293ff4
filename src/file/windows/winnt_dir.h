#pragma once

#include <string>

#include "file/windows/win32_dir.h"

// A directory of the running system: on a drive, a mounted volume or a share. Its system calls take
// long paths and run under the token substitution (subst_token.h). Besides those of win32_dir it
// answers "BKUP", "RSTR", "STME", "SSFN", "PDRN", "SRSQ", "CMPR", "CRPT", "GFST", "FREI" and
// "USNJ".
class winnt_dir final : public win32_dir {
 public:
  class iterator;
  class volume_self_iterator;

  // `path` is in normal form.
  explicit winnt_dir(std::u16string path) : win32_dir(std::move(path)) {}

  std::unique_ptr<rio_dir> OpenSpecialDir(SpecialDir id) override;
  int CompareIdentifiers(const file_identifier* left, const file_identifier* right) override;

  // The volume. GetDriveKind and GetSectorSize leave the stored error alone.
  EntryKind GetDriveKind() override;
  DriveSize GetDriveSize() override;
  std::u16string GetVolumeLabel() override;
  uint32_t GetSectorSize() override;

  // Changes. Rename replaces an existing file, and CreateSymLink makes a junction.
  void Remove(std::u16string_view name) override;
  void Rename(std::u16string_view oldName, std::u16string_view newName) override;
  void CreateHardLink(std::u16string_view linkName, std::u16string_view existingName) override;
  void CreateSymLink(std::u16string_view linkName, std::u16string_view target) override;
  void CreateDir(std::u16string_view name, SecurityAttributesSource* security = nullptr) override;
  void RemoveDir(std::u16string_view name) override;
  void SetAccessRights(std::u16string_view name, SecurityAttributesSource* security) override;
  void SetDOSAttributes(std::u16string_view name, uint32_t attributes) override;

  // In winnt_iterator.cpp.
  std::unique_ptr<i_dir::iterator> GetIterator(const file_identifier* entry) override;
  std::unique_ptr<i_dir::iterator> GetIterator(std::u16string_view name) override;
  std::unique_ptr<i_dir::iterator> GetIterator() override;
  std::unique_ptr<i_dir::iterator> GetSelfIterator() override;
  LocatedEntry ResolveSymLinks(const file_identifier* entry, uint32_t flags) override;

  // In winnt_control.cpp.
  void IOCTL(ControlRequest& request) override;

 private:
  std::unique_ptr<win32_dir> OpenWin32Dir(std::u16string_view name) override;
  UniqueHandle OpenFile(std::u16string_view name, SecurityAttributesSource* security,
                        const OpenMode& mode) override;
  UniqueChangeHandle OpenNotification() override;
  void SetPassword(const NetworkCredentials& credentials) override;
  bool EqualNamesNoCase(std::u16string_view left, std::u16string_view right) override;

  // These throw `failure` for a name that does not resolve, or resolves to the computer level.
  // ResolveName and MakeOwnLongPath end with a backslash; MakeLongPath does not.
  std::u16string ResolveName(std::u16string_view name, FileError failure, bool allowStreams = false,
                             const Common::ErrorSite& site = {}) const;
  std::u16string MakeLongPath(std::u16string_view name, FileError failure,
                              bool allowStreams = false, const Common::ErrorSite& site = {}) const;
  std::u16string MakeOwnLongPath(FileError failure, const Common::ErrorSite& site = {}) const;

  // The root of the directory's volume. Throws FileError::Open.
  std::u16string GetVolumeRootPath() const;

  std::unique_ptr<i_dir::iterator> FindEntry(std::u16string_view name) const;
  static std::unique_ptr<i_dir::iterator> FindDrive(std::u16string_view name);

  void SetEntryTimes(const SetEntryTimesRequest& request) const;
  void SetShortName(const SetShortNameRequest& request);
  void RenameAtRestart(const PendingRenameRequest& request) const;
  void SetRawSecurity(const SetRawSecurityRequest& request) const;
  void SetOwnCompression(bool compress) const;
  void SetEncryption(const EncryptionRequest& request) const;
  std::u16string GetFileSystemName() const;
};
