// Real NTFS volumes go into an image and come out again; independent tools judge the result.
#include <algorithm>

#include "resizer/fsnone/no_fs_processor.h"
#include "resizer/generic/file_enumerator.h"
#include "resizer/generic/operations.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
#include "support/host.h"
#include "support/image/test_image.h"
#include "support/memory_file.h"
#include "support/ntfs/ntfs_image.h"

namespace resizer {
namespace {

// Notes each path it is asked about, then excludes the files whose path ends with the given suffix
// and includes the rest. The suffix is held as a view, so the text behind it must outlive the
// enumerator.
struct AllBut : FileEnumerator {
  explicit AllBut(std::u16string_view excluded) : excluded(excluded) {}

  FileSelection Select(BackupFileInfo& item) override {
    // The path is noted before the choice is made, so excluded files are listed as well. The
    // semicolon marks the end of a path, so a search for "kept;" does not match a longer name that
    // merely begins that way.
    paths += std::u16string(item.FullPath()) + u";";
    return item.FullPath().ends_with(excluded) ? FileSelection::Exclude
                                               : FileSelection::IncludeAndAskAboutContent;
  }

  const std::u16string_view excluded;
  std::u16string paths;
};

class StoredNtfs : public testing::Test {
 protected:
  static constexpr uint64_t kVolumeBytes = 24 * kMiB;

  StoredNtfs() {
    RegisterNoFSProcessor();
    RegisterNTFSProcessor();
    // The 17 odd bytes leave the last cluster of this file partly filled. The other file is random
    // and hardly shrinks in the archive, which lets a test tell from the number of cached bytes
    // that it was left out.
    volume_.CopyIn("/kept", CompressibleBytes(kMiB + 17));
    volume_.CopyIn("/noise", RandomBytes(kMiB));
    Store({});
  }

  // Adds the volume to the same archive once more, with its allocated clusters as used blocks. The
  // list is saved before the archive is reopened, so the new reader finds the partition at index_;
  // a second call moves both reader_ and index_ to the newer copy.
  void Store(const Bitmap& filter) {
    TestDisk disk(volume_.Path());
    TestPartition partition(disk);
    partition.information.fsType = FSType::NTFS;
    UsedBlocks used;
    GetUsedBlocks(&disk, partition.information, used, /*excludePagefiles=*/false);
    partition.usedBlocks = used.blocks;
    partition.filter = filter;
    index_ = writer_.AddPartition(partition);
    writer_.SaveImageList();
    auto file = archive_.Reopen();
    // Accepts cache requests and adds up their lengths. Any other kind of request yields null
    // here, counts nothing and is refused.
    file->onControl = [this](MemoryFile&, ControlRequest& sent) {
      const auto* request = sent.As<backupmedia::CacheRegionRequest>();
      cachedBytes_ += request != nullptr ? request->length : 0;
      return request != nullptr;
    };
    reader_ = OpenImage(std::move(file));
  }

