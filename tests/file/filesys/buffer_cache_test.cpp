/*
 * Exercises the buffer cache of FileSystemDriver against a fake volume whose disk logs its
 * requests and can be made to fail. A fixture mounts random content, works on sectors through the
 * driver, then judges the cache from outside: by the bytes on the disk and by whether a read
 * caused a request. Sector numbers given to the driver count from kFakeStart, while the disk is
 * addressed in bytes from its beginning. Drivers share one cache budget, which is why some cases
 * mount a second volume or run several threads.
 */
#include <thread>

#include "fake_driver.h"
#include "file/filesys/journal_overlay.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "resizer/generic/no_resize_processor.h"
#include "resizer/generic/processor_factory.h"
#include "support/expect.h"

namespace {

using Buffer = FileSystemDriver::Buffer;
using Fdisk::IoOperation;
using Fill = FileSystemDriver::Fill;

constexpr uint64_t kSector = 512;
// Three such buffers fit into the budget; a fourth does not.
constexpr uint64_t kLarge = kMiB / kSector;

// Member order matters: disk refers into volume and driver is built from it, so volume must come
// before both, and the driver is destroyed first. The constructor body runs last, so the random
// content arrives under an existing driver.
struct Mounted {
  Mounted() { disk.Poke(kFakeStart * kSector, original); }

  Bytes OnDisk(uint64_t sector, uint64_t count = 1) const {
    return disk.Peek((kFakeStart + sector) * kSector, count * kSector);
  }
  ConstByteSpan Original(uint64_t sector, uint64_t count = 1) const {
    return ConstByteSpan(original).subspan(sector * kSector, count * kSector);
  }
  // The handle is a temporary, released at the end of the statement; the change then waits in the
  // cache for a flush or an eviction. The count sizes the buffer, and so its share of the budget.
  void Change(uint64_t sector, uint64_t count, uint8_t value) const {
    driver->GetBuffer(sector, count).Write(0, value);
  }
  // An uncached read that causes no disk request must have been answered from a buffer. The call
  // empties the request log, so look at earlier requests first.
  bool IsCached(uint64_t sector) {
    AlignedBuffer memory(kSector);
    disk.ClearRequests();
    driver->ReadNoCacheAligned(memory.Span(), sector);
    return disk.Requests().empty();
  }

