// Laying out and writing an empty volume.
#include <algorithm>
#include <vector>

#include "formats/ntfs/boot_sector.h"
#include "resizer/library/name_tables.h"
#include "resizer/ntfs/boot_code.h"
#include "resizer/ntfs/empty_volume.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr uint32_t kUsualClusterBytes = 4096;
constexpr uint32_t kUsualIndexBlockBytes = 4096;
constexpr uint32_t kUsualRecordBytes = 1024;
// A volume that would have fewer clusters of the usual size gets smaller ones.
constexpr uint64_t kWantedClusterCount = 1 << 19;
constexpr uint64_t kMftChunkBytes = 4 * kMiB;

uint32_t SectorsFor(uint32_t bytes, uint32_t sectorSize) {
  return static_cast<uint32_t>(DivideRoundingUp(bytes, sectorSize));
}

// Halves the usual 4096-byte cluster until the volume has the wanted number of clusters or one
// sector is left. A volume of 2097152 sectors of 512 bytes starts at 8; 2097152 / 524288 is 4, so
// one halving gives 4 sectors, or 2048 bytes. The lower bound of 1 ends the loop on tiny volumes,
// where the quotient is 0.
uint32_t DefaultSectorsPerCluster(uint64_t volumeSectors, uint32_t sectorSize) {
  uint32_t sectors = SectorsFor(kUsualClusterBytes, sectorSize);
  while (sectors > std::max<uint64_t>(1, volumeSectors / kWantedClusterCount))
    sectors /= 2;
  return sectors;
}

}  // namespace

class NTFSProcessor::Formatter {
 public:
  explicit Formatter(NTFSProcessor& processor)
      : fs_(processor), volume_(processor.volume_), layout_(GeometryOf(processor)) {
    layout_.label = fs_.volumeLabel_.substr(0, kMaxLabelLength);
    layout_.dirty = fs_.markDirty_;
    layout_.time = FormatTime();
  }

  // Static and fed from the processor alone, because the constructor needs it before layout_
  // exists and CalculateFormatParameters uses it without a Formatter.
  static EmptyVolume::Geometry GeometryOf(const NTFSProcessor& fs) {
    return {.clusterBytes = fs.BlockBytes(),
            .recordBytes = fs.volume_.RecordBytes(),
            .indexBlockBytes = fs.sectorsPerIndexBlock_ * fs.sectorSize_,
            .recordCount = fs.volume_.Mft().recordCount,
            .clusterCount = fs.blockCount_,
            .logFileClusters = fs.logFileClusters_};
  }

  void Format() {
    MftLayout& mft = volume_.Mft();
    // WriteMft takes the runs from the volume, not from the layout, so the planned places are
    // stored before anything is written.
    mft.cluster = layout_.mft.firstCluster;
    mft.runs = layout_.mft.Runs();
    mft.mirrorCluster = layout_.mirror.firstCluster;
    fs_.StartCopy(SectorsToWrite());

    AlignedBuffer bootArea = Allocate(layout_.boot.bytes);
    CopyBytes(bootArea.Span(), BootCodeImage(BootImage::Short));
    fs_.WriteBootSectors(bootArea.Span());
    WriteBitmap(layout_.mftBitmap, Bitmap(kMetafileRecordCount, true), 0x00);
    WriteMft();
    WriteTables();
    volume_.ResetLogFile(layout_.logFile.Runs());

    Bitmap used(fs_.blockCount_);
    // All areas must end at or before the cluster bitmap's end, since this one range is all that
    // gets marked as used. The 0xFF fill makes the bits behind the last cluster read as used, too.
    used.SetRange(0, layout_.clusterBitmap.EndCluster(), true);
    WriteBitmap(layout_.clusterBitmap, used, 0xFF);

    AlignedBuffer rootBlock = Allocate(layout_.rootIndex.bytes);
    BuildRootIndexBlock(rootBlock.Span(), layout_);
    WriteStart(layout_.rootIndex, rootBlock.Span());
    fs_.CheckSectorsCopied();
  }

 private:
  // The used clusters, apart from three slacks, and the backup boot sector.
  uint64_t SectorsToWrite() const {
    // Has to agree with what Format writes. Areas written only up to their byte size lose the rest
    // of their clusters here: 4096 bytes in an 8192-byte cluster take off 4096. The attribute
    // definitions are not listed because WriteTables writes their clusters whole.
    uint64_t bytes = (fs_.blockCount_ - fs_.freeBlocks_) * volume_.ClusterBytes();
    for (const EmptyVolume::Area& area : {layout_.mirror, layout_.upcase, layout_.rootIndex}) {
      bytes -= area.clusters * volume_.ClusterBytes() - area.bytes;
    }
    return bytes / volume_.SectorSize() + 1;
  }

