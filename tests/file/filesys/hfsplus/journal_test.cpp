/*
 * Checks how the HFS+ driver reads a journal, replays it, rejects a damaged one and sets up a new
 * one. The fixture makes an empty volume whose pending journal leads to a random tree, and each of
 * its tests compares what a mount shows with that tree or damages the journal first. The last test
 * starts from a journal that still has to be initialised.
 */
#include "common/byte_view.h"
#include "file/filesys/hfsplus/driver.h"
#include "support/filesys/random_changes.h"
#include "test_volume.h"

namespace hfsplus {
namespace {

constexpr char kJournaled[] = "--journal --size 10485760 --clump 8192";

// The journal's header and its info block in a volume of hfsplus_format.py.
constexpr uint64_t kJournalOffset = 4096;
constexpr uint64_t kInfoOffset = kJournalOffset + 8 * kMiB;

// The header keeps the start of the pending data at byte 8 and its end at byte 16; where they are
// equal, nothing is left to replay.
bool IsJournalEmpty(const TestDisk& disk) {
  return disk.Peek(kJournalOffset + 8, 8) == disk.Peek(kJournalOffset + 16, 8);
}

// An empty volume whose journal holds everything that makes it `tree`.
class HfsPlusFullJournal : public testing::Test {
 protected:
  HfsPlusFullJournal() {
    TestVolume later(kJournaled);
    RandomChanges changes({.maxFileSize = 10'000, .symLinks = true, .renameTrees = false});
    // The temporary root is closed at the end of the statement, before the script reads the image.
    changes.Apply(*later.Mount(), 150);
    tree = changes.Expected();
    RunChecked(Oracle("hfsplus_journal.py") + Quote(volume.image) + " " + Quote(later.image));
  }

  TestVolume volume{kJournaled};
  Tree tree;
};

TEST_F(HfsPlusFullJournal, IsReadWithoutWritingAndReplayedByTheFirstChange) {
  EXPECT_EQ(Differences(ReadTree(*volume.Mount()), tree), "");
  EXPECT_EQ(volume.CountWrites(), 0u);

  WriteVolumeFile(*volume.Mount(), "new", {});
  tree["new"] = {};
  EXPECT_TRUE(IsJournalEmpty(*volume.disk));
  volume.Check();
  EXPECT_EQ(Differences(ReadTree(*volume.Mount()), tree), "");
}

TEST_F(HfsPlusFullJournal, IsEmptiedOnlyAfterItsBlocksAreHome) {
  for (uint64_t n = 1;; n += 5) {
    const auto disk = volume.disk->Clone();
    // This write and all later ones fail, as if the disk had gone in the middle of the replay.
    disk->FailNth(n, Fdisk::IoOperation::Write, /*forever=*/true);
    // Removing a name that does not exist sets off the replay but changes nothing itself, so the
    // tree must read the same wherever the writes stopped.
    MountVolume(CreateHFSPlusDriver, *disk)->Remove(u"absent");
    ASSERT_EQ(Differences(ReadTree(*MountVolume(CreateHFSPlusDriver, *disk)), tree), "") << n;
    if (IsJournalEmpty(*disk)) {
      break;
    }
  }
}

TEST_F(HfsPlusFullJournal, RefusesTheVolumeWhenItCannotBeTrusted) {
  const uint64_t blockList = kInfoOffset - 4096 - 512;
  const std::tuple<const char*, uint64_t, const char*, FileError> cases[] = {
      {"on another device", kInfoOffset, "00000003", FileError::NotSupported},
      {"too small", kInfoOffset + 44, "00000000007fffff", FileError::Corrupted},
      {"big-endian", kJournalOffset, "4a4e4c78 12345678", FileError::Corrupted},
      {"a wrong header checksum", kJournalOffset + 36, "00000000", FileError::Corrupted},
      {"a wrong list checksum", blockList + 8, "00000000", FileError::Corrupted},
      {"a target beyond the volume", blockList + 32, "0050000000000000", FileError::Corrupted},
      {"a target in the journal", blockList + 32, "1000000000000000", FileError::Corrupted},
      {"a block that passes the end", blockList + 32, "ffffffffffffffff 00007000",
       FileError::Corrupted},
  };
  for (const auto& [damage, offset, hex, code] : cases) {
    // The longest damage is 12 bytes, so 16 cover every case. They are put back afterwards, so
    // that each case meets one fault.
    const Bytes original = volume.disk->Peek(offset, 16);
    volume.disk->Poke(offset, FromHex(hex));
    EXPECT_THROWS_CODE(HFSPlusDriver({volume.disk.get(), 0, volume.disk->GetSectorCount()}), code)
        << damage;
    volume.disk->Poke(offset, original);
  }
}

TEST(HfsPlusNewJournal, IsInitialisedAtMountUnlessTheVolumeIsLocked) {
  TestVolume volume(kJournaled);
  // The exclusive or sets the lock here and clears it again when it is repeated below.
  volume.ChangeHeader(volume.AlternateHeaderOffset(),
                      [](VolumeHeader& h) { h.attributes = h.attributes ^ kVolumeHardwareLock; });
  volume.Mount();
  EXPECT_EQ(volume.CountWrites(), 0u);

  volume.ChangeHeader(volume.AlternateHeaderOffset(),
                      [](VolumeHeader& h) { h.attributes = h.attributes ^ kVolumeHardwareLock; });
  volume.Mount();
  EXPECT_EQ(volume.disk->Peek(kInfoOffset, 4), FromHex("00000001"));
  // Numbers are little-endian: start and end are both 0x200, so the journal is empty, and its size
  // is 0x800000, the 8 MiB up to the info block.
  EXPECT_EQ(volume.disk->Peek(kJournalOffset, 36),
            FromHex("784c4e4a 78563412 0002000000000000 0002000000000000 0000800000000000 "
                    "00000200"));
  EXPECT_TRUE(IsAllZero(volume.disk->Peek(kJournalOffset + 44, 512 - 44)));
  EXPECT_TRUE(volume.Mount());
}

}  // namespace
}  // namespace hfsplus