  const Bytes original = RandomBytes(64 * kSector);
  FakeVolume volume;
  TestDisk& disk = volume.disk;
  Ref<FileSystemDriver> driver = MakeRef<FakePosixDriver>(volume);
};

struct BufferCache : testing::Test, Mounted {};

TEST_F(BufferCache, AHitReadsNothingAndIsNeverShorterThanAsked) {
  const Buffer first = driver->GetBuffer(4, 2);
  EXPECT_TRUE(EqualBytes(first.Data(), Original(4, 2)));
  EXPECT_TRUE(EqualBytes(first.Extra(), Bytes(16)));
  EXPECT_EQ(driver->GetBuffer(4, 1).Data().data(), first.Data().data());
  EXPECT_EQ(disk.Requests().size(), 1u);
  EXPECT_THROWS_CODE(driver->GetBuffer(4, 3), FileError::Corrupted);
}

TEST_F(BufferCache, NothingOutsideTheFileSystemIsTouchedAndAFailedReadIsNotKept) {
  const uint64_t last = driver->SectorCount() - 1;
  EXPECT_THROWS_CODE(driver->GetBuffer(last, 2), FileError::Read);
  // 1 + UINT64_MAX wraps to 0, so a range check that merely adds start and count would let this
  // through.
  EXPECT_THROWS_CODE(driver->GetBuffer(1, UINT64_MAX), FileError::Read);
  EXPECT_THROWS_CODE(driver->WriteNoCache(Original(0, 2), last), FileError::Write);
  EXPECT_TRUE(disk.Requests().empty());

  disk.FailNth(1);
  EXPECT_THROWS_CODE(driver->GetBuffer(3, 1), FileError::Read);
  EXPECT_TRUE(EqualBytes(driver->GetBuffer(3, 1).Data(), Original(3)));
}

TEST_F(BufferCache, AnUnreadBufferNeitherReachesTheVolumeNorStandsInForIt) {
  disk.readOnly = true;
  EXPECT_THROWS_CODE(driver->GetBuffer(5, 1, Fill::NoRead).PrepareToWrite(), FileError::ReadOnly);
  EXPECT_THROWS_CODE(Change(5, 1, 0), FileError::ReadOnly);
  // The NoRead buffers never held the sector's content, so this request has to go to the disk and
  // not count as a hit.
  EXPECT_TRUE(EqualBytes(driver->GetBuffer(5, 1).Data(), Original(5)));

  disk.readOnly = false;
  driver->GetBuffer(6, 1, Fill::NoRead).PrepareToWrite();
  EXPECT_TRUE(EqualBytes(OnDisk(0, 64), original));
}

TEST_F(BufferCache, AFailedWriteBackWritesTheRestAndIsTriedAgain) {
  Change(1, 1, 0x11);
  Change(2, 1, 0x22);
  disk.FailNth(1, IoOperation::Write);
  EXPECT_THROWS_CODE(driver->Flush(), FileError::Write);
  EXPECT_TRUE(EqualBytes(OnDisk(1), Original(1)));
  EXPECT_EQ(OnDisk(2)[0], 0x22);
  driver->Flush();
  EXPECT_EQ(OnDisk(1)[0], 0x11);
}

TEST_F(BufferCache, EvictionTakesTheLeastRecentlyReleasedBufferOfAnyDriver) {
  Mounted other;
  const Buffer held = driver->GetBuffer(0, kLarge);
  driver->GetBuffer(kLarge, kLarge);
  other.Change(0, kLarge, 0x33);
  // Getting this buffer again makes it younger than the one of other. The next request brings a
  // fourth large buffer while held is in use, so the victim is other's changed buffer, which must
  // reach its own disk before it goes.
  driver->GetBuffer(kLarge, kLarge);
  driver->GetBuffer(2 * kLarge, kLarge);
  EXPECT_EQ(other.OnDisk(0)[0], 0x33);
  EXPECT_FALSE(other.IsCached(0));
  EXPECT_TRUE(IsCached(0) && IsCached(kLarge) && IsCached(2 * kLarge));
}

TEST_F(BufferCache, OverTheBudgetABufferGoesWithItsLastHandle) {
  // Five MiB in one held buffer exceed the budget alone, so the changed sector is written and
  // dropped as soon as Change releases it, without a Flush.
  const Buffer held = driver->GetBuffer(kLarge, 5 * kLarge);
  Change(1, 1, 0x44);
  EXPECT_EQ(OnDisk(1)[0], 0x44);
  EXPECT_FALSE(IsCached(1));
}

TEST_F(BufferCache, WhatCannotBeWrittenOutlastsEvictionUntilAFlushSucceeds) {
  Change(0, kLarge, 1);
  disk.FailNth(1, IoOperation::Write, /*forever=*/true);
  // Six changed buffers of 1 MiB, twice what fits, carry the values 1 to 6. As their writes fail,
  // they have to stay beyond the budget, or the last loop would miss some values.
  for (uint8_t i = 1; i < 6; ++i) {
    Change(i * kLarge, kLarge, i + 1);
  }
  EXPECT_THROWS_CODE(driver->Flush(), FileError::Write);
  disk.Disarm();
  driver->Flush();
  for (uint8_t i = 0; i < 6; ++i) {
    EXPECT_EQ(OnDisk(i * kLarge)[0], i + 1);
  }
}

TEST_F(BufferCache, DiscardedRelocatedAndUnflushedBuffersLeaveTheirOldPlaceAlone) {
  Change(1, 1, 0x55);
  driver->DiscardBuffer(1);
  Change(20, 1, 0x66);
  {
    // Sector 20 already has a changed buffer when the content of sector 2 moves there. The
    // relocated buffer must replace it, so the flush writes the old sector 2 to sector 20 and 0x66
    // is lost. The handle keeps the discarded buffer alive until then.
    const Buffer moved = driver->GetBuffer(2, 1);
    driver->DiscardBuffer(2);
    moved.Relocate(20);
  }
  driver->Flush();
  // Dropping the driver writes nothing back, so sector 3 keeps its original content.
  Change(3, 1, 0x77);
  driver.reset();
  EXPECT_TRUE(EqualBytes(OnDisk(0, 20), Original(0, 20)));
  EXPECT_TRUE(EqualBytes(OnDisk(20), Original(2)));
}

TEST_F(BufferCache, UncachedTransfersAgreeWithTheCacheAtAnyAlignment) {
  Bytes model = original;
  TestRandom random(1);
  for (int step = 0; step < 500; ++step) {
    const uint64_t first = random.Between(2, 40);
    AlignedBuffer memory(20 * kSector);
    // Offsets of 0, 255 or 510 bytes make the memory aligned or not. The highest sector reached is
    // 40 + 12 = 52, inside the 64 of the model.
    const ByteSpan data =
        memory.Span().subspan(random.Below(3) * 255, random.Between(1, 12) * kSector);
    const ByteSpan modelled = ByteSpan(model).subspan(first * kSector, data.size());
    if (random.Below(2) == 0) {
      random.Fill(data);
      CopyBytes(modelled, data);
      driver->WriteNoCache(data, first);
    } else {
      driver->ReadNoCache(data, first, /*unitSectors=*/4, /*unitBase=*/2);
      ASSERT_TRUE(EqualBytes(data, modelled));
      ASSERT_TRUE(IsAllZero({data.data() + data.size(), memory.end()}));
    }
    if (random.Below(10) == 0) {
      driver->Flush();
      driver->DiscardBuffers(first, 20);
    }
  }
  driver->Flush();
  EXPECT_EQ(OnDisk(0, 64), model);
}

TEST(SharedCache, DriversOnSeveralThreadsEvictEachOtherAndLoseNothing) {
  const auto work = [] {
    constexpr uint64_t kRun = kLarge / 8;
    for (uint8_t round = 1; round < 6; ++round) {
      Mounted mounted;
      for (uint64_t i = 0; i < 40; ++i) {
        // Giving the lock back after each change lets the other threads evict in between. One
        // thread alone changes 40 runs of 128 KiB, 5 MiB, which is already more than the budget.
        const auto lock = mounted.driver->LockObjects();
        mounted.Change(i * kRun, kRun, round);
      }
      const auto lock = mounted.driver->LockObjects();
      mounted.driver->Flush();
      for (uint64_t i = 0; i < 40; ++i) {
        EXPECT_EQ(mounted.OnDisk(i * kRun)[0], round);
      }
    }
  };
  const std::jthread threads[] = {std::jthread(work), std::jthread(work), std::jthread(work)};
}

// Shows every sector as 0xEE until it is committed.
struct Overlay final : JournalOverlay {
  Overlay() : JournalOverlay(kSector, UINT32_MAX) {}
  Common::Error IoOp(IoOperation operation, uint64_t, void* buffer, uint32_t count) override {
    EXPECT_EQ(operation, IoOperation::Read);
    std::memset(buffer, 0xEE, count * kSector);
    return {};
  }
  Common::Error Commit() override {
    return std::exchange(failsOnce, false) ? MakeError(FileError::Busy) : Common::Error();
  }

