#include "resizer/backup/imglist_writer.h"

#include "backup/crypt/key_generation.h"
#include "resizer/backup/imglist_codec.h"
#include "resizer/library/errors.h"

namespace resizer {
namespace {

// Adds the record that makes an entry which starts at `position` end on a cipher block's boundary.
void Pad(StoreBuilder& store, uint64_t position, uint32_t alignment) {
  constexpr uint64_t kRecordHeaderSize = 3;
  const uint64_t mask = alignment - 1;
  const uint64_t excess = (position + sizeof(ListEntryHeader) + store.Size()) & mask;
  if (excess != 0) {
    const Bytes filler((0 - kRecordHeaderSize - excess) & mask, 0xFF);
    store.Add(list_record::kPadding, filler, /*force=*/true);
  }
}

void AppendEntry(Bytes& list, const StoreBuilder& store) {
  const size_t size = sizeof(ListEntryHeader) + store.Size();
  if (size > UINT16_MAX) {
    throw InternalError("image list entry is too large");
  }
  Append(list, AsBytes(ListEntryHeader(static_cast<uint16_t>(size))));
  Append(list, store.Get());
}

Bytes WithFooter(const StoreBuilder& store) {
  Bytes bytes = store.Get();
  Append(bytes, AsBytes(TrailerFooter{static_cast<uint32_t>(bytes.size()), TrailerFooter::kMagic}));
  return bytes;
}

}  // namespace

void ImageListWriter::GenerateEncryptionKey(const Crypto::EncryptionParameters& parameters) {
  if (stream_.GetPosition() != 0 || endPosition_ != 0) {
    throw InternalError("changing encryption parameters is not allowed");
  }
  Crypto::ArchiveKey key;
  Bytes descriptor;
  if (Common::Error error = Crypto::GenerateKey(parameters, key, descriptor)) {
    throw MakeError(ResizerError::EncryptionFailed, error);
  }
  InitEncryption(key);
  trailer_.encryptionDescriptor = std::move(descriptor);
}

uint64_t ImageListWriter::WriteEncryptionHeader() {
  if (trailer_.encryptionDescriptor.empty()) {
    return 0;
  }
  StoreBuilder store;
  store.Add(list_record::kEncryptionDescriptor, trailer_.encryptionDescriptor);
  stream_.WritePlainPadding();
  stream_.WritePlain(WithFooter(store));
  return stream_.GetPosition();
}

ImageTrailer ImageListWriter::MakeTrailer(Region itemList) const {
  ImageTrailer trailer = trailer_;
  trailer.itemList = itemList;
  trailer.lastPoint.reset();
  if (const std::optional<uint32_t> index = FindLastPoint()) {
    const PointInTime& point = *Find<PointInTime>(*index);
    trailer.lastPointSizes = point.sizes;
    trailer.lastPointIsSectorBySector = HasSectorBySectorPartition(*index);
    if (!trailer.encryptionDescriptor.empty()) {
      trailer.lastPoint = point;
      if (*index == 0) {
        trailer.lastPoint->kind = PointKind::Full;
      }
    }
  }
  return trailer;
}

void ImageListWriter::SaveImageList() {
  if (ItemCount() == 0) {
    throw NothingToBackup();
  }
  stream_.WritePadding();
  const uint64_t position = stream_.GetPosition();
  Bytes list;
  for (uint32_t index = 0; index < ItemCount(); ++index) {
    StoreBuilder store = EncodeItem(*GetItem(index), index == 0);
    if (index + 1 == ItemCount()) {
      Pad(store, position + list.size(), stream_.GetAlignment());
    }
    AppendEntry(list, store);
  }
  ImageTrailer trailer = MakeTrailer({position, list.size()});
  const Bytes storedTrailer = WithFooter(EncodeTrailer(trailer));

  stream_.Write(list, StreamWrapper::DataType::ImageList);
  if (stream_.FlushEncryption() != 0) {
    throw InternalError("padding miscalculated");
  }
  stream_.WritePlain(storedTrailer);
  stream_.Flush();
  trailer_ = std::move(trailer);
  endPosition_ = stream_.GetPosition();
}

}  // namespace resizer
