// Reads the images that tests/oracle/make_image_samples.py writes.
#include "common/byte_view.h"
#include "common/clock.h"
#include "common/md5.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
#include "support/host.h"
#include "support/image/test_backup.h"
#include "support/image/test_image.h"
#include "support/image/writer_samples.h"
#include "support/memory_file.h"

namespace resizer {
namespace {

using namespace backupmedia;
using Fdisk::IoOperation;

// Works on a set of sample images made anew for each test. A form consists of an image and a raw
// file with the content that its reader should deliver; Open loads both, and the tests compare
// what the reader returns with expected_. Item 0 is the first point, and item 1 is what most
// helpers use.
class StoredForms : public testing::Test {
 protected:
  StoredForms() {
    RegisterNoFSProcessor();
    MakeWriterSamples(folder_);
  }

  void Open(const std::string& name) {
    auto file = std::make_unique<MemoryFile>(ReadHostFile(folder_ / (name + ".kov")));
    // Installed before the image is opened, so that requests made while opening reach onControl_
    // too. With no handler set, every request is refused.
    file->onControl = [this](MemoryFile&, ControlRequest& request) {
      return onControl_ && onControl_(request);
    };
    // The reader takes over the file, so this pointer must not be used once reader_ has been
    // reset.
    archive_ = file.get();
    reader_ = OpenImage(std::move(file));
    expected_ = ReadHostFile(folder_ / (name + ".raw"));
    LoadWriterPool(folder_, name, pool_);
    reader_->SetDedupSource(&pool_);
  }

  // A failed load is recorded but does not end the test, and the result may then be null.
  std::unique_ptr<VirtualPartitionImage> Partition(uint32_t index = 1, bool preload = false) {
    std::unique_ptr<VirtualPartitionImage> partition;
    EXPECT_OK(reader_->GetVirtualPartition(index, partition, preload));
    return partition;
  }

  // Makes the archive accept that request and note its ranges.
  template <typename Request>
  void Record() {
    // Call this before the step whose requests are wanted. Requests of another type are refused
    // and leave no range behind.
    ranges_.clear();
    onControl_ = [this](ControlRequest& sent) {
      const auto* request = sent.As<Request>();
      if (request != nullptr) {
        ranges_.push_back({uint64_t(request->start), uint64_t(request->length)});
      }
      return request != nullptr;
    };
  }

  // Restores item 1 into a placement 3 sectors into a disk that holds something else, inside the
  // placement and around it: the partition comes back as it reads, the sectors that it does not
  // store as zeros, and nothing outside the placement changes.
  void ExpectRestoredInPlace() {
    constexpr uint64_t kAround = 3;
    const uint64_t sectors = expected_.size() / 512;
    TestDisk disk(sectors + 2 * kAround);
    // The whole disk starts as 0xEE, so a sector that should become zero but is skipped shows up
    // in the comparison.
    disk.Poke(0, Bytes(disk.SizeInBytes(), 0xEE));
    PartitionInformation target = PlacementOn(disk);
    target.startSector = kAround;
    target.partitionSectors = sectors;
    EXPECT_OK(
        reader_->RestorePartition(1, target, {.keepGeometry = true}, RestoreMode::Plain, nullptr));
    // The expected disk is 3 untouched sectors, the partition and 3 more untouched sectors, the
    // last added by the resize.
    Bytes restored(kAround * 512, 0xEE);
    restored.insert(restored.end(), expected_.begin(), expected_.end());
    restored.resize(disk.SizeInBytes(), 0xEE);
    EXPECT_TRUE(disk.Content() == restored);
  }

