/*
 * Decrypts a CBC stream at arbitrary positions over another file, using the ciphertext block
 * before each target as its chain. Read goes through DecryptInBlock for partial blocks and Decrypt
 * for whole ones, and both share chain_, chainPosition_ and one cached plaintext block, so
 * sequential reads fetch nothing twice. After a VolumeBoundsRequest, a read near the volume's
 * start takes a separate path that limits medium changes. Pread shares none of this chain state.
 * IOCTL widens or narrows ranges so that requests match the ciphertext actually needed.
 */
#include <algorithm>
#include <optional>

#include "backup/archive_control.h"
#include "backup/crypt/encrypted_file.h"
#include "backup/crypt/wrap_file.h"
#include "common/arithmetic.h"

namespace Crypto {
namespace {

using namespace backupmedia;

// A request that no decryptor may pass on.
constexpr uint32_t kRefusedTag = FourCharacterTag("REAS");

template <class Engine>
class FileDecryptor final : public ri_file, public pread_file {
 public:
  FileDecryptor(ri_file& inner, ConstByteSpan key)
      : inner_(inner), key_(key.begin(), key.end()), engine_(key, Direction::Decrypt) {
    Fail(inner.TakeError());
  }

  void Read(ByteSpan buffer, uint64_t& done) override {
    done = 0;
    Guard([&] {
      const int64_t position = buffer.empty() ? -1 : Position();
      if (position < 0) {
        return;
      }
      // The first cipher block has no block before it to chain on, so its plaintext is
      // unavailable.
      if (position < kBlock) {
        throw MakeError(FileError::InvalidUsage);
      }
      const bool nearVolumeStart = volumeStart_ && position < FirstChainedBlock(*volumeStart_);
      done =
          nearVolumeStart ? DecryptAcrossVolumeStart(position, buffer) : Decrypt(position, buffer);
      // Block reads leave the inner file too far on. With 16-byte blocks, 10 bytes at 20 read it
      // up to 32, and this puts it at 30.
      inner_.Seek(position + static_cast<int64_t>(done));
      ThrowIfFailed(inner_.TakeError());
    });
  }

  uint64_t Seek(int64_t position) override {
    return Forward(inner_, [&] { return inner_.Seek(position); });
  }
  uint64_t SeekRel(int64_t delta) override {
    return Forward(inner_, [&] { return inner_.SeekRel(delta); });
  }
  uint64_t SeekEnd(int64_t delta) override {
    return Forward(inner_, [&] { return inner_.SeekEnd(delta); });
  }
  void Rewind() override {
    Forward(inner_, [&] { inner_.Rewind(); });
  }
  uint64_t Size() override {
    return Forward(inner_, [&] { return inner_.Size(); });
  }

  Common::Error Pread(ByteSpan buffer, int64_t offset, uint64_t& done) override {
    done = 0;
    if (offset < 0 || offset != Bounded(offset) || buffer.empty()) {
      return {};
    }
    if (offset < kBlock) {
      return MakeError(FileError::InvalidUsage);
    }
    return CaptureError([&] {
      // Reads one extra block in front as the chain. With 16-byte blocks, 10 bytes at offset 40
      // give start 16, lead 24 and a 48-byte buffer.
      const int64_t start = BlockStart(offset) - kBlock;
      const size_t lead = offset - start;
      Bytes blocks(AlignUp(lead + buffer.size(), kBlock));
      uint64_t count = 0;
      const Common::Error error = positionalReader_->Pread(blocks, start, count);
      blocks.resize(AlignDown(count, kBlock));
      if (blocks.size() > lead) {
        Block chain{};
        // The zero chain spoils only the first block, which lead always skips. If just 40 of those
        // 48 bytes arrive, 32 are kept and 8 delivered.
        Engine(key_, Direction::Decrypt).Cbc(blocks, blocks, chain);
        done = std::min(buffer.size(), blocks.size() - lead);
        CopyBytes(buffer, ByteSpan(blocks).subspan(lead, done));
      }
      // Thrown only now, so that done and the buffer already hold what arrived before the error.
      ThrowIfFailed(error);
    });
  }

