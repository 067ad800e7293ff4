// The boot sector, the label, the partition record and what all reads share.
#include "resizer/ntfs/ntfs_processor.h"

#include <algorithm>
#include <utility>

#include "formats/ntfs/boot_sector.h"
#include "resizer/generic/operations.h"
#include "resizer/generic/processor_factory.h"
#include "resizer/ntfs/directory_walk.h"
#include "resizer/ntfs/mft_locator.h"

namespace resizer {

using namespace ntfs;

namespace {

void SetGeometry(BootSector& boot, uint32_t geometryWord) {
  boot.sectorsPerTrack = static_cast<uint16_t>(geometryWord);
  boot.heads = static_cast<uint16_t>(geometryWord >> 16);
}

}  // namespace

std::unique_ptr<FSProcessor> CreateNTFSProcessor() {
  return std::make_unique<NTFSProcessor>();
}

void RegisterNTFSProcessor() {
  RegisterFSProcessor(FSType::NTFS, CreateNTFSProcessor);
}

NTFSProcessor::NTFSProcessor() : volume_(*this) {}

void NTFSProcessor::ReadSuperblock() {
  if (sectorSize_ < sizeof(BootSector) || !IsPowerOfTwo(sectorSize_))
    throw InvalidFileSystem();
  AlignedBuffer sector = volume_.AllocateSectors(1);
  Read(0, 1, sector.data());
  const auto boot = ByteView(sector.Span()).Read<BootSector>();
  if (boot.endMarker != kBootEndMarker || boot.oemId != kOemId ||
      boot.bytesPerSector != sectorSize_ || !IsValidSectorsCount(boot.sectorsPerCluster) ||
      boot.mftCluster == 0 || boot.mftMirrorCluster == 0 ||
      boot.mftCluster == boot.mftMirrorCluster) {
    throw InvalidFileSystem();
  }

  sectorsPerBlock_ = boot.sectorsPerCluster;
  bootTotalSectors_ = boot.totalSectors;
  MftLayout& mft = volume_.Mft();
  mft.cluster = boot.mftCluster;
  mft.mirrorCluster = boot.mftMirrorCluster;
  mft.sectorsPerRecord = volume_.DecodeSectorsCount(boot.clustersPerFileRecord);
  sectorsPerIndexBlock_ = volume_.DecodeSectorsCount(boot.clustersPerIndexBlock);

  const uint64_t clusters = bootTotalSectors_ / sectorsPerBlock_;
  if (!RangeFits(mft.cluster, volume_.ClustersForRecords(1), clusters) ||
      mft.mirrorCluster >= clusters) {
    throw InvalidFileSystem();
  }
  if (clusters > fsSectors_ / sectorsPerBlock_) {
    throw ErrorInSuperblock(ResizerError::InvalidPartitionSize);
  }
  if (clusters > kMaxClusterCount)
    throw ErrorInSuperblock(ResizerError::LimitOf32Bit);
  blockCount_ = clusters;
  volumeId_ = {};
  CopyBytes(volumeId_, AsBytes(boot.serialNumber));
}

void NTFSProcessor::MinimalReadControlStructures() {
  LocateMft(volume_);
  LocateBootArea();
  ReadVolumeName();
}

void NTFSProcessor::LocateBootArea() {
  const ContiguousStart boot = FindContiguousStart(volume_, kBootRecord, /*cluster=*/0);
  Require(boot.dataSize >= sectorSize_, ThrowCorruptFileRecord);
  bootClusters_ = static_cast<uint32_t>(
      std::min(boot.clusters, volume_.ClustersForBytes(std::min(boot.dataSize, 2 * kGiB))));
}

void NTFSProcessor::ReadVolumeName() {
  LoadedFile file(volume_, kVolumeRecord);
  if (const auto name = file->FindAttr(AttributeType::VolumeName); name && name->IsResident()) {
    const ByteView value = name->Value();
    const size_t length = std::min(value.size() / sizeof(char16_t), kMaxLabelLength);
    const std::u16string text = value.ReadUtf16(0, static_cast<uint32_t>(length));
    volumeLabel_ = text.substr(0, text.find(u'\0'));
  }
}

void NTFSProcessor::LoadMFTBitmap() {
  mftBitmap_ = LoadMftBitmap(volume_);
}

FileList NTFSProcessor::FindPagefiles() {
  return excludePagefiles_ ? ListPagefiles(volume_) : FileList();
}

void NTFSProcessor::DoUpdateLinkCount(const Attribute& attribute, uint64_t recordNumber) {
  Ensure(attribute.Type() == AttributeType::FileName, "not filename attribute");
  const FileName name = CheckFileNameAttribute(volume_, attribute);
  const uint64_t parent = name.ParentNumber();
  if ((parent == kRootRecord || parent >= kMetafileRecordCount) && !name.IsDosOnly())
    ++extraLinks_;
  viewIndexFiles_.Note(name, recordNumber);
}

void NTFSProcessor::DoUpdateUsefulInformation(const Attribute& attribute) {
  Ensure(attribute.Type() == AttributeType::Data, "not data attribute");
  if (attribute.IsResident()) {
    fileBytes_ += attribute.Value().size();
  } else if (attribute.FirstVcn() == 0) {
    fileBytes_ += attribute.NonResident().dataSize;
  }
}

void NTFSProcessor::NoteCompression(const Attribute& attribute) {
  if (attribute.FirstVcn() == 0 && GetCompressionUnit(attribute, BlockBytes()) == 0) {
    conditionFlags_ |= kUnsupportedCompression;
  }
}

void NTFSProcessor::CountDirectory(uint64_t recordNumber) {
  if (recordNumber == kRootRecord || recordNumber >= kMetafileRecordCount)
    ++directoryCount_;
}

void NTFSProcessor::GetUsedBlocks(Bitmap& used) {
  std::swap(used, usedClusters_);
}

void NTFSProcessor::GetFSBitmaps(Bitmap& first, Bitmap& second) {
  std::swap(first, metadataClusters_);
  std::swap(second, runAnchors_);
}

void NTFSProcessor::TraverseDirectoryTree(FileEnumerator& enumerator, uint32_t identifier,
                                          bool /*lazy*/) {
  MinimalReadControlStructures();
  filter_.kept = SelectFiles(volume_, enumerator, identifier, filter_, excludePagefiles_);
  filter_.active = true;
}

void NTFSProcessor::GetFilterBitmap(Bitmap& filter) {
  std::swap(filter, filter_.kept);
}

void NTFSProcessor::SetFileFilterBitmap(const Bitmap& filter) {
  filter_ = {.active = true, .kept = filter};
}

void NTFSProcessor::StoreInformation(PartitionInformation& record) {
  FSProcessor::StoreInformation(record);
  const uint64_t clusterSectors = blockCount_ * sectorsPerBlock_;
  const uint64_t backupSectors = clusterSectors < fsSectors_ && !backupBootInMiddle_ ? 1 : 0;
  record.fsSectors = clusterSectors + backupSectors;
  record.declaredSectors =
      bootTotalSectors_ == 0 ? record.fsSectors : bootTotalSectors_ + backupSectors;
  for (size_t i = 0; sectorsPerBlock_ << i <= kMaxSectorsPerCluster; ++i) {
    record.ntfs.requiredClusters[i] = requiredClusters_[i];
  }
  record.ntfs.indexSectors = indexSectors_;
  record.ntfs.backupBootInMiddle = backupBootInMiddle_;
  record.fileRecordBytes = volume_.RecordBytes();
  record.mftRecordCount = volume_.Mft().recordCount;
  record.unusedFileRecords = unusedRecords_;
  record.extraHardLinks = extraLinks_;
  record.reservedSectors = bootClusters_ * sectorsPerBlock_;
  record.logFileClusters = logFileClusters_;
}

void NTFSProcessor::LoadInformation(const PartitionInformation& record) {
  FSProcessor::LoadInformation(record);
  Ensure(sectorSize_ >= sizeof(BootSector), "invalid NTFS sector size");
  Ensure(record.partitionSectors >= record.fsSectors && IsValidSectorsCount(sectorsPerBlock_),
         "invalid NTFS partition information");
  if (blockCount_ > kMaxClusterCount)
    throw LimitOf32Bit();
  fsSectors_ = record.partitionSectors;
  requiredClusters_ = record.ntfs.requiredClusters;
  indexSectors_ = record.ntfs.indexSectors;
  backupBootInMiddle_ = record.ntfs.backupBootInMiddle;
  volume_.Mft().sectorsPerRecord = record.fileRecordBytes / sectorSize_;
  volume_.Mft().recordCount = record.mftRecordCount;
  unusedRecords_ = record.unusedFileRecords;
  extraLinks_ = record.extraHardLinks;
  bootClusters_ = record.reservedSectors / sectorsPerBlock_;
  logFileClusters_ = record.logFileClusters;
}

void NTFSProcessor::FixBootSector(const FSParameters& parameters) {
  AlignedBuffer sector = volume_.AllocateSectors(1);
  Read(0, 1, sector.data());
  const Bytes asFound(sector.Span().begin(), sector.Span().end());
  auto& boot = MutableByteView(sector.Span()).At<BootSector>();
  const uint64_t clusterSectors = blockCount_ * sectorsPerBlock_;
  // A volume kept whole keeps the size that its writer stated, and the backup boot sector just
  // after the sectors stated; any other is given its clusters and a backup at the partition's end.
  const bool keptWhole = parameters.keepSectorsPastFileSystem;
  const uint64_t statedSectors = boot.totalSectors;
  if (!keptWhole) {
    boot.totalSectors = clusterSectors;
  }
  if (!parameters.keepGeometry) {
    SetGeometry(boot, GetGeometryWord());
    boot.hiddenSectors = static_cast<uint32_t>(startSector_ - parameters.hiddenSectorsBase);
  }
  if (!keptWhole || !EqualBytes(asFound, sector.Span())) {
    Write(0, 1, sector.data());
    std::optional<uint64_t> backup;
    if (backupBootInMiddle_) {
      backup = MiddleCluster() * sectorsPerBlock_;
    } else if (!keptWhole) {
      backup = GetNTFSSpareBootSector(fsSectors_, clusterSectors, false);
    } else if (statedSectors < fsSectors_) {
      backup = statedSectors;
    }
    if (backup) {
      Write(*backup, 1, sector.data());
    }
  }

  if (filter_.active || parameters.markDirty)
    MinimalReadControlStructures();
  if (filter_.active) {
    Bitmap reserved(blockCount_);
    if (backupBootInMiddle_)
      reserved.Set(MiddleCluster());
    usedClusters_ = DeleteExcludedFiles(volume_, filter_, std::move(reserved));
  }
  if (parameters.markDirty)
    MarkVolumeDirty();
}

void NTFSProcessor::WriteBootSectors(ByteSpan bootArea) {
  const MftLayout& mft = volume_.Mft();
  auto& boot = MutableByteView(bootArea).At<BootSector>();
  boot.bytesPerSector = static_cast<uint16_t>(sectorSize_);
  boot.sectorsPerCluster = static_cast<uint8_t>(sectorsPerBlock_);
  SetGeometry(boot, GetGeometryWord());
  boot.hiddenSectors = hiddenSectors_;
  boot.totalSectors = blockCount_ * sectorsPerBlock_;
  boot.mftCluster = mft.cluster;
  boot.mftMirrorCluster = mft.mirrorCluster;
  boot.clustersPerFileRecord = volume_.EncodeSectorsCount(mft.sectorsPerRecord);
  boot.clustersPerIndexBlock = volume_.EncodeSectorsCount(sectorsPerIndexBlock_);
  boot.serialNumber = ByteView(volumeId_).Read<le64>();
  Write(0, bootArea.size() / sectorSize_, bootArea.data());
  Write(fsSectors_ - 1, 1, bootArea.data());
}

void NTFSProcessor::SetVolumeLabel(const FSParameters& parameters) {
  MinimalReadControlStructures();
  DisableCancel();
  if (parameters.label) {
    if (!WriteVolumeName(*parameters.label))
      throw UnableToSetVolumeLabel();
    volumeLabel_ = *parameters.label;
  }
  if (parameters.markDirty)
    MarkVolumeDirty();
}

bool NTFSProcessor::WriteVolumeName(std::u16string_view label) {
  LoadedFile file(volume_, kVolumeRecord);
  std::optional<Attribute> name = file->FindAttr(AttributeType::VolumeName);
  if (!name || !name->IsResident())
    return false;
  const ConstByteSpan text =
      ElementBytes(label.substr(0, std::min(label.find(u'\0'), kMaxLabelLength)));
  FileRecord& holder = file->HolderOf(*name);
  try {
    name = holder.ResizeAttribute(*name, name->Resident().valueOffset + text.size());
  } catch (const FullCopyingRequired&) {
    return false;
  }
  name->Resident().valueLength = static_cast<uint32_t>(text.size());
  name->Value().WriteBytes(0, text);
  holder.Save();
  return true;
}

void NTFSProcessor::MarkVolumeDirty() {
  LoadedFile file(volume_, kVolumeRecord);
  const std::optional<Attribute> information = file->FindAttr(AttributeType::VolumeInformation);
  if (information && information->IsResident() &&
      information->Value().size() >= sizeof(VolumeInformation)) {
    information->Value().At<VolumeInformation>().flags |= kVolumeDirty;
    file->HolderOf(*information).Save();
  }
}

}  // namespace resizer
