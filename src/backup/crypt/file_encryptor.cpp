/*
 * Encrypts what is written to it into an inner file, in runs. A padding request opens a run,
 * Accept gathers the data in a small plaintext hold, and a flush request pads the last block and
 * closes the run. The hold goes out through WritePending or, in long writes, together with the
 * caller's own blocks through WritePendingThen; both encrypt into buffer_ and end in WriteOut. A
 * nonzero pendingCount_ is what marks an open run, so data is refused before the padding request
 * and Flush is refused until the run is closed.
 */
#include <algorithm>

#include "backup/archive_control.h"
#include "backup/crypt/encrypted_file.h"
#include "backup/crypt/wrap_file.h"
#include "common/arithmetic.h"
#include "common/random.h"

namespace Crypto {
namespace {

using namespace backupmedia;

// Holds back one or two blocks of plaintext. A block's data type is the greatest among the writes
// that filled it, and the inner file hears of that type just before the block is written.
template <class Engine>
class FileEncryptor final : public o_file {
 public:
  FileEncryptor(o_file& inner, ConstByteSpan key)
      : inner_(inner), engine_(key, Direction::Encrypt) {
    Fail(inner.TakeError());
  }

  void Write(ConstByteSpan data, uint64_t& done) override {
    done = 0;
    Guard([&] {
      if (!data.empty()) {
        Accept(data, done);
      }
    });
  }

  void Flush() override {
    Forward(inner_, [&] {
      // Held bytes cannot go out before the run is padded, so the flush request has to come first.
      if (IsInRun()) {
        throw MakeError(FileError::InvalidUsage);
      }
      inner_.Flush();
    });
  }

  void IOCTL(ControlRequest& request) override {
    if (auto* padding = request.As<WritePaddingRequest>()) {
      Guard([&] { OpenRun(*padding); });
    } else if (auto* flush = request.As<FlushEncryptionRequest>()) {
      Guard([&] { CloseRun(*flush); });
    } else if (auto* type = request.As<DataTypeRequest>()) {
      Guard([&] { ChangeType(*type); });
    } else if (auto* size = request.As<CryptBufferSizeRequest>()) {
      Guard([&] { ResizeBuffer(size->size); });
    } else {
      inner_.IOCTL(request);
      Fail(inner_.TakeError());
    }
  }

 private:
  static constexpr size_t kBlock = Engine::kBlockSize;
  static constexpr size_t kInitialBufferSize = 16 * kKiB;

  bool IsInRun() const { return pendingCount_ != 0; }

  void OpenRun(WritePaddingRequest& request) {
    // The new data follows directly on the held bytes, so the run goes on and needs no padding.
    if (IsInRun() && request.position == position_ + pendingCount_) {
      request.inserted = 0;
    } else {
      SendOptionalRequest(inner_, request);
      pendingCount_ = 0;
      // The inner file may have inserted padding of its own, which moves the start. With 16-byte
      // blocks, a position of 100 and nothing inserted, 12 filler bytes lead to 112, a random
      // block follows, and request.inserted becomes 28: data starts at 128.
      position_ = request.position + request.inserted;
      const size_t fillerSize = AlignUp(position_, kBlock) - position_;
      GenerateRandomBytes(pending_, /*strict=*/false);
      GenerateRandomBytes(chain_, /*strict=*/false);
      if (fillerSize != 0) {
        // Filler goes out unencrypted. It is taken from the second block because the first one's
        // random bytes are still to be encrypted.
        WriteOut(ByteSpan(pending_).subspan(kBlock, fillerSize));
      }
      // A reader chains each block on the one before it, so a run's first block carries no data.
      pendingCount_ = kBlock;
      request.inserted += fillerSize + kBlock;
      firstType_ = secondType_ = DataType::PartitionData;
    }
    request.alignment = kBlock;
    request.askAgain = false;
  }

  void CloseRun(FlushEncryptionRequest& request) {
    if (!IsInRun()) {
      return;
    }
    request.appended = AlignUp(pendingCount_, kBlock) - pendingCount_;
    FillBytes(ByteSpan(pending_).subspan(pendingCount_), 0);
    pendingCount_ += request.appended;
    AnnounceFirstType();
    // Blocks of different types must be written apart, each after its own announcement. With a
    // single block held, secondType_ describes no data and is ignored.
    if (firstType_ != secondType_ && pendingCount_ == pending_.size()) {
      WritePending(kBlock);
      AnnounceFirstType();
    }
    WritePending(pendingCount_);
    // What follows the run in the inner file gets the type last asked for.
    firstType_ = incomingType_;
    AnnounceFirstType();
  }