  void IOCTL(ControlRequest& request) override {
    if (auto* region = request.As<CacheRegionRequest>()) {
      PassWidened(*region, BlockStart(region->start) - kBlock);
    } else if (auto* preload = request.As<PreloadRequest>()) {
      PassWidened(*preload, BlockStart(preload->start) - kBlock);
    } else if (auto* advice = request.As<ReadAdviceRequest>()) {
      // Unlike the two ranges above, this one omits ciphertext that the current chain or cached
      // block already covers.
      PassWidened(*advice, FirstBlockToRead(advice->start));
    } else if (auto* bounds = request.As<VolumeBoundsRequest>()) {
      Guard([&] { AnswerVolumeBounds(*bounds); });
    } else if (request.As<NextPartRequest>() != nullptr) {
      Forward(inner_, [&] { inner_.IOCTL(request); });
      // The new part cannot be decrypted from its very first bytes. From position 100 with 16-byte
      // blocks, 112 to 127 serve as the chain and reading starts at 128.
      Seek(FirstChainedBlock(static_cast<int64_t>(SeekRel(0))));
    } else if (auto* size = request.As<ValidSizeRequest>()) {
      Forward(inner_, [&] {
        const bool answered = SendOptionalRequest(inner_, request);
        // A trailing partial block cannot be decrypted, so 1000 valid bytes become 992 with
        // 16-byte blocks.
        size->size = AlignDown(answered ? size->size : inner_.Size(), kBlock);
      });
    } else if (auto* reader = request.As<PositionalReaderRequest>()) {
      // Pread depends on positionalReader_, so this object is offered only once the inner file has
      // supplied one.
      Guard([&] { reader->reader = HasPositionalReader() ? this : nullptr; });
    } else if (request.Tag() == kRefusedTag) {
      Fail(FileError::NotSupported);
    } else {
      inner_.IOCTL(request);
      Fail(inner_.TakeError());
    }
  }

 private:
  using Block = typename Engine::Block;
  static constexpr int64_t kBlock = Engine::kBlockSize;
  // Lies far below every bounded position, so ChainTo cannot mistake it for a real chain.
  static constexpr int64_t kNoChain = INT64_MIN;

  // Positions in requests come from the archive, so they saturate instead of overflowing.
  static int64_t Bounded(int64_t position) {
    // An eighth of the range leaves room to add a start, a length and a few blocks without
    // overflow.
    return std::clamp(position, INT64_MIN / 8, INT64_MAX / 8);
  }
  // The mask relies on the block size being a power of two and rounds negative values down too: -1
  // becomes -16 for AES.
  static int64_t BlockStart(int64_t position) { return Bounded(position) & -kBlock; }
  static int64_t BlockEnd(int64_t position) { return BlockStart(Bounded(position) + kBlock - 1); }
  // The first block that can be decrypted without the bytes before `position`.
  static int64_t FirstChainedBlock(int64_t position) { return BlockEnd(position) + kBlock; }

  int64_t Position() {
    const auto position = static_cast<int64_t>(inner_.SeekRel(0));
    ThrowIfFailed(inner_.TakeError());
    return position;
  }

  // Stores the inner file's error rather than throwing it, so that what arrived is delivered.
  size_t ReadInner(int64_t position, ByteSpan buffer) {
    // Stays 0 when the seek fails, since the read is then skipped.
    uint64_t count = 0;
    Forward(inner_, [&] {
      inner_.Seek(position);
      ThrowIfFailed(inner_.TakeError());
      inner_.Read(buffer, count);
    });
    return count;
  }

  bool ReadInnerWhole(int64_t position, ByteSpan buffer) {
    return ReadInner(position, buffer) == buffer.size() && !HasError();
  }

  // Makes the block at `position` the next one to decrypt.
  bool ChainTo(int64_t position) {
    if (chainPosition_ != position - kBlock) {
      // The state is dropped before the read, because a failed read may leave chain_ partly
      // overwritten.
      chainPosition_ = kNoChain;
      hasCachedBlock_ = false;
      // The file's first block has nothing before it, and its plaintext is never asked for.
      if (position != 0 && !ReadInnerWhole(position - kBlock, chain_)) {
        return false;
      }
      chainPosition_ = position - kBlock;
    }
    return true;
  }

  // ChainTo must have succeeded for the first of these blocks. Cbc leaves their last ciphertext
  // block in chain_, and chainPosition_ moves along with it.
  void DecryptNext(ByteSpan blocks) {
    engine_.Cbc(blocks, blocks, chain_);
    chainPosition_ += static_cast<int64_t>(blocks.size());
    hasCachedBlock_ = false;
  }

