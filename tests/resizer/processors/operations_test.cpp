#include "fdisk/ver2/snapshot_volume.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "resizer/generic/file_enumerator.h"
#include "resizer/generic/operation.h"
#include "resizer/generic/processor_factory.h"
#include "support/disk/partition_on.h"
#include "support/expect.h"

namespace resizer {
namespace {

using Fdisk::IoOperation;

std::string calls;

// Notes what is asked of it. A volume is of its kind when its first byte is the type code, and
// damaged when its second byte is set.
template <FSType kType>
class NotingProcessor : public FSProcessor {
 public:
  static std::unique_ptr<FSProcessor> Create() { return std::make_unique<NotingProcessor>(); }

  FSType GetFSType() const override { return kType; }
  void ReadSuperblock() override {
    Note(std::string(FSTypeName(kType)));
    AlignedBuffer sector(sectorSize_);
    Read(0, 1, sector.data());
    if (sector[0] != static_cast<uint8_t>(kType)) {
      throw InvalidFileSystem();
    }
    if (sector[1] != 0) {
      throw ErrorInSuperblock(ResizerError::UnsupportedFileSystemVersion);
    }
    sectorsPerBlock_ = 2;
    blockCount_ = fsSectors_ / 2;
  }
  void ReadControlStructures(uint32_t mode, const PartitionInformation* stored) override {
    Note("read" + std::to_string(mode) + (stored != nullptr ? "+stored" : ""));
  }
  void StoreInformation(PartitionInformation& record) override {
    Note("store");
    FSProcessor::StoreInformation(record);
  }
  void SetVolumeLabel(const FSParameters& parameters) override {
    const AlignedBuffer sector(sectorSize_);
    Write(1, 1, sector.data());
    Write(2, 1, sector.data());
    volumeLabel_ = *parameters.label;
  }
  void CalculateParameters(const FSParameters&, FSProcessor*) override { Note("layout"); }
  void Resize(FSProcessor&) override { Note("resize"); }
  void Format() override { Note("format"); }
  void FixBootSector(const FSParameters&) override { Note("fix"); }
  void GetUsedBlocks(Bitmap&) override { Note("used"); }
  void SetExcludePagefiles(bool exclude) override { Note(exclude ? "exclude" : "include"); }
  void GetIncrementalHash(Bitmap&, Buffer&, Bitmap&) override { Note("hash"); }
  void GetFSBitmaps(Bitmap&, Bitmap&) override { Note("bitmaps" + std::to_string(bitmapLevel_)); }
  void TraverseDirectoryTree(FileEnumerator&, uint32_t id, bool lazy) override {
    Note("walk" + std::to_string(id) + (lazy ? "+lazy" : ""));
  }
  void GetFilterBitmap(Bitmap&) override { Note("selection"); }
  void SetFileFilterBitmap(const Bitmap&) override { Note("filter"); }

 private:
  static void Note(const std::string& call) { calls += (calls.empty() ? "" : " ") + call; }
};

class Operations : public testing::Test {
 protected:
  Operations() {
    RegisterNoFSProcessor();
    RegisterFSProcessor(FSType::JFS, NotingProcessor<FSType::JFS>::Create);
    RegisterFSProcessor(FSType::XFS, NotingProcessor<FSType::XFS>::Create);
    RegisterFSProcessor(FSType::HPFS, NotingProcessor<FSType::HPFS>::Create);
    Mark(FSType::XFS);
    calls.clear();
  }

  void Mark(FSType type, bool damaged = false) {
    disk_.Poke(0, Bytes{static_cast<uint8_t>(type), damaged});
  }
  static std::string TakeCalls() { return std::exchange(calls, {}); }