  void ChangeType(DataTypeRequest& request) {
    incomingType_ = request.type;
    // Inside a run the new type is only noted, as the held bytes came with earlier ones.
    if (!IsInRun()) {
      inner_.IOCTL(request);
      ThrowIfFailed(inner_.TakeError());
      announcedType_ = firstType_ = secondType_ = request.type;
    }
  }

  void ResizeBuffer(uint32_t size) {
    // WritePending encrypts both held blocks into buffer_ at once, so it must have room for them.
    if (size < pending_.size()) {
      throw MakeError(FileError::InvalidUsage);
    }
    buffer_ = Bytes(AlignDown(size, kBlock));
  }

  void Accept(ConstByteSpan data, uint64_t& done) {
    if (!IsInRun()) {
      throw MakeError(FileError::InvalidUsage);
    }
    if (pendingCount_ < pending_.size()) {
      firstType_ = std::max(firstType_, incomingType_);
    }
    // With no more than one block held, the second is still empty and takes its type afresh.
    secondType_ = pendingCount_ <= kBlock ? incomingType_ : std::max(secondType_, incomingType_);

    for (done += Hold(data); done < data.size(); done += Hold(data.subspan(done))) {
      const ConstByteSpan rest = data.subspan(done);
      AnnounceFirstType();
      // The hold is full here. Each branch leaves at least one block, held or in `rest`, because
      // an empty hold would end the run.
      if (firstType_ != secondType_ || rest.size() < kBlock) {
        WritePending(kBlock);
      } else if (firstType_ != incomingType_ || rest.size() < 2 * kBlock) {
        WritePending(2 * kBlock);
      } else {
        // With 16-byte blocks and 100 bytes left, 80 go straight out and 20 are held.
        WritePendingThen(rest.first(AlignDown(rest.size(), kBlock) - kBlock), done);
      }
    }
  }

  // Adds as much as fits to the pending bytes.
  size_t Hold(ConstByteSpan data) {
    const size_t count = std::min(data.size(), pending_.size() - pendingCount_);
    CopyBytes(ByteSpan(pending_).subspan(pendingCount_), data.first(count));
    pendingCount_ += count;
    return count;
  }

  void AnnounceFirstType() {
    if (announcedType_ != firstType_) {
      DataTypeRequest request;
      request.type = firstType_;
      SendOptionalRequest(inner_, request);
      announcedType_ = firstType_;
    }
  }

  // Writes one or both pending blocks. After a failure they are still pending, on the same chain.
  void WritePending(size_t count) {
    // chain_ moves on only once the write has succeeded, so a retry encrypts the same bytes to the
    // same result.
    typename Engine::Block chain = chain_;
    engine_.Cbc(ByteSpan(pending_).first(count), buffer_, chain);
    WriteOut(ByteSpan(buffer_).first(count));
    chain_ = chain;
    pendingCount_ -= count;
    CopyBytes(pending_, ByteSpan(pending_).subspan(count, pendingCount_));
    firstType_ = count == kBlock ? secondType_ : incomingType_;
    secondType_ = incomingType_;
  }

  // Writes both pending blocks and then whole blocks straight from the caller's memory.
  void WritePendingThen(ConstByteSpan blocks, uint64_t& done) {
    engine_.Cbc(pending_, buffer_, chain_);
    // The hold counts as empty from here, so a failed write leaves no open run and a new padding
    // request is needed.
    size_t filled = std::exchange(pendingCount_, 0);
    while (!blocks.empty()) {
      // If buffer_ has room for just the two held blocks, the first pass has a count of 0 and
      // writes them alone.
      const size_t count = std::min(blocks.size(), buffer_.size() - filled);
      engine_.Cbc(blocks.first(count), ByteSpan(buffer_).subspan(filled), chain_);
      WriteOut(ByteSpan(buffer_).first(filled + count));
      // The held bytes were already counted when Hold took them.
      done += count;
      blocks = blocks.subspan(count);
      filled = 0;
    }
  }

  void WriteOut(ConstByteSpan bytes) {
    inner_.Write(bytes);
    ThrowIfFailed(inner_.TakeError());
    position_ += bytes.size();
  }

  o_file& inner_;
  Engine engine_;
  typename Engine::Block chain_{};
  std::array<uint8_t, 2 * kBlock> pending_{};
  size_t pendingCount_ = 0;
  // Where in the inner file the pending bytes will go.
  uint64_t position_ = 0;
  DataType announcedType_{};
  DataType firstType_{};
  DataType secondType_{};
  DataType incomingType_{};
  Bytes buffer_ = Bytes(kInitialBufferSize);
};

}  // namespace

Common::Error WrapForEncryption(o_file*& file, ConstByteSpan key,
                                std::unique_ptr<o_file>& wrapper) {
  return WrapFile<FileEncryptor>(file, key, wrapper);
}

}  // namespace Crypto