  void WriteMft() {
    const MftLayout& mft = volume_.Mft();
    const uint32_t size = volume_.RecordBytes();
    // At most 4 MiB at a time, which is 4096 records of 1024 bytes; a smaller MFT gets a buffer of
    // its own size.
    const uint64_t chunkRecords = std::min(mft.recordCount, kMftChunkBytes / size);
    AlignedBuffer chunk = Allocate(chunkRecords * size);
    FileRecord record(volume_);
    for (uint64_t first = 0; first < mft.recordCount; first += chunkRecords) {
      const uint64_t count = std::min(chunkRecords, mft.recordCount - first);
      for (uint64_t i = 0; i < count; ++i) {
        record.Create(first + i);
        InitFileRecord(record, layout_);
        record.Save(chunk.Span().subspan(i * size, size));
      }
      volume_.WriteAttributeSectors(mft.runs, first * mft.sectorsPerRecord,
                                    chunk.Span().first(count * size));
      // The mirror is cut from the saved images of the first chunk, so that chunk must be at least
      // as long as the mirror.
      if (first == 0)
        WriteStart(layout_.mirror, chunk.Span().first(layout_.mirror.bytes));
      fs_.ReportSectorsWritten();
    }
  }

  void WriteTables() {
    std::vector<char16_t> table(kUpcaseTableSize);
    ExpandUpcaseTable(std::span<char16_t, kUpcaseTableSize>(table));
    AlignedBuffer upcase = Allocate(layout_.upcase.bytes);
    CopyBytes(upcase.Span(), ElementBytes(table));
    WriteStart(layout_.upcase, upcase.Span());

    AlignedBuffer attrDef = Allocate(layout_.attrDef.clusters * volume_.ClusterBytes());
    BuildAttributeDefinitions(attrDef.Span());
    WriteStart(layout_.attrDef, attrDef.Span());
  }

  AlignedBuffer Allocate(uint64_t bytes) const {
    return volume_.AllocateSectors(bytes / volume_.SectorSize());
  }

  void WriteStart(const EmptyVolume::Area& area, ConstByteSpan sectors) {
    volume_.WriteAttributeSectors(area.Runs(), 0, sectors);
    fs_.ReportSectorsWritten();
  }

  void WriteBitmap(const EmptyVolume::Area& area, const Bitmap& bitmap, uint8_t fill) {
    volume_.WriteBitmap(area.Runs(), area.clusters, bitmap, fill);
  }

  NTFSProcessor& fs_;
  Volume& volume_;
  EmptyVolume layout_;
};

void NTFSProcessor::CalculateFormatParameters(const FSParameters& parameters) {
  if (sectorSize_ < sizeof(BootSector) || sectorSize_ > kBootAreaBytes ||
      !IsPowerOfTwo(sectorSize_)) {
    throw FormatImpossible();
  }
  const uint32_t indexWish = IsValidSectorsCount(parameters.layoutHint) ? parameters.layoutHint : 1;
  uint32_t clusterSectors = parameters.sectorsPerBlock;
  // Only a caller that leaves the cluster size open gets the default, and the hint can then raise
  // it: a default of 8 with a hint of 16 gives 16.
  if (clusterSectors == 0) {
    clusterSectors =
        std::max(parameters.smallestLayout ? 1 : DefaultSectorsPerCluster(fsSectors_, sectorSize_),
                 indexWish);
  }
  if (!IsValidSectorsCount(clusterSectors))
    throw FormatImpossible();
  sectorsPerBlock_ = clusterSectors;
  // A hint larger than the cluster is ignored here. With sectors above 4096 bytes the division
  // gives 0, and the maximum still leaves one sector per block.
  sectorsPerIndexBlock_ =
      std::max(kUsualIndexBlockBytes / sectorSize_, indexWish <= clusterSectors ? indexWish : 1);
  bootClusters_ = static_cast<uint32_t>(volume_.ClustersForBytes(kBootAreaBytes));

  MftLayout& mft = volume_.Mft();
  mft.sectorsPerRecord = SectorsFor(kUsualRecordBytes, sectorSize_);
  const uint64_t records = std::max<uint64_t>(parameters.initialMftRecords, kMetafileRecordCount);
  // Rounds the count up to fill whole clusters. With 512-byte sectors, 4096-byte clusters and
  // 1024-byte records, 1001 wanted records take 251 clusters, and 251 * 8 / 2 makes 1004 records.
  mft.recordCount = volume_.ClustersForRecords(records) * clusterSectors / mft.sectorsPerRecord;
  mft.firstExtentRecords = kMetafileRecordCount;
  mft.mirroredRecords = kFormattedMirrorRecords;
  unusedRecords_ = mft.recordCount - kMetafileRecordCount;
  directoryCount_ = 1;

  EmptyVolume::Geometry geometry = Formatter::GeometryOf(*this);
  // Plans the same volume again for each doubling of the cluster size, so entry 0 stands for the
  // chosen size and entry 1 for twice that. Only clusterBytes changes between the rounds.
  for (size_t i = 0; clusterSectors << i <= kMaxSectorsPerCluster; ++i) {
    geometry.clusterBytes = BlockBytes() << i;
    const EmptyVolume layout(geometry);
    requiredClusters_[i] = layout.mirror.EndCluster() - layout.mftBitmap.clusters;
  }
}

void NTFSProcessor::Format() {
  Formatter(*this).Format();
}

}  // namespace resizer
