// An archive that is stored as a container of blocks, as one random-access file.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "backup/container_tree.h"
#include "backup/container_volumes.h"
#include "file/control.h"
#include "file/file.h"

namespace backupmedia {

// Writes go to newly allocated blocks, so all that the last commit refers to stays intact until
// the next. Destruction writes nothing: what was not flushed is lost.
//
// Answers AllocationMapRequest, SparseDataRequest, the two sparse mark requests, PassedOverRequest,
// PreloadRequest, AppendBlockerRequest and, when split, NextVolumeNameRequest. A read-only
// container refuses every change with FileError::NotSupported.
class ContainerArchive final : public rio_file, private NodeStore {
 public:
  // Opens the container and, to append, commits once. Throws on failure. With a `commitInterval`
  // it commits whenever more than that many bytes have been written.
  ContainerArchive(std::unique_ptr<rio_dir> folder, std::u16string_view name,
                   std::unique_ptr<ArchiveCallback> callback, ContainerVolumes::Mode mode,
                   uint64_t commitInterval);

  using rio_file::Read;
  using rio_file::Write;
  void Read(ByteSpan buffer, uint64_t& done) override;
  void Write(ConstByteSpan data, uint64_t& done) override;

  // Makes everything written so far durable. After a crash the archive opens either as it was at
  // the previous commit or as it is now.
  void Flush() override;

  void Truncate(uint64_t size) override;
  uint64_t Seek(int64_t position) override;
  uint64_t SeekRel(int64_t delta) override;
  uint64_t SeekEnd(int64_t delta) override;
  uint64_t Size() override;
  void IOCTL(ControlRequest& request) override;

 private:
  // A stretch of the archive's bytes that lie in one place.
  struct Extent {
    enum class Where { Hole, Window, Volumes };

    Where where = Where::Hole;
    uint64_t offset = 0;  // In the window or the volumes.
    uint64_t length = 0;
  };

  uint64_t AllocateBlock() override;
  void FreeBlock(uint64_t block) override;
  void ReadBlock(ByteSpan buffer, uint64_t block) override;
  void WriteBlock(ConstByteSpan buffer, uint64_t block) override;

  // The used-space maps of the last commit, and the mark that they give an append.
  struct CommittedSpace {
    AllocationTree usedMap;
    AllocationTree committedMap;
    uint64_t highWaterMark = 0;
  };

  void PrepareForWriting(const ContainerState& state, AllocationTree::Limits limits);
  static uint64_t HighWaterMark(const ContainerState& state, AllocationTree& usedMap,
                                AllocationTree& committedMap);
  CommittedSpace ReadCommittedSpace();
  std::u16string NextVolumeName();
  Common::Error FindAppendBlocker();
  void RequireWritable() const;
  void RequireSoundMaps(AllocationTree& usedMap, AllocationTree& committedMap,
                        const std::vector<uint64_t>& sizes);

  Extent Locate(uint64_t position, uint64_t maxLength);
  void ReadExtent(const Extent& extent, ByteSpan buffer);
  AllocationMap GetAllocationMap(uint64_t offset, uint64_t length);
  void OpenEveryVolume();

  ByteSpan PrepareWindow(uint64_t position, uint64_t length);
  void LoadIntoWindow(uint64_t block, uint64_t validBytes);
  void FlushWindow();
  void Resize(uint64_t size);
  void Deallocate(uint64_t offset, uint64_t length);

  Run Allocate(uint64_t count);
  void MapRange(const Run& range);
  void CommitIfDue();
  void Commit();

  ContainerVolumes volumes_;
  uint64_t blockSize_;
  int64_t position_ = 0;
  uint64_t size_ = 0;
  uint64_t sparseMark_ = 0;
  std::optional<AllocationTree> fileMap_;  // From logical to physical blocks.
  bool everyVolumeOpened_ = false;

  // The rest serves writing only. The used-space maps map each used block to itself. Allocation
  // moves a cursor forward through the committed one, so nothing that has been freed is handed out
  // before a recycling commit has replaced that map and reset the cursor.
  std::optional<AllocationTree> usedMap_;
  std::optional<AllocationTree> committedMap_;
  uint64_t cursor_ = 0;
  uint64_t highWaterMark_ = 0;
  uint64_t commitInterval_;  // In blocks.
  uint64_t uncommittedBlocks_ = 0;

  // Holds the logical blocks [windowFirst_, windowEnd_), which are still to be written.
  AlignedBuffer window_;
  uint64_t windowFirst_ = 0;
  uint64_t windowEnd_ = 0;
};

}  // namespace backupmedia
