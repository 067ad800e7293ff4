// Which record each attribute of a file lies in. An overflowing record first gives up a large
// attribute, whose value goes into clusters or whose record goes into a new extension record; as a
// last resort it is split in two.
#include <algorithm>
#include <utility>

#include "common/scope_exit.h"
#include "file/filesys/ntfs/attribute_forms.h"
#include "file/filesys/ntfs/base_file_record.h"
#include "file/filesys/ntfs/mft.h"
#include "file/filesys/ntfs/tables.h"
#include "file/filesys/ntfs/volume.h"

namespace ntfs {
namespace {

// How many of a record's longest attributes are asked to give way before it is split.
constexpr size_t kCandidateCount = 3;

// A record header of version 3.1 and the end marker.
constexpr uint32_t kRecordOverhead =
    sizeof(FileRecordHeader) + sizeof(FileRecordNumberField) + kEndMarkerSize;

}  // namespace

uint32_t BaseFileRecord::MaxAttributeRecordSize(const AttributeRecord& attribute) {
  const uint32_t size = volume_.GetGeometry().fileRecordSize;
  const uint32_t savedWords = size / kFixupStride * sizeof(le16);
  const uint32_t homeOverhead =
      records_.at(attribute.home).Header().firstAttributeOffset + kEndMarkerSize;
  const uint32_t overhead = std::clamp(homeOverhead, savedWords + kRecordOverhead, size);
  return static_cast<uint32_t>(AlignDown(size - overhead, kAttributeAlignment));
}

bool BaseFileRecord::ShouldMoveAttribute(const Attribute& attribute, uint64_t size) {
  const AttributeRecord& record = attribute.Stored().First();
  const uint64_t length = record.LengthWith(size);
  if (length <= record.Length())
    return false;
  const bool fits =
      static_cast<int64_t>(length - record.Length()) <= FreeSpace(records_.at(record.home));
  return length > MaxAttributeRecordSize(record) || (!fits && IsMovable(record));
}

StoredAttribute& BaseFileRecord::Insert(AttributeRecord attribute) {
  PlaceIn(Base(), attribute);
  if (attribute.Length() > MaxAttributeRecordSize(attribute))
    throw MakeError(FileError::DiskFull);
  StoredAttribute& inserted = *attributes_.emplace(PositionAfter(attribute));
  inserted.segments.push_back(std::move(attribute));
  return inserted;
}

void BaseFileRecord::PlaceIn(FileRecord& record, AttributeRecord& attribute) {
  const std::vector<AttributeRecord*> tenants = TenantsOf(record);
  uint16_t id = record.Header().nextAttributeId;
  // The counter wraps after enough renames.
  while (std::ranges::find(tenants, id, &AttributeRecord::id) != tenants.end())
    ++id;
  record.Header().nextAttributeId = static_cast<uint16_t>(id + 1);
  attribute.id = id;
  attribute.home = record.number;
  record.changed = true;
  listChanged_ = true;
}

FileRecord BaseFileRecord::NewExtensionRecord(const AttributeRecord&) {
  return volume_.GetMft().CreateRecord();
}

FileRecord& BaseFileRecord::AdoptExtensionRecord(FileRecord record) {
  record.Header().baseReference = GetFileReference();
  const auto [adopted, isNew] = records_.emplace(record.number, std::move(record));
  if (!isNew)
    ThrowCorrupted();
  return adopted->second;
}

void BaseFileRecord::AddExtensionRecord(StoredAttribute& attribute, AttributeRecord segment) {
  PlaceIn(AdoptExtensionRecord(NewExtensionRecord(segment)), segment);
  attribute.segments.push_back(std::move(segment));
}

void BaseFileRecord::DropLastSegment(StoredAttribute& attribute) {
  FileRecord& home = records_.at(attribute.segments.back().home);
  attribute.segments.pop_back();
  home.changed = true;
  listChanged_ = true;
  if (home.number != number_ && TenantsOf(home).empty()) {
    volume_.GetMft().DeleteRecord(home);
    records_.erase(uint64_t{home.number});
  }
}

std::vector<AttributeRecord*> BaseFileRecord::TenantsOf(const FileRecord& record) {
  std::vector<AttributeRecord*> tenants;
  for (StoredAttribute& attribute : attributes_) {
    for (AttributeRecord& segment : attribute.segments) {
      if (segment.home == record.number)
        tenants.push_back(&segment);
    }
  }
  return tenants;
}

// Negative while the record overflows.
int64_t BaseFileRecord::FreeSpace(FileRecord& record) {
  uint64_t used = record.Header().firstAttributeOffset + kEndMarkerSize;
  for (const AttributeRecord* tenant : TenantsOf(record))
    used += tenant->Length();
  return static_cast<int64_t>(record.image.size() - used);
}

bool BaseFileRecord::IsMovable(const AttributeRecord& attribute) const {
  return attribute.type == AttributeType::AttributeList ||
         attribute.Length() >= volume_.GetGeometry().fileRecordSize * 5 / 16;
}

StoredAttribute& BaseFileRecord::OwnerOf(const AttributeRecord& segment) {
  return *std::ranges::find_if(attributes_, [&segment](const StoredAttribute& attribute) {
    return std::ranges::any_of(attribute.segments,
                               [&segment](const AttributeRecord& own) { return &own == &segment; });
  });
}

void BaseFileRecord::Flush() {
  // Making room changes attributes of this very record; the running flush sees to them.
  if (flushing_)
    return;
  flushing_ = true;
  const ScopeExit flushed([this] { flushing_ = false; });
  Transaction transaction(volume_.Store());
  while (SettleOneChange()) {
  }
  transaction.Commit();
}

// Nothing is written until everything fits. False when no change is left.
bool BaseFileRecord::SettleOneChange() {
  if (std::exchange(listChanged_, false)) {
    SaveAttributeList();
    return true;
  }
  FileRecord* unwritten = nullptr;
  for (auto& [number, record] : records_) {
    if (!record.changed)
      continue;
    if (FreeSpace(record) < 0) {
      MakeRoom(record);
      return true;
    }
    unwritten = &record;
  }
  if (unwritten == nullptr)
    return false;
  unwritten->changed = false;
  StoreAttributeRecords(unwritten->image, TenantsOf(*unwritten));
  volume_.GetMft().WriteRecord(*unwritten);
  return true;
}

void BaseFileRecord::MakeRoom(FileRecord& record) {
  std::vector<AttributeRecord*> unasked = TenantsOf(record);
  for (size_t asked = 0; asked < kCandidateCount && !unasked.empty(); ++asked) {
    AttributeRecord* candidate = std::ranges::max(unasked, {}, &AttributeRecord::Length);
    std::erase(unasked, candidate);
    if (!IsMovable(*candidate))
      continue;
    if (!candidate->nonResident) {
      if (!volume_.AttrDef().MayBeNonResident(candidate->type))
        continue;
      NonresAttribute::Convert(*this, OwnerOf(*candidate));
      return;
    }
    if (candidate->type != AttributeType::AttributeList &&
        MoveAttributeToExtension(OwnerOf(*candidate), *candidate)) {
      return;
    }
  }
  SplitFileRecord(record);
}

bool BaseFileRecord::MoveAttributeToExtension(StoredAttribute&, AttributeRecord& segment) {
  if (TenantsOf(records_.at(segment.home)).size() == 1)
    return false;
  PlaceIn(AdoptExtensionRecord(NewExtensionRecord(segment)), segment);
  return true;
}

// The second half of the attributes moves out. The standard information and the attribute list
// stay in the base record.
void BaseFileRecord::SplitFileRecord(FileRecord& record) {
  const std::vector<AttributeRecord*> tenants = TenantsOf(record);
  const auto half = (static_cast<int64_t>(record.image.size()) - FreeSpace(record)) / 2;
  int64_t end = record.Header().firstAttributeOffset;
  FileRecord* extension = nullptr;
  for (AttributeRecord* tenant : tenants) {
    end += static_cast<int64_t>(tenant->Length());
    if (tenant == tenants.front() || tenant->type <= AttributeType::AttributeList || end < half) {
      continue;
    }
    if (extension == nullptr)
      extension = &AdoptExtensionRecord(NewExtensionRecord(*tenant));
    PlaceIn(*extension, *tenant);
  }
  if (extension == nullptr)
    throw MakeError(FileError::OutOfMemory);
}

// Once a file has a list it keeps it, even when everything fits in the base record again.
void BaseFileRecord::SaveAttributeList() {
  if (!HasExtensionRecords() && FindStored(AttributeType::AttributeList, {}) == nullptr)
    return;
  const Attribute list = FindOrAddAttribute(AttributeType::AttributeList);
  listChanged_ = false;
  Bytes entries;
  for (const StoredAttribute& attribute : attributes_) {
    for (const AttributeRecord& segment : attribute.segments) {
      if (segment.type == AttributeType::AttributeList)
        continue;
      AppendListEntry(segment, records_.at(segment.home).Reference(), entries);
    }
  }
  // A file with a longer list could not be opened again.
  if (entries.size() > kMaxAttributeListSize)
    throw MakeError(FileError::DiskFull);
  list.Assign(entries);
}

}  // namespace ntfs