  TempDir folder_;
  // Declared before reader_, which is given a pointer to it, and so destroyed after it.
  TestDedupSource pool_;
  std::function<bool(ControlRequest&)> onControl_;
  std::vector<Region> ranges_;
  MemoryFile* archive_ = nullptr;
  std::unique_ptr<BackupImageReader> reader_;
  Bytes expected_;
};

TEST_F(StoredForms, EveryPartitionReadsAtRandomOffsets) {
  for (const char* form : kWriterForms) {
    SCOPED_TRACE(form);
    Open(form);
    ASSERT_TRUE(ReadPartition(*reader_, 1) == expected_);
    const auto partition = Partition();
    const uint32_t sectorSize = partition->GetBlockSize();
    const uint64_t sectors = partition->GetSectorCount();
    // The fixed seed makes a failing offset come up again on the next run.
    TestRandom random(1);
    for (int i = 0; i < 100; ++i) {
      const uint64_t first = random.Below(sectors);
      // The length is between 1 and 50 sectors and is capped by what remains, so no read passes
      // the end. The 0xEE fill exposes zeros that were not delivered.
      Bytes data(random.Between(1, std::min<uint64_t>(sectors - first, 50)) * sectorSize, 0xEE);
      ASSERT_OK(partition->ReadSectors(first, data));
      ASSERT_TRUE(EqualBytes(data, ByteView(expected_).Sub(first * sectorSize, data.size())));
    }
    Bytes two(2 * sectorSize);
    // Two sectors from the last one on pass the end by one, which is an error and not a short
    // read.
    EXPECT_CODE(partition->ReadSectors(sectors - 1, two), ResizerError::Internal);
    EXPECT_CODE(partition->WriteSectors(0, two), ResizerError::Internal);
  }
}

TEST_F(StoredForms, EveryPartitionRestoresInsideItsPlacement) {
  for (const char* form : kWriterForms) {
    SCOPED_TRACE(form);
    Open(form);
    const uint32_t sectorSize = Partition()->GetBlockSize();
    TestDisk disk(expected_.size() / sectorSize + 6, sectorSize);
    PartitionInformation target = PlacementOn(disk);
    target.startSector = 3;
    // PlacementOn covers the whole disk, so moving the start by 3 and taking off 6 leaves 3
    // sectors free at each end.
    target.partitionSectors -= 6;
    ASSERT_OK(
        reader_->RestorePartition(1, target, {.keepGeometry = true}, RestoreMode::Plain, nullptr));
    // The fresh disk holds zeros, so the expected content is the partition between two borders of
    // zeros. The target's drive and start must come back as they were given.
    expected_.insert(expected_.begin(), 3 * sectorSize, 0);
    expected_.resize(disk.SizeInBytes());
    EXPECT_TRUE(disk.Content() == expected_);
    EXPECT_EQ(target.drive, &disk);
    EXPECT_EQ(target.startSector, 3u);
  }
}

TEST_F(StoredForms, PreloadCoversEveryByteOfEveryChunk) {
  for (const char* form : {"sequential", "dedup_chunks", "tree"}) {
    SCOPED_TRACE(form);
    Open(form);
    Record<PreloadRequest>();
    const auto partition = Partition(1, /*preload=*/true);
    // Receives just the announced ranges and stays zero elsewhere. It replaces the archive below,
    // so a chunk that the preload left out would no longer read correctly.
    Bytes kept(archive_->Data().size());
    uint64_t end = 0;
    for (const Region range : ranges_) {
      // Ranges must ascend with a gap between them: two that touch should have been announced as
      // one.
      EXPECT_TRUE(end == 0 || range.position > end);
      end = range.End();
      CopyBytes(ByteSpan(kept).subspan(range.position),
                ByteView(archive_->Data()).Sub(range.position, range.size));
    }
    // The preload stays within the stored data, ahead of the item list.
    EXPECT_LT(end, reader_->GetItemListPosition());
    archive_->Data() = kept;
    Bytes content(expected_.size());
    EXPECT_OK(partition->ReadSectors(0, content));
    EXPECT_TRUE(content == expected_);
  }
}

TEST_F(StoredForms, AdviceFollowsTheChunksThatAdjoinInTheArchive) {
  Open("sequential");  // Chunks of 20 sectors in random order; the third is absent.
  Record<ReadAdviceRequest>();
  const auto partition = Partition();
  // Sector 45 is in the absent chunk, sectors 40 to 59, and so has no place in the archive.
  EXPECT_EQ(partition->GetPhysicalLocation(45), 0u);
  // Both sectors belong to the chunk that begins at 20, and the later one is placed just 2 past
  // the chunk's start.
  EXPECT_EQ(partition->GetPhysicalLocation(24), partition->GetPhysicalLocation(20) + 2);
  // Advice for an absent chunk counts as given for all its sectors, but there is nothing to ask
  // the archive for.
  EXPECT_EQ(partition->AdviseSequential(40, 20), 20u);
  EXPECT_TRUE(ranges_.empty());

  Bytes sector(512);
  // Reading sector 0 first loads chunk 0, so the advice from sector 5 on can begin with the chunk
  // at 20.
  ASSERT_OK(partition->ReadSectors(0, sector));
  const uint64_t covered = partition->AdviseSequential(5, 200);
  ASSERT_EQ(ranges_.size(), 1u);
  EXPECT_EQ(ranges_[0].position, partition->GetPhysicalLocation(20));
  // The advised run ends on a chunk boundary, as it would at sector 40 with 35 covered. The next
  // check shows why it stopped there: the following chunk does not lie where the range ends.
  EXPECT_EQ((5 + covered) % 20, 0u);
  EXPECT_NE(partition->GetPhysicalLocation(5 + covered), ranges_[0].End());
}

TEST_F(StoredForms, UnsafeMapsAreRefusedAtLoad) {
  for (const char* fault :
       {"sector_size", "block_size", "chunk_size", "huge_chunk", "entry_count", "position",
        "chunk_end", "empty_chunk", "dedup_block", "tree_block_size", "tree_other_block_size",
        "tree_words", "tree_root", "tree_no_root", "tree_data_beyond", "tree_chunk_blocks"}) {
    // The image itself still opens; the fault is found when the partition's map is loaded, and a
    // check of the whole archive must find it as well.
    Open(std::string("bad_") + fault);
    std::unique_ptr<VirtualPartitionImage> partition;
    EXPECT_CODE(reader_->GetVirtualPartition(1, partition, false), ResizerError::CorruptImage)
        << fault;
    EXPECT_CODE(reader_->CheckArchive(nullptr, nullptr), ResizerError::CorruptImage) << fault;
  }
  // Without a source of deduplicated blocks the image opens, and the failure comes when the
  // content is read.
  Open("dedup_blocks");
  reader_->SetDedupSource(nullptr);
  EXPECT_THROWS_CODE(ReadPartition(*reader_, 1), ResizerError::DedupInvalid);
  // Item 0 is a point, so it cannot be read as a partition.
  EXPECT_THROWS_CODE(ReadPartition(*reader_, 0), ResizerError::InvalidFileSystem);
}

// Older writers left out a file system's sectors and its block size, which then load as the
// partition's sectors and one sector per block. A tree-type map may count empty chunks beyond what
// its record states, and a hard disk may hold sectors beyond its last one. Each reads as its writer
// stored it, a partition copied sector by sector whole, and its check passes.
TEST_F(StoredForms, WhatARecordLeavesOutOrAMapHoldsBeyondItReadsAndChecks) {
  std::vector<std::string> forms = {"tree_empty_tail"};
  for (const char* system : {"ntfs", "fat16", "fat32", "refs"}) {
    // The empty string is the form with nothing left out, so each file system is tried in four
    // variants.
    for (const char* leftOut : {"", "_no_19", "_no_3", "_no_19_no_3"}) {
      forms.push_back(std::string("sector_by_sector_") + system + leftOut);
    }
  }
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    Open(form);
    Bytes content;
    // An exception is recorded here and the loop goes on, so one bad form does not hide the
    // others.
    EXPECT_NO_THROW(content = ReadPartition(*reader_, 1));
    EXPECT_TRUE(content == expected_);
    EXPECT_OK(reader_->CheckArchive(nullptr, nullptr));
  }

