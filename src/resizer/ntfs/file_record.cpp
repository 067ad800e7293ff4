#include "resizer/ntfs/file_record.h"

#include <algorithm>

#include "formats/ntfs/fixups.h"

namespace resizer::ntfs {

bool IsRecordInUse(ConstByteSpan image) {
  const auto& header = ByteView(image).At<FileRecordHeader>();
  return header.protection.magic == kFileRecordMagic && (header.flags & kRecordInUse) != 0;
}

FileRecord::FileRecord(const Volume& volume, bool expandable)
    : volume_(volume),
      expandable_(expandable),
      buffer_(volume.AllocateSectors(volume.Mft().sectorsPerRecord)),
      bytes_(buffer_.Span()) {}

void FileRecord::Load(uint64_t number, ConstByteSpan image) {
  if (Holds(number))
    return;
  loaded_ = false;
  const ByteSpan stored = StoredPart();
  if (image.empty()) {
    volume_.ReadFileRecords(number, stored);
  } else {
    CopyBytes(stored, image.first(stored.size()));
  }
  const auto& header = ByteView(stored).At<FileRecordHeader>();
  Require(header.protection.magic == kFileRecordMagic && header.bytesAllocated == stored.size() &&
              TryUnpatchRecord(stored, kFileRecordArrayOffset),
          ThrowCorruptFileRecord);
  Require((header.flags & kRecordInUse) != 0, ThrowCorruptMFTBitmap);
  CheckAttributes();
  number_ = number;
  loaded_ = true;
}

void FileRecord::CheckAttributes() const {
  constexpr size_t kMarkerSize = sizeof(StoredAttributeType);
  const MutableByteView stored(StoredPart(), ThrowCorruptFileRecord);
  const auto& header = stored.At<FileRecordHeader>();
  const MutableByteView used = stored.Sub(0, header.bytesInUse);
  size_t offset = header.firstAttributeOffset;
  Require(offset >= header.protection.arrayOffset + header.protection.arrayCount * sizeof(le16),
          ThrowCorruptFileRecord);

  AttributeType previous = AttributeType::None;
  while (used.At<StoredAttributeType>(offset) != AttributeType::End) {
    const size_t room = used.size() - offset - kMarkerSize;
    Require(room >= sizeof(ResidentHeader), ThrowCorruptFileRecord);
    const auto& attribute = used.At<AttributeHeader>(offset);
    const AttributeType type = attribute.type;
    Require(attribute.length <= room && type >= previous &&
                Attribute(used.Sub(offset, attribute.length)).IsValidAttributeHeader(),
            ThrowCorruptFileRecord);
    previous = type;
    offset += attribute.length;
  }
  Require(used.size() - offset <= kEndMarkerSize, ThrowCorruptFileRecord);
}

void FileRecord::LoadReference(uint64_t reference, ConstByteSpan image) {
  Load(RecordNumberOf(reference), image);
  CheckFileRef(reference);
}

void FileRecord::Create(uint64_t number, const FileRecord* model) {
  number_ = number;
  loaded_ = true;
  FillBytes(bytes_, 0);
  FileRecordHeader& header = Header();
  if (model != nullptr) {
    CopyBytes(bytes_, model->View().Sub(0, model->Header().firstAttributeOffset));
    if (header.protection.arrayOffset >= sizeof(header) + sizeof(FileRecordNumberField)) {
      View().At<FileRecordNumberField>(sizeof(header)).recordNumber = static_cast<uint32_t>(number);
    }
  } else {
    header.protection.magic = kFileRecordMagic;
    header.protection.arrayOffset = kFileRecordArrayOffset;
    header.protection.arrayCount =
        static_cast<uint16_t>(UpdateSequenceCount(volume_.RecordBytes()));
    header.flags = kRecordInUse;
    header.sequenceNumber = std::max<uint16_t>(static_cast<uint16_t>(number), 1);
    header.firstAttributeOffset =
        static_cast<uint16_t>(FirstAttributeOffset(volume_.RecordBytes()));
  }
  header.nextAttributeId = 1;
  header.bytesAllocated = volume_.RecordBytes();
  header.bytesInUse = header.firstAttributeOffset + kEndMarkerSize;
  View().Write(header.firstAttributeOffset, StoredAttributeType(AttributeType::End));
}

void FileRecord::Save(ByteSpan image) {
  const ByteSpan stored = StoredPart();
  const uint32_t used = Header().bytesInUse;
  Ensure(used <= stored.size(), "attempt to save expanded record");
  loaded_ = false;
  FillBytes(stored.subspan(used), 0);
  PatchRecord(stored);
  if (image.empty()) {
    volume_.WriteFileRecord(number_, stored);
  } else {
    CopyBytes(image, stored);
  }
  Ensure(TryUnpatchRecord(stored, kFileRecordArrayOffset), "failed to unpatch file record");
  loaded_ = true;
}

Bytes FileRecord::SaveImage() {
  Bytes image(volume_.RecordBytes());
  Save(image);
  return image;
}

bool FileRecord::Holds(const Attribute& attribute) const {
  const std::less<const uint8_t*> below;
  const uint8_t* address = attribute.Span().data();
  return !below(address, bytes_.data()) && below(address, bytes_.data() + bytes_.size());
}

void FileRecord::CheckFileRef(uint64_t reference) const {
  Require(reference == Reference(), ThrowInvalidFileReference);
}

void FileRecord::MarkDeleted() {
  FileRecordHeader& header = Header();
  header.sequenceNumber = NextSequenceNumber(header.sequenceNumber);
  header.flags &= static_cast<uint16_t>(~kRecordInUse);
}

std::optional<Attribute> FileRecord::FindAttr(AttributeType type, std::u16string_view name,
                                              uint64_t vcn) const {
  Ensure(type != AttributeType::End, "invalid attribute type in FileRecord::FindAttr");
  for (const Attribute attribute : *this) {
    if (attribute.Type() > type)
      break;
    if (attribute.Is(type, name) && attribute.FirstVcn() == vcn)
      return attribute;
  }
  return std::nullopt;
}

std::optional<Attribute> FileRecord::FindAttr(const ListEntry& entry) const {
  const AttributeListEntry& wanted = *entry.header;
  CheckFileRef(wanted.reference);
  Require(wanted.type != AttributeType::End, ThrowCorruptAttributeList);
  for (const Attribute attribute : *this) {
    if (attribute.Header().id == wanted.id && attribute.Is(wanted.type, entry.name) &&
        attribute.FirstVcn() == wanted.firstVcn) {
      return attribute;
    }
  }
  return std::nullopt;
}

Attribute FileRecord::ResizeAttribute(const Attribute& attribute, size_t newLength) {
  const size_t offset = OffsetOf(attribute);
  const size_t oldLength = attribute.Span().size();
  const size_t paddedLength = AlignUp(newLength, kAttributeAlignment);
  if (newLength > oldLength || paddedLength < oldLength) {
    Splice(offset, oldLength, paddedLength);
    View().At<AttributeHeader>(offset).length = static_cast<uint32_t>(paddedLength);
  }
  return AttributeAt(offset);
}

void FileRecord::RemoveAttribute(const Attribute& attribute) {
  Splice(OffsetOf(attribute), attribute.Span().size(), 0);
}

Attribute FileRecord::AppendAttribute(ConstByteSpan attribute) {
  size_t offset = Header().firstAttributeOffset;
  for (const Attribute earlier : *this)
    offset += earlier.Span().size();
  Splice(offset, 0, attribute.size());
  View().WriteBytes(offset, attribute);
  const Attribute copy = AttributeAt(offset);
  copy.Header().id = Header().nextAttributeId;
  Header().nextAttributeId += 1;
  return copy;
}

void FileRecord::NotInitialized() {
  throw InternalError("attempt to read non-initialized file record");
}

Attribute FileRecord::AttributeAt(size_t offset) const {
  const MutableByteView view = View();
  return Attribute(view.Sub(offset, view.At<AttributeHeader>(offset).length));
}

size_t FileRecord::OffsetOf(const Attribute& attribute) const {
  Ensure(Holds(attribute), "attribute belongs to another record");
  return static_cast<size_t>(attribute.Span().data() - bytes_.data());
}

// Cuts the range at `offset` to its new length or extends it with zeros.
void FileRecord::Splice(size_t offset, size_t oldLength, size_t newLength) {
  const size_t oldUsed = Header().bytesInUse;
  const size_t newUsed = oldUsed - oldLength + newLength;
  if (newUsed > volume_.RecordBytes() && !expandable_)
    throw FullCopyingRequired();
  if (newUsed > bytes_.size()) {
    AlignedBuffer larger(newUsed, volume_.SectorSize());
    CopyBytes(larger.Span(), bytes_);
    buffer_ = std::move(larger);
    bytes_ = buffer_.Span();
  }
  const size_t oldEnd = offset + oldLength;
  CopyBytes(bytes_.subspan(offset + newLength), bytes_.subspan(oldEnd, oldUsed - oldEnd));
  if (newLength > oldLength)
    FillBytes(bytes_.subspan(oldEnd, newLength - oldLength), 0);
  Header().bytesInUse = static_cast<uint32_t>(newUsed);
}

uint64_t CheckBaseNumber(const FileRecord& record, const Bitmap& mftBitmap) {
  const uint64_t base = record.BaseNumber();
  Require(base < mftBitmap.Size() && mftBitmap.Test(base), ThrowInvalidFileReference);
  return base;
}

FileName CheckFileNameAttribute(const Volume& volume, const Attribute& attribute) {
  Require(attribute.IsResident(), ThrowCorruptFileRecord);
  const FileName name(attribute.Value(), ThrowCorruptFileRecord);
  Require(name.ParentNumber() < volume.Mft().recordCount, ThrowInvalidFileReference);
  return name;
}

CountingRunlist ClaimClusters(const Attribute& attribute, Bitmap& claimed, ErrorCallback onDefect) {
  CountingRunlist runs(attribute, claimed.Size());
  while (const std::optional<Run> run = runs.GetRun()) {
    if (!run->IsSparse())
      ClaimRun(claimed, *run);
  }
  Require(runs.CoversPiece(), onDefect);
  return runs;
}

bool RecordNeedsUpdate(const FileRecord& record) {
  const uint64_t base = record.BaseNumber();
  const bool namesRegeneratedStream = base == kLogFileRecord || base == kBitmapRecord;
  for (const Attribute attribute : record) {
    if (!attribute.IsResident() || attribute.Type() == AttributeType::IndexRoot ||
        attribute.Is(AttributeType::AttributeList) ||
        (namesRegeneratedStream && attribute.Is(AttributeType::FileName))) {
      return true;
    }
  }
  return false;
}

RecordBatch::RecordBatch(const Volume& volume, uint64_t maximumBytes)
    : volume_(volume),
      capacity_(std::max<uint64_t>(
          1, std::min(volume.Mft().recordCount, maximumBytes / volume.RecordBytes()))),
      buffer_(volume.AllocateSectors(capacity_ * volume.Mft().sectorsPerRecord)) {}

ConstByteSpan RecordBatch::Fetch(uint64_t number, uint64_t end) {
  if (Find(number).empty()) {
    end = std::min(end, volume_.Mft().recordCount);
    Require(number < end, ThrowInvalidFileReference);
    const uint64_t count = std::min(capacity_, end - number);
    count_ = 0;
    volume_.ReadFileRecords(number, buffer_.Span().first(count * volume_.RecordBytes()));
    first_ = number;
    count_ = count;
  }
  return Find(number);
}

ConstByteSpan RecordBatch::Find(uint64_t number) const {
  if (number < first_ || number - first_ >= count_)
    return {};
  return buffer_.Span().subspan((number - first_) * volume_.RecordBytes(), volume_.RecordBytes());
}

}  // namespace resizer::ntfs
