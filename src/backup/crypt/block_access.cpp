/*
 * Gives random access to an encrypted store by treating each fixed-size block as a CBC chain of
 * its own. SetBlockSize must succeed before the first transfer. Read decrypts in the caller's
 * buffer, while Write encrypts through a scratch buffer because its input is const. Both take
 * their place from the inner file's position and, after a partial transfer, move it back to the
 * end of the last whole block.
 */
#include "backup/crypt/encrypted_file.h"
#include "backup/crypt/wrap_file.h"
#include "common/arithmetic.h"

namespace Crypto {
namespace {

template <class Engine>
class BlockAccessWrapperImpl final : public BlockAccessWrapper {
 public:
  BlockAccessWrapperImpl(rio_file& inner, ConstByteSpan key)
      : inner_(inner), decryptor_(key, Direction::Decrypt), encryptor_(key, Direction::Encrypt) {
    Fail(inner.TakeError());
  }

  // Data must be read with the size it was written with. Under 8192 the bytes at 4096 chain on the
  // ciphertext before them, under 4096 on their position.
  void SetBlockSize(uint32_t size) override {
    if (size == 0 || size % Engine::kBlockSize != 0) {
      Fail(FileError::NotSupported);
      return;
    }
    blockSize_ = size;
    ciphertext_ = Bytes();
  }

  void Read(ByteSpan buffer, uint64_t& done) override {
    done = 0;
    Guard([&] {
      // Checked before the empty test, so even an empty read fails without a block size or at an
      // unaligned position.
      const uint64_t position = GetPosition(buffer.size());
      if (buffer.empty()) {
        return;
      }
      uint64_t count = 0;
      inner_.Read(buffer, count);
      // The error is stored, not thrown, so the whole blocks that did arrive are still decrypted
      // and counted.
      Fail(inner_.TakeError());
      for (; done + blockSize_ <= count; done += blockSize_) {
        const ByteSpan block = buffer.subspan(done, blockSize_);
        Transform(decryptor_, position + done, block, block);
      }
      // With 4096-byte blocks and 5000 bytes read, done is 4096 and the file goes back by 904
      // bytes, ready for a retry.
      if (done != count) {
        MoveBackTo(position + done);
      }
    });
  }

  void Write(ConstByteSpan data, uint64_t& done) override {
    done = 0;
    Guard([&] {
      const uint64_t position = GetPosition(data.size());
      for (; done < data.size(); done += blockSize_) {
        ciphertext_.resize(blockSize_);
        Transform(encryptor_, position + done, data.subspan(done, blockSize_), ciphertext_);
        uint64_t count = 0;
        inner_.Write(ciphertext_, count);
        Fail(inner_.TakeError());
        if (HasError() || count != blockSize_) {
          // A partly written block is not counted in done; moving back lets the next write replace
          // it.
          if (count != 0) {
            MoveBackTo(position + done);
          }
          return;
        }
      }
    });
  }

  void Flush() override {
    Forward(inner_, [&] { inner_.Flush(); });
  }
  void Truncate(uint64_t size) override {
    Forward(inner_, [&] { inner_.Truncate(size); });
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
  void IOCTL(ControlRequest& request) override {
    inner_.IOCTL(request);
    Fail(inner_.TakeError());
  }

 private:
  // Where a transfer of this size starts; throws unless it is one of whole blocks.
  uint64_t GetPosition(size_t size) {
    // The zero test also guards the modulo below and the loops, which advance by blockSize_.
    if (blockSize_ == 0 || size % blockSize_ != 0) {
      throw MakeError(FileError::NotSupported);
    }
    const uint64_t position = inner_.SeekRel(0);
    ThrowIfFailed(inner_.TakeError());
    if (static_cast<int64_t>(position) < 0 || position % blockSize_ != 0) {
      throw MakeError(FileError::NotSupported);
    }
    return position;
  }

  void MoveBackTo(uint64_t position) {
    inner_.Seek(static_cast<int64_t>(position));
    Fail(inner_.TakeError());
  }

  // A block's chain starts from its position.
  static void Transform(Engine& engine, le64 position, ConstByteSpan input, ByteSpan output) {
    // The position fills the first 8 bytes, little-endian, and the rest stay zero. Equal plaintext
    // at 0 and 4096 therefore encrypts differently.
    typename Engine::Block chain{};
    CopyBytes(chain, AsBytes(position));
    engine.Cbc(input, output, chain);
  }

  rio_file& inner_;
  Engine decryptor_;
  Engine encryptor_;
  uint32_t blockSize_ = 0;
  Bytes ciphertext_;
};

}  // namespace

Common::Error WrapForBlockAccess(rio_file*& file, ConstByteSpan key,
                                 std::unique_ptr<BlockAccessWrapper>& wrapper) {
  return WrapFile<BlockAccessWrapperImpl>(file, key, wrapper);
}

Common::Error SetEncryptionBlockSize(BlockAccessWrapper* wrapper, uint32_t size) {
  // An error already pending in the wrapper is left there and reported as Open.
  if (wrapper == nullptr || wrapper->HasError()) {
    return MakeError(FileError::Open);
  }
  wrapper->SetBlockSize(size);
  return wrapper->TakeError();
}

}  // namespace Crypto
