#include "common/clock.h"
#include "common/random.h"
#include "common/text.h"
#include "resizer/backup/archive_access.h"
#include "resizer/backup/builder/disk_and_file.h"
#include "resizer/backup/builder/image_builder_imp.h"
#include "resizer/backup/builder/parents.h"
#include "resizer/backup/image_reader.h"
#include "resizer/backup/snapshot_emulation.h"

namespace resizer {
namespace {

constexpr std::string_view kMixedBackup =
    "impossible to mix edited partition backup with regular backup";

uint64_t AskValidSize(ri_file& archive, uint64_t otherwise) {
  backupmedia::ValidSizeRequest request;
  return SendIfSupported(archive, request, ResizerError::ReadError) ? request.size : otherwise;
}

PartitionAdditions& AttachVolume(ImageItem& item, uint32_t id,
                                 std::unique_ptr<Fdisk::SnapshotVolume> volume) {
  auto additions = std::make_unique<PartitionAdditions>();
  PartitionAdditions& attached = *additions;
  attached.item = item.As<PartitionItem>();
  attached.id = id;
  attached.volume = std::move(volume);
  item.additions = std::move(additions);
  return attached;
}

}  // namespace

ImageId RandomImageId() {
  ImageId id;
  GenerateRandomBytes(id, /*strict=*/false);
  return id;
}

BackupImageBuilderImp::BackupImageBuilderImp(std::unique_ptr<rio_file> archive, rio_file& output,
                                             std::unique_ptr<LocalJournal> journal)
    : ImageListReader(std::move(archive)),
      ImageListWriter(output),
      output_(output),
      journal_(std::move(journal)) {
  if (!journal_) {
    LoadImageList();
    return;
  }
  parameters_.deduplication = DeduplicationScope::Parent;
  LoadOrResume();
}

uint64_t BackupImageBuilderImp::GetIncompleteVolumeId() {
  backupmedia::IncompleteVolumeRequest request;
  return SendIfSupported(output_, request, ResizerError::ReadError) ? request.id : 0;
}

// The journal's file outlives the commit that it served, so it counts only for an archive that
// does not end in a trailer.
void BackupImageBuilderImp::LoadOrResume() {
  const std::optional<uint64_t> session = journal_->FindSession(GetIncompleteVolumeId());
  const uint64_t size = GetEndPosition();
  try {
    LoadImageList();
  } catch (const Common::Error& error) {
    const bool hasTrailer = !trailer_.itemList.Empty();
    if (!session || hasTrailer || !error.Is(ResizerError::CorruptImage)) {
      throw;
    }
    resumedSize_ = AskValidSize(output_, size);
    if (*session > *resumedSize_) {
      throw;
    }
    SetEndPosition(*session);
    LoadImageList();
    LimitJournal();
  }
}

// Of an encrypted archive less may be readable: a cipher block can be incomplete.
void BackupImageBuilderImp::LimitJournal() {
  if (journal_ && resumedSize_) {
    journal_->SetValidLength(static_cast<int64_t>(AskValidSize(Archive(), *resumedSize_)));
  }
}

void BackupImageBuilderImp::InitEncryption(ConstByteSpan key) {
  ImageListWriter::InitEncryption(key);
  ImageListReader::InitEncryption(key);
  LimitJournal();
}

Common::Error BackupImageBuilderImp::SetEncryptionParameters(
    const Crypto::EncryptionParameters& parameters) {
  return CatchErrors([&] {
    // The chunks of the interrupted attempt are in the clear.
    if (resumedSize_) {
      throw InternalError("changing encryption parameters is not allowed");
    }
    GenerateEncryptionKey(parameters);
  });
}

Common::Error BackupImageBuilderImp::SetName(std::u16string_view name) {
  return CatchErrors([&] { ImageStreamInfo::SetName(name); });
}

Common::Error BackupImageBuilderImp::SetMetaInformation(std::string_view text) {
  return CatchErrors([&] { metaInformation_ = UpToNul(text); });
}

Common::Error BackupImageBuilderImp::SetPartitionBootEntries(
    uint32_t partitionId, std::span<const PartitionBootEntry> entries) {
  return CatchErrors([&] { bootEntries_[partitionId] = EncodeBootEntries(entries); });
}

const ImageId& BackupImageBuilderImp::GetImageUniqueID() {
  if (!uniqueId_) {
    uniqueId_ = RandomImageId();
  }
  return *uniqueId_;
}

Common::Error BackupImageBuilderImp::SetImageUniqueID(const ImageId& id) {
  if (HasOpenPoint()) {
    return InternalError(
        "Point in time has been already initialized while attempting to update image id in "
        "BackupImageBuilder::SetImageUniqueID");
  }
  uniqueId_ = id;
  return {};
}

Common::Error BackupImageBuilderImp::SetImageChangesId(const ImageId& id) {
  changesId_ = id;
  return {};
}

// Unlocking appends the stored items to the list, so nothing may be in it before.
void BackupImageBuilderImp::RequireUnlocked() {
  if (IsEncrypted()) {
    throw InternalError("password required");
  }
}

void BackupImageBuilderImp::AddPointInTime() {
  if (edited_) {
    throw InternalError(kMixedBackup);
  }
  if (HasOpenPoint()) {
    return;
  }
  RequireUnlocked();
  // All differential points of an image are of one kind.
  PointKind kind = parameters_.pointKind;
  for (uint32_t index = 0; IsDifferential(kind) && index < ItemCount(); ++index) {
    if (const auto* point = Find<PointInTime>(index); point && IsDifferential(point->kind)) {
      kind = point->kind;
      break;
    }
  }
  AddPointInTimeItem(static_cast<uint32_t>(GetCurrentTimeMs() / kMsPerSecond),
                     static_cast<int32_t>(GetTimeZoneBiasMs() / kMsPerMinute), {}, kind,
                     GetImageUniqueID());
  pointIndex_ = ItemCount() - 1;
}

ImageItem& BackupImageBuilderImp::AddHardDisk(uint32_t id, Fdisk::SimpleDisk& disk,
                                              const HardDiskDescription& description,
                                              std::span<const Fdisk::SectorRegion> ranges) {
  AddPointInTime();
  auto additions = std::make_unique<HardDiskAdditions>();
  additions->id = id;
  additions->disk = &disk;
  additions->ranges.assign(ranges.begin(), ranges.end());
  return AddHardDiskItem(description, {}, std::move(additions));
}

ImageItem& BackupImageBuilderImp::AddVolumeGroup(const VolumeGroupDescription& description) {
  AddPointInTime();
  return AddVolumeGroupItem(description);
}

ImageItem& BackupImageBuilderImp::AddPartition(uint32_t id,
                                               std::unique_ptr<Fdisk::SnapshotVolume> volume,
                                               const PartitionInformation& information,
                                               const VolumeDescription& description,
                                               bool backUpFirst) {
  AddPointInTime();
  ImageItem& item = AddPartitionItem(information, description, {});
  AttachVolume(item, id, std::move(volume)).backUpFirst = backUpFirst;
  return item;
}

ImageItem& BackupImageBuilderImp::AddPartitionFromDisk(uint32_t id,
                                                       const PartitionInformation& information,
                                                       const VolumeDescription& description,
                                                       bool backUpFirst) {
  return AddPartition(id, std::make_unique<SnapshotEmulation>(information), information,
                      description, backUpFirst);
}

ImageItem& BackupImageBuilderImp::AddExtraFile(const ExtraFileDescription& description,
                                               std::unique_ptr<i_file> source) {
  AddPointInTime();
  auto additions = std::make_unique<ExtraFileAdditions>();
  additions->source = std::move(source);
  return AddExtraFileItem(description, {}, std::move(additions));
}

Common::Error BackupImageBuilderImp::IndexToStrid(uint32_t index, std::string& strid) const {
  return CatchErrors([&] {
    std::optional<std::string> found = GetStrid(index);
    if (!found) {
      throw InvalidFileSystem();
    }
    strid = std::move(*found);
  });
}

// The copies keep their maps, so they share the data of the originals.
void BackupImageBuilderImp::BeginEditedPoint(uint32_t partitionIndex) {
  AddPointInTime();
  OpenPoint().kind = PointKind::Edited;
  const EditedPoint source = {FindPoint(partitionIndex).value(), NextPoint(partitionIndex)};
  changesId_ = Find<PointInTime>(source.begin)->secondaryId;
  for (uint32_t index = source.begin + 1; index < source.end; ++index) {
    AddItem(GetItem(index)->content);
  }
  edited_ = source;
}

Common::Error BackupImageBuilderImp::BackupEditedPartition(uint32_t index, Fdisk::SimpleDisk& disk,
                                                           Fdisk::ChangeBlockTracker* tracker) {
  return CatchErrors([&] {
    const PartitionItem* const original = Find<PartitionItem>(index);
    if (original == nullptr) {
      const ImageItem* item = GetItem(index);
      throw MakeItemRefusal(item == nullptr ? ImageItemType::None : item->Type());
    }
    if (!HasOpenPoint()) {
      BeginEditedPoint(index);
    }
    if (!edited_) {
      throw InternalError(kMixedBackup);
    }
    if (index < edited_->begin || index >= edited_->end) {
      throw InternalError("partition belong to different PIT");
    }
    ImageItem& copy = *GetItem(*pointIndex_ + index - edited_->begin);
    if (copy.additions) {
      throw InternalError("item is already selected for backup");
    }
    AttachVolume(copy, index, std::make_unique<SnapshotEmulation>(disk, tracker)).editedFrom =
        original;
    copy.As<PartitionItem>()->regions = {};
  });
}

Common::Error BackupImageBuilderImp::DuplicatePointInTime(const BackupImageReader& reader,
                                                          uint32_t index) {
  return CatchErrors([&] {
    if (HasOpenPoint()) {
      throw InternalError(
          "Point in time has been already initialized while attempting to duplicate it in "
          "BackupImageBuilder::DuplicatePointInTime");
    }
    if (edited_) {
      throw InternalError(kMixedBackup);
    }
    if (const ImageItemType type = reader.GetItemType(index); type != ImageItemType::PointInTime) {
      throw MakeItemRefusal(type);
    }
    RequireUnlocked();
    AddPointInTimeItem(reader.GetPitTime(index), 0, reader.GetPitName(index), parameters_.pointKind,
                       *reader.GetPitId(index));
    pointIndex_ = ItemCount() - 1;
    uniqueId_ = OpenPoint().id;
    changesId_ = *reader.GetPitSecondaryId(index);
  });
}

}  // namespace resizer

Common::Error CreateBackupImageBuilder(std::unique_ptr<rio_file> archive,
                                       std::unique_ptr<rio_file> journal,
                                       std::unique_ptr<BackupImageBuilder>& builder) {
  builder.reset();
  return resizer::CatchErrors([&] {
    if (!archive) {
      throw resizer::ReadError();
    }
    rio_file& output = *archive;
    builder = std::make_unique<resizer::BackupImageBuilderImp>(
        std::move(archive), output,
        journal ? std::make_unique<resizer::LocalJournal>(std::move(journal)) : nullptr);
  });
}