  TestDisk disk_{100};
  PartitionInformation record_ = PartitionOn(disk_, 0, 90, FSType::XFS);
};

TEST_F(Operations, DetectionTriesTheRecordedTypeAndThenTheRegisteredCandidates) {
  using enum FSType;
  constexpr uint32_t kAny = UINT32_MAX & ~FSTypeBit(ReFS);
  const struct {
    FSType recorded;
    uint32_t candidates;
    FSType volume;
    const char* tried;
    std::optional<FSType> found;
  } cases[] = {
      {None, 0, XFS, "", None},
      {None, FSTypeBit(Ext4), Ext4, "", None},
      {None, kAny, XFS, "JFS XFS", XFS},
      {None, kAny, Ext4, "JFS XFS HPFS", None},
      {HPFS, kAny, XFS, "HPFS JFS XFS", XFS},
      {HPFS, kAny, Ext4, "HPFS JFS XFS", {}},
      {HPFS, 0, XFS, "HPFS", {}},
      {ReFSVersion1, 0, XFS, "", {}},
      {FSType{23}, 0, XFS, "", {}},
      {FSType{UINT32_MAX}, kAny, JFS, "JFS", JFS},
  };
  for (const auto& [recorded, candidates, volume, tried, found] : cases) {
    Mark(volume);
    record_.fsType = recorded;
    record_.candidateTypes = candidates;
    if (found) {
      EXPECT_EQ(DetectSourceFSProcessor(record_)->GetFSType(), *found);
    } else {
      EXPECT_THROW(DetectSourceFSProcessor(record_), InvalidFileSystem);
    }
    EXPECT_EQ(TakeCalls(), tried);
  }
}

TEST_F(Operations, ADamagedSuperblockEndsDetectionAndNamesTheType) {
  Mark(FSType::XFS, /*damaged=*/true);
  record_.fsType = FSType::None;
  record_.candidateTypes = FSTypeBit(FSType::XFS) | FSTypeBit(FSType::HPFS);
  record_.startSector = 7;
  UsedBlocks used;
  EXPECT_THROW(GetUsedBlocks(&disk_, record_, used, false), ErrorInSuperblock);
  EXPECT_EQ(record_.fsType, FSType::XFS);
  EXPECT_EQ(record_.startSector, 7U);
  EXPECT_EQ(record_.partitionSectors, 90U);
}

TEST_F(Operations, EachEntryPointRunsItsStepsInOrder) {
  struct : FileEnumerator {
    FileSelection Select(BackupFileInfo&) override { return FileSelection::Include; }
  } enumerator;
  Bitmap filter(1);
  UsedBlocks used;
  FileSystemBitmaps bitmaps;
  const FSParameters target{.fsType = FSType::XFS};

  CheckFileSystem(record_);
  EXPECT_EQ(TakeCalls(), "XFS store read2 store");
  CheckFileSystem(record_, filter);
  EXPECT_EQ(TakeCalls(), "XFS filter read2+stored store");
  GetUsedBlocks(&disk_, record_, used, true);
  EXPECT_EQ(TakeCalls(), "XFS exclude read1+stored store used");
  EXPECT_EQ(used.regionBoundaries.Size(), 1U);
  EXPECT_EQ(record_.blockCount, 50U);
  GetFileSystemBitmaps(&disk_, record_, used, false, bitmaps, 1);
  EXPECT_EQ(TakeCalls(), "XFS store include hash bitmaps1 store used");
  GetFilteredFileSystemBitmaps(&disk_, record_, used, false, bitmaps, 2, enumerator, 7, filter);
  EXPECT_EQ(TakeCalls(), "XFS store include walk7+lazy hash bitmaps2 selection store used");
  TraverseFSDirectoryTree(record_, filter, enumerator, 8);
  EXPECT_EQ(TakeCalls(), "XFS filter walk8");
  FixPartition(record_, target, filter);
  EXPECT_EQ(TakeCalls(), "XFS filter fix");
  PartitionInformation destination = record_;
  CopyPartition(destination, record_, target, filter);
  EXPECT_EQ(TakeCalls(), "XFS filter read2 layout resize store");
  EXPECT_OK(CalculatePartitionParameters(destination, record_, target));
  EXPECT_EQ(TakeCalls(), "layout store");
  Fdisk::SimpleDisk* journal = &disk_;
  EXPECT_OK(GetJournalReplayDrive(record_, journal));
  EXPECT_EQ(journal, nullptr);
}

TEST_F(Operations, UnusableRecordsAreRefused) {
  const FSParameters target{.fsType = FSType::XFS};
  CheckFileSystem(record_);
  const auto after = [&](auto change) {
    PartitionInformation changed = record_;
    change(changed);
    return changed;
  };
  PartitionInformation layout = record_;
  EXPECT_CODE(CalculatePartitionParameters(
                  layout, after([](auto& record) { record.status = CorruptNode(); }), target),
              ResizerError::ResizeImpossible);
  EXPECT_CODE(CalculatePartitionParameters(
                  layout, after([](auto& record) { record.freeBlocks = 46; }), target),
              ResizerError::Internal);
  EXPECT_THROWS_CODE(FixPartition(after([](auto& record) { record.drive = nullptr; }), target),
                     ResizerError::Internal);
  EXPECT_THROWS_CODE(FixPartition(after([](auto& record) { record.sectorSize = 4096; }), target),
                     ResizerError::Internal);
  EXPECT_THROW(FixPartition(after([](auto& record) { record.partitionSectors = 0; }), target),
               InvalidPartitionSize);
  layout.drive = nullptr;
  EXPECT_THROWS_CODE(CopyPartition(layout, record_, target), ResizerError::Internal);
}

TEST_F(Operations, ALabelChangeTouchesOnlyTheLabelOrReportsDamage) {
  const FSParameters target{.label = u"new"};
  bool damaged = false;
  const Operation change{.steps = Operation::kDetect | Operation::kSetLabel,
                         .target = &target,
                         .source = &record_,
                         .destination = &record_,
                         .damaged = &damaged};
  change.Execute();
  EXPECT_EQ(record_.volumeLabel, u"new");
  EXPECT_EQ(record_.blockCount, 0U);
  disk_.FailNth(2, IoOperation::Write);
  EXPECT_THROWS_CODE(change.Execute(), ResizerError::WriteError);
  EXPECT_TRUE(damaged);
}

TEST_F(Operations, SectorTransfersAreBoundedAlignedSplitAndCanceledAfterwards) {
  constexpr uint64_t kHuge = uint64_t{1} << 32;
  TestDisk disk(2 * kHuge);
  CancelFlag canceled = false;
  const auto processor = CreateNoFSProcessor();
  processor->SetPlacement(
      {.drive = &disk, .startSector = 10, .sectors = kHuge, .cancelFlag = &canceled});
  AlignedBuffer buffer(1024);
  EXPECT_THROWS_CODE(processor->Read(kHuge, 1, buffer.data()), ResizerError::Internal);
  EXPECT_THROWS_CODE(processor->Write(UINT64_MAX, 2, buffer.data()), ResizerError::Internal);
  EXPECT_THROWS_CODE(processor->Write(0, 1, buffer.data() + 8), ResizerError::Internal);
  processor->Read(0, kHuge, nullptr);
  canceled = true;
  EXPECT_THROW(processor->Write(5, 2, buffer.data()), Canceled);
  EXPECT_EQ(processor->SectorsWritten(), 2U);
  EXPECT_EQ(disk.Requests(), (std::vector<TestDisk::Request>{{IoOperation::Read, 10, UINT32_MAX},
                                                             {IoOperation::Read, kHuge + 9, 1},
                                                             {IoOperation::Write, 15, 2}}));
}

struct ScriptedSnapshot : Fdisk::SnapshotVolume {
  ScriptedSnapshot() : SnapshotVolume(512, 99) {}

