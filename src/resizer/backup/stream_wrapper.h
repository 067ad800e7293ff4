// The one way into an image that is being written: it keeps the position, tells the archive what
// kind of data follows, agrees on padding and encrypts. Failures are thrown as resizer errors,
// after the position has grown by whatever the archive accepted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "backup/archive_control.h"
#include "file/file.h"
#include "resizer/backup/image_format.h"
#include "resizer/library/progress.h"

namespace resizer {

// One thread at a time, except for GetTotalWritten.
class StreamWrapper {
 public:
  using DataType = backupmedia::DataType;

  explicit StreamWrapper(o_file& archive) : archive_(archive) {}

  // The archive, or the encryption layer over it.
  o_file& Writer() { return encryptor_ ? *encryptor_ : archive_; }
  uint64_t GetPosition() const { return position_; }
  // Tells the wrapper where the archive's own position now is. WritePadding has to follow.
  void Restart(uint64_t position);
  // The unit on which the archive, or the encryption, wants the item list to end.
  uint32_t GetAlignment() const { return alignment_; }
  // Makes WritePadding add zeros up to a multiple of `alignment`. Without effect under encryption,
  // or unless the alignment is a power of two.
  void SetAlignment(uint32_t alignment);
  // The bytes that Write took since the last Flush.
  uint64_t GetTotalWritten() const { return totalWritten_.load(std::memory_order_relaxed); }

  void InitEncryption(ConstByteSpan key);
  void SetDataType(DataType type);
  void WritePitInfo(const ImageId& id, const ImageId& parentId = {});
  // Whether the medium can take more than one Flush.
  bool MultipleFlushSupported();

  // Needed before the first Write, and again after Restart and Flush.
  void WritePadding();
  // Returns where the data went.
  Region Write(ConstByteSpan data, DataType type);

  // These two go past the encryption.
  void WritePlainPadding();
  void WritePlain(ConstByteSpan data);

  // Completes the last cipher block and returns the number of bytes that took.
  uint64_t FlushEncryption();
  void Flush();

 private:
  enum class Padding { NotNegotiated, AskEveryTime, Settled };

  void NegotiatePadding();
  void CheckWrite(o_file& writer, uint64_t done, uint64_t size);

  o_file& archive_;
  std::unique_ptr<o_file> encryptor_;
  uint64_t position_ = 0;
  std::atomic<uint64_t> totalWritten_ = 0;
  Padding padding_ = Padding::NotNegotiated;
  uint32_t alignment_ = 1;
  uint32_t zeroPaddingUnit_ = 1;
  DataType dataType_ = DataType::PartitionData;
};

// Sends the number of bytes written with every report.
class StreamProgress final : public Progress {
 public:
  StreamProgress(const StreamWrapper& stream, ProgressSink* sink, uint64_t* sharedCounter,
                 uint32_t firstTick = 0, uint32_t lastTick = kScale)
      : Progress(sink, sharedCounter, firstTick, lastTick), stream_(stream) {}

 private:
  uint64_t GetValue() const override { return stream_.GetTotalWritten(); }

  const StreamWrapper& stream_;
};

}  // namespace resizer