  Open("disk_beyond");
  const auto disk = reader_->OpenHardDisk(1);
  ASSERT_TRUE(disk);
  Bytes data(2 * 512);
  EXPECT_OK(disk->ReadSectors(20, data));
  // Each sector is filled with its own number, so the first and last byte tell which two sectors
  // were delivered.
  EXPECT_EQ((std::array{data.front(), data.back()}), (std::array<uint8_t, 2>{20, 21}));
  TestDisk target(32);
  EXPECT_OK(reader_->CopyHardDisk(1, target, nullptr, nullptr, nullptr));
  // The copy must take along sector 21 as well, not just serve it to a reader.
  EXPECT_EQ(target.Peek(21 * 512, 512), Bytes(512, 21));
  EXPECT_OK(reader_->CheckArchive(nullptr, nullptr));
}

// A partition copied sector by sector is stored in whole blocks of the size that its volume
// prefers, whatever its file system's clusters, and the sectors past the last whole block are not
// stored: here 64 sectors of partitions 1, 3 or 7 sectors longer, and 56 of one 3 sectors longer,
// whose last chunk spans the partial block. A block may hold nothing, its bit clear, as block 5
// of each does. Each reads zeros there, checks, and restores inside its placement with zeros
// there, over what the target held.
TEST_F(StoredForms, APartitionStoredSectorBySectorWithoutItsPartialLastBlockReadsWhole) {
  // The number is how many sectors are really stored; what the raw file holds after them must be
  // zeros.
  std::vector<std::pair<std::string, size_t>> forms = {
      {"sector_by_sector_fat16_no_3_short_block", 64},
      {"sector_by_sector_refs_short_block_in_chunk", 56},
      {"sector_by_sector_fat32_failed_short_block_in_chunk", 56}};
  for (const char* system : {"ntfs", "fat16", "fat32", "fat32_failed", "refs", "fat12", "ext4"}) {
    forms.emplace_back(std::string("sector_by_sector_") + system + "_short_block", 64);
  }
  for (const char* system : {"fat12", "fat16", "ext4"}) {
    for (const char* beyond : {"1", "7"}) {
      forms.emplace_back(std::string("sector_by_sector_") + system + "_beyond_" + beyond, 64);
    }
  }
  for (const auto& [form, stored] : forms) {
    SCOPED_TRACE(form);
    Open(form);
    // This and the next two checks are about the samples themselves: there is a tail past the
    // stored sectors, it is zero, and so is block 5, sectors 40 to 47. Without them the
    // comparisons below could pass without testing anything.
    ASSERT_GT(expected_.size(), stored * 512);
    ASSERT_EQ(Bytes(expected_.begin() + static_cast<ptrdiff_t>(stored * 512), expected_.end()),
              Bytes(expected_.size() - stored * 512, 0));
    ASSERT_EQ(Bytes(expected_.begin() + 40 * 512, expected_.begin() + 48 * 512), Bytes(8 * 512, 0));
    Bytes content;
    EXPECT_NO_THROW(content = ReadPartition(*reader_, 1));
    EXPECT_TRUE(content == expected_);
    EXPECT_OK(reader_->CheckArchive(nullptr, nullptr));
    // The target is filled with 0xEE beforehand, so both the tail and the empty block have to be
    // zeroed actively.
    ExpectRestoredInPlace();
  }
}

// A size that states fewer sectors than the stored blocks hold, here 61 of 64, in a point that
// counts none as older writers left it: the partition serves and restores what it states, and
// nothing past the target's end is written.
TEST_F(StoredForms, ASizeShortOfTheStoredBlocksRestoresNothingPastItsTarget) {
  Open("sector_by_sector_refs_short_size");
  ASSERT_EQ(expected_.size(), 61U * 512);
  EXPECT_TRUE(ReadPartition(*reader_, 1) == expected_);
  EXPECT_OK(reader_->CheckArchive(nullptr, nullptr));
  // The stored blocks hold 3 sectors more than the size states, and exactly 3 sectors are watched
  // behind the placement, so each surplus sector would be noticed.
  ExpectRestoredInPlace();
}

// A save of a mounted disk of such a partition, whose host wrote into a stored block and into the
// sectors that were not stored, keeps both writes, and the point it was made from reads as before.
TEST_F(StoredForms, AnEditOfAPartitionWithoutItsPartialLastBlockKeepsWhatTheHostWrote) {
  for (const char* form :
       {"sector_by_sector_fat16_short_block", "sector_by_sector_ntfs_short_block",
        "sector_by_sector_ext4_beyond_7", "sector_by_sector_fat32_failed_short_block",
        "sector_by_sector_refs_short_block_in_chunk"}) {
    SCOPED_TRACE(form);
    Open(form);
    Bytes edited = expected_;
    // Byte 0 of sector 10 lies in a stored block. The exclusive or with a nonzero value changes it
    // whatever it was.
    edited[10 * 512] ^= 0x5A;
    // The last byte lies in the tail that the image does not store and that read as zero until
    // now.
    edited.back() = 0x77;
    TestDisk disk(edited);
    TestTracker tracker(expected_, edited);
    auto file = std::make_unique<MemoryFile>(ReadHostFile(folder_ / (std::string(form) + ".kov")));
    // Taken before the file is handed to the builder, since this second handle is how the finished
    // archive is opened afterwards.
    std::unique_ptr<MemoryFile> again = file->Reopen();
    {
      const auto builder = OpenBuilder(std::move(file));
      ASSERT_OK(builder->BackupEditedPartition(1, disk, &tracker));
      ASSERT_OK(builder->CommitBackup());
    }
    const auto reader = OpenImage(std::move(again));
    // The edited partition is the last item of the new point. Item 1 is still the original and
    // must not have changed.
    const uint32_t last = reader->GetItemCount() - 1;
    EXPECT_TRUE(ReadPartition(*reader, last) == edited);
    EXPECT_TRUE(ReadPartition(*reader, 1) == expected_);
    EXPECT_OK(reader->CheckArchive(nullptr, nullptr));
  }
}

// A list is written again whole when a point is added, and its points are copied item by item
// into another archive: what an older writer left out of a record stays out, or the sizes that
// the reader filled in would then be taken as stated.
TEST_F(StoredForms, WhatARecordLeavesOutStaysOutWhenItsListIsWrittenAgain) {
  // Judges an archive by its item 1, which is the original partition when a point was added and
  // its copy when the point was cloned.
  const auto expectSound = [this](std::unique_ptr<ri_file> archive) {
    const auto reader = OpenImage(std::move(archive));
    Bytes content;
    EXPECT_NO_THROW(content = ReadPartition(*reader, 1));
    EXPECT_TRUE(content == expected_);
    EXPECT_OK(reader->CheckArchive(nullptr, nullptr));
  };
  for (const char* system : {"ntfs", "fat16", "fat32", "refs"}) {
    for (const char* leftOut : {"_no_19", "_no_3"}) {
      const std::string form = std::string("sector_by_sector_") + system + leftOut;
      SCOPED_TRACE(form);
      Open(form);
      {
        SCOPED_TRACE("a point added");
        // Read anew from the folder, so that adding a point does not touch the file that reader_
        // has open.
        auto file = std::make_unique<MemoryFile>(ReadHostFile(folder_ / (form + ".kov")));
        std::unique_ptr<MemoryFile> again = file->Reopen();
        const auto builder = OpenBuilder(std::move(file));
        // An unrelated extra file is enough to make a new point, and with it a list in which the
        // old records are written again.
        builder->AddExtraFile({u"notes"}, std::make_unique<MemoryFile>(Bytes(100, 'n')));
        ASSERT_OK(builder->CommitBackup());
        expectSound(std::move(again));
      }
      {
        SCOPED_TRACE("its point cloned");
        auto file = std::make_unique<MemoryFile>();
        std::unique_ptr<MemoryFile> copy = file->Reopen();
        // The point to clone is named by its item index, and item 0 is the form's first point.
        const uint32_t point = 0;
        ASSERT_OK(reader_->ClonePoints(*OpenBuilder(std::move(file)), {&point, 1}, nullptr, nullptr,
                                       false));
        expectSound(std::move(copy));
      }
    }
  }
}

TEST_F(StoredForms, ReadsRecoverFromAFailureButNotFromTheReadersEnd) {
  for (const char* form : {"sequential", "tree"}) {
    Open(form);
    const auto partition = Partition();
    Bytes content(expected_.size());
    // Set after the map has been loaded, so the failure hits the reading of content. The first
    // read passes and the second fails; the same call then succeeds, so the partition must not
    // keep the error or half-read data.
    archive_->Faults().FailNth(2, FaultPlan::kRead);
    EXPECT_CODE(partition->ReadSectors(0, content), ResizerError::ReadError);
    EXPECT_OK(partition->ReadSectors(0, content));
    EXPECT_TRUE(content == expected_);
    // The two forms need the bit flipped at different offsets. Which form is open is told by
    // whether it reports any sectors as advised.
    archive_->Data()[partition->AdviseSequential(0, 1) != 0 ? 40 : 552] ^= 1;
    EXPECT_CODE(partition->ReadSectors(0, content), ResizerError::CorruptImage);
    // The partition may outlive its reader. It then answers reads with an error and gives 0 as the
    // location.
    reader_.reset();
    EXPECT_CODE(partition->ReadSectors(0, content), ResizerError::ArchiveClosed);
    EXPECT_EQ(partition->GetPhysicalLocation(1), 0u);
  }
}

TEST_F(StoredForms, PointsAndStringIds) {
  Open("catalogue");
  std::string types;
  // The loop runs one past the last item on purpose; the final 0 is the type given for an index
  // out of range.
  for (uint32_t i = 0; i <= reader_->GetItemCount(); ++i) {
    types += std::to_string(static_cast<int>(reader_->GetItemType(i)));
  }
  // Item 0 is a point with extra files 1 and 2, hard disks 3 and 4 and volume group 5. Item 6 is
  // the second point, with partition 7. The other tests on this image rely on these numbers.
  EXPECT_EQ(types, "155223140");
  EXPECT_EQ(reader_->GetPitName(0), u"first");
  EXPECT_EQ(reader_->GetPitName(6), u"Bäckup 日本");
  EXPECT_EQ(reader_->GetPitTimeZoneBias(0), -60);
  // Item 1 is not a point, so it has no bias to report.
  EXPECT_EQ(reader_->GetPitTimeZoneBias(1), kNoTimeZoneBias);
  EXPECT_EQ(reader_->GetPitKind(0), PointKind::Full);
  EXPECT_EQ(reader_->GetLastPitKind(), PointKind::Edited);
  EXPECT_EQ(reader_->GetLastPitTime(), 1'700'000'100u);
  EXPECT_EQ(reader_->GetPitSecondaryId(0)->back(), 7);
  EXPECT_TRUE(reader_->LastPitHasFlaggedPartition());
  EXPECT_EQ((std::array{reader_->GetPitFirstNameValue(0), reader_->GetPitDataSize(0),
                        reader_->GetPitLastNameValue(0), reader_->GetImageFirstNameValue(),
                        reader_->GetImageDataSize(), reader_->GetImageLastNameValue()}),
            (std::array<uint64_t, 6>{11, 12, 13, 21, 22, 23}));

  std::string text;
  EXPECT_OK(reader_->GetMetaInformation(0, text));
  EXPECT_EQ(text.size(), 3500u);
  EXPECT_OK(reader_->GetMetaInformation(6, text));
  EXPECT_EQ(text, "plain");
  EXPECT_CODE(reader_->GetMetaInformation(1, text), ResizerError::Internal);

  uint32_t found = 0;
  // Converting to a string and back must give the same index for points and for the items under
  // them.
  for (uint32_t index = 0; index < reader_->GetItemCount(); ++index) {
    EXPECT_OK(reader_->IndexToStrid(index, text));
    EXPECT_OK(reader_->StridToIndex(text, found));
    EXPECT_EQ(found, index);
  }
  const std::string first = "\\archpit(03020100070605040B0A09080F0E0D0C)";
  EXPECT_OK(reader_->IndexToStrid(5, text));
  EXPECT_EQ(text, first + "\\relindex(5)");
  // Index 0 would be the point itself and 6 is already the next point, so neither names an item of
  // this one. The third string lacks its leading backslash.
  for (const std::string& bad :
       {first + "\\relindex(0)", first + "\\relindex(6)", first.substr(1)}) {
    EXPECT_CODE(reader_->StridToIndex(bad, found), ResizerError::InvalidFileSystem);
  }
}

// How the writers of maps without positions chose where a file system's chunks begin is not
// known, so such a map is read as it stands, here 7 sectors into an NTFS.
TEST_F(StoredForms, AnOldMapKeepsTheBlockOriginThatItsWriterChose) {
  Open("old_map_of_ntfs");
  EXPECT_TRUE(ReadPartition(*reader_, 1) == expected_);
}

TEST_F(StoredForms, OldListsGetTheirMissingPointsIdsAndSizes) {
  // Set before Open, because the archive's time and identity are used while the old list is being
  // loaded.
  onControl_ = [](ControlRequest& sent) {
    auto* request = sent.As<ArchiveTimeRequest>();
    if (request != nullptr) {
      request->time = 500'999;
      request->identity = 0x1122;
    }
    return request != nullptr;
  };
  Open("oldest");
  const int64_t bias = GetTimeZoneBiasMs() / 1000;
  ASSERT_EQ(reader_->GetItemCount(), 5u);
  // The time comes in milliseconds, so 500'999 gives 500 seconds before the bias is added. Point 4
  // carries its own time and gets no bias.
  EXPECT_EQ(reader_->GetPitTime(0), static_cast<uint32_t>(500 + bias));
  EXPECT_EQ(reader_->GetPitTime(3), static_cast<uint32_t>(1000 + bias));
  EXPECT_EQ(reader_->GetPitTime(4), 2000u);
  // The id is a digest over fixed little-endian fields: the identity 0x1122 appears as 22 11, and
  // in the next line d0 07 is 2000, the time of point 4. A change in field order or width would
  // change these ids.
  EXPECT_EQ(*reader_->GetPitId(0), Md5::Of(FromHex("2211000000000000 00000000 00000000 00000000")));
  EXPECT_EQ(*reader_->GetPitId(4), Md5::Of(FromHex("2211000000000000 d0070000 08000000 04000000")));
  EXPECT_EQ(reader_->GetPitKind(3), PointKind::Incremental);
  EXPECT_EQ(reader_->GetPitDataSize(3), 250u);
  EXPECT_EQ(reader_->GetPitDataSize(4), archive_->Data().size() - 350);
  EXPECT_EQ(reader_->GetPitName(4), u"Old");
}

TEST_F(StoredForms, PointsAreFoundInTheirVolumes) {
  Open("catalogue");
  std::vector<VolumeInfoRequest> volumes;
  EXPECT_TRUE(reader_->EnsurePitExists(0));
  // Item 1 exists but is not a point.
  EXPECT_FALSE(reader_->EnsurePitExists(1));
  // No handler is installed yet, so the request for volumes is refused.
  EXPECT_CODE(reader_->GetPitVolumeInfos(6, volumes), FileError::NotSupported);

  // One volume for each point.
  const auto size = static_cast<int64_t>(archive_->Data().size());
  // The second point's data reaches to the end of the archive, so taking its size from the total
  // gives the place where the second volume begins.
  const int64_t split = size - static_cast<int64_t>(reader_->GetPitDataSize(6));
  bool dismounted = false;
  onControl_ = [&](ControlRequest& request) {
    dismounted |= request.As<DismountRequest>() != nullptr;
    // Preloading anything in the first volume fails, as if that volume were not at hand. Point 0
    // must then be reported as absent and point 6 as present.
    if (auto* preload = request.As<PreloadRequest>(); preload && preload->start < split) {
      throw MakeError(FileError::Open);
    }
    if (auto* volume = request.As<VolumeInfoRequest>()) {
      // A position of zero or more asks which volume holds it; with a negative one the request
      // names the volume by its index.
      if (volume->position >= 0) {
        volume->index = volume->position >= split;
      }
      // The error for an index past the second volume tells the caller that the list has ended.
      if (volume->index > 1) {
        throw MakeError(FileError::EndOfFile);
      }
      volume->start = volume->index == 0 ? 0 : split;
      volume->length = volume->index == 0 ? split : size - split;
    }
    return true;
  };
  for (const uint32_t point : {0, 6}) {
    EXPECT_OK(reader_->GetPitVolumeInfos(point, volumes));
    ASSERT_EQ(volumes.size(), 1u);
    // Point 0 gives volume 0 and point 6 gives volume 1.
    EXPECT_EQ(volumes[0].index, point / 6);
    EXPECT_EQ(reader_->EnsurePitExists(point), point == 6);
  }
  reader_->ReleasePreloadedRegions();
  EXPECT_TRUE(dismounted);
}

TEST_F(StoredForms, ExtraFiles) {
  Open("catalogue");
  ExtraFileDescription description;
  Region map;
  EXPECT_OK(reader_->GetExtraFileImageParameters(1, description, map));
  EXPECT_EQ(description.name, u"été.txt");
  // Item 3 is a hard disk, so there is no file to open, whereas the empty file of item 2 does
  // open.
  EXPECT_EQ(reader_->OpenExtraFile(3), nullptr);
  EXPECT_EQ(reader_->OpenExtraFile(2)->Size(), 0u);

  const auto file = reader_->OpenExtraFile(1);
  Bytes data(3000);
  uint64_t done = 0;
  // The file has 2500 bytes, so 1600 before its end is offset 900.
  EXPECT_EQ(file->SeekEnd(-1600), 900u);
  // Asking for 3000 bytes delivers the 1600 that remain. Reading again at the end delivers none,
  // and neither case counts as an error.
  file->Read(data, done);
  EXPECT_TRUE(EqualBytes(ByteView(data).Sub(0, done), ByteView(expected_).From(900)));
  file->Read(data, done);
  EXPECT_EQ(done, 0u);
  EXPECT_OK(file->GetError());
  file->Rewind();
  reader_.reset();
  // This form of Read returns nothing, so the failure has to be fetched with GetError.
  file->Read(data);
  EXPECT_CODE(file->GetError(), ResizerError::ArchiveClosed);
}

TEST_F(StoredForms, HardDisksServeAndCopyOnlyTheirStoredSectors) {
  Open("catalogue");
  for (const uint32_t index : {3, 4}) {
    const auto disk = reader_->OpenHardDisk(index);
    Bytes data(3 * 512);
    EXPECT_OK(disk->ReadSectors(5, data));
    EXPECT_EQ((std::array{data[0], data[512], data.back()}), (std::array<uint8_t, 3>{5, 6, 7}));
    // Three sectors from each of these starts include one that is not stored: from 7, for example,
    // sector 8 is absent. One such sector refuses the whole read.
    for (const uint64_t first : {0, 1, 3, 7, 19, 20}) {
      EXPECT_CODE(disk->ReadSectors(first, data), ResizerError::SectorNotStored) << first;
    }
    EXPECT_CODE(disk->IoOp(IoOperation::Flush, 0, nullptr, 0), ResizerError::Internal);
    // The cylinder count comes from 255 times 63 sectors each, rounded down to 534698, and must
    // not be cut to 32 bits on the way.
    EXPECT_EQ(disk->GetGeometry().cylinders, ((uint64_t{1} << 33) - 1) / 255 / 63);
  }
  Bytes two(1024);
  // The two sectors lie on either side of the 32-bit limit.
  EXPECT_OK(reader_->OpenHardDisk(4)->ReadSectors(UINT32_MAX, two));
  // Sectors 5 and 6 are stored, so this read would wrongly succeed if the sector number lost its
  // upper bits.
  EXPECT_CODE(reader_->OpenHardDisk(3)->ReadSectors((uint64_t{1} << 32) + 5, two),
              ResizerError::SectorNotStored);

  TestDisk target(uint64_t{1} << 33);
  EXPECT_OK(reader_->CopyHardDisk(4, target, nullptr, nullptr, nullptr));
  const auto write = [](uint64_t first, uint32_t count) {
    return TestDisk::Request{IoOperation::Write, first, count};
  };
  // Gaps are skipped and not filled with zeros. Sector 7 adjoins 5 and 6 but is written
  // separately, and so are the two sectors at the 32-bit limit.
  EXPECT_EQ(target.Requests(),
            (std::vector{write(1, 2), write(5, 2), write(7, 1), write(9, 1), write(20, 1),
                         write(UINT32_MAX, 1), write(1ull << 32, 1)}));
  EXPECT_EQ(target.Peek(6 * 512, 512), Bytes(512, 6));
  target.FailNth(2);
  EXPECT_CODE(reader_->CopyHardDisk(4, target, nullptr, nullptr, nullptr),
              ResizerError::WriteError);
  // The target has 4096-byte sectors, which the copy refuses instead of converting.
  TestDisk other(100, 4096);
  EXPECT_CODE(reader_->CopyHardDisk(3, other, nullptr, nullptr, nullptr),
              ResizerError::SectorSizeMismatch);
}

TEST_F(StoredForms, DescriptionsAndPartitionMetadata) {
  Open("catalogue");
  HardDiskDescription disk;
  Region map;
  EXPECT_OK(reader_->GetHardDiskImageParameters(3, disk, map));
  EXPECT_EQ(disk.state, 1u);
  EXPECT_OK(reader_->GetHardDiskImageParameters(4, disk, map));
  EXPECT_EQ(disk.id32792[15], 5);
  VolumeGroupDescription group;
  EXPECT_OK(reader_->GetVolumeGroupParameters(5, group));
  EXPECT_EQ(group, (VolumeGroupDescription{.members = {0, 3, 9}, .scheme = 16, .ldmName = u"Dg0"}));

  PartitionInformation information;
  PartitionImageParameters parameters;
  EXPECT_OK(reader_->GetPartitionImageParameters(7, information, parameters));
  EXPECT_TRUE(parameters.description.hasFilter);
  EXPECT_EQ(parameters.description.values61To68[0], 0);
  EXPECT_EQ(parameters.description.values61To68[1], 0x7F);
  const auto partition = Partition(7);
  EXPECT_EQ(partition->GetBlockBitmapBitCount(), 16u);
  // The bitmap has 16 bits, and the top bit of its second byte is bit 15, so the last block is in
  // use.
  EXPECT_EQ(partition->GetBlockBitmap()[1], 0x80);
  std::string id;
  EXPECT_OK(reader_->GetImageChangesId(7, id));
  EXPECT_EQ(id, "tracked");

  Record<CacheRegionRequest>();
  // The same partition is named twice, which must be accepted.
  EXPECT_OK(reader_->CacheFSMetadata(std::array{7u, 7u}));
  ASSERT_GE(ranges_.size(), 2u);
  // The ranges begin with whichever of the two chunks lies first in the archive and end with the
  // filter bitmap.
  EXPECT_EQ(ranges_.front().position,
            std::min(partition->GetPhysicalLocation(0), partition->GetPhysicalLocation(20)));
  EXPECT_EQ(ranges_.back(), parameters.regions.filterBitmap);

  std::vector<PartitionBootEntry> entries;
  EXPECT_OK(reader_->GetPartitionBootEntries(7, entries));
  // The second entry is empty and must survive as an entry of its own.
  EXPECT_EQ(entries, (std::vector<PartitionBootEntry>{{u"Système", u"\\boot", {1, 2, 3}}, {}}));
  const Region stored = parameters.regions.bootEntries;
  const Bytes encoded = EncodeBootEntries(entries);
  // Encoding the decoded entries must give back the stored bytes exactly.
  EXPECT_TRUE(EqualBytes(encoded, ByteView(archive_->Data()).Sub(stored.position, stored.size)));
  // Cut off at any length, from nothing to one byte short, the entries must be refused as corrupt
  // and not returned in part.
  for (size_t size = 0; size < encoded.size(); ++size) {
    EXPECT_THROWS_CODE(FillBootEntriesUsingBuffer(ConstByteSpan(encoded).first(size), entries),
                       ResizerError::CorruptImage);
  }
}

}  // namespace
}  // namespace resizer
