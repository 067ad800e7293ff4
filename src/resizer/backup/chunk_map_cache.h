// Tree-type chunk maps: one array of 32-bit words, spread over a tree of archive blocks. Each block
// holds words followed by their Adler-32; the words of an inner block are block numbers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "backup/crypt/encrypted_file.h"
#include "common/bytes.h"
#include "file/file.h"

namespace resizer {

// Reads the fixed-size blocks of an archive by number. In an encrypted archive each of them is
// enciphered on its own, unlike the rest of the image. The owner serialises the calls.
class BlockStorage {
 public:
  explicit BlockStorage(ri_file& archive);

  void SetBlockSize(uint32_t size);
  uint32_t GetBlockSize() const { return blockSize_; }
  void InitEncryption(ConstByteSpan key);

  // A block that does not lie inside the archive is CorruptImage.
  void ReadBlock(uint32_t number, ByteSpan block);

 private:
  ri_file& archive_;
  uint32_t blockSize_ = 0;
  std::unique_ptr<rio_file> readOnlyArchive_;
  std::unique_ptr<Crypto::BlockAccessWrapper> decryptor_;
};

// The words of one map, with at most 256 KiB of its blocks (but at least one) in memory.
class ChunkMapCache {
 public:
  static constexpr uint32_t kNothing = 0x7FFFFFFF;
  // As a chunk's first word: the next three are its offset, high word first, and its size.
  static constexpr uint32_t kContiguous = 0x7FFFFFFE;

  // A block size too small for a tree is CorruptImage.
  ChunkMapCache(BlockStorage& storage, uint32_t wordCount);

  // Makes the block the root if it can be read and its checksum is right.
  bool TryRoot(uint32_t block);

  // Without its top bit; kNothing where the tree has no block, and past the last word.
  uint32_t GetWord(uint64_t index);
  // `index` is that of a contiguous chunk's first word.
  uint64_t GetChunkOffset(uint64_t index);
  uint32_t GetChunkSize(uint64_t index);
  // The end of the stretch around `index` for which the tree has no block; else `index` itself.
  uint64_t SkipHole(uint64_t index);

 private:
  struct Entry {
    Bytes block;
    uint64_t lastUse = 0;
  };
  struct Lookup {
    uint32_t word;
    uint64_t holeEnd;
  };

  Lookup Find(uint64_t index);
  uint32_t ReadWord(uint32_t block, uint64_t slot);
  Entry& Load(uint32_t block);

  BlockStorage& storage_;
  const uint32_t wordCount_;
  uint32_t wordsPerBlock_ = 0;
  uint64_t rootSpan_ = 1;  // The words under one slot of the root.
  uint32_t root_ = kNothing;
  std::map<uint32_t, Entry> entries_;
  uint64_t useCount_ = 0;
};

}  // namespace resizer
