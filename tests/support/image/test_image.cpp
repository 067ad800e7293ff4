/*
 * Writes images chunk by chunk and reads partitions back through the real reader. For each
 * partition, the writer takes chunks from the disk with ReadChunk, stores those with a new MD5
 * digest, then writes the map and side areas, and last adds the item that holds their regions. The
 * stored chunks are remembered for the writer's lifetime, so later partitions share them. Encrypt,
 * where used, belongs before the first data.
 */
#include "support/image/test_image.h"

#include "backup/crypt/key_generation.h"
#include "common/arithmetic.h"
#include "common/md5.h"
#include "support/data.h"

using namespace resizer;

namespace {

void Check(const Common::Error& error) {
  if (error) {
    throw error;
  }
}

// The bitmap and the used blocks; nothing for a chunk that is not stored.
Bytes ReadChunk(const TestPartition& partition, uint64_t firstBlock, uint64_t endBlock) {
  const ChunkGeometry& geometry = partition.geometry;
  const uint64_t offset = geometry.firstSectorOffset;
  const uint64_t start = firstBlock * geometry.sectorsPerBlock;
  // Block 0 begins `offset` sectors before the disk does. With an offset of 3, the first chunk has
  // start 0 and from 3, so disk sector 0 lands in the chunk's sector 3.
  const uint64_t from = std::max(start, offset);
  const uint64_t to =
      std::min(endBlock * geometry.sectorsPerBlock, offset + partition.disk.GetSectorCount());
  // The buffer has the size of a full chunk and starts as zeros, so the parts before the disk's
  // start and past its end read as zeros.
  Bytes plain(geometry.ChunkBytes());
  Check(partition.disk.ReadSectors(from - offset,
                                   ByteSpan(plain).subspan((from - start) * geometry.sectorSize,
                                                           (to - from) * geometry.sectorSize)));
  const Bitmap& used = partition.usedBlocks;
  // With a bitmap, only use counts: a used chunk that is all zeros is still stored. Without one,
  // zeros are what leaves a chunk out.
  if (used.Empty() ? IsAllZero(plain) : used.FindSet(firstBlock, endBlock) == kNoBit) {
    return {};
  }

  Bytes chunk(geometry.BitmapBytes());
  for (uint64_t block = 0; block < endBlock - firstBlock; ++block) {
    // Unused blocks take no space: with blocks 0 and 3 used, the chunk is a bitmap with those two
    // bits set, then two blocks of data. Without a bitmap every block is kept, so its bit is set
    // too.
    if (!used.Empty() && !used.Test(firstBlock + block)) {
      continue;
    }
    SetBit(chunk, block);
    Append(chunk,
           ConstByteSpan(plain).subspan(block * geometry.BlockBytes(), geometry.BlockBytes()));
  }
  return chunk;
}

}  // namespace

TestPartition::TestPartition(Fdisk::SimpleDisk& disk)
    : disk(disk),
      information(PlacementOn(disk)),
      geometry{disk.GetBlockSize(), 4096 / disk.GetBlockSize(), 8, 0, compression::kFastZip} {
  // The record counts in single sectors, while the geometry above has 4 KiB blocks: 4096 / 512
  // makes 8 sectors each. The sector size must therefore not exceed 4096.
  information.drive = nullptr;
  information.sectorsPerBlock = 1;
  information.fsSectors = information.blockCount = disk.GetSectorCount();
}

void TestImageWriter::Encrypt(ConstByteSpan key, std::u16string_view password) {
  Crypto::EncryptionParameters parameters;
  // The key's first byte names its type, so the key must not be empty; any type but GOST is taken
  // for AES-128.
  parameters.algorithm = key[0] == static_cast<uint8_t>(Crypto::ProtectionType::Gost)
                             ? Crypto::Algorithm::Gost
                             : Crypto::Algorithm::Aes128;
  parameters.recipients = {{{}, password}};
  Check(Crypto::ChangeEncryptionParameters(parameters, key, trailer_.encryptionDescriptor));
  InitEncryption(key);
}

