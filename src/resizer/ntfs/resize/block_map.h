// Where a resize puts things. Its unit is the block, the smaller of the two cluster sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "resizer/ntfs/file_record.h"

namespace resizer::ntfs {

// In a list of source blocks: zeros.
inline constexpr uint64_t kNoBlock = UINT64_MAX;

// The volume to be copied, after a full read.
struct SourceLayout {
  const Volume& volume;
  const Bitmap& usedClusters;
  uint64_t bootClusters;
};

// The destination on paper. It is applied to the processor once a placement has been settled.
struct TargetLayout {
  bool sharesDrive = false;
  bool fixedStart = true;
  uint64_t startSector = 0;
  uint64_t fsSectors = 0;
  uint32_t sectorsPerCluster = 0;
  uint64_t clusterBytes = 0;
  uint64_t clusterCount = 0;
  uint64_t freeClusters = 0;
  uint64_t bootClusters = 0;
  uint64_t logFileClusters = 0;
  uint64_t recordCount = 0;
  ClustersBySize required{};

  // Of the MFT bitmap, $LogFile or $Bitmap, and of the three together.
  uint64_t RegeneratedBytes(StreamRole role) const;
  uint64_t RegeneratedClusters(StreamRole role) const {
    return DivideRoundingUp(RegeneratedBytes(role), clusterBytes);
  }
  uint64_t Overhead() const;

  uint64_t EndSector() const { return startSector + clusterCount * sectorsPerCluster; }
  // The layout that begins so many sectors later and ends where this one does, if the content fits.
  std::optional<TargetLayout> Shifted(uint64_t sectors) const;
};

class BlockReader {
 public:
  // Fills `data` with the listed source blocks as they are to be written.
  virtual void Read(std::span<const uint64_t> blocks, ByteSpan data) = 0;

 protected:
  ~BlockReader() = default;
};

// One decision about the destination cluster of every used source block.
class BlockMap {
 public:
  virtual ~BlockMap() = default;

  const TargetLayout& Target() const { return target_; }
  // Blocks per cluster. At least one of the two is 1.
  uint32_t SourceRatio() const { return sourceRatio_; }
  uint32_t DestinationRatio() const { return destinationRatio_; }
  bool ChangesClusterSize() const { return sourceRatio_ != destinationRatio_; }
  uint32_t SectorsPerBlock() const { return target_.sectorsPerCluster / destinationRatio_; }

  // Whether the block is used and the first with data in its destination cluster.
  virtual bool StartsCluster(uint64_t block) const = 0;
  // That cluster. Any other block is an internal error.
  virtual uint64_t RemapBlock(uint64_t block) const = 0;
  // The same for file records that must stay together; else FullCopyingRequired.
  uint64_t RemapMFT(uint64_t firstCluster, uint64_t records) const;
  StoredRunlist RemapMftRuns() const;
  // The VCN at which a piece begins on the destination.
  uint64_t ConvertVcn(uint64_t vcn) const {
    return DivideRoundingUp(vcn * sourceRatio_, destinationRatio_);
  }
  // Converts the header of a non-resident piece in `holder` and adds its new runs to `runs`. False,
  // with nothing changed, when it has no cluster of its own any more.
  virtual bool ConvertRuns(uint64_t holder, const Attribute& piece, RunlistBuilder& runs) const = 0;
  // The clusters set aside for the MFT bitmap, $LogFile or $Bitmap.
  StoredRunlist RegeneratedRuns(StreamRole role) const;

  // Takes a free cluster; FullCopyingRequired when there is none.
  uint64_t AllocateBlockForAttrlist();
  // For a cluster of an attribute list that shrinks.
  void ReleaseBlockOfAttrlist(uint64_t cluster);
  // The content of the destination's $Bitmap.
  const Bitmap& UsedClusters() const { return taken_; }

  // Blocks that keep their sectors are not copied.
  virtual uint64_t SectorsToCopy() const = 0;
  virtual void CopyData(BlockReader& reader, FSProcessor& destination) const = 0;

 protected:
  BlockMap(const SourceLayout& source, const TargetLayout& target);

  const SourceLayout source_;
  TargetLayout target_;
  const uint32_t sourceRatio_;
  const uint32_t destinationRatio_;

  // Filled by the constructor of the concrete class.
  Bitmap taken_;
  StoredRunlist regenerated_;  // The three streams back to back.
  uint64_t nextFree_ = 0;
};

}  // namespace resizer::ntfs
