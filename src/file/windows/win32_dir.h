#pragma once

#include <cstdint>
#include <memory>

#include "file/control.h"
#include "file/windows/handle.h"
#include "file/windows_dir.h"

struct NetworkCredentials;

// The directory calls Acquire once for an operation, Check on the result, and Release unless the
// result was null.
struct SecurityAttributesSource {
  void* context;  // The supplier's own.
  SECURITY_ATTRIBUTES* (*Acquire)(SecurityAttributesSource* source);
  DWORD (*Check)(SECURITY_ATTRIBUTES* attributes);  // A Windows error code; 0 if they are usable.
  void (*Release)(SECURITY_ATTRIBUTES* attributes);
};

// What a directory of the running system does regardless of how a path reaches the system. Answers
// "SPWD", "REPP", "GSYP", "NCDR" and "OFBS".
class win32_dir : public windows_dir, public nocache_dir {
 public:
  class letter_iterator;
  class share_iterator;

  ~win32_dir() override;

  using rio_dir::OpenDir;
  using rio_dir::OpenI;
  using rio_dir::OpenIO;
  using rio_dir::OpenO;

  // Opening the name of a drive opens the raw volume.
  std::unique_ptr<ri_file> OpenI(std::u16string_view name, bool share) override;
  std::unique_ptr<ro_file> OpenO(std::u16string_view name, bool share) override;
  std::unique_ptr<rio_file> OpenIO(std::u16string_view name, bool share) override;
  std::unique_ptr<rio_file> Create(std::u16string_view name, bool share,
                                   SecurityAttributesSource* security = nullptr) override;
  std::unique_ptr<rio_file> OpenNoCache(std::u16string_view name, NoCacheMode mode,
                                        bool share) override;

  // Does not look whether the directory exists; GetSelfIterator does.
  std::unique_ptr<rio_dir> OpenDir(std::u16string_view name) override;
  std::unique_ptr<rio_dir> OpenSpecialDir(SpecialDir id) override;

  DirRelation CompareDir(i_dir* other) override;
  bool IsHostDir() override { return true; }
  void EnableNotification(std::shared_ptr<dir_change_callback> callback) override;
  void RearmNotification() override;
  void IOCTL(ControlRequest& request) override;

  // For the notification worker, which lends a registration to the directory of a callback.
  uint32_t ExchangeNotificationId(uint32_t id) { return std::exchange(notificationId_, id); }

 protected:
  struct OpenMode {
    DWORD access;
    DWORD share;
    DWORD disposition = OPEN_EXISTING;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
  };

  using windows_dir::windows_dir;

  // The primitives. They throw Common::Error.
  virtual std::unique_ptr<win32_dir> OpenWin32Dir(std::u16string_view name) = 0;
  virtual UniqueHandle OpenFile(std::u16string_view name, SecurityAttributesSource* security,
                                const OpenMode& mode) = 0;
  virtual UniqueChangeHandle OpenNotification() = 0;
  virtual void SetPassword(const NetworkCredentials& credentials) = 0;
  virtual bool EqualNamesNoCase(std::u16string_view left, std::u16string_view right) = 0;

  uint32_t sectorSize_ = 0;  // 0 until GetSectorSize has run.

 private:
  std::unique_ptr<rio_file> Open(std::u16string_view name, DWORD access, bool share,
                                 DWORD disposition = OPEN_EXISTING,
                                 SecurityAttributesSource* security = nullptr);
  void SetPasswordIoctl(const SetPasswordRequest& request);
  void GetReparsePointIoctl(ReparsePointRequest& request);
  void OpenForBackupIoctl(OpenForBackupRequest& request);

  uint32_t notificationId_ = 0;
};
