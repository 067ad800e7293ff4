/*
 * Makes backup images in memory and alters them in a repeatable way. MakeArchive runs the image
 * builder once for each point on the same memory file, so that later points build on earlier ones,
 * while MakeEncryptedBlockMappedArchive lays out the blocks and the map record by hand.
 * ArchiveFromInput turns input bytes into an archive, either as they are or as patches to a ready
 * one. BoundedOpener limits the password stretching that a descriptor can demand.
 */
#include "support/image/made_archive.h"

#include <algorithm>

#include "backup/crypt/descriptor.h"
#include "backup/crypt/encrypted_file.h"
#include "common/byte_view.h"
#include "common/checksum.h"
#include "resizer/backup/chunk_map_cache.h"
#include "resizer/backup/item_descriptions.h"
#include "resizer/backup/snapshot_emulation.h"
#include "resizer/compress/compressor.h"
#include "resizer/library/record_store.h"
#include "support/data.h"
#include "support/disk/test_disk.h"
#include "support/image/test_backup.h"
#include "support/memory_file.h"

namespace {

using namespace resizer;

constexpr uint64_t kSectors = 96;
constexpr uint32_t kChunkBytes = 4096;

// Turns an error that is returned into one that is thrown, so that no step of the building fails
// unnoticed.
void Check(const Common::Error& error) {
  if (error) {
    throw error;
  }
}

}  // namespace

Bytes MadeArchiveContent(uint32_t points) {
  Bytes content(kSectors * 512);
  for (size_t i = 0; i < content.size(); ++i) {
    // Every third run of 700 bytes is zero: 0 to 699, then 2100 to 2799. The others hold a value
    // that rises slowly with the position, such as 13 at byte 1000. The runs do not line up with
    // sectors or chunks.
    content[i] = static_cast<uint8_t>(i / 700 % 3 == 0 ? 0 : i * 7 / 512);
  }
  for (uint32_t point = 1; point < points; ++point) {
    // Each further point flips one byte in a chunk of its own and keeps the earlier changes: point
    // 1 changes byte 9096, in the chunk that starts at 8192. With 49152 bytes of content there is
    // room for at most 11 points.
    content[5000 + point * 4096] ^= 0xFF;
  }
  return content;
}