  Common::Error IoOp(IoOperation, uint64_t, void*, uint32_t) override { return {}; }
  std::string GetChangeId() override { return {}; }
  Common::Error ControlRequests(uint32_t flags) override {
    calls += "control" + std::to_string(flags);
    return {};
  }
  Common::Error SetRequestBitmap(const RequestBitmap& bitmap) override {
    calls += " bits" + std::to_string(bitmap.bitCount);
    return {};
  }
  Common::Error GetPendingRequest(PendingRequest& request) override {
    request = pending;
    return {};
  }
  Common::Error GetOpenFiles(std::span<const uint64_t>&) override { return SetSnapshotHandle(0); }
  bool DeliversRequests() override { return true; }
  uint32_t GetPreferredSectorsPerBlock() override { return 1; }
  bool BelongsWith(const SnapshotVolume&) override { return false; }
  uintptr_t GetSnapshotHandle() override { return 0; }
  bool SupportsExt2Bitmap() override { return false; }

  PendingRequest pending;
};

TEST_F(Operations, SnapshotServicesTrustOnlyTheProcessorsOwnSnapshotVolume) {
  ScriptedSnapshot own;
  ScriptedSnapshot foreign;
  const auto processor = CreateNoFSProcessor();
  processor->SetPlacement({.drive = &own, .sectors = 100});
  processor->SetSnapshotBitmap(true, 0, 2, 50);
  EXPECT_EQ(calls, "control64 bits50");
  EXPECT_EQ(processor->GetNextSnapshotSector(), FSProcessor::kNoSnapshotSector);
  own.pending = {&own, 12};
  EXPECT_EQ(processor->GetNextSnapshotSector(), 12U);
  own.pending = {&foreign, 12};
  EXPECT_THROW(processor->GetNextSnapshotSector(), SnapshotError);
  const Common::Error error = ErrorThrownBy([&] { processor->GetOpenFiles(); });
  EXPECT_CODE(error, ResizerError::SnapshotError);
  EXPECT_CODE(error.GetSubError(), Fdisk::DiskError::SnapshotHandleNotSupported);

  processor->SetPlacement({.drive = &disk_, .sectors = 100});
  EXPECT_THROW(processor->SetSnapshotBitmap(false, 0, 2, 50), SnapshotError);
}

TEST(SnapshotVolume, OptionalAbilitiesFailWithTheirOwnCodeAndLeaveTheirArgumentsAlone) {
  ScriptedSnapshot volume;
  std::u16string path = u"kept";
  Bytes bitmap = {7};
  std::vector<Fdisk::SnapshotVolume*> volumes = {&volume};
  Fdisk::SectorRegions changed = {{5, 6}};
  using enum Fdisk::DiskError;
  const std::tuple<Common::Error, Fdisk::DiskError, std::u16string_view> cases[] = {
      {volume.SetSnapshotHandle(1), SnapshotHandleNotSupported,
       u"Snapshot handle setting is not supported."},
      {volume.SetVssParams(bitmap), VssParametersNotSupported,
       u"Setting VSS snapshot parameters is not supported."},
      {volume.GetInternalPath(path), InternalPathNotSupported,
       u"Getting a snapshot internal path is not supported."},
      {volume.CollectExt2Bitmap(bitmap), Ext2BitmapNotSupported,
       u"Snapshot optimization for Ext2/Ext3 is not supported."},
      {volume.GetVolumeList(volumes), VolumeListNotSupported,
       u"Getting the list of volumes is not supported."},
      {volume.GetChangedSectors("", {0, 100}, changed), ChangeTrackingNotSupported,
       u"Changed Block Tracking (CBT) is not supported."},
  };
  for (const auto& [error, code, message] : cases) {
    EXPECT_CODE(error, code);
    EXPECT_EQ(error.Message(), message);
  }
  EXPECT_EQ(path, u"kept");
  EXPECT_EQ(bitmap, Bytes{7});
  EXPECT_EQ(volumes.size(), 1U);
  EXPECT_EQ(changed.size(), 1U);
}

TEST(FatDataStart, FollowsTheReservedAreaTheFatsAndAFixedRoot) {
  for (const auto& [type, start] : {std::pair(FSType::FAT16, 433U),
                                    {FSType::FAT32, 401},
                                    {FSType::ExFAT, 1},
                                    {FSType::NTFS, 0}}) {
    EXPECT_EQ(GetFATDataStart({.fsType = type,
                               .reservedSectors = 1,
                               .sectorsPerFat = 200,
                               .fatCount = 2,
                               .rootDirectorySectors = 32}),
              start);
  }
}

}  // namespace
}  // namespace resizer
