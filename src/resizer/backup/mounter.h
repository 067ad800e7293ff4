// The part of the image reader that owns the archive and serves partitions as disks.
#pragma once

#include <memory>

#include "resizer/backup/chunk_map_cache.h"
#include "resizer/backup/image_lock.h"
#include "resizer/backup/image_reader.h"
#include "resizer/backup/imglist_reader.h"
#include "resizer/backup/random_access_stream.h"
#include "resizer/backup/sequential_stream.h"

namespace resizer {

class BackupImageDivedirImp : public virtual BackupImageDivedir, public ImageListReader {
 public:
  explicit BackupImageDivedirImp(std::unique_ptr<ri_file> archive);
  ~BackupImageDivedirImp() override;

  Common::Error GetPartitionImageParameters(uint32_t index, PartitionInformation& information,
                                            PartitionImageParameters& parameters) override;
  Common::Error GetVirtualPartition(uint32_t index,
                                    std::unique_ptr<VirtualPartitionImage>& partition,
                                    bool preload) override;

  // What follows is for the library's own operations. It throws, and whoever touches the archive,
  // the block storage, a partition item or one of these streams holds the lock.

  [[nodiscard]] ImageLock::Guard Lock() { return lock_->Enter(); }
  DedupSource* GetDedupSource() const { return dedupSource_; }

  // InvalidFileSystem unless the index names an item of that type.
  template <typename Item>
  const Item& Require(uint32_t index, Common::ErrorSite site = {}) const {
    const Item* item = Find<Item>(index);
    if (item == nullptr) {
      throw InvalidFileSystem(site);
    }
    return *item;
  }

  std::unique_ptr<ImageStream> OpenStream(const PartitionItem& partition);
  // Throws IsRandomAccessStream for a partition that needs the other one.
  std::unique_ptr<SequentialImageStream> OpenSequentialStream(const PartitionItem& partition);
  std::unique_ptr<RandomAccessStream> OpenRandomAccessStream(const PartitionItem& partition);
  // A stream that takes the lock itself, to be handed out.
  std::unique_ptr<VirtualPartitionImage> MakeSafe(std::unique_ptr<ImageStream> stream,
                                                  Bitmap bitmap);

 protected:
  void InitEncryption(ConstByteSpan key) override;

  const std::shared_ptr<ImageLock> lock_ = std::make_shared<ImageLock>();
  std::atomic<DedupSource*> dedupSource_ = nullptr;

 private:
  BlockStorage blocks_;
};

// The change-tracking id in a partition's extra store; empty when it has none.
std::string ReadChangeTrackingId(ri_file& archive, const PartitionRegions& regions);

}  // namespace resizer