  bool failsOnce = true;
};

constexpr resizer::FSType kType = resizer::FSType::JFS;

struct ReplayingProcessor final : resizer::NoResizeFSProcessor {
  resizer::FSType GetFSType() const override { return kType; }
  void ReadSuperblock() override {}
  void ReadControlStructures(uint32_t, const PartitionInformation*) override {}
  void Resize(FSProcessor&) override {}
  void GetUsedBlocks(resizer::Bitmap&) override {}
  Fdisk::SimpleDisk* GetJournalReplayDrive() override { return new Overlay; }
};

TEST_F(BufferCache, AJournalOverlayServesReadsUntilTheFirstChangeCommitsIt) {
  resizer::RegisterNoFSProcessor();
  driver->VirtualJournalReplay(resizer::FSTypeBit(resizer::FSType::Ext4));
  EXPECT_FALSE(driver->HasJournalOverlay());

  resizer::RegisterFSProcessor(kType, []() -> std::unique_ptr<resizer::FSProcessor> {
    return std::make_unique<ReplayingProcessor>();
  });
  driver->VirtualJournalReplay(resizer::FSTypeBit(kType));
  EXPECT_EQ(driver->GetBuffer(1, 1).Data()[0], 0xEE);
  // The first change calls Commit, which fails once with Busy. The change is refused and the
  // overlay has to stay in place; the second attempt commits, and reads come from the disk again.
  EXPECT_THROWS_CODE(Change(1, 1, 0), FileError::Write);
  EXPECT_TRUE(driver->HasJournalOverlay());
  Change(1, 1, 0);
  EXPECT_TRUE(EqualBytes(driver->GetBuffer(2, 1).Data(), Original(2)));
}

}  // namespace
