/*
 * Sends data, flushes and control requests to an archive, through an encryption layer once
 * InitEncryption has put one over it. A three-state padding flag gates Write: Restart and Flush
 * reset it, and WritePadding moves it on. Encrypted and plain writes share one position and one
 * data type, so both kinds advance the same count.
 */
#include "resizer/backup/stream_wrapper.h"

#include "backup/crypt/encrypted_file.h"
#include "common/arithmetic.h"
#include "resizer/backup/archive_access.h"

namespace resizer {

void StreamWrapper::Restart(uint64_t position) {
  position_ = position;
  padding_ = Padding::NotNegotiated;
}

// A unit of 1 makes WritePadding add no zeros. Encryption counts only if InitEncryption ran before
// this call.
void StreamWrapper::SetAlignment(uint32_t alignment) {
  zeroPaddingUnit_ = !encryptor_ && IsPowerOfTwo(alignment) ? alignment : 1;
}

void StreamWrapper::InitEncryption(ConstByteSpan key) {
  encryptor_.reset();
  o_file* file = &archive_;
  if (Common::Error error = Crypto::WrapForEncryption(file, key, encryptor_)) {
    throw MakeError(ResizerError::EncryptionFailed, error);
  }
}

void StreamWrapper::SetDataType(DataType type) {
  if (type == dataType_) {
    return;
  }
  backupmedia::DataTypeRequest request;
  request.type = type;
  SendIfSupported(Writer(), request, ResizerError::WriteError);
  // Remembered only after the request went through, so a type whose request threw is sent again
  // next time.
  dataType_ = type;
}

void StreamWrapper::WritePitInfo(const ImageId& id, const ImageId& parentId) {
  backupmedia::PointInfoRequest request;
  request.id = id;
  request.parentId = parentId;
  SendIfSupported(Writer(), request, ResizerError::WriteError);
}

bool StreamWrapper::MultipleFlushSupported() {
  backupmedia::TargetInfoRequest request;
  return !SendIfSupported(Writer(), request, ResizerError::WriteError) || request.info == nullptr ||
         request.info->kind != backupmedia::TargetInfo::kSingleFlushKind;
}

void StreamWrapper::NegotiatePadding() {
  SetDataType(DataType::PartitionData);
  backupmedia::WritePaddingRequest request;
  request.position = position_;
  Writer().IOCTL(request);
  position_ += request.inserted;
  const Common::Error error = Writer().TakeError();
  if (!error) {
    padding_ = request.askAgain ? Padding::AskEveryTime : Padding::Settled;
    alignment_ = request.alignment;
  } else if (error.Is(FileError::NotSupported) && padding_ == Padding::NotNegotiated) {
    // Only a first request may go unsupported; the archive is then not asked again and alignment_
    // keeps its value. After an askAgain answer the same error is thrown.
    padding_ = Padding::Settled;
  } else {
    ThrowTranslatedFileError(ResizerError::WriteError, error);
  }
}

void StreamWrapper::WritePadding() {
  if (padding_ != Padding::Settled) {
    NegotiatePadding();
  }
  // At position 1000 with a unit of 512 this makes 24 zeros, up to 1024.
  const Bytes zeros(AlignUp(position_, zeroPaddingUnit_) - position_);
  if (!zeros.empty()) {
    Write(zeros, DataType::PartitionData);
  }
}

void StreamWrapper::CheckWrite(o_file& writer, uint64_t done, uint64_t size) {
  position_ += done;
  ThrowIfFailed(writer, ResizerError::WriteError);
  if (done != size) {
    ThrowTranslatedFileError(ResizerError::WriteError, writer.ShortWriteError());
  }
}

Region StreamWrapper::Write(ConstByteSpan data, DataType type) {
  if (padding_ == Padding::NotNegotiated) {
    throw InternalError("padding not written");
  }
  SetDataType(type);
  // Taken before the write, because CheckWrite moves position_.
  const Region region = {position_, data.size()};
  uint64_t done = 0;
  Writer().Write(data, done);
  totalWritten_.fetch_add(done, std::memory_order_relaxed);
  CheckWrite(Writer(), done, data.size());
  return region;
}

void StreamWrapper::WritePlainPadding() {
  SetDataType(DataType::PartitionData);
  backupmedia::WritePaddingRequest request;
  request.position = position_;
  SendIfSupported(archive_, request, ResizerError::WriteError);
  position_ += request.inserted;
}

void StreamWrapper::WritePlain(ConstByteSpan data) {
  SetDataType(DataType::ImageList);
  uint64_t done = 0;
  archive_.Write(data, done);
  CheckWrite(archive_, done, data.size());
}

uint64_t StreamWrapper::FlushEncryption() {
  if (!encryptor_) {
    return 0;
  }
  backupmedia::FlushEncryptionRequest request;
  SendIfSupported(*encryptor_, request, ResizerError::WriteError);
  // The appended bytes lie in the archive, so later positions must count them. Flush does not call
  // this function.
  position_ += request.appended;
  return request.appended;
}

void StreamWrapper::Flush() {
  SetDataType(DataType::PartitionData);
  Writer().Flush();
  ThrowIfFailed(Writer(), ResizerError::WriteError);
  // Reached only when the flush succeeded; after a failure the padding state and the total stay as
  // they were.
  padding_ = Padding::NotNegotiated;
  totalWritten_.store(0, std::memory_order_relaxed);
}

}  // namespace resizer