void TestImageWriter::AddPoint(PointKind kind) {
  // Identifier and time both follow from the item count, so points differ and later ones have
  // later times: with 2 items present, the next point gets identifier 3 and a time ending in 002.
  const ImageId id = {static_cast<uint8_t>(ItemCount() + 1)};
  AddPointInTimeItem(1'700'000'000 + ItemCount(), -60, {}, kind, id)
      .As<PointInTime>()
      ->startPosition = Stream().GetPosition();
}

Region TestImageWriter::Put(ConstByteSpan bytes) {
  // Empty side areas get an empty region and add no padding to the stream.
  if (bytes.empty()) {
    return {};
  }
  Stream().WritePadding();
  return Stream().Write(bytes, StreamWrapper::DataType::PartitionData);
}

uint32_t TestImageWriter::AddPartition(const TestPartition& partition) {
  if (ItemCount() == 0) {
    AddPoint();
  }
  SequentialChunkMap map = {{partition.geometry, {}}};
  map.sectorBySector = partition.usedBlocks.Empty();
  const auto compressor = CreateCompressor(map.compression);
  // A partly filled last block counts as a whole one: offset 3 and 62 sectors in blocks of 8 give
  // 65 / 8, rounded up to 9.
  const uint64_t blocks =
      map.sectorBySector ? DivideRoundingUp(map.firstSectorOffset + partition.disk.GetSectorCount(),
                                            map.sectorsPerBlock)
                         : partition.usedBlocks.Size();
  Bytes digests;
  Bytes blockBitmap;  // Needs chunks of a multiple of eight blocks.
  for (uint64_t first = 0; first < blocks; first += map.blocksPerChunk) {
    const Bytes chunk = ReadChunk(partition, first, std::min(first + map.blocksPerChunk, blocks));
    if (chunk.empty()) {
      continue;
    }
    const ConstByteSpan bitmap = ConstByteSpan(chunk).first(map.BitmapBytes());
    const BlockDigest digest = Md5::Of(chunk);
    // The digest covers the bitmap as well as the data, so equal blocks at other places in a chunk
    // make another chunk. A new digest inserts an empty region, which marks the chunk as not yet
    // stored.
    Region& place = storedChunks_[digest];
    if (place.Empty()) {
      place = Put(bitmap);
      // The entry starts at the bitmap, which stays uncompressed, and its size covers both writes:
      // 1 byte and 3000 compressed ones make 3001.
      place.size += Put(compressor->Process(ConstByteSpan(chunk).subspan(bitmap.size()))).size;
    }
    map.entries.push_back({place.position, static_cast<uint32_t>(place.size), first});
    // Digests and bitmaps grow only with stored chunks, which keeps them in step with the map's
    // entries.
    Append(digests, digest);
    Append(blockBitmap, bitmap);
  }

  PartitionRegions regions;
  regions.map = Put(map.Encode(*compressor));
  regions.digests = Put(digests);
  regions.filterBitmap = Put(partition.filter.Data());
  if (!map.sectorBySector) {
    regions.blockBitmap = Put(compressor->Process(blockBitmap));
  }
  StoreBuilder extra;
  extra.Add(extra_record::kChangeTrackingId, ElementBytes(partition.trackingId));
  regions.extraStore = Put(extra.Get());
  // The item comes last because it carries the places of everything written above.
  AddPartitionItem(partition.information, {.sectorBySector = map.sectorBySector}, regions);
  return ItemCount() - 1;
}

const Bytes& TestArchiveKey() {
  static const Bytes key = FromHex("01 000102030405060708090a0b0c0d0e0f");
  return key;
}

std::unique_ptr<BackupImageReader> OpenImage(std::unique_ptr<ri_file> archive) {
  std::unique_ptr<BackupImageReader> reader;
  Check(CreateBackupImageReader(std::move(archive), reader));
  return reader;
}

Bytes ReadPartition(BackupImageReader& reader, uint32_t index) {
  std::unique_ptr<VirtualPartitionImage> partition;
  Check(reader.GetVirtualPartition(index, partition, /*preload=*/false));
  // A sector that the reader fails to fill keeps 0xEE and so cannot pass for zeros.
  Bytes content(partition->GetSectorCount() * partition->GetBlockSize(), 0xEE);
  Check(partition->ReadSectors(0, content));
  return content;
}

PartitionInformation PlacementOn(Fdisk::SimpleDisk& disk) {
  PartitionInformation placement;
  placement.drive = &disk;
  placement.sectorSize = disk.GetBlockSize();
  placement.partitionSectors = disk.GetSectorCount();
  return placement;
}

void TestDedupSource::FetchBlocks(std::span<const BlockReference> blocks) {
  // All blocks are checked before the first copy, so a missing one throws with every destination
  // unchanged, and `at` finds each digest.
  VerifyBlocks(blocks);
  for (const BlockReference& block : blocks) {
    CopyBytes({block.destination, block.size}, data.at(block.digest));
  }
}

void TestDedupSource::VerifyBlocks(std::span<const BlockReference> blocks) {
  for (const BlockReference& block : blocks) {
    const auto found = data.find(block.digest);
    // A known digest with another size counts as corrupt too, which keeps the copy within the
    // destination.
    if (found == data.end() || found->second.size() != block.size) {
      throw CorruptImage();
    }
  }
}