  // Delivers bytes of the one block that holds `position`.
  size_t DecryptInBlock(int64_t position, ByteSpan buffer) {
    const int64_t start = BlockStart(position);
    // After a block is decrypted, chain_ holds its own ciphertext, so the cached plaintext belongs
    // to chainPosition_ and not to the block after it.
    if (!hasCachedBlock_ || chainPosition_ != start) {
      hasCachedBlock_ = false;
      if (!ChainTo(start) || !ReadInnerWhole(start, cachedBlock_)) {
        return 0;
      }
      DecryptNext(cachedBlock_);
      // Set last, because DecryptNext clears the flag.
      hasCachedBlock_ = true;
    }
    const size_t count = std::min<size_t>(buffer.size(), start + kBlock - position);
    CopyBytes(buffer, ByteSpan(cachedBlock_).subspan(position - start, count));
    return count;
  }

  size_t Decrypt(int64_t position, ByteSpan buffer) {
    // Nothing is stored this far out, and the block arithmetic stops there.
    if (position != Bounded(position)) {
      return 0;
    }
    size_t done = 0;
    // An aligned start also goes this way when its block is cached: chain_ has already moved past
    // it, and ChainTo would have to read the preceding block again. With 16-byte blocks, 60 bytes
    // at 40 split into 8 up to the boundary, 48 in whole blocks and 4 from the cached block at 96.
    if (position % kBlock != 0 || (hasCachedBlock_ && position == chainPosition_)) {
      done = DecryptInBlock(position, buffer);
      if (done == 0) {
        return 0;
      }
    }
    const ByteSpan whole = buffer.subspan(done, AlignDown(buffer.size() - done, kBlock));
    if (!whole.empty()) {
      if (!ChainTo(position + done)) {
        return done;
      }
      // Bytes of an incomplete block are dropped; the short count then ends the read.
      const size_t count = AlignDown(ReadInner(position + done, whole), kBlock);
      DecryptNext(whole.first(count));
      done += count;
      if (count < whole.size() || HasError()) {
        return done;
      }
    }
    return done == buffer.size() ? done
                                 : done + DecryptInBlock(position + done, buffer.subspan(done));
  }

  // The first blocks of the volume that is open chain on the volume before it. Everything wanted
  // of the open one is read first, so that a medium is changed only once.
  size_t DecryptAcrossVolumeStart(int64_t position, ByteSpan buffer) {
    const int64_t volumeStart = *volumeStart_;
    // For a volume that starts at 100, with 16-byte blocks, the seam runs from 96 to 128: bytes 96
    // to 99 lie in the earlier volume and 100 to 127 in the open one. An aligned start at 96 gives
    // a seam of one block, 96 to 112, with no earlier part.
    const int64_t seamStart = BlockStart(volumeStart);
    const int64_t seamEnd = FirstChainedBlock(volumeStart);
    int64_t end = position + static_cast<int64_t>(buffer.size());
    if (end <= seamStart) {
      // Reading the earlier volume may replace the open one, so the remembered start no longer
      // applies.
      volumeStart_.reset();
      return Decrypt(position, buffer);
    }

    std::array<uint8_t, 2 * kBlock> storage{};
    const ByteSpan seam = ByteSpan(storage).first(seamEnd - seamStart);
    const ByteSpan earlierPart = seam.first(volumeStart - seamStart);
    const int64_t arrivedEnd =
        volumeStart + ReadInner(volumeStart, seam.subspan(earlierPart.size()));
    size_t afterSeam = 0;
    if (arrivedEnd < seamEnd) {
      // Only whole blocks that arrived can be used. If the data stops at 120, the read ends at 112
      // at the latest.
      end = std::min(end, BlockStart(arrivedEnd));
      if (end <= std::max(position, seamStart)) {
        return end <= position ? 0 : Decrypt(position, buffer.first(end - position));
      }
    } else if (end > seamEnd) {
      // The seam's last ciphertext block chains the data after it. It is copied while the seam is
      // still encrypted, and the rest of the open volume is decrypted before turning to the
      // earlier one.
      CopyBytes(chain_, seam.last(kBlock));
      chainPosition_ = seamEnd - kBlock;
      hasCachedBlock_ = false;
      afterSeam = Decrypt(seamEnd, buffer.subspan(seamEnd - position));
    }

    volumeStart_.reset();
    const size_t beforeSeam = std::max<int64_t>(seamStart - position, 0);
    const size_t done = beforeSeam == 0 ? 0 : Decrypt(position, buffer.first(beforeSeam));
    // On failure the bytes already decrypted after the seam are not counted, because the result
    // may not span a gap.
    if (done < beforeSeam || HasError() || !ChainTo(seamStart) ||
        (!earlierPart.empty() && !ReadInnerWhole(seamStart, earlierPart))) {
      return done;
    }
    const size_t wantedEnd = std::min(end, seamEnd) - seamStart;
    // Only the seam blocks that are wanted get decrypted. A read of 100 bytes at 90 over the seam
    // from 96 to 128 returns 6 before it, 32 inside it and 62 after it.
    DecryptNext(seam.first(AlignUp(wantedEnd, kBlock)));
    const ByteSpan wanted = seam.first(wantedEnd).subspan(position + done - seamStart);
    CopyBytes(buffer.subspan(done), wanted);
    return done + wanted.size() + afterSeam;
  }

