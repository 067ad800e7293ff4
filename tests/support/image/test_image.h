// Disk images made by hand, one chunk after another, without the image builder.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "resizer/backup/chunk_maps.h"
#include "resizer/backup/image_reader.h"
#include "resizer/backup/imglist_writer.h"
#include "resizer/backup/undedup.h"

struct TestPartition {
  // The whole of the disk, without a file system, in chunks of eight 4 KiB blocks.
  explicit TestPartition(Fdisk::SimpleDisk& disk);

  Fdisk::SimpleDisk& disk;
  PartitionInformation information;
  resizer::ChunkGeometry geometry;
  // Empty: sector by sector, without the chunks that are all zeros.
  resizer::Bitmap usedBlocks;
  resizer::Bitmap filter;
  std::string trackingId;
};

class TestImageWriter : public resizer::ImageListWriter {
 public:
  explicit TestImageWriter(o_file& archive) : ImageListWriter(archive) {}

  // Like GenerateEncryptionKey with a key of the test's choice, an AES-128 or a GOST one.
  void Encrypt(ConstByteSpan key, std::u16string_view password);
  void SetBlockSize(uint32_t size) { trailer_.blockSize = size; }

  void AddPoint(resizer::PointKind kind = resizer::PointKind::Incremental);
  // Returns the item's index. A chunk that this writer has stored before is not stored again.
  uint32_t AddPartition(const TestPartition& partition);
  resizer::Region Put(ConstByteSpan bytes);

 private:
  std::map<resizer::BlockDigest, resizer::Region> storedChunks_;
};

// An AES-128 archive key.
const Bytes& TestArchiveKey();

// These two throw their failures.
std::unique_ptr<BackupImageReader> OpenImage(std::unique_ptr<ri_file> archive);
Bytes ReadPartition(BackupImageReader& reader, uint32_t index);

// The whole of the disk as the target of a restore.
PartitionInformation PlacementOn(Fdisk::SimpleDisk& disk);

// A deduplication store in memory.
class TestDedupSource : public resizer::DedupSource {
 public:
  void FetchBlocks(std::span<const resizer::BlockReference> blocks) override;
  void VerifyBlocks(std::span<const resizer::BlockReference> blocks) override;

  std::map<resizer::BlockDigest, Bytes> data;
};
