#include "file/filesys/ntfs/mft.h"

#include <algorithm>

#include "file/filesys/ntfs/volume.h"

namespace ntfs {

// Every record that holds a segment of the table's data must lie in an earlier segment, or the
// table could not be read at the next mount.
class Mft::MftBaseFileRecord final : public BaseFileRecord {
 public:
  explicit MftBaseFileRecord(Volume& volume) : BaseFileRecord(volume, kMftRecord) {}

 private:
  FileRecord NewExtensionRecord(const AttributeRecord& firstTenant) override {
    Mft& mft = volume_.GetMft();
    if (!HasExtensionRecords()) {
      FileRecord record = mft.ReadRawRecord(kFirstMftExtensionRecord);
      InitFileRecord(record.image);
      return record;
    }
    uint64_t limit = FindStored(AttributeType::Data, {})->First().initializedSize;
    if (firstTenant.type == AttributeType::Data) {
      const uint64_t mapped = firstTenant.firstVcn != 0 ? firstTenant.firstVcn : firstTenant.endVcn;
      limit = std::min(limit, mapped * volume_.GetGeometry().clusterSize);
    }
    return mft.CreateOwnExtensionRecord(limit);
  }

  // The base record keeps the runs up to the new extension record; the rest move there.
  bool MoveAttributeToExtension(StoredAttribute& attribute, AttributeRecord& segment) override {
    if (segment.type != AttributeType::Data) {
      return BaseFileRecord::MoveAttributeToExtension(attribute, segment);
    }
    if (segment.home != kMftRecord)
      return false;

    const Geometry& geometry = volume_.GetGeometry();
    FileRecord& extension = AdoptExtensionRecord(NewExtensionRecord(segment));
    const uint64_t splitVcn =
        DivideRoundingUp((extension.number + 1) * geometry.fileRecordSize, geometry.clusterSize);
    if (segment.firstVcn != 0 || splitVcn >= segment.endVcn)
      throw MakeError(FileError::DiskFull);

    const RunList& runs = RunsOf(attribute);
    AttributeRecord tail{.type = segment.type,
                         .name = segment.name,
                         .flags = segment.flags,
                         .nonResident = true,
                         .content = runs.Encode(splitVcn, segment.endVcn),
                         .firstVcn = splitVcn,
                         .endVcn = segment.endVcn};
    segment.content = runs.Encode(0, splitVcn);
    segment.endVcn = splitVcn;
    PlaceIn(extension, tail);
    attribute.segments.insert(attribute.segments.begin() + 1, std::move(tail));
    return true;
  }

  void SplitFileRecord(FileRecord&) override { ThrowCorrupted(); }
};

Mft::Mft(Volume& volume)
    : volume_(volume),
      recordSize_(volume.GetGeometry().fileRecordSize),
      ownRecord_(std::make_shared<MftBaseFileRecord>(volume)),
      data_(*ownRecord_, AttributeType::Data),
      allocator_(Attribute(*ownRecord_, AttributeType::Bitmap)) {}

FileRecord Mft::ReadRawRecord(uint64_t number) {
  FileRecord record{.number = number, .image = Bytes(recordSize_)};
  const Geometry& geometry = volume_.GetGeometry();
  if (number == kMftRecord) {
    volume_.Store().Read(geometry.mftCluster * geometry.clusterSize, record.image);
  } else {
    if (data_.IsResident() || data_.Flags() != 0)
      ThrowCorrupted();
    data_.ReadExactly(number * recordSize_, record.image);
  }
  return record;
}

FileRecord Mft::GetRecord(uint64_t number) {
  FileRecord record = ReadRawRecord(number);
  UnpatchRecord(record.image, kFileRecordArrayOffset);
  return record;
}

void Mft::WriteRecord(FileRecord& record) {
  PatchRecord(record.image);
  if (record.number == kMftRecord) {
    const Geometry& geometry = volume_.GetGeometry();
    volume_.Store().Write(geometry.mftCluster * geometry.clusterSize, record.image);
  } else {
    data_.WriteExactly(record.number * recordSize_, record.image);
  }
  MirrorRecord(record);
  UnpatchRecord(record.image, kFileRecordArrayOffset);
}

void Mft::MirrorRecord(const FileRecord& record) {
  if (!mirrorRecord_)
    mirrorRecord_ = volume_.Records().OpenRecord(kMftMirrorRecord);
  const Attribute mirror(*mirrorRecord_, AttributeType::Data);
  if (mirror.Exists() && !mirror.IsResident() && record.number < mirror.Size() / recordSize_) {
    mirror.WriteExactly(record.number * recordSize_, record.image);
  }
}

FileRecord Mft::CreateRecord() {
  GrowToHold(allocator_.ReserveBlock());
  const uint64_t number = allocator_.Allocate();
  GrowToHold(number);
  return Create(number);
}

FileRecord Mft::CreateOwnExtensionRecord(uint64_t limit) {
  return Create(allocator_.TakeReserved(limit / recordSize_));
}

void Mft::GrowToHold(uint64_t number) {
  const uint64_t size = data_.Size();
  const uint64_t end = (number + 1) * recordSize_;
  if (size < end)
    data_.WriteZeros(size, end - size);
}

// A record that has never been used is all zeros, so it is read without its protection.
FileRecord Mft::Create(uint64_t number) {
  FileRecord record = ReadRawRecord(number);
  if (record.Header().flags & kRecordInUse)
    ThrowCorrupted();
  InitFileRecord(record.image);
  return record;
}

void Mft::DeleteRecord(FileRecord& record) {
  FileRecordHeader& header = record.Header();
  if (record.number < kMetafileRecordCount || (header.flags & kRecordInUse) == 0)
    return;
  header.sequenceNumber += 1;
  header.flags &= static_cast<uint16_t>(~kRecordInUse);
  WriteRecord(record);
  allocator_.Free({record.number, 1});
}

std::shared_ptr<BaseFileRecord> FileRecordCache::OpenRecord(uint64_t number) {
  if (number == kMftRecord)
    return volume_.GetMft().OwnRecord();
  if (const auto open = records_.find(number); open != records_.end())
    return open->second.lock();
  std::shared_ptr<BaseFileRecord> record = Enter(number);
  record->CheckIsFile();
  return record;
}

std::shared_ptr<BaseFileRecord> FileRecordCache::OpenFileRecord(uint64_t reference) {
  std::shared_ptr<BaseFileRecord> record = OpenRecord(RecordNumberOf(reference));
  if (record->GetFileReference() != reference)
    ThrowCorrupted();
  return record;
}

std::shared_ptr<BaseFileRecord> FileRecordCache::CreateRecord() {
  FileRecord record = volume_.GetMft().CreateRecord();
  if (records_.contains(record.number))
    ThrowCorrupted();
  volume_.GetMft().WriteRecord(record);
  return Enter(record.number);
}

std::shared_ptr<BaseFileRecord> FileRecordCache::Enter(uint64_t number) {
  const auto closeRecord = [this](BaseFileRecord* closed) {
    records_.erase(closed->Number());
    delete closed;
  };
  std::shared_ptr<BaseFileRecord> record(new BaseFileRecord(volume_, number), closeRecord);
  records_.emplace(number, record);
  return record;
}

}  // namespace ntfs
