#pragma once

#include <optional>

#include "resizer/fat/boot_area.h"
#include "resizer/fat/directory_entries.h"
#include "resizer/fat/directory_walk.h"
#include "resizer/generic/fs_processor.h"

namespace resizer {

void RegisterFAT16Processor();  // Serves FAT12 as well.
void RegisterFAT32Processor();

// Reads, checks, labels, formats and resizes FAT volumes. Its blocks are clusters, and so are the
// bits of its filters and hashes: the first cluster stands for a file or directory.
class FATProcessor : public FSProcessor {
 public:
  FSType GetFSType() const override { return layout_.isFat32 ? FSType::FAT32 : FSType::FAT16; }

  void ReadSuperblock() override;
  // Bit 0 of `mode` asks for a shallow read. The FATs are compared only in mode 0 without a record.
  void ReadControlStructures(uint32_t mode, const PartitionInformation* stored) override;
  void ReadControlStructuresSnapshot() override;
  void StoreInformation(PartitionInformation& record) override;
  void LoadInformation(const PartitionInformation& record) override;

  void SetExcludePagefiles(bool exclude) override { excludeSwapFiles_ = exclude; }
  void SetFileFilterBitmap(const Bitmap& filter) override { filter_ = filter; }
  void TraverseDirectoryTree(FileEnumerator& enumerator, uint32_t identifier, bool lazy) override;
  void GetFilterBitmap(Bitmap& filter) override;
  void GetIncrementalHash(Bitmap& hashed, Buffer& hashes, Bitmap& unchanged) override;
  void GetFSBitmaps(Bitmap& directories, Bitmap& chunkStarts) override;
  // Frees the excluded swap files in memory, so it comes after the other queries.
  void GetUsedBlocks(Bitmap& used) override;
  // Boundaries 2k and 2k + 1 enclose what a backup stores: all but the inactive FATs.
  void GetRegionBoundaries(NumberArray& boundaries) override;

  // Also rebuilds the inactive FATs.
  void FixBootSector(const FSParameters& parameters) override;
  void SetVolumeLabel(const FSParameters& parameters) override;
  void CalculateParameters(const FSParameters& parameters, FSProcessor* source) override;
  void Format() override;
  // The source must have been read in full.
  void Resize(FSProcessor& source) override;

 protected:
  explicit FATProcessor(bool isFat32);

 private:
  void SetLayout(const FatLayout& layout);
  void SetLabel(const fat::ShortName& label);
  CompactFat& Table() const;
  const Bitmap* Filter() const { return filter_ ? &*filter_ : nullptr; }

  void DoReadControlStructures(FatReadOptions options);
  void Collect(FileEnumerator* enumerator, uint32_t identifier, bool skipOpenFiles);
  void ReadLazily();

  // Writes the changed boot sector and its FAT32 backup; with `onlyIfChanged`, neither where the
  // change left it as it was.
  template <class Change>
  void ChangeBootSector(Change change, bool onlyIfChanged = false);
  void CopyActiveFat();
  void Prune();
  void DoSetVolumeLabel(bool markDirty);

  bool SharesDriveWith(const FATProcessor& other) const;
  void TakeOver(const FATProcessor& source, bool newSerial);
  void WriteMetadata(AlignedBuffer reservedArea, AlignedBuffer root, bool writeLabel);

  FatLayout layout_;
  FatDemand demand_;
  FatContent content_;
  uint32_t declaredSectors_ = 0;
  BootCodeKind codeKind_ = BootCodeKind::Unknown;
  fat::ShortName label_ = fat::kBlankLabel;  // Unescaped, as the boot sector keeps it.

  bool excludeSwapFiles_ = false;
  std::optional<Bitmap> filter_;
  std::optional<FatReadMode> lastRead_;

  // Of a destination.
  uint32_t hiddenSectors_ = 0;
  bool labelGiven_ = false;
  bool markDirty_ = false;
};

class FAT16Processor final : public FATProcessor {
 public:
  FAT16Processor() : FATProcessor(/*isFat32=*/false) {}
};

class FAT32Processor final : public FATProcessor {
 public:
  FAT32Processor() : FATProcessor(/*isFat32=*/true) {}
};

}  // namespace resizer