Bytes MakeArchive(const MadeArchiveOptions& made) {
  MemoryFile archive;
  for (uint32_t point = 0; point < made.points; ++point) {
    // The point's number is the seed, so the same options give the same content, and each point's
    // random content is generated afresh.
    Bytes content = made.newSectors == 0 ? MadeArchiveContent(point + 1)
                                         : RandomBytes(made.newSectors * 512, point + 1);
    // Clears every third chunk and moves on by one chunk with each point: point 0 starts at 4096,
    // point 1 at 8192, point 2 at 12288 and point 3 at 4096 again. The last chunk may be shorter,
    // hence the minimum below.
    for (size_t at = (1 + point % 3) * size_t{kChunkBytes}; made.zeroChunks && at < content.size();
         at += 3 * kChunkBytes) {
      std::fill_n(content.begin() + static_cast<ptrdiff_t>(at),
                  std::min<size_t>(kChunkBytes, content.size() - at), uint8_t{0});
    }
    TestDisk disk(content);
    BackupOptions options;
    options.parameters = {.chunkSize = kChunkBytes,
                          .deduplication = DeduplicationScope::AllPoints,
                          .keepBlockBitmaps = true};
    std::unique_ptr<BackupImageBuilder> builder;
    // Encryption is chosen with the first point only. Later points open an archive that exists
    // already and therefore bring the password.
    if (point == 0) {
      builder = OpenBuilder(archive.Reopen(), options);
      if (made.encryption.algorithm != Crypto::Algorithm::PasswordCheck ||
          !made.encryption.recipients.empty()) {
        Check(builder->SetEncryptionParameters(made.encryption));
      }
    } else {
      options.password = made.password;
      builder = OpenBuilder(archive.Reopen(), options);
    }
    const PartitionBootEntry entry = {u"boot", u"entry", Bytes(9, 1)};
    Check(builder->SetPartitionBootEntries(1, {&entry, 1}));
    Check(builder->SetMetaInformation("made for fuzzing"));
    // The tracker names every sector, so that it changes nothing of what is stored.
    TestTracker tracker;
    tracker.id = made.trackingId;
    tracker.regions = {{0, disk.GetSectorCount()}};
    TestDisk hardDisk(made.withDisk ? MadeArchiveContent(point + 1) : Bytes(512));
    VolumeDescription volume;
    if (made.withDisk) {
      const Fdisk::SectorRegion ranges[] = {{0, 8}, {40, 16}};
      builder->AddHardDisk(2, hardDisk, {.lastSector = hardDisk.GetLastSector(), .sectorSize = 512},
                           ranges);
      builder->AddVolumeGroup({.members = {2},
                               .scheme = partition_scheme::kScheme64,
                               .texts = {"group", "made for fuzzing"}});
      volume = {.scheme = partition_scheme::kLdm,
                .ldmFlags = VolumeDescription::kLdmFlag207,
                .extentTable = {3, {{7, {{1, 2, 3}, {4, 5, 6}}}, {8, {{9, 10, 11}}}}}};
    }
    builder->AddPartition(1, std::make_unique<SnapshotEmulation>(disk, &tracker),
                          DescribeVolume(disk), volume, false);
    if (made.withExtraFile) {
      // Size and content both differ between points: 3000 bytes of 1 for the first, 3001 bytes of
      // 2 for the second.
      const Bytes extra(3000 + point, static_cast<uint8_t>(point + 1));
      builder->AddExtraFile({u"extra", extra.size()}, std::make_unique<MemoryFile>(extra));
    }
    Check(builder->CommitBackup());
  }
  return archive.Data();
}

// Input that begins with the mark is a recipe: its second byte picks a ready archive, so 7 picks
// index 1 of three, and patches follow. Anything else is taken as the archive itself. The patches
// go to a copy, which leaves the ready archives as they were for the next input.
Bytes ArchiveFromInput(ConstByteSpan input, const std::vector<Bytes>& (*made)()) {
  if (input.size() < 2 || input[0] != kPatchMark || made().empty()) {
    return Bytes(input.begin(), input.end());
  }
  Bytes archive = made()[input[1] % made().size()];
  ForEachPatch(input, archive.size(), [&](size_t place, uint8_t mask) { archive[place] ^= mask; });
  return archive;
}

// Patches start behind the mark and the selector. Each has a place of three bytes, highest first,
// and a mask: 1, 2, 3 is 66051, which the remainder turns into 51 for a size of 1000. An
// incomplete patch at the end is ignored, and a size of 0 yields none, which also avoids dividing
// by zero.
void ForEachPatch(ConstByteSpan input, size_t size,
                  const std::function<void(size_t place, uint8_t mask)>& change) {
  for (size_t at = 2; at + kPatchSize <= input.size() && size != 0; at += kPatchSize) {
    const size_t position = size_t{input[at]} << 16 | size_t{input[at + 1]} << 8 | input[at + 2];
    change(position % size, input[at + 3]);
  }
}