  NtfsImage volume_{{.bytes = kVolumeBytes}};
  // Must stay declared before writer_, which is initialised with it.
  MemoryFile archive_;
  TestImageWriter writer_{archive_};
  std::unique_ptr<BackupImageReader> reader_;
  uint32_t index_ = 0;
  uint64_t cachedBytes_ = 0;
};

TEST_F(StoredNtfs, TheFixUpMakesAVolumeOfTheVirtualPartition) {
  TestDisk disk(ReadPartition(*reader_, index_));
  // As it reads from the image, the volume still counts as damaged; only the fix-up below makes it
  // pass the same check.
  EXPECT_NE(NtfsImage(disk.Content()).FindDamage(), "");
  ASSERT_OK(reader_->FixPartitionAfterRestore(index_, PlacementOn(disk), {.keepGeometry = true}));
  const NtfsImage fixed(disk.Content());
  EXPECT_EQ(fixed.FindDamage(), "");
  EXPECT_EQ(fixed.ReadManifest(), volume_.ReadManifest());
  // Every allocated cluster comes back, but the boot sector counts only whole clusters.
  const auto allocated = [](const NtfsImage& image) {
    std::string clusters = RunChecked("blkls -a -f ntfs " + Quote(image.Path()));
    // Bytes 40 to 47 of an NTFS boot sector hold its sector count. They are zeroed on both sides,
    // so that this one permitted difference does not hide or cause another.
    clusters.replace(40, 8, 8, '\0');
    return clusters;
  };
  EXPECT_TRUE(allocated(fixed) == allocated(volume_));
}

TEST_F(StoredNtfs, RestoresOntoAnySizeInEveryMode) {
  const NtfsImage::Manifest expected = volume_.ReadManifest();
  const std::tuple<FSType, RestoreMode, uint64_t> cases[] = {
      {FSType::None, RestoreMode::Plain, kVolumeBytes},
      {FSType::NTFS, RestoreMode::Plain, 10 * kMiB},
      {FSType::NTFS, RestoreMode::ResizeInPlace, 30 * kMiB},
      {FSType::NTFS, RestoreMode::ResizeInPlace, 12 * kMiB + 5 * 512},
      {FSType::NTFS, RestoreMode::ResizeInOnePass, 12 * kMiB + 5 * 512},
      {FSType::NTFS, RestoreMode::ResizeInOnePass, 13 * kMiB}};
  for (const auto& [type, mode, size] : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << ", size " << size);
    // Three sectors of 0xAA on either side of the target show whether a restore writes outside its
    // placement.
    constexpr uint64_t kMargin = 3 * 512;
    TestDisk disk(Bytes(size + 2 * kMargin, 0xAA));
    PartitionInformation target = PlacementOn(disk);
    target.startSector = kMargin / 512;
    target.partitionSectors = size / 512;
    // One pass never comes back to the archive once it has begun to read the target.
    std::optional<uint64_t> readsOfFirstPass;
    // Notes how many archive reads had been made when the target was first read.
    disk.onRequest = [&](const TestDisk::Request& request) {
      if (request.operation == Fdisk::IoOperation::Read && !readsOfFirstPass) {
        readsOfFirstPass = archive_.Faults().reads;
      }
      return Common::Error();
    };
    ASSERT_OK(reader_->RestorePartition(index_, target, {.fsType = type}, mode, nullptr));
    // Compared only where a resize shrinks the volume. Had the target not been read at all, the
    // empty optional would equal no count, and the one-pass cases would fail.
    if (mode != RestoreMode::Plain && size < kVolumeBytes) {
      EXPECT_EQ(readsOfFirstPass == archive_.Faults().reads, mode == RestoreMode::ResizeInOnePass);
    }
    EXPECT_EQ(target.drive, &disk);
    EXPECT_EQ(disk.Peek(0, kMargin), Bytes(kMargin, 0xAA));
    EXPECT_EQ(disk.Peek(kMargin + size, kMargin), Bytes(kMargin, 0xAA));
    const NtfsImage restored(disk.Peek(kMargin, size));
    EXPECT_EQ(restored.FindDamage(), "");
    EXPECT_EQ(restored.ReadManifest(), expected);
  }
}

TEST_F(StoredNtfs, IsCheckedOnceAndAgainAfterAFailure) {
  PartitionInformation result;
  // A cancelled check must not be remembered as done: the next call has to do the work, and the
  // third then answers without a single archive read.
  const CancelFlag cancel = true;
  result.cancelFlag = &cancel;
  EXPECT_CODE(reader_->CheckPartition(index_, result), ResizerError::Canceled);
  result.cancelFlag = nullptr;
  EXPECT_OK(reader_->CheckPartition(index_, result));
  EXPECT_TRUE(result.informationComplete);
  EXPECT_EQ(result.freeBlocks, volume_.FreeClusters());
  EXPECT_EQ(result.drive, nullptr);
  const uint64_t reads = archive_.Faults().reads;
  EXPECT_OK(reader_->CheckPartition(index_, result));
  EXPECT_EQ(archive_.Faults().reads, reads);

  // The two files alone need more than 2 MiB, so no layout of 1 MiB can hold them.
  result.partitionSectors = kMiB / 512;
  EXPECT_NE(reader_->CalculatePartitionParameters(index_, result, {.fsType = FSType::NTFS}).Code(),
            0u);
}

TEST_F(StoredNtfs, ASelectionCachesItsFilesAndAsAFilterDeletesTheOthers) {
  AllBut enumerator(u"noise");
  EXPECT_OK(reader_->TraverseDirectoryTree(index_, &enumerator, 0));
  EXPECT_NE(enumerator.paths.find(u"kept;"), std::u16string::npos);
  EXPECT_CODE(reader_->TraverseDirectoryTree(index_, nullptr, 0), ResizerError::Internal);

  BackupImageReader::Selection selection = {index_};
  ASSERT_OK(reader_->CacheRestoreDataForSelection({&selection, 1}, enumerator));
  // What is cached should be the whole archive less the 1 MiB of noise; the tolerance leaves room
  // for metadata.
  EXPECT_NEAR(cachedBytes_, archive_.Data().size() - kMiB, 100 * kKiB);

  // The bit count is rounded up to whole bytes, as 17 bits need 3. The selection's bitmap then
  // serves as the filter of a second stored copy, which is the one restored below.
  const uint64_t bits = selection.image->GetBlockBitmapBitCount();
  Store(Bitmap({selection.image->GetBlockBitmap(), (bits + 7) / 8}, bits));
  TestDisk disk(kVolumeBytes / 512);
  PartitionInformation target = PlacementOn(disk);
  ASSERT_OK(reader_->RestorePartition(index_, target, {}, RestoreMode::Plain, nullptr));
  const NtfsImage restored(disk.Content());
  NtfsImage::Manifest expected = volume_.ReadManifest();
  // Proves that the file was in the source, so that its absence after the restore means something.
  EXPECT_EQ(expected.erase("/noise"), 1u);
  EXPECT_EQ(restored.FindDamage(), "");
  EXPECT_EQ(restored.ReadManifest(), expected);
}

}  // namespace
}  // namespace resizer
