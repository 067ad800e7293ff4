#include "resizer/backup/imglist_reader.h"

#include "backup/archive_control.h"
#include "backup/crypt/encrypted_file.h"
#include "backup/crypt/key_recovery.h"
#include "common/byte_view.h"
#include "common/clock.h"
#include "common/md5.h"
#include "resizer/backup/archive_access.h"
#include "resizer/backup/imglist_codec.h"
#include "resizer/backup/stated_sizes.h"

namespace resizer {
namespace {

ri_file& Required(const std::unique_ptr<ri_file>& archive) {
  if (!archive) {
    throw ReadError();
  }
  return *archive;
}

void CheckEncryption(const Common::Error& error, Common::ErrorSite site = {}) {
  if (error) {
    throw MakeError(ResizerError::EncryptionFailed, error, site);
  }
}

// Appends the entries of a list, and makes up what old writers left out: the first point, and the
// ids and sizes of points.
class ListParser {
 public:
  ListParser(ImageList& list, ri_file& archive, uint64_t endPosition)
      : list_(list), archive_(archive), endPosition_(endPosition) {}

  void Parse(ConstByteSpan entries) {
    while (!entries.empty()) {
      if (entries.size() < sizeof(ListEntryHeader)) {
        throw CorruptImage();
      }
      const size_t size = ByteView(entries).Read<ListEntryHeader>();
      if (size < sizeof(ListEntryHeader) || size > entries.size()) {
        throw CorruptImage();
      }
      StoreReader store(entries.first(size).subspan(sizeof(ListEntryHeader)));
      entries = entries.subspan(size);
      AddItem(store);
      if (entries.empty()) {
        store.Find(list_record::kPadding);
      }
      store.Done();
    }
  }

 private:
  // The MD5 of this is the id of a point that was stored without one.
  struct IdSeed {
    le64 archiveIdentity;
    le32 creationTime;
    le32 storedBias;
    le32 index;
  };
  static_assert(sizeof(IdSeed) == 20);

  void AddItem(StoreReader& store) {
    ImageItem::Content content = DecodeItem(store, list_.ItemCount() == 0);
    if (std::holds_alternative<PointInTime>(content)) {
      if (!store.Find(list_record::kPointId)) {
        auto& point = std::get<PointInTime>(content);
        point.id =
            MakeId(point.creationTime, store.GetNumber<uint32_t>(list_record::kTimeZoneBias));
      }
      CompleteSize(*list_.AddItem(std::move(content)).As<PointInTime>(), store);
      return;
    }
    if (list_.ItemCount() == 0) {
      list_.AddPointInTimeItem(static_cast<uint32_t>(AskArchive().time / kMsPerSecond),
                               kNoTimeZoneBias, {}, PointKind::Full, MakeId(0, 0));
    }
    list_.AddItem(std::move(content));
  }

  void CompleteSize(PointInTime& point, StoreReader& store) {
    PointInTime* const previous = std::exchange(unsizedPoint_, nullptr);
    if (store.Find(list_record::kSizeInArchive)) {
      return;
    }
    point.sizes.sizeInArchive = endPosition_ - point.startPosition;
    if (previous != nullptr) {
      previous->sizes.sizeInArchive = point.startPosition - previous->startPosition;
    }
    unsizedPoint_ = &point;
  }

  backupmedia::ArchiveTimeRequest AskArchive() {
    backupmedia::ArchiveTimeRequest request;
    SendIfSupported(archive_, request, ResizerError::ReadError);
    return request;
  }

  ImageId MakeId(uint32_t creationTime, uint32_t storedBias) {
    return Md5::Of(
        AsBytes(IdSeed{AskArchive().identity, creationTime, storedBias, list_.ItemCount()}));
  }

  ImageList& list_;
  ri_file& archive_;
  const uint64_t endPosition_;
  PointInTime* unsizedPoint_ = nullptr;
};

}  // namespace

ImageListReader::ImageListReader(std::unique_ptr<ri_file> archive)
    : ownedArchive_(std::move(archive)), archive_(Required(ownedArchive_)), current_(&archive_) {
  endPosition_ = GetArchiveSize(archive_);
}

ImageListReader::ImageListReader(ImageListReader& owner, uint64_t endPosition)
    : archive_(owner.archive_), current_(owner.current_) {
  endPosition_ = endPosition;
}

void ImageListReader::LoadImageList() {
  Clear();
  trailer_ = {};
  pendingKeyRecords_.clear();
  if (endPosition_ == 0) {
    return;
  }
  trailer_ = ReadTrailer();
  if (!ownedArchive_ || trailer_.encryptionDescriptor.empty() || UnlockWithoutPassword()) {
    LoadItems();
  }
}

ImageTrailer ImageListReader::ReadTrailer() {
  TrailerFooter footer;
  if (endPosition_ < sizeof(footer)) {
    throw CorruptImage();
  }
  const uint64_t storeEnd = endPosition_ - sizeof(footer);
  ReadExactly(archive_, storeEnd, AsWritableBytes(footer));
  const uint32_t size = footer.storeSize;
  if (footer.magic != TrailerFooter::kMagic || size == 0 || size > storeEnd) {
    throw CorruptImage();
  }
  return DecodeTrailer(ReadRegion(archive_, {storeEnd - size, size}));
}

bool ImageListReader::UnlockWithoutPassword() {
  std::unique_ptr<Crypto::RecoverKeyProcessor> processor;
  CheckEncryption(Crypto::CreateRecoverKeyProcessor(trailer_.encryptionDescriptor, processor));
  if (!processor->HasRecoveredKey()) {
    CheckEncryption(processor->ExportKeyRecords(pendingKeyRecords_));
    return false;
  }
  Crypto::ArchiveKey key;
  CheckEncryption(processor->GetRecoveredKey(key));
  InitEncryption(key);
  return true;
}

void ImageListReader::LoadItems() {
  try {
    ListParser(*this, archive_, endPosition_).Parse(ReadRegion(*current_, trailer_.itemList));
    CheckStatedPositions(*this, trailer_);
  } catch (...) {
    Clear();
    throw;
  }
  if (const std::optional<uint32_t> last = FindLastPoint()) {
    Find<PointInTime>(*last)->name = trailer_.name;
  }
}

void ImageListReader::InitEncryption(ConstByteSpan key) {
  if (!ownedArchive_) {
    throw InternalError("shouldn't be called");
  }
  current_ = &archive_;
  decryptor_.reset();
  CheckEncryption(Crypto::WrapForDecryption(current_, key, decryptor_));
}

Common::Error ImageListReader::GetEncryptionParameters(Bytes& descriptor) {
  return CatchErrors([&] { descriptor = pendingKeyRecords_; });
}

Common::Error ImageListReader::SetRecoveredKey(ConstByteSpan key) {
  return CatchErrors([&] {
    if (pendingKeyRecords_.empty()) {
      return;
    }
    CheckEncryption(Crypto::ValidateRecoveredKey(pendingKeyRecords_, key));
    InitEncryption(key);
    LoadItems();
    pendingKeyRecords_.clear();
  });
}

Common::Error ImageListReader::SetEncryptionParameters(
    const Crypto::EncryptionParameters& /*parameters*/) {
  return InternalError("ImageListReader::SetEncryptionParameters is dummy");
}

}  // namespace resizer
