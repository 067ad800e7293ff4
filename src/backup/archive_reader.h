// Reads an archive that is stored as a set of volume files.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "backup/archive_base.h"
#include "backup/archive_control.h"
#include "backup/archive_name.h"
#include "file/dir.h"
#include "file/file.h"

namespace backupmedia {

// The folder in which a reader looks for volumes.
class ReaderFileSpace {
 public:
  // Paths are relative to `root`. Throws the directory's error, as SetDirectory does.
  explicit ReaderFileSpace(i_dir& root);

  // Moves to the folder of `path` and leaves the file's name in `path`.
  void SetDirectory(std::u16string_view& path);

  i_dir& Root() { return *root_; }
  i_dir& Current() { return *current_; }
  bool IsRemovable() const { return removable_; }

 private:
  std::unique_ptr<i_dir> root_;
  std::unique_ptr<i_dir> current_;
  bool removable_ = true;
};

// The volumes as one stream. They are opened on demand and stay open until a DismountRequest; for
// one that cannot be opened or read the callback is asked. Answers PreloadRequest,
// DismountRequest, VolumeCountRequest, VolumeInfoRequest, VolumeBoundsRequest,
// ArchiveTimeRequest, PassedOverRequest, NextVolumeNameRequest and AppendBlockerRequest.
class MultiFileArchiveReader : public ri_file {
 public:
  MultiFileArchiveReader(ReaderFileSpace space, std::u16string_view name,
                         std::shared_ptr<ArchiveBase> base);

  // Finds the last volume and reads its table; must succeed before anything else. Without `search`
  // the named volume must be the last. With it the newest readable footer counts, so that an
  // append that was interrupted, or is still running, is not seen.
  void InitArchive(bool search);

  // Makes sure, before an append builds on them, that the volumes hold the stream bytes that the
  // table gives them. A footer lists only volumes whose data was flushed before it was
  // written, so a shorter file was cut short after the commit; FileError::Corrupted names it.
  // A volume that is not at hand is passed over without asking the callback.
  void CheckVolumeSizes();

  uint32_t Magic() const { return magic_; }
  const ArchiveNameGenerator& Names() const { return names_; }
  void CloseAllVolumes() { open_.clear(); }

  using ri_file::Read;
  void Read(ByteSpan buffer, uint64_t& done) override;
  uint64_t Seek(int64_t position) override;
  uint64_t SeekRel(int64_t delta) override;
  uint64_t SeekEnd(int64_t delta) override;
  uint64_t Size() override;
  void IOCTL(ControlRequest& request) override;

 private:
  struct OpenedVolume {
    VolumeHeader header{};
    std::unique_ptr<ri_file> file;
    uint32_t nameIndex = 0;
    bool removable = false;
    std::optional<int64_t> position;  // In the stream, of the file's next byte.
  };

  // Volumes are indexed from 0 here.
  Common::Error OpenVolumeFile(uint32_t nameIndex, OpenedVolume& volume);
  Common::Error OpenVolumeAs(uint32_t index, uint32_t nameIndex);
  Common::Error OpenVolume(uint32_t index);
  bool VolumeOpenErrorCallback(uint32_t index, Common::Error& error);
  void OpenVolumeOrAsk(uint32_t index);

  uint32_t FindInitialVolume();
  void FindPlainLastVolume(uint32_t initial);
  void SearchLastVolume(uint32_t initial);
  Common::Error OpenAndCheckLastVolume(uint32_t index);
  void CheckVolumeIDs();

  int64_t CalculateVolumesPositions();
  uint32_t FindVolume(int64_t position) const;
  Common::Error DoRead(uint32_t index, int64_t position, ByteSpan buffer, uint64_t& done);
  void ReadAhead(uint32_t missing, ByteSpan buffer, std::set<uint32_t>& alreadyRead);
  void ReadPart(uint32_t index, ByteSpan part, uint64_t& done);

  void Preload(const PreloadRequest& request);
  void Describe(VolumeInfoRequest& request) const;
  void Describe(VolumeBoundsRequest& request) const;

  std::shared_ptr<ArchiveBase> base_;
  ReaderFileSpace space_;
  ArchiveNameGenerator names_;
  bool mayBeNamedAfterFirstVolume_ = false;  // The base's last "1" may be a volume number.
  bool tableIsFinal_ = false;
  uint32_t magic_ = 0;
  Common::Error passedOver_;  // What the search for the last footer left behind.
  int64_t position_ = 0;
  uint32_t readCount_ = 0;
  uint64_t lastVolumeTime_ = 0;
  std::vector<int64_t> positions_{0};  // Where each volume starts, then the archive's size.
  std::map<uint32_t, OpenedVolume> open_;
};

// Opens the volume set `name`, a path relative to `dir`. `search` is that of InitArchive and
// `speed` that of CreateReadSpeedLimiter. Null, with the reason in `error`, on failure.
std::unique_ptr<ri_file> OpenMultiFileArchive(i_dir& dir, std::u16string_view name,
                                              std::unique_ptr<ArchiveCallback> callback,
                                              Common::Error& error, bool search, int64_t speed);

struct ArchiveVolumeInfo {
  enum class Kind : uint32_t { PlainLastVolume = 1, BackupVolume = 2, TapeVolume = 3 };
  enum class Role : uint32_t { Middle = 0, Last = 1, Container = 2 };

  Kind kind = Kind::TapeVolume;
  uint32_t volumeNumber = 0;
  uint64_t archiveId = 0;
  uint32_t volumeId = 0;
  Role role = Role::Middle;
  uint64_t modificationTime = 0;  // 0 when unknown.
};

// Describes one volume file of either kind of archive without opening the archive.
[[nodiscard]] Common::Error GetArchiveVolumeInfo(i_dir& dir, std::u16string_view name,
                                                 ArchiveVolumeInfo& info);

}  // namespace backupmedia
