#pragma once

#include <cstdint>

#include "file/filesys/fat/cluster_chain.h"
#include "file/filesys/fat/fat_directory.h"

// An open file. Its entry learns a new first cluster at once and a new size at Flush, which also
// frees the clusters that the size does not need.
class FATDriver::FATFile final : public FileObject {
 public:
  FATFile(FATDirectory& directory, uint32_t entryIndex);
  ~FATFile() override { directory_->ForgetOpenFile(entryIndex_); }

  uint64_t Size() override { return size_; }
  PhysLocation GetPhysLocation(uint64_t offset) override;
  void Read(ByteSpan destination, uint64_t offset, uint64_t& done) override;
  void Write(ConstByteSpan source, uint64_t offset, uint64_t& done) override;
  void Truncate(uint64_t size) override;
  void SetTime(const EntryTimes& times) override;
  void Flush() override;
  void IOCTL(ControlRequest& request) override;

  void SetEntryIndex(uint32_t index) { entryIndex_ = index; }

 private:
  // The next step of a transfer: part of one cluster through the cache, or whole sectors past it.
  struct Piece {
    bool cached = false;
    uint32_t clusterIndex = 0;
    uint32_t clusterCount = 0;
    uint32_t offsetInCluster = 0;
    uint64_t length = 0;
  };

  uint64_t MaxSize() const;
  uint32_t ClustersFor(uint64_t bytes) const;
  Piece NextPiece(uint64_t position, uint64_t end, bool mayBypassCache) const;
  uint64_t LengthWithin(const Piece& piece, const ClusterExtent& extent) const;
  uint64_t FirstSectorOf(const Piece& piece, const ClusterExtent& extent) const;

  std::optional<ClusterExtent> ObtainClusters(uint32_t index, uint32_t wanted);
  void AppendCluster();
  void StoreFirstCluster();
  void WriteThroughCache(uint32_t cluster, uint64_t position, ConstByteSpan data);
  void ZeroFillUpTo(uint64_t size);

  // Makes the clusters that hold the first `length` bytes consecutive.
  void Defragment(uint64_t length);
  void CopyClusters(uint32_t count, uint32_t target);

  const Pin<FATDirectory> directory_;
  FATDriver& volume_;
  const FATGeometry& geometry_;
  uint32_t entryIndex_;
  uint32_t size_ = 0;
  ClusterChain chain_;
  bool modified_ = false;
};