Bytes MakeEncryptedBlockMappedArchive(uint32_t blockSize, ConstByteSpan sector,
                                      std::u16string_view password, ConstByteSpan key) {
  const Bytes compressed = CreateCompressor(compression::kZipStored)->Process(sector);
  // The root block lists the second sector's chunk, which fills the second block.
  Bytes blocks(2 * size_t{blockSize});
  const MutableByteView map = MutableByteView(blocks).Sub(0, blockSize);
  map.Write(0, le32(ChunkMapCache::kNothing));
  map.Write(4, le32(1));
  // Comes after the entries, because the checksum covers the whole block except the four bytes
  // that hold it.
  map.Write(blockSize - 4, le32(Adler32(map.Sub(0, blockSize - 4))));
  const MutableByteView chunk = MutableByteView(blocks).From(blockSize);
  // The unused bytes behind the 5-byte header and the data: a block of 4096 with 523 bytes of data
  // leaves 3568. The data must fit, or the unsigned subtraction wraps.
  chunk.Write(0, le32(static_cast<uint32_t>(blockSize - 5 - compressed.size())));
  chunk.Write(4, uint8_t{1});
  chunk.WriteBytes(5, compressed);

  MemoryFile file;
  rio_file* encrypted = &file;
  std::unique_ptr<Crypto::BlockAccessWrapper> wrapper;
  Check(Crypto::WrapForBlockAccess(encrypted, key, wrapper));
  wrapper->SetBlockSize(blockSize);
  encrypted->Write(blocks);

  TestImageWriter writer(file);
  writer.Encrypt(key, password);
  writer.SetBlockSize(blockSize);
  writer.Stream().Restart(blocks.size());
  StoreBuilder header;
  header.AddNumber(map_record::kSectorSize, 512);
  // One sector per block and one block per chunk make a chunk a single sector, so the two chunks
  // match the disk of two sectors below.
  header.AddNumber(map_record::kSectorsPerBlock, 1);
  header.AddNumber(map_record::kChunkSize, 1);
  header.AddNumber(map_record::kChunkCount, 2);
  header.AddNumber(map_record::kWordsPerChunk, 1);
  header.AddNumber(map_record::kSectorsPerArchiveBlock, blockSize / 512);
  header.AddFlag(map_record::kIsTree);
  header.AddNumber(map_record::kRootBlock, 0, /*force=*/true);
  // A tree's map blob is its header alone, led by the header's size.
  Bytes blob = {static_cast<uint8_t>(header.Size())};
  Append(blob, header.Get());
  const Region location = writer.Put(blob);
  TestDisk disk(2);
  writer.AddPoint();
  writer.AddPartitionItem(TestPartition(disk).information, {}, {.map = location});
  writer.SaveImageList();
  return file.Data();
}

// Passes on the image's answer and its error, but lowers excessive stretching costs in the
// descriptor first, so that trying a password stays quick. An empty descriptor, another protection
// type or records that cannot be parsed are left unchanged.
Common::Error BoundedOpener::GetEncryptionParameters(Bytes& descriptor) {
  Common::Error error = image_.GetEncryptionParameters(descriptor);
  const auto type = descriptor.empty() ? Crypto::ProtectionType::Md5Crypt
                                       : static_cast<Crypto::ProtectionType>(descriptor[0]);
  std::vector<Crypto::KeyRecord> records;
  if ((type != Crypto::ProtectionType::Aes && type != Crypto::ProtectionType::Gost) ||
      CaptureError([&] { records = Crypto::ParseKeyRecords(descriptor); })) {
    return error;
  }
  bool lowered = false;
  for (Crypto::KeyRecord& record : records) {
    if (record.kind != Crypto::RecordKind::StretchedPassword ||
        record.body.size() < sizeof(Crypto::StretchParameters)) {
      continue;
    }
    // The parameters are the last part of the body. The size check above keeps this subtraction
    // from wrapping.
    const size_t at = record.body.size() - sizeof(Crypto::StretchParameters);
    auto stretch = ByteView(record.body).Read<Crypto::StretchParameters>(at);
    const bool manyBlocks =
        !stretch.IsPbkdf2() && uint32_t{stretch.r} * stretch.p > kMostScryptBlocks;
    if (stretch.exponent <= kMostExponent && !manyBlocks) {
      continue;
    }
    // The minimum is needed because a record can also get here for its block count alone, with an
    // exponent that is low enough.
    stretch.exponent = std::min(stretch.exponent, kMostExponent);
    if (manyBlocks) {
      stretch.r = 1;
      stretch.p = 1;
    }
    MutableByteView(record.body).Write(at, stretch);
    lowered = true;
  }
  // Serialized again only after a change, so that an acceptable descriptor keeps its exact bytes.
  if (lowered) {
    descriptor = Crypto::SerializeKeyRecords(type, records);
  }
  return error;
}
