#include "resizer/ntfs/file.h"

#include <algorithm>

namespace resizer::ntfs {
namespace {

constexpr uint64_t kMaxAttributeListBytes = 2 * kGiB;

// Sorts by record number and keeps one reference to each record.
void MakeUnique(std::vector<uint64_t>& references) {
  std::ranges::sort(references, {}, RecordNumberOf);
  const auto repeats = std::ranges::unique(references);
  references.erase(repeats.begin(), repeats.end());
  Require(std::ranges::adjacent_find(references, {}, RecordNumberOf) == references.end(),
          ThrowInvalidFileReference);
}

}  // namespace

std::vector<ListEntry> CheckAttributeList(ByteSpan list, const FileRecord& base) {
  std::vector<ListEntry> entries;
  MutableByteView rest(list, ThrowCorruptAttributeList);
  AttributeType previous = AttributeType::None;
  do {
    auto& header = rest.At<AttributeListEntry>();
    const MutableByteView entry = rest.Sub(0, header.length);
    const AttributeType type = header.type;
    const uint64_t number = RecordNumberOf(header.reference);
    Require(header.nameOffset >= sizeof(header) && type >= previous &&
                number < base.GetVolume().Mft().recordCount,
            ThrowCorruptAttributeList);
    entries.push_back({&header, entry.ReadUtf16(header.nameOffset, header.nameLength)});
    if (number == base.Number())
      base.CheckFileRef(header.reference);
    previous = type;
    rest = rest.From(entry.size());
  } while (!rest.empty());
  return entries;
}

File::File(FileRecord& base) : base_(base) {
  Require(base.IsBaseRecord(), ThrowInvalidFileReference);
  if (const auto list = base.FindAttr(AttributeType::AttributeList))
    LoadAttributeList(*list);
}

void File::LoadAttributeList(const Attribute& attribute) {
  const Volume& volume = GetVolume();
  if (attribute.IsResident()) {
    const ByteView value = attribute.Value();
    list_ = volume.AllocateSectors(DivideRoundingUp(value.size(), volume.SectorSize()));
    CopyBytes(list_.Span(), value);
    entries_ = CheckAttributeList(list_.Span().first(value.size()), base_);
    return;
  }
  const Stream stream = LoadRunlist(AttributeType::AttributeList, {}, ThrowCorruptAttributeList);
  Require(stream.size != 0 && stream.size <= kMaxAttributeListBytes, ThrowCorruptAttributeList);
  const uint64_t sectors = DivideRoundingUp(stream.size, volume.SectorSize());
  list_ = volume.AllocateSectors(sectors);
  volume.ReadAttributeSectors(stream.runs, 0, list_.Span());
  entries_ = CheckAttributeList(list_.Span().first(stream.size), base_);
  const auto holdsVcn = [](const ListEntry& entry) { return entry.header->firstVcn != 0; };
  if (std::ranges::any_of(entries_, holdsVcn))
    attributeListSectors_ = sectors;
}

std::optional<Attribute> File::FindAttr(AttributeType type, std::u16string_view name,
                                        uint64_t vcn) {
  if (!HasAttributeList() || (type == AttributeType::AttributeList && name.empty())) {
    return base_.FindAttr(type, name, vcn);
  }
  for (const ListEntry& entry : entries_) {
    if (entry.header->type == type && entry.header->firstVcn == vcn &&
        NameEquals(ElementBytes(entry.name), name)) {
      return FindAttr(entry);
    }
  }
  return std::nullopt;
}

Attribute File::FindAttr(const ListEntry& entry) {
  FileRecord* holder = &base_;
  if (RecordNumberOf(entry.header->reference) != base_.Number()) {
    if (!extension_)
      extension_.emplace(GetVolume());
    holder = &*extension_;
    holder->LoadReference(entry.header->reference);
  }
  const std::optional<Attribute> attribute = holder->FindAttr(entry);
  Require(attribute.has_value(), ThrowCorruptAttributeList);
  return *attribute;
}

FileRecord& File::HolderOf(const Attribute& attribute) {
  return extension_ && extension_->Holds(attribute) ? *extension_ : base_;
}

void File::EnumAttrs(AttributeType type, const std::function<void(const Attribute&)>& visit) {
  Ensure(type != AttributeType::End, "invalid attribute type in EnumAttrs");
  if (HasAttributeList() && type != AttributeType::AttributeList) {
    for (const ListEntry& entry : entries_) {
      if (entry.header->type == type)
        visit(FindAttr(entry));
    }
  } else {
    for (const Attribute attribute : base_) {
      if (attribute.Type() == type)
        visit(attribute);
    }
  }
}

void File::EnumPieces(AttributeType type, std::u16string_view name,
                      const std::function<uint64_t(const Attribute&)>& visit) {
  uint64_t vcn = 0;
  while (const std::optional<Attribute> piece = FindAttr(type, name, vcn)) {
    const uint64_t next = visit(*piece);
    if (next == vcn)
      break;
    vcn = next;
  }
}

std::vector<uint64_t> File::BuildFileRecordList(const Bitmap& mftBitmap) const {
  std::vector<uint64_t> references{base_.Reference()};
  for (const ListEntry& entry : entries_)
    references.push_back(entry.header->reference);
  MakeUnique(references);
  for (const uint64_t reference : references) {
    Require(mftBitmap.Test(RecordNumberOf(reference)), ThrowInvalidFileReference);
  }
  return references;
}

Stream File::LoadRunlist(AttributeType type, std::u16string_view name, ErrorCallback onDefect) {
  const Volume& volume = GetVolume();
  const std::optional<Attribute> first = FindAttr(type, name);
  Require(first && first->IsPlainNonResident(), onDefect);
  Stream stream{.runs = {}, .size = first->NonResident().dataSize};
  EnumPieces(type, name, [&](const Attribute& piece) {
    Require(!piece.IsResident(), onDefect);
    Runlist runs(piece, volume.ClusterCount());
    while (const std::optional<Run> run = runs.GetRun()) {
      // Only runs that overlap can make a stream larger than its volume.
      Require(!run->IsSparse() && run->EndVcn() <= volume.ClusterCount(), onDefect);
      stream.runs.Add(run->vcn, run->lcn, run->length);
    }
    return runs.NextVcn();
  });
  Require(stream.runs.Clusters() >= volume.ClustersForBytes(stream.size), onDefect);
  return stream;
}

Bitmap File::LoadBitmap(uint64_t bits, bool allowResident, AttributeType type,
                        std::u16string_view name, ErrorCallback onDefect) {
  const uint64_t bytes = DivideRoundingUp(bits, 8);
  if (allowResident) {
    if (const auto attribute = FindAttr(type, name); attribute && attribute->IsResident()) {
      Require(attribute->Value().size() >= bytes, onDefect);
      return Bitmap(attribute->Value().Span(), bits);
    }
  }
  const Volume& volume = GetVolume();
  const Stream stream = LoadRunlist(type, name, onDefect);
  Require(stream.size >= bytes, onDefect);
  AlignedBuffer sectors = volume.AllocateSectors(DivideRoundingUp(bytes, volume.SectorSize()));
  volume.ReadAttributeSectors(stream.runs, 0, sectors.Span());
  return Bitmap(sectors.Span(), bits);
}

StoredRunlist File::LoadBitmapRunlist(AttributeType type, uint64_t bits, ErrorCallback onDefect) {
  Ensure(bits != 0, "zero count in LoadBitmapRunlist");
  Stream stream = LoadRunlist(type, {}, onDefect);
  Require(stream.size >= DivideRoundingUp(bits, 8), onDefect);
  stream.runs.Sort();
  return std::move(stream.runs);
}

void File::SaveBitmap(const Bitmap& bitmap, uint8_t fill, bool wholeAllocation, AttributeType type,
                      std::u16string_view name, ErrorCallback onDefect) {
  const uint64_t bytes = DivideRoundingUp(bitmap.Size(), 8);
  if (const auto attribute = FindAttr(type, name); attribute && attribute->IsResident()) {
    Require(attribute->Value().size() >= bytes, onDefect);
    CopyBitmapBytes(bitmap, 0, fill, attribute->Value());
    HolderOf(*attribute).Save();
    return;
  }
  const Volume& volume = GetVolume();
  const Stream stream = LoadRunlist(type, name, onDefect);
  Require(stream.size >= bytes, onDefect);
  const uint64_t clusters =
      wholeAllocation ? stream.runs.Clusters() : volume.ClustersForBytes(bytes);
  volume.WriteBitmap(stream.runs, clusters, bitmap, fill);
}

LoadedFile::LoadedFile(const Volume& volume, uint64_t number) : record_(volume) {
  record_.Load(number);
  file_.emplace(record_);
}

void FileList::Sort() {
  std::ranges::sort(references_, {}, RecordNumberOf);
}

bool FileList::Find(uint64_t reference) const {
  const auto matches =
      std::ranges::equal_range(references_, RecordNumberOf(reference), {}, RecordNumberOf);
  for (const uint64_t listed : matches)
    Require(listed == reference, ThrowInvalidFileReference);
  return !matches.empty();
}

}  // namespace resizer::ntfs
