/*
 * Opens the archive, reads its item list and serves partitions as read streams. OpenStream picks
 * the kind of stream that a partition's map calls for, and MakeSafe wraps it for use outside the
 * library. The image and the streams it hands out share one lock: the image's public calls hold it
 * while they work, and the wrapper takes it for each request that reaches the archive. The open
 * functions themselves expect the caller to hold it.
 */
#include "resizer/backup/mounter.h"

#include <utility>

#include "resizer/backup/stated_sizes.h"

namespace resizer {
namespace {

// Wraps a stream so that each access runs under the image's lock. The block size, last sector and
// geometry are copied into the base class before the stream is moved into its member. The bitmap
// is a copy of its own, so reading it needs no lock.
class SafeImageStream final : public VirtualPartitionImage {
 public:
  SafeImageStream(std::unique_ptr<ImageStream> stream, std::shared_ptr<ImageLock> lock,
                  Bitmap bitmap)
      : VirtualPartitionImage(stream->GetBlockSize(), stream->GetLastSector(),
                              stream->GetGeometry()),
        stream_(std::move(stream)),
        lock_(std::move(lock)),
        bitmap_(std::move(bitmap)) {}

  Common::Error IoOp(Fdisk::IoOperation operation, uint64_t firstSector, void* buffer,
                     uint32_t count) override {
    return CatchErrors([&] {
      const ImageLock::Guard guard = lock_->Enter();
      if (Common::Error error = stream_->IoOp(operation, firstSector, buffer, count)) {
        throw error;
      }
    });
  }

  const uint8_t* GetBlockBitmap() const override {
    return bitmap_.Empty() ? nullptr : bitmap_.Data().data();
  }
  uint64_t GetBlockBitmapBitCount() const override { return bitmap_.Size(); }

  uint64_t GetPhysicalLocation(uint64_t sector) override {
    return ZeroOnFailure([&] { return stream_->GetPhysicalLocation(sector); });
  }
  uint64_t AdviseSequential(uint64_t sector, uint64_t count) override {
    return ZeroOnFailure([&] { return stream_->AdviseSequential(sector, count); });
  }

 private:
  // The two queries have no way to return an error, so a failure is reported as 0.
  uint64_t ZeroOnFailure(auto query) {
    uint64_t answer = 0;
    const Common::Error error = CatchErrors([&] {
      const ImageLock::Guard guard = lock_->Enter();
      answer = query();
    });
    return error ? 0 : answer;
  }

  const std::unique_ptr<ImageStream> stream_;
  const std::shared_ptr<ImageLock> lock_;
  const Bitmap bitmap_;
};

}  // namespace

BackupImageDivedirImp::BackupImageDivedirImp(std::unique_ptr<ri_file> archive)
    : ImageListReader(std::move(archive)), blocks_(RawArchive()) {
  LoadImageList();
  if (trailer_.itemList.Empty()) {
    throw CorruptImage();
  }
  // A block size of 0 in the trailer leaves the block storage at its initial setting.
  if (trailer_.blockSize != 0) {
    blocks_.SetBlockSize(trailer_.blockSize);
  }
}

// Streams handed out share the lock and can outlive the image, so it is closed while the block
// storage and the archive still exist.
BackupImageDivedirImp::~BackupImageDivedirImp() {
  lock_->Close();
}

// Chunks kept in listed blocks are read through the block storage and the rest straight from the
// archive, so both need the key.
void BackupImageDivedirImp::InitEncryption(ConstByteSpan key) {
  blocks_.InitEncryption(key);
  ImageListReader::InitEncryption(key);
}

Common::Error BackupImageDivedirImp::GetPartitionImageParameters(
    uint32_t index, PartitionInformation& information, PartitionImageParameters& parameters) {
  return CatchErrors([&] {
    const ImageLock::Guard guard = Lock();
    const auto& partition = Require<PartitionItem>(index);
    information = partition.information;
    parameters = partition;
  });
}

Common::Error BackupImageDivedirImp::GetVirtualPartition(
    uint32_t index, std::unique_ptr<VirtualPartitionImage>& partition, bool preload) {
  // Cleared first and assigned last, so the caller holds no stream after a failure.
  partition.reset();
  return CatchErrors([&] {
    const ImageLock::Guard guard = Lock();
    const auto& item = Require<PartitionItem>(index);
    Bitmap filter = LoadBitmap(Archive(), item.regions.filterBitmap);
    std::unique_ptr<ImageStream> stream = OpenStream(item);
    if (preload) {
      RegionSet regions;
      stream->GetRegions(regions);
      regions.SendEach<backupmedia::PreloadRequest>(Archive());
    }
    partition = MakeSafe(std::move(stream), std::move(filter));
  });
}

// The kind of map is known only once it is loaded, so the sequential form is tried first and the
// exception selects the other. Other errors pass through.
std::unique_ptr<ImageStream> BackupImageDivedirImp::OpenStream(const PartitionItem& partition) {
  try {
    return OpenSequentialStream(partition);
  } catch (const IsRandomAccessStream&) {
    return OpenRandomAccessStream(partition);
  }
}

std::unique_ptr<SequentialImageStream> BackupImageDivedirImp::OpenSequentialStream(
    const PartitionItem& partition) {
  SequentialChunkMap map = SequentialChunkMap::Load(Archive(), partition.regions.map);
  CheckStatedSizes(*this, partition, map);
  return std::make_unique<SequentialImageStream>(Archive(), std::move(map), partition.regions,
                                                 StoredSectors(partition), dedupSource_);
}

std::unique_ptr<RandomAccessStream> BackupImageDivedirImp::OpenRandomAccessStream(
    const PartitionItem& partition) {
  auto stream = std::make_unique<RandomAccessStream>(Archive(), blocks_, partition.regions.map,
                                                     StoredSectors(partition));
  CheckStatedSizes(*this, partition, *stream);
  return stream;
}

std::unique_ptr<VirtualPartitionImage> BackupImageDivedirImp::MakeSafe(
    std::unique_ptr<ImageStream> stream, Bitmap bitmap) {
  return std::make_unique<SafeImageStream>(std::move(stream), lock_, std::move(bitmap));
}

// A partition without an extra store and a store without this record both give an empty string.
// The record is a view, so it is copied before the store's bytes go away.
std::string ReadChangeTrackingId(ri_file& archive, const PartitionRegions& regions) {
  if (regions.extraStore.Empty()) {
    return {};
  }
  const Bytes store = ReadRegion(archive, regions.extraStore);
  const ConstByteSpan id =
      StoreReader(store).Find(extra_record::kChangeTrackingId).value_or(ConstByteSpan());
  return {id.begin(), id.end()};
}

}  // namespace resizer
