#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "file/filesys/filesys.h"
#include "file/filesys/hfsplus/extents.h"
#include "file/filesys/hfsplus/remap_table.h"

namespace hfsplus {

// The bytes of the volume, as they will be once the journal is replayed. All of the driver's I/O
// passes here and cuts the volume into cache buffers at the same places, so none overlap.
// An access outside the volume or the fork throws FileError::Corrupted.
class VolumeIo {
 public:
  // Metadata is worth caching; whole blocks of file data are not.
  enum class Caching { Keep, Bypass };

  // The block size is a power of two and a multiple of the sector size.
  VolumeIo(FileSystemDriver& driver, uint32_t blockSize);

  uint32_t SectorSize() const { return driver_.SectorSize(); }
  uint64_t SectorCount() const { return driver_.SectorCount(); }
  uint32_t BlockSize() const { return blockSize_; }
  uint64_t BlocksToBytes(uint32_t blocks) const { return uint64_t{blocks} * blockSize_; }
  uint64_t BlocksToSectors(uint32_t blocks) const { return BlocksToBytes(blocks) / SectorSize(); }

  // Writes ignore the table: empty it, by replaying the journal, before any other write.
  HFSPlusReplayItemsMap& RemapTable() { return remapTable_; }

  // Throws FileError::ReadOnly, with nothing changed, unless the disk accepts writes.
  void PrepareToWrite();

  // By offset on the volume. What is written may stay in the cache until WriteBack.
  void Read(uint64_t offset, ByteSpan bytes, Caching caching = Caching::Keep);
  void Write(uint64_t offset, ConstByteSpan bytes);

  template <Storable T>
  T Read(uint64_t offset) {
    T value;
    Read(offset, AsWritableBytes(value));
    return value;
  }

  // By offset in a fork.
  void ReadData(const ExtentsDescriptorArray& fork, uint64_t offset, ByteSpan bytes,
                Caching caching = Caching::Keep);
  void WriteData(const ExtentsDescriptorArray& fork, uint64_t offset, ConstByteSpan bytes);
  void ZeroData(const ExtentsDescriptorArray& fork, uint64_t begin, uint64_t end);

  // Bytes of the volume.
  struct Area {
    uint64_t offset;
    uint64_t size;
  };

  // From an offset in a fork to the end of the extent that holds it.
  Area AreaByOffset(const ExtentsDescriptorArray& fork, uint64_t offset) const;

  // Forgets cached blocks, written or not.
  void Discard(Extent blocks);

  // Returns once everything written so far is on the volume; throws FileError::Write otherwise.
  void WriteBack();

 private:
  void ReadStored(uint64_t offset, ByteSpan bytes, Caching caching);
  void WriteUncached(uint64_t offset, ConstByteSpan bytes);
  FileSystemDriver::Buffer BufferAt(uint64_t offset);
  void RequireInside(uint64_t offset, uint64_t size) const;

  FileSystemDriver& driver_;
  const uint32_t blockSize_;
  const uint32_t bufferSize_;
  HFSPlusReplayItemsMap remapTable_;
};

}  // namespace hfsplus
