#include "resizer/backup/chunk_map_cache.h"

#include <algorithm>

#include "common/byte_view.h"
#include "common/checksum.h"
#include "resizer/backup/archive_access.h"

namespace resizer {
namespace {

constexpr uint64_t kCacheBytes = 0x40000;
constexpr uint32_t kWordMask = 0x7FFFFFFF;

// The block cipher layer asks for a file that it could write to.
class ReadOnlyAdapter final : public rio_file {
 public:
  explicit ReadOnlyAdapter(ri_file& file) : file_(file) {}

  void Read(ByteSpan buffer, uint64_t& done) override {
    done = 0;
    Forward(file_, [&] { file_.Read(buffer, done); });
  }
  uint64_t Seek(int64_t position) override {
    return Forward(file_, [&] { return file_.Seek(position); });
  }
  uint64_t SeekRel(int64_t delta) override {
    return Forward(file_, [&] { return file_.SeekRel(delta); });
  }
  uint64_t SeekEnd(int64_t delta) override {
    return Forward(file_, [&] { return file_.SeekEnd(delta); });
  }
  void Write(ConstByteSpan /*data*/, uint64_t& done) override {
    done = 0;
    Fail(FileError::NotSupported);
  }
  void Truncate(uint64_t /*size*/) override { Fail(FileError::NotSupported); }

 private:
  ri_file& file_;
};

}  // namespace

BlockStorage::BlockStorage(ri_file& archive)
    : archive_(archive), readOnlyArchive_(std::make_unique<ReadOnlyAdapter>(archive)) {}

// A size that the cipher refuses shows when a block is read.
void BlockStorage::SetBlockSize(uint32_t size) {
  blockSize_ = size;
  if (decryptor_) {
    (void)Crypto::SetEncryptionBlockSize(decryptor_.get(), size);
  }
}

void BlockStorage::InitEncryption(ConstByteSpan key) {
  decryptor_.reset();
  rio_file* file = readOnlyArchive_.get();
  if (Common::Error error = Crypto::WrapForBlockAccess(file, key, decryptor_)) {
    throw MakeError(ResizerError::ReadError, error);
  }
  if (!decryptor_ || blockSize_ == 0) {
    return;
  }
  if (Common::Error error = Crypto::SetEncryptionBlockSize(decryptor_.get(), blockSize_)) {
    throw MakeError(ResizerError::EncryptionFailed, error);
  }
}

void BlockStorage::ReadBlock(uint32_t number, ByteSpan block) {
  const Region region = {uint64_t{number} * blockSize_, blockSize_};
  CheckRegion(archive_, region);
  ReadExactly(decryptor_ ? *decryptor_ : archive_, region.position, block.first(blockSize_));
}

ChunkMapCache::ChunkMapCache(BlockStorage& storage, uint32_t wordCount)
    : storage_(storage), wordCount_(wordCount) {
  if (storage.GetBlockSize() < 3 * sizeof(le32)) {
    throw CorruptImage();
  }
  wordsPerBlock_ = storage.GetBlockSize() / sizeof(le32) - 1;
  // Exactly one block's worth of words already takes two levels.
  for (uint32_t above = wordCount / wordsPerBlock_; above != 0; above /= wordsPerBlock_) {
    rootSpan_ *= wordsPerBlock_;
  }
}

bool ChunkMapCache::TryRoot(uint32_t block) {
  if (block == kNothing || CatchErrors([&] { Load(block); })) {
    return false;
  }
  root_ = block;
  return true;
}

ChunkMapCache::Entry& ChunkMapCache::Load(uint32_t block) {
  if (const auto found = entries_.find(block); found != entries_.end()) {
    return found->second;
  }
  Bytes bytes(storage_.GetBlockSize());
  storage_.ReadBlock(block, bytes);
  const ConstByteSpan words = ConstByteSpan(bytes).first(bytes.size() - sizeof(le32));
  if (ByteView(bytes).Read<le32>(words.size()) != Adler32(words)) {
    throw CorruptImage();
  }

  if (entries_.size() >= std::max<uint64_t>(kCacheBytes / bytes.size(), 1)) {
    entries_.erase(std::ranges::min_element(
        entries_, {}, [](const auto& entry) { return entry.second.lastUse; }));
  }
  return entries_[block] = {std::move(bytes)};
}

uint32_t ChunkMapCache::ReadWord(uint32_t block, uint64_t slot) {
  Entry& entry = Load(block);
  entry.lastUse = ++useCount_;
  return ByteView(entry.block).Read<le32>(slot * sizeof(le32));
}

ChunkMapCache::Lookup ChunkMapCache::Find(uint64_t index) {
  if (index >= wordCount_) {
    return {kNothing, index};
  }
  uint32_t block = root_;
  for (uint64_t span = rootSpan_; span > 1; span /= wordsPerBlock_) {
    block = ReadWord(block, index / span % wordsPerBlock_) & kWordMask;
    if (block == kNothing) {
      return {kNothing, AlignDown(index, span) + span};
    }
  }
  return {ReadWord(block, index % wordsPerBlock_), index};
}

uint32_t ChunkMapCache::GetWord(uint64_t index) {
  return Find(index).word & kWordMask;
}

uint64_t ChunkMapCache::GetChunkOffset(uint64_t index) {
  return uint64_t{Find(index + 1).word} << 32 | Find(index + 2).word;
}

uint32_t ChunkMapCache::GetChunkSize(uint64_t index) {
  return Find(index + 3).word;
}

uint64_t ChunkMapCache::SkipHole(uint64_t index) {
  return Find(index).holeEnd;
}

}  // namespace resizer
