#pragma once

#include <map>
#include <set>

#include "file/windows_dir.h"
#include "support/memory_file.h"

// The files behind some MemoryDir objects: the drive M:. Names are case-sensitive.
struct MemoryVolume {
  static constexpr std::u16string_view kRoot = u"M:\\";

  // The content of a file, made when it is absent. `name` is relative to the root.
  MemoryContent& File(std::u16string_view name);
  // Makes every file, also those made later, remember its unflushed changes.
  void TrackUnflushedChanges();
  void CutPower(PowerCut cut, uint64_t seed = 1);

  // By their paths from the root, such as "sub\a.txt".
  std::map<std::u16string, std::shared_ptr<MemoryContent>> files;
  std::set<std::u16string> folders;
  std::shared_ptr<FaultPlan> faults = std::make_shared<FaultPlan>();
  // The alignment of unbuffered files; 0 when the volume offers none.
  uint32_t sectorSize = 512;
  // What GetDriveSize reports. MemoryContent::capacity makes a write fail.
  uint64_t totalBytes = 1024 * kGiB;
  // The capacity of each file made from now on.
  uint64_t newFileCapacity = MemoryContent().capacity;
  // Given to every handle.
  std::function<bool(MemoryFile&, ControlRequest&)> onControl;
  bool tracksChanges = false;
};

class MemoryDir : public windows_dir, public nocache_dir {
 public:
  explicit MemoryDir(std::shared_ptr<MemoryVolume> volume = std::make_shared<MemoryVolume>(),
                     std::u16string_view path = MemoryVolume::kRoot);

  MemoryVolume& Volume() { return *volume_; }

  using rio_dir::GetIterator;
  using rio_dir::OpenDir;
  using rio_dir::OpenI;
  using rio_dir::OpenIO;
  using rio_dir::OpenO;
  std::unique_ptr<ri_file> OpenI(std::u16string_view name, bool share) override;
  std::unique_ptr<ro_file> OpenO(std::u16string_view name, bool share) override;
  std::unique_ptr<rio_file> OpenIO(std::u16string_view name, bool share) override;
  std::unique_ptr<rio_file> Create(std::u16string_view name, bool share,
                                   SecurityAttributesSource* security = nullptr) override;
  std::unique_ptr<rio_file> OpenNoCache(std::u16string_view name, NoCacheMode mode,
                                        bool share) override;
  uint32_t GetSectorSize() override { return volume_->sectorSize; }
  // Like the Windows directories, it does not check that the folder exists.
  std::unique_ptr<rio_dir> OpenDir(std::u16string_view name) override;
  std::unique_ptr<iterator> GetIterator(std::u16string_view name) override;
  std::unique_ptr<iterator> GetIterator() override;
  std::unique_ptr<iterator> GetSelfIterator() override;
  DirRelation CompareDir(i_dir* other) override;
  int CompareIdentifiers(const file_identifier* left, const file_identifier* right) override;
  EntryKind GetDriveKind() override { return EntryKind::FixedDrive; }
  DriveSize GetDriveSize() override;
  void Remove(std::u16string_view name) override;
  // Files only.
  void Rename(std::u16string_view oldName, std::u16string_view newName) override;
  void CreateDir(std::u16string_view name, SecurityAttributesSource* security = nullptr) override;
  void RemoveDir(std::u16string_view name) override;
  void IOCTL(ControlRequest& request) override;

 private:
  std::u16string KeyOf(std::u16string_view name) const;
  std::unique_ptr<rio_file> Open(std::u16string_view name, NoCacheMode mode, uint32_t alignment);

  std::shared_ptr<MemoryVolume> volume_;
};
