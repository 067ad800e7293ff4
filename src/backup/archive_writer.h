// Writes an archive as a set of volume files.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive_base.h"
#include "backup/archive_cache.h"
#include "backup/archive_name.h"
#include "backup/filespace.h"
#include "file/file.h"

namespace backupmedia {

class MultiFileArchiveReader;

// Cuts a sequential stream into the volumes that a file space provides. The callback is asked
// before each volume and told after it. Where the space allows, a write error ends only the volume,
// and the callback decides whether the stream goes on in the next.
//
// Volumes count once Flush has written a footer that lists them. The destructor removes the others.
// Answers WritePaddingRequest and EjectRequest, and passes other requests to the space.
class MultiFileArchiveWriter : public rio_file {
 public:
  static constexpr size_t kDefaultChunkSize = 4 * kMiB;

  // A new archive, `name` in the current folder of `space`; it replaces files of the same names.
  // Where Windows could not make the first volume's numbered name, the set is written
  // under the plain name alone, which fails once a second volume is needed.
  // `chunkSize` is how much is gathered in memory for one write.
  MultiFileArchiveWriter(std::unique_ptr<ExtendedFileSpace> space, std::u16string_view name,
                         std::unique_ptr<ArchiveCallback> callback, bool sizeSplit,
                         size_t chunkSize = kDefaultChunkSize,
                         std::unique_ptr<rio_dir> temporaryDir = OpenTemporaryDir());

  // Continues the archive that `reader` has opened over `base`. A file that has the name of a new
  // volume is replaced only if an interrupted append left it; any other is
  // FileError::AlreadyExists, which names it, at once for the first new volume and again when a
  // volume is created; so is a name that Windows could not make (MakeNameTooLongError).
  // Throws FileError::NotSupported for an archive whose last volume must have the plain name.
  MultiFileArchiveWriter(std::unique_ptr<ExtendedFileSpace> space,
                         const MultiFileArchiveReader& reader, std::shared_ptr<ArchiveBase> base,
                         bool sizeSplit);

  ~MultiFileArchiveWriter() override;

  using rio_file::Read;
  using rio_file::Write;
  void Read(ByteSpan buffer, uint64_t& done) override;
  void Write(ConstByteSpan data, uint64_t& done) override;

  // Ends the current volume with a footer and makes it durable. After a crash the archive opens as
  // it was at the previous Flush or as it is now. Once a Flush has failed, nothing more is written.
  void Flush() override;

  // Only forward, leaving a hole, and only from a position that is aligned in its volume.
  uint64_t Seek(int64_t position) override;
  uint64_t SeekRel(int64_t delta) override;
  // Answers 0, and so does Size: that is how the image layer recognises a new archive.
  uint64_t SeekEnd(int64_t delta) override;
  // Only to the write position or beyond.
  void Truncate(uint64_t size) override;
  void IOCTL(ControlRequest& request) override;

 private:
  static constexpr int64_t kMinVolumeSize = 4096;

  struct Transfer {
    uint64_t written = 0;  // With the header, if that went too.
    bool full = false;
    Common::Error error;
  };

  MultiFileArchiveWriter(std::unique_ptr<ExtendedFileSpace> space, ArchiveNameGenerator names,
                         std::shared_ptr<ArchiveBase> base, bool sizeSplit, size_t chunkSize,
                         std::unique_ptr<rio_dir> temporaryDir);

  // From here on, what cannot be overcome is thrown. A failure that another volume may cure is
  // left in cause_.
  uint64_t Position() const { return cache_.End() - footerBytes_; }
  uint32_t VolumeNumber() const { return static_cast<uint32_t>(base_->volumes.size() + 1); }
  size_t PendingHeaderSize() const { return volumeBytes_ == 0 ? sizeof(VolumeHeader) : 0; }
  uint64_t CacheRoom() const;
  const VolumeHeader& Header();
  void RequireWritable() const;

  void FlushCache(bool final);
  Transfer WriteCacheToVolume(bool final);
  void WritePieces(uint64_t amount, Transfer& transfer);
  void SyncVolume(Transfer& transfer);
  void DiscardVolume();
  void FinishVolume(Common::Error error, bool final, bool archiveEnds);
  bool MayRenameFirstVolume() const { return nameIndex_ == 1; }
  void RenameFirstVolume(Common::Error& error);

  void CreateVolume(bool final);
  bool AskForVolume();
  void OpenVolumeFile(bool final);
  void RemoveStaleFirstVolume();
  void CheckNameIsFree();

  ArchiveCallback& DescribeVolume(ArchiveCallback::Kind kind, const Common::Error& error);
  void ReportVolume(Common::Error& error, bool withNextName);
  void LiftReserve(const Common::Error& cause);
  Common::Error ApplyCallbackPath();

  bool TryToEndArchive();
  Bytes PlanFooter();
  bool WriteExtra(ConstByteSpan data);
  void Pad(WritePaddingRequest& request);
  void RemoveUnfinishedVolumes();

  std::shared_ptr<ArchiveBase> base_;
  std::unique_ptr<ExtendedFileSpace> space_;
  ArchiveNameGenerator names_;
  bool appending_ = false;

  size_t chunkSize_;
  uint64_t cacheLimit_;
  ArchiveCache cache_;
  uint64_t footerBytes_ = 0;  // Went through the cache without being part of the stream.

  std::unique_ptr<o_file> file_;  // Null between volumes.
  std::optional<VolumeHeader> header_;
  uint32_t nameIndex_;
  uint64_t volumeBytes_ = 0;  // Written to file_, with the header.
  int64_t minVolumeSize_ = kMinVolumeSize;
  int64_t maxVolumeSize_ = kNoSizeLimit;
  uint32_t alignment_;
  uint32_t writeCount_ = 0;

  Common::Error cause_;  // What ended the last volume, or prevented the next.
  bool sizeSplit_;       // The next volume needs no change of medium.
  bool stopped_ = false;
  bool mediaPrepared_ = false;
  bool ejectAtEnd_ = false;
  std::vector<std::u16string> createdVolumes_;  // Closed since the last completed Flush.
};

}  // namespace backupmedia
