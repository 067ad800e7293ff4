// The file-system processor for NTFS. docs/ntfs-processor.md is a guide to this folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "resizer/generic/fs_processor.h"
#include "resizer/ntfs/file_deletion.h"
#include "resizer/ntfs/file_filter.h"
#include "resizer/ntfs/index_check.h"
#include "resizer/ntfs/volume.h"

namespace resizer {

std::unique_ptr<FSProcessor> CreateNTFSProcessor();
void RegisterNTFSProcessor();

// Reading stops at the first defect, with the error of the damaged structure, and repairs nothing.
// A processor makes one of the three reads: ReadControlStructures, its snapshot form or
// GetIncrementalHash. Resize needs a source that was read in full.
class NTFSProcessor final : public FSProcessor {
 public:
  using FullCopyingRequired = ntfs::FullCopyingRequired;

  // In the mode of ReadControlStructures: trust $Bitmap instead of checking every record.
  static constexpr uint32_t kQuickMode = 1;

  // Condition flags.
  static constexpr uint32_t kLostClusters = 1 << 3;            // In $Bitmap but in no file.
  static constexpr uint32_t kUnsupportedCompression = 1 << 5;  // The cluster cannot grow.

  NTFSProcessor();

  FSType GetFSType() const override { return FSType::NTFS; }
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t mode, const PartitionInformation* stored) override;
  void ReadControlStructuresSnapshot() override;

  void CalculateParameters(const FSParameters& parameters, FSProcessor* source) override;
  // Nothing is written unless every file is known to fit the new layout.
  void Resize(FSProcessor& source) override;
  void Format() override;
  // With a filter, also deletes the excluded files from the volume.
  void FixBootSector(const FSParameters& parameters) override;
  void SetVolumeLabel(const FSParameters& parameters) override;

  void StoreInformation(PartitionInformation& record) override;
  void LoadInformation(const PartitionInformation& record) override;

  // After a full read the MFT bitmap, $LogFile and $Bitmap are left out: a copy makes its own.
  void GetUsedBlocks(Bitmap& used) override;
  void SetExcludePagefiles(bool exclude) override { excludePagefiles_ = exclude; }

  // A file's digest covers its records apart from access times, never its data.
  void GetIncrementalHash(Bitmap& hashed, Buffer& hashes, Bitmap& unchanged) override;
  // The first marks metadata, the second the clusters at which runs begin.
  void GetFSBitmaps(Bitmap& first, Bitmap& second) override;

  void TraverseDirectoryTree(FileEnumerator& enumerator, uint32_t identifier, bool lazy) override;
  // One bit per MFT record.
  void GetFilterBitmap(Bitmap& filter) override;
  void SetFileFilterBitmap(const Bitmap& filter) override;

 private:
  // The long operations, each in a source file of its own.
  class MetadataCheck;
  class SnapshotCheck;
  class IncrementalHash;
  class Formatter;
  class Resizer;

  static constexpr uint64_t kMaxClusterCount = UINT64_MAX - 255;
  static constexpr size_t kMaxLabelLength = 32;

  // Finds the MFT, its mirror, the boot area and the label.
  void MinimalReadControlStructures();
  void LocateBootArea();
  void ReadVolumeName();
  void LoadMFTBitmap();
  ntfs::FileList FindPagefiles();

  // What the three reads note about single attributes.
  void DoUpdateLinkCount(const ntfs::Attribute& attribute, uint64_t recordNumber);
  void DoUpdateUsefulInformation(const ntfs::Attribute& attribute);
  void NoteCompression(const ntfs::Attribute& attribute);
  void CountDirectory(uint64_t recordNumber);

  void CalculateFormatParameters(const FSParameters& parameters);
  void CalculateResizeParameters(const FSParameters& parameters, const FSProcessor& other);
  void CalculateClusterCount(bool smallestLayout, bool resizing);
  bool Overlaps(const NTFSProcessor& other) const;

  // Where the volumes of old systems keep their backup boot sector.
  uint64_t MiddleCluster() const { return blockCount_ / 2; }
  // Puts this processor's layout into the first sector and writes that to both of its places.
  void WriteBootSectors(ByteSpan bootArea);
  // False when there is no name to replace or no room for the new one.
  bool WriteVolumeName(std::u16string_view label);
  void MarkVolumeDirty();

  ntfs::Volume volume_;
  uint64_t bootTotalSectors_ = 0;
  uint32_t sectorsPerIndexBlock_ = 0;
  uint32_t bootClusters_ = 0;
  bool backupBootInMiddle_ = false;

  bool excludePagefiles_ = false;
  ntfs::FileFilter filter_;

  // The findings of a read.
  Bitmap usedClusters_;
  Bitmap mftBitmap_;
  Bitmap recordsToUpdate_;  // Those that a resize may have to change.
  Bitmap metadataClusters_;
  Bitmap runAnchors_;
  uint64_t unusedRecords_ = 0;
  uint64_t extraLinks_ = 0;  // The names of files beyond their first.
  uint64_t logFileClusters_ = 0;
  ntfs::ClustersBySize requiredClusters_{};  // Without the streams that a copy regenerates.
  ntfs::IndexSectorsBySize indexSectors_{};
  bool indexSectorsIncludeExcludedFiles_ = false;
  ntfs::IndexDeletionSectors indexDeletionSectors_{};
  ntfs::ViewIndexFiles viewIndexFiles_;

  // Of a destination.
  bool fixedStart_ = true;
  bool markDirty_ = false;
  uint32_t hiddenSectors_ = 0;
};

}  // namespace resizer