  // For a position in the block at 32, with 16-byte blocks, the answer is 48 when that block is
  // cached, 32 when the chain stands at 16, and otherwise 16 to fetch the chain as well.
  int64_t FirstBlockToRead(int64_t position) const {
    const int64_t start = BlockStart(position);
    if (hasCachedBlock_ && chainPosition_ == start) {
      return start + kBlock;
    }
    return chainPosition_ == start - kBlock ? start : start - kBlock;
  }

  template <class RangeRequest>
  void PassWidened(RangeRequest request, int64_t start) {
    // The request is a copy, so the caller's range stays unchanged. Start 40 and length 10 go out
    // as 16 to 64 when the chain block is included.
    const int64_t end = BlockEnd(Bounded(request.start) + Bounded(request.length));
    request.start = start;
    // A cached block can put the start at or beyond the end, leaving nothing to read.
    request.length = std::max<int64_t>(end - start, 0);
    Forward(inner_, [&] { inner_.IOCTL(request); });
  }

  // Narrows the answer to the blocks that the open volumes decrypt alone, or to the seam on either
  // side of them when the position lies there.
  void AnswerVolumeBounds(VolumeBoundsRequest& request) {
    // Cleared first, so a failed request or a volume too short to decrypt alone leaves no start
    // behind.
    volumeStart_.reset();
    inner_.IOCTL(request);
    ThrowIfFailed(inner_.TakeError());
    const int64_t volumeEnd = request.start + request.length;
    int64_t start = FirstChainedBlock(request.start);
    int64_t end = BlockStart(volumeEnd);
    if (start > end) {
      return;
    }
    volumeStart_ = request.start;
    // For a volume from 100 to 1000 with 16-byte blocks, the part it decrypts alone is 128 to 992.
    // A position below 128 gets the seam from 96 to 128, and one from 992 on gets the seam from
    // 992 to 1024. The exchange reuses the old boundary as the other end of the seam.
    if (const int64_t position = Position(); position < start) {
      end = std::exchange(start, BlockStart(request.start));
    } else if (position >= end) {
      start = std::exchange(end, FirstChainedBlock(volumeEnd));
    }
    request.start = start;
    request.length = end - start;
  }

  bool HasPositionalReader() {
    // A reader, once found, is kept; after a null answer the inner file is asked again next time.
    if (positionalReader_ == nullptr) {
      PositionalReaderRequest request;
      inner_.IOCTL(request);
      ThrowIfFailed(inner_.TakeError());
      positionalReader_ = request.reader;
    }
    return positionalReader_ != nullptr;
  }

  ri_file& inner_;
  // Pread makes an engine of its own, since it may run on several threads.
  const SecretBytes key_;
  Engine engine_;
  // The ciphertext and, when cached, the plaintext of the block at chainPosition_.
  Block chain_{};
  Block cachedBlock_{};
  // The chain is valid for the block just after this position, so decrypting at 32 with 16-byte
  // blocks needs 16 here.
  int64_t chainPosition_ = kNoChain;
  bool hasCachedBlock_ = false;
  // From the last VolumeBoundsRequest.
  std::optional<int64_t> volumeStart_;
  pread_file* positionalReader_ = nullptr;
};

}  // namespace

Common::Error WrapForDecryption(ri_file*& file, ConstByteSpan key,
                                std::unique_ptr<ri_file>& wrapper) {
  return WrapFile<FileDecryptor>(file, key, wrapper);
}

}  // namespace Crypto
